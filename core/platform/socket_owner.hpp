#pragma once
// Whose is the other end of a loopback TCP connection. A client must know
// that the port daemon.json names is held by the person's own service before
// it sends a token, and the service must know that a caller is the person's
// own account before it reads one. Linux tells the account that made a TCP
// socket of the network namespace: the kernel's socket lookup (sock_diag)
// finds one socket by its two ends, and /proc/net/tcp and /proc/net/tcp6
// list them all, which is slower and serves where the lookup is missing.
// Both ends of a loopback connection are sockets there.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The address and port of a socket in the form the kernel's table writes
// them: eight hex digits for IPv4 (or 32 for IPv6, in 32-bit words), a colon
// and four hex digits of the port. An IPv4 address, plain or mapped into
// IPv6, has both forms, since a socket of either family may hold it.
struct TableAddress {
  std::string v4;  // empty when the address has no IPv4 form
  std::string v6;  // empty when the address has no IPv6 form
};
TableAddress table_address(const sockaddr_storage& address);

// The owner of the row in a /proc/net/tcp-shaped table whose own address is
// `local` and whose peer is `remote`, both in table form.
std::optional<uid_t> find_connection_owner(std::string_view table, std::string_view local, std::string_view remote);

// The owner of the listening row (state 0A) that takes connections to
// `local` (in table form): a row on that address, else one on the wildcard
// address of the same family and port.
std::optional<uid_t> find_listener_owner(std::string_view table, std::string_view local);

// The account that owns the socket at the other end of the connected
// loopback socket `fd`: the row whose own address is fd's peer and whose
// peer is fd. Nothing when the row cannot be found or read; a caller treats
// that as another account's. `peer`, when given, is fd's peer address as
// accept reported it, so that the system is not asked again.
std::optional<uid_t> peer_socket_owner(int fd, const sockaddr_storage* peer = nullptr);

// The account that holds the service end of a connection this process
// opened: the account of the listener that took it, unless another account
// has since taken the connection off its queue. `peer`, when given, is the
// address fd was connected to.
std::optional<uid_t> listener_owner(int fd, const sockaddr_storage* peer = nullptr);

// True when `owner` is the account this process runs as. Root is another
// account unless this process runs as root.
bool is_own_account(std::optional<uid_t> owner);

}  // namespace korva
