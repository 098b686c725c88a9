// The headers that travel between the agent and the service.

#include "core/broker/transport/header_pass.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

constexpr std::string_view kStandin = "korva-standin-0123456789abcdef0123456789abcdef01234567";

// Dropped and kept headers are mixed in one list, so the comparison at the end checks both the
// filtering and the order of the survivors. The authorization value here is not kStandin, so that
// header has to go by its name, not by a value search.
TEST(HeaderPass, AgentHeadersUpstream) {
  const HeaderList agent = {{"host", "127.0.0.1:8443"},
                            {"authorization", "Bearer korva-standin-x"},
                            {"proxy-authorization", "Basic eA=="},
                            {"cookie", "a=1"},
                            {"content-type", "application/x-www-form-urlencoded"},
                            {"content-length", "5"},
                            {"content-encoding", "gzip"},
                            {"accept-encoding", "gzip, br"},
                            {"transfer-encoding", "chunked"},
                            {"connection", "keep-alive, x-trace"},
                            {"keep-alive", "timeout=5"},
                            {"x-trace", "1"},
                            {"te", "trailers"},
                            {"upgrade", "h2c"},
                            {"expect", "100-continue"},
                            {"x-http-method-override", "DELETE"},
                            {"x-http-method", "DELETE"},
                            {"x-original-url", "/v1/refunds"},
                            {"x-rewrite-url", "/v1/refunds"},
                            {"x-mbx-apikey", "anything"},
                            {"api-key", "anything"},
                            {"api-sign", "agent-made"},
                            {"x-copy", "prefix " + std::string(kStandin)},
                            {"x-bad", "a\x01"},
                            {"stripe-account", "acct_1"},
                            {"idempotency-key", "k-1"},
                            {"stripe-version", "2025-01-27.acacia"},
                            {"accept", "application/json"},
                            {"x-stripe-client-user-agent", "{\"lang\":\"node\"}"}};
  const HeaderList out = upstream_request_headers(agent, kStandin, {"API-Sign"});
  // The survivors keep the agent's order, and the broker's User-Agent comes last because the agent
  // gave none. HeaderList is a vector of pairs, so a changed order or a changed spelling fails the
  // comparison as well.
  const HeaderList expected = {{"stripe-account", "acct_1"},
                               {"idempotency-key", "k-1"},
                               {"stripe-version", "2025-01-27.acacia"},
                               {"accept", "application/json"},
                               {"x-stripe-client-user-agent", "{\"lang\":\"node\"}"},
                               {"user-agent", std::string(kBrokerUserAgent)}};
  EXPECT_EQ(out, expected);
}

TEST(HeaderPass, TheAgentsUserAgentIsKeptOnce) {
  // With two User-Agent headers the first one wins and the second is dropped, so the service sees
  // a single value.
  const HeaderList out =
      upstream_request_headers({{"user-agent", "ccxt/4.5.92"}, {"user-agent", "second"}}, kStandin, {});
  EXPECT_EQ(out, (HeaderList{{"user-agent", "ccxt/4.5.92"}}));
  // An empty User-Agent counts as none: the broker's own takes its place instead of an empty line
  // going out.
  EXPECT_EQ(upstream_request_headers({{"user-agent", ""}}, kStandin, {}),
            (HeaderList{{"user-agent", std::string(kBrokerUserAgent)}}));
}

// Headers that speak for another sender or another address never reach the
// service, whatever their letters' case.
TEST(HeaderPass, SenderClaimsAreDropped) {
  const HeaderList agent = {{"X-Forwarded-For", "203.0.113.9"},
                            {"x-forwarded-host", "api.stripe.com"},
                            {"x-forwarded-proto", "https"},
                            {"X-Forwarded-Prefix", "/admin"},
                            {"Forwarded", "for=203.0.113.9;proto=https"},
                            {"x-real-ip", "203.0.113.9"},
                            {"True-Client-IP", "203.0.113.9"},
                            {"cf-connecting-ip", "203.0.113.9"},
                            {"x-client-ip", "203.0.113.9"},
                            {"x-cluster-client-ip", "203.0.113.9"},
                            {"x-originating-ip", "203.0.113.9"},
                            {"via", "1.1 proxy"},
                            {"x-envoy-external-address", "203.0.113.9"},
                            {"x-forwarded", "for=1"},
                            {"accept", "application/json"}};
  EXPECT_EQ(upstream_request_headers(agent, kStandin, {}),
            (HeaderList{{"accept", "application/json"},
                        {"user-agent", std::string(kBrokerUserAgent)}}));
}

TEST(HeaderPass, ReplyHeaders) {
  // The input mixes the awkward cases: a line without a colon, blanks on both sides of the value
  // 3, and a last line with no line end whose name contains a blank. That last line is expected to
  // be left out although it has a colon.
  const HeaderList read = reply_headers_of(
      "HTTP/1.1 200 OK\r\nRequest-Id: req_1\r\nSet-Cookie: a=1\r\nno colon\r\nRetry-After:  3 \r\n"
      "Transfer-Encoding: chunked\r\nContent-Type: text/html\r\nbad name: x");
  // Set-Cookie and Transfer-Encoding are still in this list: reading the head does not filter. A
  // caller has to ask reply_header_passes about a name before handing the header to the agent.
  EXPECT_EQ(read, (HeaderList{{"Request-Id", "req_1"},
                              {"Set-Cookie", "a=1"},
                              {"Retry-After", "3"},
                              {"Transfer-Encoding", "chunked"},
                              {"Content-Type", "text/html"}}));
  for (const std::string_view name : {"Request-Id", "Retry-After", "X-RateLimit-Remaining", "Stripe-Should-Retry"}) {
    EXPECT_TRUE(reply_header_passes(name)) << name;
  }
  // The letter case varies on purpose, as reply names arrive in whatever case the service wrote
  // them.
  for (const std::string_view name : {"Set-Cookie", "set-cookie2", "Connection", "Keep-Alive", "Transfer-Encoding",
                                      "Content-Length", "Content-Type", "Upgrade", "Trailer"}) {
    EXPECT_FALSE(reply_header_passes(name)) << name;
  }
}

}  // namespace
}  // namespace korva
