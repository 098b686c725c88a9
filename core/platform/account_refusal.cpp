#include "core/platform/account_refusal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/foundation/log_file.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/socket_owner.hpp"

namespace korva {

bool close_if_other_account(int fd, std::string_view listener, std::string_view refusal) {
  const std::optional<uid_t> owner = peer_socket_owner(fd);
  if (is_own_account(owner)) return false;
  // One short write that fits any socket buffer; a caller that does not
  // read it still finds the connection closed.
  if (!refusal.empty()) (void)::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)::shutdown(fd, SHUT_WR);
  ::close(fd);
  append_log_line(data_dir(), "korvad: " + std::string(listener) + ": refused a connection of another account (" +
                                  (owner ? "uid " + std::to_string(*owner) : std::string("owner unknown")) + ")");
  return true;
}

}  // namespace korva
