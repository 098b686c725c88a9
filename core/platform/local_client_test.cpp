// The local client against staged loopback peers: what it sends, where a
// reply ends, and which fault each failure of the exchange gives.

#include "core/platform/local_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/raw_http_peer.hpp"

namespace korva {
namespace {

using std::chrono::milliseconds;
using testing::PeerScript;
using testing::PeerStep;
using testing::RawHttpPeer;

const std::string kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

LocalCallBounds bounds_for(milliseconds whole, milliseconds read = kNoStepBound) {
  LocalCallBounds bounds;
  bounds.deadline = std::chrono::steady_clock::now() + whole;
  bounds.read_bound = read;
  return bounds;
}

// Whole once `size` bytes have come.
ReplyReader whole_at(std::size_t size) {
  return [size](std::string_view received) {
    return received.size() >= size ? ReplyProgress::whole : ReplyProgress::more;
  };
}

LocalEndpoint endpoint_of(const std::string& host, std::uint16_t port) {
  LocalEndpoint endpoint;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr), 1) << host;
    endpoint.length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &v4->sin_addr), 1) << host;
    endpoint.length = sizeof(sockaddr_in);
  }
  return endpoint;
}

TEST(LocalClient, OnlyAddressesOfThisComputerAreLoopback) {
  for (const auto& [host, loopback] : std::vector<std::pair<std::string, bool>>{
           {"127.0.0.1", true},
           {"127.1.2.3", true},
           {"::1", true},
           {"::ffff:127.0.0.1", true},
           {"0.0.0.0", false},
           {"10.1.2.3", false},
           {"128.0.0.1", false},
           {"::", false},
           {"::ffff:10.1.2.3", false},
           {"fe80::1", false},
       }) {
    EXPECT_EQ(is_loopback(endpoint_of(host, 7000)), loopback) << host;
  }
  EXPECT_TRUE(is_loopback(loopback_endpoint(7000)));
  EXPECT_FALSE(is_loopback(LocalEndpoint{}));
}

TEST(LocalClient, SendsTheRequestAsGivenAndReadsUntilThePeerCloses) {
  RawHttpPeer peer(PeerScript{{PeerStep{kReply}}});
  const auto reply = local_call(loopback_endpoint(peer.port()), kRequest, bounds_for(milliseconds(10000)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kReply);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], kRequest);
}

TEST(LocalClient, AReaderEndsTheReplyWithoutWaitingForTheClose) {
  // The peer keeps the connection open: only the reader can end the read
  // before the ten seconds.
  RawHttpPeer peer(PeerScript{{PeerStep{kReply}}, false, true});
  const auto reply =
      local_call(loopback_endpoint(peer.port()), kRequest, bounds_for(milliseconds(10000)), whole_at(kReply.size()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kReply);
}

TEST(LocalClient, EachFailureNamesItsStepAndFault) {
  struct Case {
    std::string name;
    PeerScript script;
    LocalCallBounds bounds;
    ReplyReader reader;
    std::size_t max_reply_bytes;
    LocalFault fault;
  };
  const std::vector<Case> cases = {
      {"closed before the reader had it whole", PeerScript{{PeerStep{"HTTP/1.1 200"}}},
       bounds_for(milliseconds(10000)), whole_at(100), 1024, LocalFault::closed_early},
      {"the reader refuses", PeerScript{{PeerStep{"HTTP/1.1 200"}}, false, true}, bounds_for(milliseconds(10000)),
       [](std::string_view received) { return received.empty() ? ReplyProgress::more : ReplyProgress::refused; },
       1024, LocalFault::refused},
      {"one byte more than the bound", PeerScript{{PeerStep{std::string(1025, 'a')}}},
       bounds_for(milliseconds(10000)), {}, 1024, LocalFault::too_large},
      {"silence beyond the read bound", PeerScript{{}, false, true},
       bounds_for(milliseconds(10000), milliseconds(100)), {}, 1024, LocalFault::step_bound},
      {"a trickle beyond the whole exchange", PeerScript{{PeerStep{"H", milliseconds(30)}}, true, false},
       bounds_for(milliseconds(200), milliseconds(5000)), {}, 1 << 20, LocalFault::deadline},
  };
  for (const Case& c : cases) {
    RawHttpPeer peer(c.script);
    LocalCallBounds bounds = c.bounds;
    bounds.max_reply_bytes = c.max_reply_bytes;
    const auto reply = local_call(loopback_endpoint(peer.port()), kRequest, bounds, c.reader);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().step, LocalStep::receive) << c.name;
    EXPECT_EQ(reply.error().fault, c.fault) << c.name;
  }
  // Exactly the bound is taken.
  RawHttpPeer peer(PeerScript{{PeerStep{std::string(1024, 'a')}}});
  LocalCallBounds bounds = bounds_for(milliseconds(10000));
  bounds.max_reply_bytes = 1024;
  EXPECT_EQ(local_call(loopback_endpoint(peer.port()), kRequest, bounds).value().size(), 1024u);
}

TEST(LocalClient, ARefusedConnectionGivesTheSystemsError) {
  // A port bound once and released: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  LocalEndpoint endpoint = loopback_endpoint(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&endpoint.address), endpoint.length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint.address), &endpoint.length), 0);
  ::close(fd);
  const auto reply = local_call(endpoint, kRequest, bounds_for(milliseconds(10000)));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().step, LocalStep::connect);
  EXPECT_EQ(reply.error().fault, LocalFault::system);
  EXPECT_EQ(reply.error().error, ECONNREFUSED);
}

TEST(LocalClient, AnAddressElsewhereIsRefusedBeforeAnyConnection) {
  RawHttpPeer peer(PeerScript{{PeerStep{kReply}}});
  for (const std::string& host : {std::string("10.1.2.3"), std::string("0.0.0.0"), std::string("fe80::1")}) {
    const auto reply = local_call(endpoint_of(host, peer.port()), kRequest, bounds_for(milliseconds(10000)));
    ASSERT_FALSE(reply.has_value()) << host;
    EXPECT_EQ(reply.error().fault, LocalFault::not_loopback) << host;
  }
  EXPECT_EQ(peer.connections(), 0u);
}

}  // namespace
}  // namespace korva
