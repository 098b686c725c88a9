#include "core/foundation/owner_key.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

namespace {

constexpr std::string_view kReadableByOthers =
    "owner.key can be read by other users of this computer; restrict it to its owner (chmod 600)";

// Wipes a buffer that held key material when it goes out of scope.
class Wiped {
 public:
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

struct KeyFile {
  bool readable_by_others = false;
};

// Reads the whole key file into `out`. The mode comes from the same open
// descriptor, so the warning is about the file actually read. Anything but a
// regular file counts as unreadable; O_NONBLOCK keeps a FIFO planted under
// the name from hanging the start-up.
std::optional<KeyFile> read_key_file(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  KeyFile info;
  info.readable_by_others = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) return std::nullopt;
    return info;
  }
}

}  // namespace

OwnerKey owner_key_from_seed(const ed25519::Seed& seed) { return OwnerKey(seed); }

std::optional<OwnerKey> load_owner_key(const std::filesystem::path& data_dir) {
  Wiped file;
  const auto info = read_key_file(data_dir / kOwnerKeyFile, file.text);
  if (!info) return std::nullopt;

  const std::string_view trimmed = trim_white_space(file.text);
  if (trimmed.size() != 64) return std::nullopt;
  auto bytes = hex_decode(trimmed);
  if (!bytes) return std::nullopt;

  ed25519::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  OwnerKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());

  if (info->readable_by_others) append_log_line(data_dir, kReadableByOthers);
  return key;
}

std::optional<std::string> read_owner_pub(const std::filesystem::path& data_dir) {
  auto text = read_private_file(data_dir / kOwnerPubFile);
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

}  // namespace korva
