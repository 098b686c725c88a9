#include "core/platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

// The rows' columns: "sl", local address, remote address, state, queues,
// timer, retransmits, uid, ...
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kStateColumn = 3;
constexpr std::size_t kUidColumn = 7;
constexpr std::string_view kListenState = "0A";

std::string hex_word(std::uint32_t word) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

std::string port_text(std::uint16_t port_network_order) {
  char text[6];
  std::snprintf(text, sizeof text, ":%04X", static_cast<unsigned>(ntohs(port_network_order)));
  return text;
}

// The kernel prints each 32-bit word of an address as the number it holds
// in memory, so the words are read here the same way.
std::string v6_text(const unsigned char (&bytes)[16]) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + 4 * i, sizeof word);
    text += hex_word(word);
  }
  return text;
}

std::string v4_text(const unsigned char* bytes) {
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return hex_word(word);
}

// Splits a row into its first columns, up to the uid.
bool row_columns(std::string_view row, std::string_view (&columns)[kUidColumn + 1]) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= kUidColumn; ++i) {
    while (at < row.size() && (row[at] == ' ' || row[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < row.size() && row[at] != ' ' && row[at] != '\t') ++at;
    if (start == at) return false;
    columns[i] = row.substr(start, at - start);
  }
  return true;
}

std::optional<uid_t> uid_of(std::string_view text) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// Calls `take` with each row's columns until it returns a value.
template <typename Take>
std::optional<uid_t> each_row(std::string_view table, const Take& take) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view row = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    std::string_view columns[kUidColumn + 1];
    if (!row_columns(row, columns)) continue;
    if (auto found = take(columns)) return found;
  }
  return std::nullopt;
}

std::string read_table(const char* path) {
  std::string text;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return text;
  }
}

struct Ends {
  TableAddress self;
  TableAddress peer;
  sockaddr_storage self_address{};
  sockaddr_storage peer_address{};
};

// The two ends of the connected socket `fd`; the peer is asked of the
// system unless the caller already knows it (the address it connected to,
// or the one accept gave).
std::optional<Ends> ends_of(int fd, const sockaddr_storage* known_peer = nullptr) {
  sockaddr_storage self{};
  sockaddr_storage peer{};
  socklen_t self_size = sizeof self;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_size) != 0) return std::nullopt;
  if (known_peer != nullptr && (known_peer->ss_family == AF_INET || known_peer->ss_family == AF_INET6)) {
    peer = *known_peer;
  } else if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
    return std::nullopt;
  }
  Ends ends{table_address(self), table_address(peer), self, peer};
  if (ends.self.v4.empty() && ends.self.v6.empty()) return std::nullopt;
  return ends;
}

// The netlink socket this thread asks the kernel's socket lookup through,
// kept from one question to the next: opening one costs two system calls
// for every connection otherwise. A child made by fork starts without it,
// so that two processes never read each other's answers from one socket.
UniqueFd& kept_channel() {
  thread_local UniqueFd channel;
  static const bool cleared_in_children = [] {
    ::pthread_atfork(nullptr, nullptr, [] { kept_channel() = UniqueFd(); });
    return true;
  }();
  (void)cleared_in_children;
  return channel;
}

// What the kernel's socket lookup (sock_diag over netlink) says of the
// socket whose own address is `local` and whose peer is `remote`. It finds
// the one socket by its hash, where the tables in /proc are walked whole,
// which costs a millisecond and more on a busy computer; the tables stay
// for a system without it.
struct Diagnosis {
  enum class Kind : std::uint8_t { found, missing, unavailable };
  Kind kind = Kind::unavailable;
  uid_t uid = 0;
  std::uint8_t state = 0;
};

// `channel` is a netlink socket to ask through; one is opened for the
// question when it holds none, and kept there for the next.
Diagnosis diagnose(const sockaddr_storage& local, const sockaddr_storage& remote, UniqueFd& channel) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 request;
  } message{};
  message.head.nlmsg_len = sizeof message;
  message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.head.nlmsg_flags = NLM_F_REQUEST;
  // Each question is numbered, and only the answer with its number counts.
  thread_local std::uint32_t asked = 0;
  message.head.nlmsg_seq = ++asked;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto& self = reinterpret_cast<const sockaddr_in&>(local);
    request.id.idiag_sport = self.sin_port;
    request.id.idiag_src[0] = self.sin_addr.s_addr;
    if (remote.ss_family == AF_INET) {
      const auto& peer = reinterpret_cast<const sockaddr_in&>(remote);
      request.id.idiag_dport = peer.sin_port;
      request.id.idiag_dst[0] = peer.sin_addr.s_addr;
    }
  } else if (local.ss_family == AF_INET6) {
    const auto& self = reinterpret_cast<const sockaddr_in6&>(local);
    request.id.idiag_sport = self.sin6_port;
    std::memcpy(request.id.idiag_src, &self.sin6_addr, sizeof self.sin6_addr);
    if (remote.ss_family == AF_INET6) {
      const auto& peer = reinterpret_cast<const sockaddr_in6&>(remote);
      request.id.idiag_dport = peer.sin6_port;
      std::memcpy(request.id.idiag_dst, &peer.sin6_addr, sizeof peer.sin6_addr);
    } else if (IN6_IS_ADDR_V4MAPPED(&self.sin6_addr)) {
      // The kernel looks an IPv4-mapped pair up only when both ends are.
      request.id.idiag_dst[2] = htonl(0xffff);
    }
  } else {
    return {};
  }

  if (channel.get() < 0) channel = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  const UniqueFd& fd = channel;
  if (fd.get() < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    channel = UniqueFd();
    return {};
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t got;
  do {
    got = ::recv(fd.get(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  // A socket whose answers no longer match its questions is not asked
  // again: the next question opens a new one.
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) {
    channel = UniqueFd();
    return {};
  }
  const auto* head = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(head, static_cast<std::uint32_t>(got)) || head->nlmsg_seq != message.head.nlmsg_seq) {
    channel = UniqueFd();
    return {};
  }
  if (head->nlmsg_type == NLMSG_ERROR) {
    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
    return {error->error == -ENOENT ? Diagnosis::Kind::missing : Diagnosis::Kind::unavailable};
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  return {Diagnosis::Kind::found, static_cast<uid_t>(found->idiag_uid), found->idiag_state};
}

// A socket of a connection whose handshake the kernel is still finishing is
// listed without its owner (as root's); the listener it belongs to is the
// one that counts then.
bool owner_not_listed(std::uint8_t state) { return state == TCP_SYN_RECV || state == 12 /* TCP_NEW_SYN_RECV */; }

// The row of the socket whose own address is `local` and whose peer is
// `remote`: IPv4 sockets first, then IPv6 ones (which hold IPv4 connections
// of a listener bound to both families).
std::optional<uid_t> connection_owner(const TableAddress& local, const TableAddress& remote) {
  if (!local.v4.empty() && !remote.v4.empty()) {
    if (auto owner = find_connection_owner(read_table("/proc/net/tcp"), local.v4, remote.v4)) return owner;
  }
  if (!local.v6.empty() && !remote.v6.empty()) {
    return find_connection_owner(read_table("/proc/net/tcp6"), local.v6, remote.v6);
  }
  return std::nullopt;
}

}  // namespace

TableAddress table_address(const sockaddr_storage& address) {
  TableAddress out;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr);
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, bytes, 4);
    out.v4 = v4_text(bytes) + port_text(v4.sin_port);
    out.v6 = v6_text(mapped) + port_text(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    unsigned char bytes[16];
    std::memcpy(bytes, v6.sin6_addr.s6_addr, sizeof bytes);
    out.v6 = v6_text(bytes) + port_text(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) out.v4 = v4_text(bytes + 12) + port_text(v6.sin6_port);
  }
  return out;
}

std::optional<uid_t> find_connection_owner(std::string_view table, std::string_view local, std::string_view remote) {
  if (local.empty() || remote.empty()) return std::nullopt;
  return each_row(table, [&](const std::string_view(&columns)[kUidColumn + 1]) -> std::optional<uid_t> {
    if (columns[kLocalColumn] != local || columns[kRemoteColumn] != remote) return std::nullopt;
    return uid_of(columns[kUidColumn]);
  });
}

std::optional<uid_t> find_listener_owner(std::string_view table, std::string_view local) {
  const std::size_t colon = local.find(':');
  if (local.empty() || colon == std::string_view::npos) return std::nullopt;
  const std::string wildcard = std::string(colon, '0') + std::string(local.substr(colon));
  std::optional<uid_t> on_wildcard;
  auto on_address = each_row(table, [&](const std::string_view(&columns)[kUidColumn + 1]) -> std::optional<uid_t> {
    if (columns[kStateColumn] != kListenState) return std::nullopt;
    if (columns[kLocalColumn] == local) return uid_of(columns[kUidColumn]);
    if (columns[kLocalColumn] == wildcard && !on_wildcard) on_wildcard = uid_of(columns[kUidColumn]);
    return std::nullopt;
  });
  return on_address ? on_address : on_wildcard;
}

std::optional<uid_t> peer_socket_owner(int fd, const sockaddr_storage* peer) {
  const auto ends = ends_of(fd, peer);
  if (!ends) return std::nullopt;
  const Diagnosis diagnosis = diagnose(ends->peer_address, ends->self_address, kept_channel());
  if (diagnosis.kind == Diagnosis::Kind::missing) return std::nullopt;
  if (diagnosis.kind == Diagnosis::Kind::found) {
    if (owner_not_listed(diagnosis.state)) return std::nullopt;
    return diagnosis.uid;
  }
  return connection_owner(ends->peer, ends->self);
}

std::optional<uid_t> listener_owner(int fd, const sockaddr_storage* peer) {
  const auto ends = ends_of(fd, peer);
  if (!ends) return std::nullopt;
  // The system names the owner of a socket by the program that holds it:
  // the listener by the one that made it, the service's end of this
  // connection by the one that took it off the queue, and by no one (root)
  // until then. So the listener that took the connection tells, and the
  // connection's own end, once someone took it, must be of the same
  // account (a listener that took it and went away is not believed).
  // Without a peer the lookup finds the listener on the address.
  UniqueFd& channel = kept_channel();
  const Diagnosis listener = diagnose(ends->peer_address, sockaddr_storage{}, channel);
  if (listener.kind == Diagnosis::Kind::missing) return std::nullopt;
  if (listener.kind == Diagnosis::Kind::found) {
    if (listener.state != TCP_LISTEN) return std::nullopt;
    const Diagnosis taken = diagnose(ends->peer_address, ends->self_address, channel);
    if (taken.kind != Diagnosis::Kind::found) return std::nullopt;
    if (taken.uid != listener.uid && taken.uid != 0 && !owner_not_listed(taken.state)) return taken.uid;
    return listener.uid;
  }
  // Without the lookup, the tables tell the same.
  std::optional<uid_t> on_listener;
  if (!ends->peer.v4.empty()) on_listener = find_listener_owner(read_table("/proc/net/tcp"), ends->peer.v4);
  if (!on_listener && !ends->peer.v6.empty()) {
    on_listener = find_listener_owner(read_table("/proc/net/tcp6"), ends->peer.v6);
  }
  if (!on_listener) return std::nullopt;
  const std::optional<uid_t> taken = connection_owner(ends->peer, ends->self);
  if (taken && *taken != *on_listener && *taken != 0) return taken;
  return on_listener;
}

bool is_own_account(std::optional<uid_t> owner) { return owner && *owner == ::geteuid(); }

}  // namespace korva
