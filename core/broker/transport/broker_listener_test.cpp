/*
 * Sends raw request bytes over TLS to a broker launched by the fixture and checks what comes back.
 * A request that the reader accepts reaches `echo_request`, which replies with the method, target,
 * headers and body as read, so the tests see the parse result through the wire. A refused request
 * never reaches that handler, and its reply carries a status and an error body, or is empty when
 * the request broke off. Several tests are tables of cases run against one broker, each case on
 * its own connection, since a connection serves a single request.
 */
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
  // A body of up to 64 bytes is echoed as it is, so short cases can compare the text. A longer one
  // is replaced by its SHA-256 in hex, which keeps the reply to the 8 MiB test small while still
  // proving that the content arrived intact.
  body.set("body", request.body.size() <= 64 ? request.body : sha256_hex(request.body));
  write_broker_reply(stream, 200, body);
}

// The JSON body of a reply; null when there is none.
Json reply_json(const std::string& reply) {
  // The body is taken from behind the first blank line. A reply that begins with an interim "100
  // Continue" would be cut after that interim head, and the rest would not parse as JSON.
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return Json();
  auto parsed = parse_json(std::string_view(reply).substr(head_end + 4));
  // Text that does not parse also gives null, so callers that look up members assert `is_object()`
  // first.
  return parsed ? *parsed : Json();
}

// Compared byte for byte, so a change to the wording in `bad_head_reply_body`, its member order or
// the reply head must be made here too. The length 147 counts the JSON alone: 29 bytes up to and
// including the first comma, 10 for the message's name and colon, 107 for the quoted message and 1
// for the closing brace.
const std::string kBadHeadReply =
    "HTTP/1.1 400 X\r\nContent-Type: application/json\r\nContent-Length: 147\r\nConnection: close\r\n\r\n"
    R"({"error":"korva_bad_request","message":"Korva refused this request because its headers contain characters )"
    R"(that are not allowed. Nothing was sent."})";

class BrokerListenerTest : public ::testing::Test {
 protected:
  // A broker that has gone must not end the test process when the client
  // writes on; the service ignores the signal the same way.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  // Without an argument the listener's defaults apply, 15 s for a read and 60 s for the whole
  // request. Tests that wait for a time-out pass shorter ones.
  BrokerStarted start(BrokerTimeouts timeouts = {}) {
    BrokerStartArgs args;
    args.data_dir = dir_.path();
    args.service_port = 9;
    args.connector_token = std::string(64, 'c');
    args.handler = echo_request;
    args.timeouts = timeouts;
    args.user_key_path = dir_.path() / "keys" / "user-protect.key";
    auto started = launch_broker(args);
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void. The operand after `<<` is evaluated only when the check fails, so `error()` is not
    // called on a result that holds a value.
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : BrokerStarted{};
  }

  std::expected<std::string, std::string> exchange(const BrokerStarted& broker, std::string_view request) {
    return raw_tls_exchange(broker.port, broker.ca_path, "127.0.0.1", request);
  }

  // GoogleTest builds a new fixture object for each test, so tests do not share a data directory.
  // The two brokers of the time-out test do share one.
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
                                  "Mixed-Case:  v  \r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: "))
        << *reply;
    EXPECT_NE(reply->find("\r\nConnection: close\r\n\r\n"), std::string::npos);
    // Canonical JSON puts the members in name order, whatever order the handler set them in. The
    // header list keeps the order received, with names lower-cased, the blanks around "v" trimmed
    // and the TAB inside a value kept.
    EXPECT_EQ(canonical_json(reply_json(*reply)),
              R"({"body":"hi","body_bytes":2,"headers":[["host","a"],["x-tab","a\tb"],["mixed-case","v"],)"
              R"(["content-length","2"]],"method":"POST","target":"/v1/x?y=1"})");
  }
}

TEST_F(BrokerListenerTest, AHeadWithForbiddenCharactersGetsTheBadRequestReply) {
  const BrokerStarted broker = start();
  // The reader splits the head at CRLF only, so a lone CR or LF stays inside a line and is caught
  // as a byte below 0x20. U+0085 arrives as C2 85, whose second byte lies in 80..9F. A hex escape
  // in a C++ literal swallows the hex digits that follow it, so the character after each escape
  // must not be one; hence "z" and not "b".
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
    // C2 A0 passes because A0 is above 9F, and C3 A9 because only C2 is looked at as a first byte.
    // The replacement by U+FFFD happens in a copy made for the character check; the parser is
    // given the bytes as sent.
    auto reply = exchange(broker, "GET / HTTP/1.1\r\nX-A: " + value + "\r\n\r\n");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\n")) << *reply;
  }
}

TEST_F(BrokerListenerTest, BodiesAreReadAsTheServiceReadsThem) {
  const BrokerStarted broker = start();
  // `read` is the body the handler must see. In the chunked case the sizes 3 and 2 give "abc" and
  // "de", while the extension and the trailer leave no trace in "abcde". With neither a length nor
  // chunks the body is empty, and "abc" is dropped.
  const struct {
    std::string name;
    std::string head;
    std::string body;
    std::string read;
  } cases[] = {
      {"stated, bytes after it dropped", "Content-Length: 3\r\n", "abcdef", "abc"},
      {"the same length twice", "Content-Length: 3\r\ncontent-length: 3\r\n", "abc", "abc"},
      {"chunks with an extension and a trailer", "Transfer-Encoding: chunked\r\n",
       "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n", "abcde"},
      {"chunks named in another case", "transfer-encoding: Chunked\r\n", "2\r\n{}\r\n0\r\n\r\n", "{}"},
      {"no length and no chunks", "", "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each `head` holds whole header lines with their own CRLF, so the one added here is the blank
    // line that ends the head, also when `head` is empty.
    auto reply = exchange(broker, "POST /p HTTP/1.1\r\n" + c.head + "\r\n" + c.body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const Json echoed = reply_json(*reply);
    ASSERT_TRUE(echoed.is_object()) << *reply;
    EXPECT_EQ(echoed.find("body")->as_string(), c.read) << *reply;
  }
}

TEST_F(BrokerListenerTest, FramingsThatCouldBeReadTwoWaysAreRefused) {
  const BrokerStarted broker = start();
  // With lengths 3 and 5 the body could be "hel" or "hello", so neither is chosen. The chunk size
  // 800001 is hexadecimal for 8388609, one more than `kBrokerMaxBody`; only two of its bytes are
  // sent, so the 400 has to come from the size line, as waiting for the rest would end in a
  // time-out without a reply.
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"a length that does not read, then one that does",
       "POST /p HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"two different lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"a signed length", "POST /p HTTP/1.1\r\nContent-Length: +2\r\n\r\nabc", 400},
      {"a negative length", "POST /p HTTP/1.1\r\nContent-Length: -2\r\n\r\nabc", 400},
      {"a length past any number", "POST /p HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 400},
      {"chunks beside a length",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"an unknown coding", "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunks that do not read", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", 400},
      {"a chunk past the body limit", "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\nab", 400},
      {"a folded header", "GET /p HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"a header without a colon", "GET /p HTTP/1.1\r\nno colon\r\n\r\n", 400},
      {"blank before the colon", "GET /p HTTP/1.1\r\nX-A : 1\r\n\r\n", 400},
      {"no request line", "GET\r\n\r\n", 400},
      {"an empty request line", "\r\n\r\n", 400},
      {"an unknown version", "GET /p HTTP/2.0\r\n\r\n", 400},
      {"a request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"a header line too long", "GET /p HTTP/1.1\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(broker, c.request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 " + std::to_string(c.status) + " X\r\n")) << *reply;
    // The body has no message, which tells these refusals from the one for forbidden characters,
    // also a 400.
    EXPECT_EQ(canonical_json(reply_json(*reply)), R"({"error":"korva_bad_request"})") << *reply;
  }
}

TEST_F(BrokerListenerTest, AnAgentThatWaitsToBeToldToGoOnIsToldSo) {
  const BrokerStarted broker = start();
  // The test client sends everything at once; the broker's interim reply
  // comes before the real one all the same.
  auto reply = exchange(broker, "POST /p HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reader decides on the interim reply before it feeds the body reader the bytes that came
  // with the head, so "hi" already being there does not suppress it.
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 X\r\n")) << *reply;
}

TEST_F(BrokerListenerTest, TheBodyMayReachEightMebibytesAndNoMore) {
  const BrokerStarted broker = start();
  const std::string body(kBrokerMaxBody, 'b');
  // The stated length is `kBrokerMaxBody` written out, 8 * 1024 * 1024 = 8388608; change both
  // lengths in this test along with the constant.
  auto read = exchange(broker, "POST /p HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + body);
  ASSERT_TRUE(read.has_value()) << read.error();
  const Json echoed = reply_json(*read);
  ASSERT_TRUE(echoed.is_object()) << read->substr(0, 200);
  EXPECT_EQ(echoed.find("body_bytes")->as_uint(), kBrokerMaxBody);
  EXPECT_EQ(echoed.find("body")->as_string(), sha256_hex(body));

  // One byte more is refused as soon as the head is read; the server may
  // close before the client has written everything, which the client sees
  // as a reset.
  auto refused = exchange(broker, "POST /p HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n" + body + "b");
  if (refused && !refused->empty()) {
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 400 X\r\n")) << refused->substr(0, 200);
  }
}

TEST_F(BrokerListenerTest, AHeadThatDoesNotEndInTimeIsRefused) {
  const BrokerStarted broker = start();
  auto reply = exchange(broker, "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a'));
  // The broker answers while much of the head may still be unread, and closing a socket with
  // unread input makes TCP send a reset, which can cost the client the reply. The status is
  // therefore checked only when a reply arrived.
  if (reply && !reply->empty()) {
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 431 X\r\n")) << reply->substr(0, 200);
  }
  // A head just inside the limit is read.
  auto inside = exchange(broker, "GET / HTTP/1.1\r\nX-Long: " + std::string(8000, 'a') + "\r\n" +
                                     "X-More: " + std::string(8000, 'b') + "\r\n\r\n");
  // The 16000 bytes are spread over two headers because a single line of 9000 is already refused
  // with 431. The head is also longer than one read piece of 4096 bytes, so it is put together
  // from several reads.
  ASSERT_TRUE(inside.has_value()) << inside.error();
  EXPECT_TRUE(inside->starts_with("HTTP/1.1 200 X\r\n"));
}

TEST_F(BrokerListenerTest, RequestsThatEndEarlyGetNoReply) {
  // The client's stream only ends when the server closes, so "ends early"
  // is the server's read time-out here: use a short one.
  const BrokerStarted quick = start(BrokerTimeouts{std::chrono::milliseconds(200), std::chrono::seconds(30)});
  // Each request stops while the reader still needs more: 5 of 10 stated bytes, 3 of a 5-byte
  // chunk, and a last chunk without the blank line that closes the trailer.
  for (const std::string& request :
       {std::string("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"),
        std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n")}) {
    auto reply = exchange(quick, request);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    // A read that times out gives a refusal without a status, so nothing is written before the
    // close.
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
    // This socket has no receive time-out, so the loop ends only when the broker closes the
    // connection, seen as 0, or on an error such as a reset. The broker closes it because "GET"
    // does not start a TLS record, so the handshake fails before any request is read.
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
  // A new connection succeeds because the failed handshake ended only its own thread, not the
  // accept loop.
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 X\r\n"));
}

}  // namespace
}  // namespace korva
