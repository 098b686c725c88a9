#include "core/broker/transport/broker_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <string>

#include "core/broker/broker_start.hpp"
#include "core/foundation/codec.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::raw_tls_exchange;
using korva::testing::TempDir;

// The reply of the test handler: what the reader made of the request.
void echo_request(BrokerState&, const BrokerRequest& request, BrokerStream& stream) {
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) {
    headers.push_back(Json(Json::Array{Json(name), Json(value)}));
  }
  Json body = Json::object();
  body.set("method", request.method);
  body.set("target", request.target);
  body.set("headers", std::move(headers));
  body.set("body_bytes", static_cast<std::uint64_t>(request.body.size()));
  body.set("body", request.body.size() <= 64 ? request.body : sha256_hex(request.body));
  write_broker_reply(stream, 200, body);
}

// The JSON body of a reply; null when there is none.
Json reply_json(const std::string& reply) {
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return Json();
  auto parsed = parse_json(std::string_view(reply).substr(head_end + 4));
  return parsed ? *parsed : Json();
}

const std::string kBadHeadReply =
    "HTTP/1.1 400 X\r\nContent-Type: application/json\r\nContent-Length: 147\r\nConnection: close\r\n\r\n"
    R"({"error":"korva_bad_request","message":"Korva refused this request because its headers contain characters )"
    R"(that are not allowed. Nothing was sent."})";

class BrokerListenerTest : public ::testing::Test {
 protected:
  // A broker that has gone must not end the test process when the client
  // writes on; the service ignores the signal the same way.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  BrokerStarted start(BrokerTimeouts timeouts = {}) {
    BrokerStartArgs args;
    args.data_dir = dir_.path();
    args.service_port = 9;
    args.connector_token = std::string(64, 'c');
    args.handler = echo_request;
    args.timeouts = timeouts;
    args.user_key_path = dir_.path() / "keys" / "user-protect.key";
    auto started = launch_broker(args);
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : BrokerStarted{};
  }

  std::expected<std::string, std::string> exchange(const BrokerStarted& broker, std::string_view request) {
    return raw_tls_exchange(broker.port, broker.ca_path, "127.0.0.1", request);
  }

  TempDir dir_;
};

TEST_F(BrokerListenerTest, ServesOneRequestOverTlsTrustedThroughItsOwnCa) {
  const BrokerStarted broker = start();
  ASSERT_NE(broker.port, 0);
  EXPECT_EQ(broker.ca_path, dir_.path() / "broker-ca.pem");
  // The name "localhost" is vouched for as well as the address.
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    auto reply = raw_tls_exchange(broker.port, broker.ca_path, name,
                                  "POST /v1/x?y=1 HTTP/1.1\r\nHost: a\r\nX-Tab: a\tb\r\n"
                                  "  Mixed-Case :  v  \r\nno colon\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: "))
        << *reply;
    EXPECT_NE(reply->find("\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_EQ(canonical_json(reply_json(*reply)),
              R"({"body":"hi","body_bytes":2,"headers":[["host","a"],["x-tab","a\tb"],["mixed-case","v"],)"
              R"(["content-length","2"]],"method":"POST","target":"/v1/x?y=1"})");
  }
}

TEST_F(BrokerListenerTest, AHeadWithForbiddenCharactersGetsTheBadRequestReply) {
  const BrokerStarted broker = start();
  const struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"byte 0x01", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n"},
      {"bare LF in a line", "GET / HTTP/1.1\r\nX-A: a\nX-B: b\r\n\r\n"},
      {"bare CR in a line", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n"},
      {"U+0085", "GET / HTTP/1.1\r\nX-A: a\xc2\x85z\r\n\r\n"},
      {"U+009F", "GET / HTTP/1.1\r\nX-A: \xc2\x9f\r\n\r\n"},
      {"DEL", "GET /\x7f HTTP/1.1\r\n\r\n"},
      {"in the request line", "GET /a\x1b HTTP/1.1\r\nHost: a\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(broker, c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, kBadHeadReply);
  }
}

TEST_F(BrokerListenerTest, CharactersThatAreAllowedInTheHeadAreRead) {
  const BrokerStarted broker = start();
  // U+00A0 sits just past the forbidden range, and bytes that are not UTF-8
  // read as U+FFFD; neither is refused.
  for (const std::string& value : {"a\xc2\xa0z", "a\xff\xfez", "caf\xc3\xa9"}) {
    SCOPED_TRACE(value);
    auto reply = exchange(broker, "GET / HTTP/1.1\r\nX-A: " + value + "\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\n")) << *reply;
  }
}

TEST_F(BrokerListenerTest, TheFirstContentLengthDecidesAndTheBodyIsCutToIt) {
  const BrokerStarted broker = start();
  const struct {
    std::string head;
    std::string body;
    std::string read;
  } cases[] = {
      {"Content-Length: x\r\nContent-Length: 5\r\n", "hello", ""},
      {"Content-Length: 3\r\nContent-Length: 5\r\n", "hello", "hel"},
      {"Content-Length: 3\r\n", "abcdef", "abc"},
      {"Content-Length: +2\r\n", "abc", "ab"},
      {"Content-Length: -2\r\n", "abc", ""},
      {"Content-Length: 99999999999999999999999\r\n", "abc", ""},
      {"", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto reply = exchange(broker, "POST /p HTTP/1.1\r\n" + c.head + "\r\n" + c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply_json(*reply).find("body")->as_string(), c.read) << *reply;
  }
}

TEST_F(BrokerListenerTest, TheBodyMayReachEightMebibytesAndNoMore) {
  const BrokerStarted broker = start();
  const std::string body(kBrokerMaxBody, 'b');
  auto read = exchange(broker, "POST /p HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + body);
  ASSERT_TRUE(read.has_value()) << read.error();
  const Json echoed = reply_json(*read);
  ASSERT_TRUE(echoed.is_object()) << read->substr(0, 200);
  EXPECT_EQ(echoed.find("body_bytes")->as_uint(), kBrokerMaxBody);
  EXPECT_EQ(echoed.find("body")->as_string(), sha256_hex(body));

  // One byte more closes the connection without a reply; the server may
  // close before the client has written everything, which the client sees
  // as a reset.
  auto refused = exchange(broker, "POST /p HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n" + body + "b");
  if (refused) {
    EXPECT_EQ(*refused, "");
  }
}

TEST_F(BrokerListenerTest, AHeadWithoutItsEndClosesWithoutAReply) {
  const BrokerStarted broker = start();
  auto reply = exchange(broker, "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'));
  if (reply) {
    EXPECT_EQ(*reply, "");
  }
  // A head just inside the limit is read.
  auto inside = exchange(broker, "GET / HTTP/1.1\r\nX-Long: " + std::string(60000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_TRUE(inside->starts_with("HTTP/1.1 200 X\r\n"));
}

TEST_F(BrokerListenerTest, RequestsWithoutARequestLineOrThatEndEarlyGetNoReply) {
  // The client's stream only ends when the server closes, so "ends early"
  // is the server's read time-out here: use a short one.
  const BrokerStarted quick = start(BrokerTimeouts{std::chrono::milliseconds(200), std::chrono::seconds(30)});
  for (const std::string& request : {std::string("GET\r\n\r\n"), std::string("\r\n\r\n"),
                                    std::string("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort")}) {
    auto reply = exchange(quick, request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, "");
  }
}

TEST_F(BrokerListenerTest, TimeOutsEndSilentAndTricklingConnections) {
  // A silent client: the read time-out ends it.
  const BrokerStarted silent = start(BrokerTimeouts{std::chrono::milliseconds(200), std::chrono::seconds(30)});
  auto reply = exchange(silent, "");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "");
  // A client that has sent part of its head and stalls: the time for the
  // whole request ends it although no single read waited that long.
  const BrokerStarted bounded = start(BrokerTimeouts{std::chrono::seconds(20), std::chrono::milliseconds(300)});
  auto stalled = exchange(bounded, "GET / HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(stalled.has_value()) << stalled.error();
  EXPECT_EQ(*stalled, "");
}

TEST_F(BrokerListenerTest, AClientThatDoesNotSpeakTlsIsDropped) {
  const BrokerStarted broker = start();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(broker.port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string plain = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(fd, plain.data(), plain.size(), MSG_NOSIGNAL), static_cast<ssize_t>(plain.size()));
  std::string got;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Whatever the TLS library sends back (an alert at most), it is no HTTP
  // reply and the request never reached the handler.
  EXPECT_EQ(got.find("HTTP/1.1"), std::string::npos);
  // The broker goes on serving.
  auto reply = exchange(broker, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\n"));
}

}  // namespace
}  // namespace korva
