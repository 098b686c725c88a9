#include "core/platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/foundation/fatal.hpp"

namespace korva {

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  std::size_t filled = 0;
  while (filled < n) {
    // getrandom may return fewer bytes than asked for large requests or when
    // a signal arrives; keep asking until the buffer is full.
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("Error: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace korva
