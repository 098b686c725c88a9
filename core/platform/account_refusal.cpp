#include "core/platform/account_refusal.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/foundation/log_file.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/local_client.hpp"
#include "core/platform/socket_owner.hpp"

namespace korva {

namespace {

// A peer on another computer has no socket here to look up; it reaches the
// service only where the person chose an address other computers reach
// (KORVA_ALLOW_REMOTE), and its token is judged as before.
bool peer_is_elsewhere(int fd, const sockaddr_storage* known) {
  LocalEndpoint peer;
  peer.length = sizeof peer.address;
  if (known != nullptr && (known->ss_family == AF_INET || known->ss_family == AF_INET6)) {
    peer.address = *known;
  } else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.address), &peer.length) != 0) {
    return false;
  }
  if (peer.address.ss_family != AF_INET && peer.address.ss_family != AF_INET6) return false;
  return !is_loopback(peer);
}

}  // namespace

bool close_if_other_account(int fd, std::string_view listener, std::string_view refusal,
                            const sockaddr_storage* peer) {
  const std::optional<uid_t> owner = peer_socket_owner(fd, peer);
  if (is_own_account(owner)) return false;
  if (!owner && peer_is_elsewhere(fd, peer)) return false;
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
