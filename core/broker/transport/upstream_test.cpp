/*
 * Sends calls through the broker's upstream code to local servers and checks the bytes that
 * arrive, the reply handed back and the places where the real key may appear. Most cases point a
 * service name in a BrokerStateFixture at a fake, call send_upstream or fetch_doc, then read what
 * the fake recorded. FakeUpstream gives requests already parsed, while RawHttpPeer gives each as
 * one string and can answer with bytes that are not valid HTTP. Recorded requests are read by
 * index in call order, so a call added in between shifts the later indexes.
 */
#include "core/broker/transport/upstream.hpp"

#include <gtest/gtest.h>

#include "core/broker/exchanges/exchange_sign.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using testing::BrokerStateFixture;
using testing::FakeUpstream;
using testing::PeerScript;
using testing::RawHttpPeer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TestCa;

// The real key reaches the upstream in exactly one header, or only in the
// target; never in any other header or in the body.
void expect_key_only_in(const RecordedRequest& request, std::string_view key, std::string_view where) {
  // Names are compared letter for letter, so `where` must be spelled as the header was sent. A key
  // that is nowhere also passes; a caller that needs it in a place checks that itself.
  for (const auto& [name, value] : request.headers) {
    if (value.find(key) == std::string::npos) continue;
    EXPECT_EQ(name, where) << "the key arrived in " << name;
  }
  // "target" lifts the check on the target, while "none" names no header and so forbids the key in
  // headers, target and body alike.
  if (where != "target") {
    EXPECT_EQ(request.target.find(key), std::string::npos) << request.target;
  }
  EXPECT_EQ(request.body.find(key), std::string::npos);
}

// A raw peer that answers every request with these bytes.
PeerScript answering(std::string reply) {
  PeerScript script;
  script.respond = [reply](const std::string&) { return reply; };
  return script;
}

TEST(UpstreamTest, StripAccessTokenAndHeaderLine) {
  // Parts are compared by their whole name, so my_access_token stays. The question mark goes with
  // the last part, but a bare "?" is kept. In "x=1&&access_token=" the parts are "x=1", an empty
  // one and the token; the first two remain, joined as "x=1&".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/me", "/v1/me"},
      {"/v1/me?access_token=a", "/v1/me"},
      {"/v1/me?access_token=a&fields=id&access_token=b", "/v1/me?fields=id"},
      {"/v1/me?x=1&&access_token=", "/v1/me?x=1&"},
      {"/v1/me?my_access_token=a", "/v1/me?my_access_token=a"},
      {"/v1/me?", "/v1/me?"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(strip_access_token(path), expected) << path;
  EXPECT_EQ(header_line("Host", "a:1"), "Host: a:1\r\n");
}

TEST(UpstreamTest, MetaTokenTakesTheAgentsPlace) {
  BrokerStateFixture f;
  FakeUpstream meta;
  f.plain_upstream("meta", meta.port());
  const auto one = send_upstream(*f.state, "meta", "GET", "/v19.0/act_1/ads?access_token=STANDIN&fields=id",
                                 "REAL-TOKEN", "", "application/json");
  ASSERT_TRUE(one) << one.error();
  // With access_token as the sole parameter the query becomes empty, so the real token has to be
  // joined with "?" and not "&".
  const auto two =
      send_upstream(*f.state, "meta", "GET", "/v19.0/me?access_token=STANDIN", "REAL-TOKEN", "", "application/json");
  ASSERT_TRUE(two) << two.error();
  const auto requests = meta.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v19.0/act_1/ads?fields=id&access_token=REAL-TOKEN");
  EXPECT_EQ(requests[1].target, "/v19.0/me?access_token=REAL-TOKEN");
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("authorization"));
    expect_key_only_in(request, "REAL-TOKEN", "target");
  }
}

TEST(UpstreamTest, ExactHeadWithHostPortAndBearer) {
  BrokerStateFixture f;
  RawHttpPeer peer(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  // The connection goes to the peer while the configured address stays as written, so the Host
  // line can be checked for ports 8443 and 80 without listening on them.
  f.resolve_to(peer.port());
  f.state->upstreams["stripe"] = "http://localhost:8443";
  const auto got = send_upstream(*f.state, "stripe", "GET", "/v1/charges?limit=3", "sk_real", "", "application/json");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");
  ASSERT_EQ(peer.requests().size(), 1u);
  // A GET without a body carries no Content-Type and no Content-Length;
  // a User-Agent goes with every call.
  EXPECT_EQ(peer.requests()[0],
            "GET /v1/charges?limit=3 HTTP/1.1\r\nHost: localhost:8443\r\nAuthorization: Bearer sk_real\r\n"
            "User-Agent: Korva-Broker/1\r\nConnection: close\r\n\r\n");

  // A body goes with its type and length; port 80 leaves the Host without a
  // port.
  f.state->upstreams["drive"] = "http://localhost:80";
  ASSERT_TRUE(send_upstream(*f.state, "drive", "POST", "/x", "tok", "{\"a\":1}", "application/json"));
  EXPECT_EQ(peer.requests()[1],
            "POST /x HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nUser-Agent: Korva-Broker/1\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");

  // An empty POST is still a body: the service reads its type and length.
  ASSERT_TRUE(send_upstream(*f.state, "drive", "POST", "/y", "tok", "", "application/x-www-form-urlencoded"));
  EXPECT_EQ(peer.requests()[2],
            "POST /y HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nUser-Agent: Korva-Broker/1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // The agent's headers travel after the credential; one named like the
  // credential, one holding the key, and the framing headers do not.
  UpstreamOptions options;
  // The lower-case "authorization" shows that names are matched without regard to case. X-Copy is
  // dropped for its value, which contains the key "tok", and Content-Length: 99 would contradict
  // the empty body. The agent's User-Agent replaces the default, so that line appears once.
  options.headers = {{"Idempotency-Key", "k-1"}, {"authorization", "Bearer mine"}, {"X-Copy", "a tok b"},
                     {"Content-Length", "99"},   {"Host", "elsewhere"},           {"User-Agent", "agent/1"}};
  ASSERT_TRUE(send_upstream(*f.state, "drive", "DELETE", "/z", "tok", "", "application/json", options));
  EXPECT_EQ(peer.requests()[3],
            "DELETE /z HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok\r\nIdempotency-Key: k-1\r\n"
            "User-Agent: agent/1\r\nConnection: close\r\n\r\n");

  // A call that needs no key carries none, and is not signed.
  options = {};
  options.no_credential = true;
  // Even without a credential the agent's access_token is taken out: "/p?access_token=x&a=1"
  // leaves as "/p?a=1".
  ASSERT_TRUE(send_upstream(*f.state, "drive", "GET", "/p?access_token=x&a=1", "", "", "application/json", options));
  EXPECT_EQ(peer.requests()[4],
            "GET /p?a=1 HTTP/1.1\r\nHost: localhost\r\nUser-Agent: Korva-Broker/1\r\nConnection: close\r\n\r\n");
}

TEST(UpstreamTest, TlsUpstreamTrustedThroughTheTestCa) {
  BrokerStateFixture f;
  TestCa ca;
  FakeUpstream stripe(ca.issue_localhost());
  ASSERT_TRUE(stripe.started());
  f.resolve_to(stripe.port());
  f.state->upstreams["stripe"] = "https://localhost";
  // Without the test CA the certificate does not check.
  const auto refused = send_upstream(*f.state, "stripe", "GET", "/v1/x", "sk_real", "", "application/json");
  ASSERT_FALSE(refused);
  // The error text must not carry the key, and the empty request list shows that the call failed
  // before the fake received a request holding it.
  EXPECT_EQ(refused.error().find("sk_real"), std::string::npos);
  EXPECT_TRUE(stripe.requests().empty());

  // The CA is set after a call has already failed, so the next call must pick it up and not reuse
  // the earlier trust.
  f.state->upstream_ca = ca.cert_pem();
  ScriptedReply reply;
  reply.status = 201;
  reply.body = "{\"id\":\"pi_1\"}";
  stripe.push_reply(reply);
  const auto got = send_upstream(*f.state, "stripe", "POST", "/v1/payment_intents", "sk_real", "amount=5",
                                 "application/x-www-form-urlencoded");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "{\"id\":\"pi_1\"}");
  const auto requests = stripe.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("host"), "localhost");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk_real");
  EXPECT_EQ(requests[0].body, "amount=5");
  expect_key_only_in(requests[0], "sk_real", "Authorization");
}

TEST(UpstreamTest, RepliesAsTheyCome) {
  BrokerStateFixture f;
  FakeUpstream chunked;
  ScriptedReply reply;
  reply.status = 202;
  reply.chunks = std::vector<std::string>{"{\"a\":", "1}"};
  chunked.push_reply(reply);
  f.plain_upstream("drive", chunked.port());
  const auto decoded = send_upstream(*f.state, "drive", "GET", "/x", "k", "", "application/json");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->status, 202);
  EXPECT_EQ(decoded->body, "{\"a\":1}");

  // The rows pin how little of a status line is enough: 204 without a line end and 404 without a
  // reason phrase pass, while a second space before the code or a five-digit code fails. The
  // binary row gives its length because it holds a zero byte: 19 bytes of head and 4 of body make
  // 23.
  const std::pair<std::string, std::optional<UpstreamReply>> raw[] = {
      {"HTTP/1.1 204 No Content", UpstreamReply{204, ""}},
      {std::string("HTTP/1.1 200 OK\r\n\r\n\xff\xfe\x00z", 23), UpstreamReply{200, std::string("\xff\xfe\x00z", 4)}},
      {"HTTP/1.1 404\r\nX: y\r\n\r\nnone", UpstreamReply{404, "none"}},
      {"HTTP/1.1  404\r\nX: y\r\n\r\nnone", std::nullopt},
      {"HTTP/1.1 99999 Big\r\n\r\n", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, expected] : raw) {
    RawHttpPeer peer(answering(bytes));
    f.plain_upstream("docs", peer.port());
    const auto got = send_upstream(*f.state, "docs", "GET", "/d", "k", "", "application/json");
    if (!expected) {
      ASSERT_FALSE(got) << bytes;
      EXPECT_EQ(got.error(), "bad status line");
      continue;
    }
    ASSERT_TRUE(got) << bytes << ": " << got.error();
    EXPECT_EQ(got->status, expected->status);
    EXPECT_EQ(got->body, expected->body);
  }
}

TEST(UpstreamTest, NothingIsSentWhenTheCallCannotGo) {
  BrokerStateFixture f;
  FakeUpstream upstream;
  f.plain_upstream("stripe", upstream.port());
  f.plain_upstream("okx", upstream.port());
  f.resolve_to(upstream.port());
  // An unknown service, a key that does not split, a head that would break.
  EXPECT_EQ(send_upstream(*f.state, "nowhere", "GET", "/", "k", "", "application/json").error(),
            "no upstream for this service");
  EXPECT_EQ(send_upstream(*f.state, "okx", "GET", "/api/v5/x", "only-key", "", "application/json").error(),
            "the key must be key:secret:passphrase");
  // Spaces and line breaks separate the parts of an HTTP head, so a value holding one would change
  // what the request says. The third row is a GET without a body, which would send no
  // Content-Type, yet its type is still checked.
  for (const auto& [method, path, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/x\r\nX-Evil: 1", "application/json"},
           {"GET", "/v1/x HTTP/1.0", "application/json"},
           {"GET", "/v1/x", "application/json\r\nX-Evil: 1"},
           {"GET /", "/v1/x", "application/json"},
           {"", "/v1/x", "application/json"}}) {
    EXPECT_EQ(send_upstream(*f.state, "stripe", method, path, "k", "", type).error(),
              "the request cannot be written as given");
  }
  f.state->upstreams["bad"] = "ftp://127.0.0.1";
  EXPECT_EQ(send_upstream(*f.state, "bad", "GET", "/", "k", "", "").error(),
            "the relay address must start with https:// (or http:// for a test relay)");
  // Zero lookups show that these calls were turned down before a name was resolved, not just
  // before bytes were sent.
  EXPECT_EQ(*f.resolves, 0);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(UpstreamTest, ExchangesGetTheSignedRequest) {
  BrokerStateFixture f;
  FakeUpstream exchange;
  f.plain_upstream("kraken", exchange.port());
  f.plain_upstream("okx", exchange.port());
  const std::string secret = base64_encode(as_bytes("kraken-secret"));
  const auto kraken = send_upstream(*f.state, "kraken", "POST", "/0/private/Balance", "KKEY:" + secret, "nonce=7",
                                    "application/x-www-form-urlencoded");
  ASSERT_TRUE(kraken) << kraken.error();
  {
    // The braces release the mutex before send_upstream runs, whose demo header depends on this
    // policy.
    std::lock_guard lock(f.state->orders.policy_mutex);
    f.state->orders.policy.demo = {"okx"};
  }
  const auto okx = send_upstream(*f.state, "okx", "GET", "/api/v5/account/balance", "OKEY:osecret:opass", "",
                                 "application/json");
  ASSERT_TRUE(okx) << okx.error();
  const auto requests = exchange.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/0/private/Balance");
  EXPECT_EQ(requests[0].body, "nonce=7");
  EXPECT_EQ(requests[0].header("api-key"), "KKEY");
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  // The signature is checked for presence, not for its value. The secret makes the signature and
  // must not travel itself, hence "none" below.
  EXPECT_TRUE(requests[0].header("api-sign"));
  EXPECT_FALSE(requests[0].header("authorization"));
  expect_key_only_in(requests[0], secret, "none");
  EXPECT_EQ(requests[1].header("x-simulated-trading"), "1");
  EXPECT_EQ(requests[1].header("ok-access-passphrase"), "opass");
  EXPECT_EQ(requests[1].header("host"), "127.0.0.1:" + std::to_string(exchange.port()));
  expect_key_only_in(requests[1], "osecret", "none");
}

TEST(UpstreamTest, FetchDoc) {
  BrokerStateFixture f;
  FakeUpstream docs;
  f.plain_upstream("docs", docs.port());
  // Answering by path also pins how fetch_doc builds its target: "/v1/documents/" followed by the
  // id.
  docs.set_responder([](const RecordedRequest& request) {
    ScriptedReply reply;
    if (request.target == "/v1/documents/doc1") {
      reply.body = "{\"title\":\"T\"}";
    } else if (request.target == "/v1/documents/text") {
      reply.body = "not json";
    } else {
      reply.status = 404;
    }
    return reply;
  });
  const auto doc = fetch_doc(*f.state, "doc1", "tok");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(json_compact(*doc), "{\"title\":\"T\"}");
  // fetch_doc turns a 404 into an error, whereas send_upstream hands the same status back as an
  // ordinary reply.
  EXPECT_EQ(fetch_doc(*f.state, "gone", "tok").error(), "status 404");
  const auto text = fetch_doc(*f.state, "text", "tok");
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().empty());
  EXPECT_EQ(docs.requests()[0].header("authorization"), "Bearer tok");
  // A clock that counted seconds would be a thousand times smaller and fail this bound.
  EXPECT_GT(unix_millis(), 1700000000000u);
}

}  // namespace
}  // namespace korva
