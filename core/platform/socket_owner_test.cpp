// Whose socket is at the other end: the table's forms of addresses, rows
// found in staged tables, and real loopback connections of this account
// and of another one.

#include "core/platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <string>

#include "core/foundation/files.hpp"
#include "core/platform/account_refusal.hpp"
#include "core/platform/local_client.hpp"
#include "core/platform/unique_fd.hpp"
#include "testing/other_account.hpp"

namespace korva {
namespace {

using testing::kOtherAccount;

sockaddr_storage address_of(const std::string& host, std::uint16_t port) {
  sockaddr_storage storage{};
  if (host.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr), 1);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &v4.sin_addr), 1);
  }
  return storage;
}

// The forms as the kernel writes them on this (little-endian) computer.
TEST(SocketOwner, AddressesTakeTheTablesForm) {
  const TableAddress v4 = table_address(address_of("127.0.0.1", 0x10E1));
  EXPECT_EQ(v4.v4, "0100007F:10E1");
  EXPECT_EQ(v4.v6, "0000000000000000FFFF00000100007F:10E1");
  const TableAddress mapped = table_address(address_of("::ffff:127.0.0.1", 80));
  EXPECT_EQ(mapped.v4, "0100007F:0050");
  EXPECT_EQ(mapped.v6, v4.v6.substr(0, 32) + ":0050");
  const TableAddress v6 = table_address(address_of("::1", 443));
  EXPECT_EQ(v6.v4, "");
  EXPECT_EQ(v6.v6, "00000000000000000000000001000000:01BB");
  EXPECT_EQ(table_address(sockaddr_storage{}).v4, "");
}

constexpr std::string_view kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 2 1\n"
    "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
    "   3: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 4 1\n"
    "   4: 0100007F:1F92 00000000:0000 0A 00000000:00000000 00:00000000 00000000  bad         0 5 1\n"
    "   5: 0100007F:1F93 00000000:0000 01 00000000:00000000 00:00000000 00000000  1000        0 6 1\n"
    "   6: 0100007F:1F93\n";

TEST(SocketOwner, RowsAreFoundByBothEnds) {
  EXPECT_EQ(find_connection_owner(kTable, "0100007F:1F90", "0100007F:C350"), 1000u);
  EXPECT_EQ(find_connection_owner(kTable, "0100007F:C350", "0100007F:1F90"), 65534u);
  // The ends the other way round, a missing row, a row cut short.
  EXPECT_EQ(find_connection_owner(kTable, "0100007F:1F90", "0100007F:C351"), std::nullopt);
  EXPECT_EQ(find_connection_owner(kTable, "0100007F:1F93", ""), std::nullopt);
  EXPECT_EQ(find_connection_owner("", "0100007F:1F90", "0100007F:C350"), std::nullopt);
}

TEST(SocketOwner, ListenersAreFoundOnTheirAddressOrTheWildcard) {
  EXPECT_EQ(find_listener_owner(kTable, "0100007F:1F90"), 1000u);
  EXPECT_EQ(find_listener_owner(kTable, "0100007F:1F91"), 33u);
  // A uid that is not a number is no owner; a connection is no listener.
  EXPECT_EQ(find_listener_owner(kTable, "0100007F:1F92"), std::nullopt);
  EXPECT_EQ(find_listener_owner(kTable, "0100007F:1F93"), std::nullopt);
  EXPECT_EQ(find_listener_owner(kTable, "0100007F:1F94"), std::nullopt);
}

struct Pair {
  UniqueFd listener;
  UniqueFd client;
  UniqueFd served;
};

// A connection over `host` between a listener and a client, each made by
// the account given (this process's own when nothing is given).
Pair connect_pair(const std::string& host, std::optional<uid_t> listener_uid, std::optional<uid_t> client_uid) {
  const int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  Pair pair;
  pair.listener = listener_uid ? testing::socket_of_account(*listener_uid, family)
                               : UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address = address_of(host, 0);
  const socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  EXPECT_EQ(::bind(pair.listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(::listen(pair.listener.get(), 4), 0);
  socklen_t got = sizeof address;
  EXPECT_EQ(::getsockname(pair.listener.get(), reinterpret_cast<sockaddr*>(&address), &got), 0);
  pair.client = client_uid ? testing::socket_of_account(*client_uid, family)
                           : UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(pair.client.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
  pair.served = UniqueFd(::accept4(pair.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// The peer of a connected socket, as connect was given it or accept gave it.
sockaddr_storage peer_of(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size), 0);
  return peer;
}

TEST(SocketOwner, BothEndsOfOwnConnectionsAreOwn) {
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Pair pair = connect_pair(host, std::nullopt, std::nullopt);
    ASSERT_GE(pair.served.get(), 0) << host;
    EXPECT_EQ(listener_owner(pair.client.get()), ::geteuid()) << host;
    EXPECT_EQ(peer_socket_owner(pair.served.get()), ::geteuid()) << host;
    // A peer the caller already knows gives the same answers.
    const sockaddr_storage server = peer_of(pair.client.get());
    const sockaddr_storage client = peer_of(pair.served.get());
    EXPECT_EQ(listener_owner(pair.client.get(), &server), ::geteuid()) << host;
    EXPECT_EQ(peer_socket_owner(pair.served.get(), &client), ::geteuid()) << host;
    EXPECT_TRUE(is_own_account(peer_socket_owner(pair.served.get()))) << host;
  }
  // The kernel's table names both ends in the forms table_address gives.
  {
    Pair pair = connect_pair("127.0.0.1", std::nullopt, std::nullopt);
    sockaddr_storage server{};
    sockaddr_storage client{};
    socklen_t size = sizeof server;
    ASSERT_EQ(::getpeername(pair.client.get(), reinterpret_cast<sockaddr*>(&server), &size), 0);
    size = sizeof client;
    ASSERT_EQ(::getsockname(pair.client.get(), reinterpret_cast<sockaddr*>(&client), &size), 0);
    const auto table = read_file_text("/proc/net/tcp");
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(find_connection_owner(*table, table_address(server).v4, table_address(client).v4), ::geteuid());
    EXPECT_EQ(find_listener_owner(*table, table_address(server).v4), ::geteuid());
  }
  // A connection the service has not taken off its queue yet is judged by
  // its listener.
  Pair queued = connect_pair("127.0.0.1", std::nullopt, std::nullopt);
  EXPECT_EQ(listener_owner(queued.client.get()), ::geteuid());
  // No connection, no owner.
  UniqueFd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(listener_owner(lone.get()), std::nullopt);
  EXPECT_FALSE(is_own_account(std::nullopt));
}

// The kernel is asked through one socket kept by the thread, so questions
// cost no descriptors; a child made by fork asks through its own and gets
// its own answers while the parent goes on asking.
TEST(SocketOwner, TheLookupSocketIsKeptAndAChildAsksThroughItsOwn) {
  Pair pair = connect_pair("127.0.0.1", std::nullopt, std::nullopt);
  ASSERT_EQ(peer_socket_owner(pair.served.get()), ::geteuid());
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(peer_socket_owner(pair.served.get()), ::geteuid());
    ASSERT_EQ(listener_owner(pair.client.get()), ::geteuid());
  }
  EXPECT_EQ(open_descriptors(), before);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's own connection, asked about many times over.
    Pair own = connect_pair("::1", std::nullopt, std::nullopt);
    bool right = own.served.get() >= 0;
    for (int i = 0; i < 200 && right; ++i) {
      right = peer_socket_owner(own.served.get()) == ::geteuid() && listener_owner(own.client.get()) == ::geteuid();
    }
    ::_exit(right ? 0 : 1);
  }
  bool right = true;
  for (int i = 0; i < 200 && right; ++i) {
    right = peer_socket_owner(pair.served.get()) == ::geteuid() && listener_owner(pair.client.get()) == ::geteuid();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(right);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SocketOwner, AnotherAccountsEndIsTold) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    Pair listening = connect_pair(host, kOtherAccount, std::nullopt);
    EXPECT_EQ(listener_owner(listening.client.get()), kOtherAccount) << host;
    const sockaddr_storage server = peer_of(listening.client.get());
    EXPECT_EQ(listener_owner(listening.client.get(), &server), kOtherAccount) << host;
    Pair calling = connect_pair(host, std::nullopt, kOtherAccount);
    EXPECT_EQ(peer_socket_owner(calling.served.get()), kOtherAccount) << host;
    const sockaddr_storage client = peer_of(calling.served.get());
    EXPECT_EQ(peer_socket_owner(calling.served.get(), &client), kOtherAccount) << host;
    EXPECT_FALSE(is_own_account(peer_socket_owner(calling.served.get()))) << host;
  }
}

// A connection of another account is closed before a byte is read, with
// the refusal; one of this account is left alone.
TEST(SocketOwner, ConnectionsOfAnotherAccountAreClosed) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  Pair own = connect_pair("127.0.0.1", std::nullopt, std::nullopt);
  EXPECT_FALSE(close_if_other_account(own.served.get(), "test", kOtherAccountRefusal));
  EXPECT_EQ(::fcntl(own.served.get(), F_GETFD) >= 0, true);

  Pair other = connect_pair("127.0.0.1", std::nullopt, kOtherAccount);
  ASSERT_EQ(::send(other.client.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  const int served = ::dup(other.served.get());
  other.served = UniqueFd();
  EXPECT_TRUE(close_if_other_account(served, "test", kOtherAccountRefusal));
  std::string reply(256, '\0');
  const ssize_t n = ::recv(other.client.get(), reply.data(), reply.size(), 0);
  // The refusal, or a reset when the kernel dropped it for the unread bytes.
  if (n > 0) {
    EXPECT_EQ(reply.substr(0, static_cast<std::size_t>(n)), kOtherAccountRefusal);
  }
}

// The client sends nothing, token and all, to a listener of another
// account, and says so as its own fault.
TEST(SocketOwner, LocalCallSendsNothingToAnotherAccountsListener) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::ForeignListener foreign(kOtherAccount, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(foreign.listening());
  LocalCallBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto reply = local_call(loopback_endpoint(foreign.port()), "GET / HTTP/1.1\r\nx-korva-token: secret\r\n\r\n",
                                bounds);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().fault, LocalFault::not_own);
  EXPECT_EQ(reply.error().step, LocalStep::connect);
  EXPECT_EQ(foreign.finish(), "");
  EXPECT_EQ(foreign.connections(), 1u);
}

}  // namespace
}  // namespace korva
