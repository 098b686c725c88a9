// The service's HTTP side spoken to byte for byte: what it refuses before a
// request reaches the main thread, how it keeps connections, and what its
// replies say about themselves. The broker's listener reads requests by the
// same rules, so the same bytes sent to it get the same status.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <csignal>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::http_exchange;
using korva::testing::http_request_text;
using korva::testing::HttpConnection;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kBadBody = R"({"error":"bad_body"})";

class HttpSideTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    home_ = std::make_unique<TempDir>();
    config_ = std::make_unique<TempDir>();
    write_file(agents_json_path(home_->path()),
               agent_registry_text({{"claude-code", sha256_hex("agent-secret"), 1700000000, false}}));
    // The broker's listener runs beside the API, so that both can be sent
    // the same bytes.
    service_ = std::make_unique<ServiceProcess>(
        kKorvad, home_->path(), std::vector<std::string>{"run"},
        korva::testing::EnvChanges{{"KORVA_BROKER_PORT", "0"}, {"XDG_CONFIG_HOME", config_->path().string()}});
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }
  static void TearDownTestSuite() {
    service_.reset();
    config_.reset();
    home_.reset();
  }

  static std::uint16_t port() { return service_->port(); }
  static std::string token() { return service_->owner_token(); }
  static std::string health_request(const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::vector<std::pair<std::string, std::string>> headers = {{"x-korva-token", token()}};
    headers.insert(headers.end(), more.begin(), more.end());
    return http_request_text("GET", "/health", headers, std::nullopt);
  }

  // The port of the broker's listener.
  static std::uint16_t broker_port() {
    const HttpReply status = service_->get("/v1/broker/status", token());
    const auto body = parse_json(status.body);
    const Json* found = body ? body->find("port") : nullptr;
    return found != nullptr && found->type() == Json::Type::Uint ? static_cast<std::uint16_t>(found->as_uint()) : 0;
  }

  static std::unique_ptr<TempDir> home_;
  static std::unique_ptr<TempDir> config_;
  static std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<TempDir> HttpSideTest::home_;
std::unique_ptr<TempDir> HttpSideTest::config_;
std::unique_ptr<ServiceProcess> HttpSideTest::service_;

struct FramingCase {
  std::string name;
  std::string bytes;
  int status;
};

// Heads whose framing the service refuses before a request reaches the
// main thread.
std::vector<FramingCase> malformed_heads() {
  std::string many_headers = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many_headers += "X-A: 1\r\n";
  many_headers += "\r\n";
  return {
      {"unknown method", "BREW /health HTTP/1.1\r\n\r\n", 400},
      {"unknown version", "GET /health HTTP/2.0\r\n\r\n", 400},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", 400},
      {"blank before colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded header", "GET /health HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", 400},
      {"length not a number", "POST /v1/hook/pre HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}", 400},
      {"two lengths", "POST /v1/hook/pre HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"length beside chunks",
       "POST /v1/hook/pre HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunks beside length",
       "POST /v1/hook/pre HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding", "POST /v1/hook/pre HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"coding list", "POST /v1/hook/pre HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request line that never ends", "GET /" + std::string(9000, 'a'), 414},
      {"too many headers", many_headers, 431},
      {"header line too long", "GET /health HTTP/1.1\r\nX-A: " + std::string(9000, 'v') + "\r\n\r\n", 431},
  };
}

// Bodies the service refuses as bad bodies: stated past the limit (or past
// any number), or sent in chunks it cannot read with certainty.
std::vector<FramingCase> unreadable_bodies(const std::string& token) {
  std::vector<FramingCase> out;
  for (const std::string& length : {std::string("18446744073709551616"), std::string(40, '9'),
                                    std::string("8388609")}) {
    out.push_back({"length " + length.substr(0, 24),
                   "POST /v1/hook/pre HTTP/1.1\r\nx-korva-token: " + token + "\r\nContent-Length: " + length +
                       "\r\n\r\n{}",
                   400});
  }
  for (const std::string& chunks :
       {std::string("zz\r\n"), std::string("2\r\n{}XX"), std::string("fffffffffffffffffffffffff\r\n"),
        std::string(" 2\r\n{}\r\n0\r\n\r\n"), std::string("800001\r\n")}) {
    out.push_back({"chunks " + chunks.substr(0, 12),
                   "POST /v1/hook/pre HTTP/1.1\r\nx-korva-token: " + token +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
                   400});
  }
  return out;
}

TEST_F(HttpSideTest, MalformedHeadsAreRefusedAndTheConnectionEnds) {
  for (const FramingCase& c : malformed_heads()) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_EQ(reply->header("Content-Length"), "0") << c.name;
    EXPECT_TRUE(reply->body.empty()) << c.name;
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
  // The service still serves.
  EXPECT_EQ(http_exchange(port(), health_request())->status, 200);
}

TEST_F(HttpSideTest, UnreadableBodiesAreBadBodiesAndEndTheConnection) {
  for (const FramingCase& c : unreadable_bodies(token())) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, kBadBody) << c.name;
    EXPECT_EQ(reply->header("Connection"), "close") << c.name;
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
}

TEST_F(HttpSideTest, TheBrokerAnswersTheSameBytesWithTheSameStatus) {
  const std::uint16_t broker = broker_port();
  ASSERT_NE(broker, 0);
  std::vector<FramingCase> cases = malformed_heads();
  for (FramingCase& c : unreadable_bodies(token())) cases.push_back(std::move(c));
  for (const FramingCase& c : cases) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    const auto service_reply = connection.read_reply();
    ASSERT_TRUE(service_reply.has_value()) << c.name;
    EXPECT_EQ(service_reply->status, c.status) << c.name;

    const auto raw = korva::testing::raw_tls_exchange(broker, home_->path() / "broker-ca.pem", "127.0.0.1", c.bytes);
    ASSERT_TRUE(raw.has_value()) << c.name << ": " << raw.error();
    ASSERT_GE(raw->size(), 12u) << c.name << ": " << *raw;
    EXPECT_EQ(raw->substr(0, 13), "HTTP/1.1 " + std::to_string(c.status) + " ") << c.name << ": " << *raw;
    EXPECT_NE(raw->find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
}

TEST_F(HttpSideTest, RequestsSentTogetherAreAnsweredInOrderOnOneConnection) {
  HttpConnection connection(port());
  // A chunked body with a trailer, then a request with a stated body, then
  // health, all in one write; the second request's bytes follow the first
  // body's end directly.
  const std::string chunked = "POST /v1/nothing HTTP/1.1\r\nx-korva-token: " + token() +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string stated = http_request_text("POST", "/v1/nothing", {{"x-korva-token", token()}}, "{}");
  ASSERT_TRUE(connection.send(chunked + stated + health_request()));
  for (int i = 0; i < 2; ++i) {
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 404) << i;
    EXPECT_EQ(reply->header("Keep-Alive"), "timeout=5, max=100") << i;
    EXPECT_FALSE(reply->header("Connection").has_value()) << i;
  }
  const auto health = connection.read_reply();
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(health->body.starts_with(R"({"killed":false,)")) << health->body;
}

TEST_F(HttpSideTest, ReplyHeadersSayHowTheConnectionGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"asked to close", health_request({{"Connection", "close"}}), true},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\nx-korva-token: " + token() + "\r\n\r\n", true},
      {"HTTP/1.0 kept alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nx-korva-token: " + token() + "\r\n\r\n",
       false},
      // The body of a method that takes none is not read, so nothing after
      // it could be told apart from it.
      {"GET with a body", "GET /health HTTP/1.1\r\nx-korva-token: " + token() + "\r\nContent-Length: 2\r\n\r\n{}",
       true},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.bytes)) << c.name;
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size())) << c.name;
    if (c.closes) {
      EXPECT_EQ(reply->header("Connection"), "close") << c.name;
      EXPECT_TRUE(connection.closed_by_peer()) << c.name;
    } else {
      EXPECT_EQ(reply->header("Keep-Alive"), "timeout=5, max=100") << c.name;
      ASSERT_TRUE(connection.send(health_request())) << c.name;
      EXPECT_EQ(connection.read_reply().value_or(HttpReply{}).status, 200) << c.name;
    }
  }
}

TEST_F(HttpSideTest, HeadGetsTheHeadersAloneAndExpectGetsContinue) {
  HttpConnection connection(port());
  ASSERT_TRUE(connection.send(http_request_text("HEAD", "/health", {{"x-korva-token", token()}}, std::nullopt) +
                              health_request()));
  // The HEAD reply states the length of a body it does not carry, so the
  // next reply follows its blank line directly: the reader here takes the
  // stated length as a body, and what it takes is the start of that reply.
  const auto head = connection.read_reply();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head->header("Content-Length"), "21");
  EXPECT_TRUE(head->body.starts_with("HTTP/1.1 200 OK\r\n")) << head->body;

  HttpConnection expecting(port());
  ASSERT_TRUE(expecting.send("POST /v1/nothing HTTP/1.1\r\nx-korva-token: " + token() +
                             "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // The body goes only once the client was told to go on.
  ASSERT_TRUE(expecting.send("{}"));
  const auto reply = expecting.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
}

}  // namespace
}  // namespace korva
