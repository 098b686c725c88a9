/*
 * Drives hub_request against a TestHub and checks both ends: what the hub recorded and what the
 * caller got back. The first test fixes the clock and the nonce so that the request can be
 * compared byte for byte; the later ones keep the client's defaults. Staged replies, an oversized
 * reply and a stopped hub lead into the failure paths, where status 0 sets transport and parsing
 * failures apart from HTTP error answers. Each test builds its own hubs, so recorded requests and
 * staged replies do not cross from one test to another.
 */
#include "hub/hub_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/platform/clock.hpp"
#include "testing/hub/test_hub.hpp"

namespace korva {
namespace {

using testing::HubReply;
using testing::TestHub;

// RFC 8032, test 1.
constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public half of kSeedHex, registered for "mia" so that signatures made with test_seed verify
// at the hub. The two constants must change together, or the sig_ok checks fail.
constexpr std::string_view kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

ed25519::Seed test_seed() {
  // The constant is 64 hex digits, so the decode yields a value and its 32 bytes fill the seed
  // exactly.
  const Bytes bytes = *hex_decode(kSeedHex);
  ed25519::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  return seed;
}

// The member name goes into a header but not into the signed text, and the key stays the same for
// any name. A client for "eve" therefore signs just as "mia" does and differs only in the name the
// hub looks up.
HubClient client_for(const std::string& hub, const std::string& member = "mia") {
  return HubClient(hub, member, test_seed());
}

// A hub that knows the member "mia" and serves a small roster body.
struct HubFixture {
  TestHub hub;
  HubFixture() { hub.set_roster(R"({"roster":true})", {{"mia", std::string(kPubHex)}}); }
};

TEST(HubRequest, SignsTheRequestAsTheVectorSays) {
  HubFixture f;
  f.hub.set_clock(1700000000);
  HubClient client = client_for(f.hub.address());
  // The client's clock is set to the same second as the hub's, so the stamp agrees with the hub's
  // time whenever the test runs.
  client.clock = [] { return std::int64_t{1700000000}; };
  // Twelve bytes, as kHubNonceBytes asks; they appear as 24 hex digits in both the signed text and
  // the nonce header.
  client.nonce_source = [] { return *hex_decode("000102030405060708090a0b"); };

  // An empty body still adds its SHA-256 as the last field, so a request without a body has the
  // same five-part form as a POST.
  EXPECT_EQ(hub_signed_text("GET", "/v1/roster", 1700000000, "000102030405060708090a0b", ""),
            "GET|/v1/roster|1700000000|000102030405060708090a0b|"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto reply = hub_request(client, "GET", "/v1/roster", "");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json_compact(*reply), R"({"roster":true})");

  const auto requests = f.hub.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_TRUE(r.sig_ok);
  EXPECT_EQ(r.request_line, "GET /v1/roster HTTP/1.1");
  const std::vector<std::string> expected = {
      "Host: " + f.hub.address(),
      "Connection: close",
      "Content-Length: 0",
      "X-Halvion-Member: mia",
      "X-Halvion-Ts: 1700000000",
      "X-Halvion-Nonce: 000102030405060708090a0b",
      "X-Halvion-Sig: 4b1b65782d8daa3ccb816a852ea512388579d1fcbded3cd7bd965486fc2c957d"
      "372ae7833b4835a176fa9f9967ae956545ac61a9a87adee3cdc3a1d46df75309",
  };
  // Comparing whole vectors fixes the order of the headers as well as their values, so reordering
  // the writer calls in hub_request fails here.
  EXPECT_EQ(r.head_lines, expected);
  EXPECT_TRUE(r.body.empty());
  // Exactly these bytes and nothing else: no content type, no body.
  std::string raw = "GET /v1/roster HTTP/1.1\r\n";
  for (const std::string& line : expected) raw += line + "\r\n";
  EXPECT_EQ(r.raw, raw + "\r\n");
}

TEST(HubRequest, PostsSignTheirBodyAndEachRequestHasItsOwnNonce) {
  HubFixture f;
  const HubClient client = client_for(f.hub.address());
  const std::string body = R"({"blob":"x","epoch":3})";
  auto first = hub_request(client, "POST", "/v1/asks", body);
  // Both requests go through one const client. The refusal of the first must not affect the
  // second, since each call opens a connection of its own and draws a fresh nonce.
  auto second = hub_request(client, "GET", "/v1/roster", "");
  ASSERT_FALSE(first);  // the test hub refuses an ask without its id, hash, space and tier
  EXPECT_EQ(first.error(), (HubError{"bad_body", 400}));
  ASSERT_TRUE(second);

  const auto requests = f.hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].sig_ok);
  EXPECT_EQ(requests[0].body, body);
  // Index 2 is the third header, after Host and Connection.
  EXPECT_EQ(requests[0].head_lines.at(2), "Content-Length: " + std::to_string(body.size()));
  EXPECT_TRUE(requests[1].sig_ok);
  EXPECT_EQ(requests[0].nonce.size(), 24u);
  EXPECT_NE(requests[0].nonce, requests[1].nonce);
  // No clock was set, so the stamp comes from unix_now; five seconds of slack cover the time
  // between sending and this check.
  const std::int64_t ts = std::stoll(requests[0].ts);
  EXPECT_LE(std::abs(ts - unix_now()), 5);
}

TEST(HubRequest, RepliesAndFailuresAsTheClientReadsThem) {
  struct Case {
    std::string name;
    std::optional<HubReply> staged;  // none: the hub's own reply
    std::string member = "mia";
    // Selects what is compared: value when true, error when false. The other field stays empty in
    // the table.
    bool ok = false;
    std::string value;  // compact JSON of the value when ok
    HubError error;
  };
  // Some rows rest on exact numbers. 65736 is 65536 + 200, so a status cut to 16 bits would pass
  // as 200. In the head that is not UTF-8, the status line takes 17 bytes with its line end and
  // "X-A: " takes 5, which puts the broken byte at offset 22.
  const std::vector<Case> cases = {
      {"200 gives the body", std::nullopt, "mia", true, R"({"roster":true})", {}},
      {"404 with an error text", HubReply{404, R"({"error":"no such ask"})"}, "mia", false, "", {"no such ask", 404}},
      {"404 with an empty body", HubReply{404, ""}, "mia", false, "", {"error", 404}},
      {"404 with a numeric error", HubReply{404, R"({"error":7})"}, "mia", false, "", {"error", 404}},
      {"500 with an error text", HubReply{500, R"({"error":"busy"})"}, "mia", false, "", {"busy", 500}},
      {"the hub refuses an unknown member", std::nullopt, "eve", false, "", {"bad_sig", 401}},
      {"200 with a body that is not JSON", HubReply{200, "<html>"}, "mia", true, "null", {}},
      {"a chunked body is not decoded",
       HubReply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"}, "mia", true,
       "null", {}},
      {"a status with a leading plus", HubReply{.raw = "HTTP/1.1 +200 OK\r\n\r\n[1]"}, "mia", false, "",
       {"bad status", 0}},
      {"a bare status line", HubReply{.raw = "HTTP/1.1 404\n\r\n\r\n"}, "mia", false, "", {"error", 404}},
      {"head without its blank line",
       HubReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}"}, "mia", false, "", {"bad response", 0}},
      {"status 2O0", HubReply{.raw = "HTTP/1.1 2O0 OK\r\n\r\n{}"}, "mia", false, "", {"bad status", 0}},
      {"status above 16 bits", HubReply{.raw = "HTTP/1.1 65736 OK\r\n\r\n{}"}, "mia", false, "", {"bad status", 0}},
      {"two spaces before the status", HubReply{.raw = "HTTP/1.1  200 OK\r\n\r\n{}"}, "mia", false, "",
       {"bad status", 0}},
      {"no status at all", HubReply{.raw = "HTTP/1.1\r\n\r\n{}"}, "mia", false, "", {"bad status", 0}},
      {"head that is not UTF-8", HubReply{.raw = "HTTP/1.1 200 OK\r\nX-A: \xff\r\n\r\n{}"}, "mia", false, "",
       {"invalid utf-8 sequence at byte 22", 0}},
      {"connection closed without a reply", HubReply{.close_without_reply = true}, "mia", false, "",
       {"bad response", 0}},
  };
  HubFixture f;
  for (const Case& c : cases) {
    // The "eve" row follows staged rows and expects the hub's own answer, so a staged reply must
    // last for one request only.
    if (c.staged) f.hub.set_next_reply(*c.staged);
    auto reply = hub_request(client_for(f.hub.address(), c.member), "GET", "/v1/roster", "");
    // A mismatch ends the whole test, so later rows do not run; it also guarantees that the
    // branches below read the side of the result that exists.
    ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? json_compact(*reply) : reply.error().message);
    if (c.ok) {
      EXPECT_EQ(json_compact(*reply), c.value) << c.name;
    } else {
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
  }
}

TEST(HubRequest, ReplyOverTheCapFailsWithStatusZero) {
  HubFixture f;
  // 16 * 1024 * 1024 is the 16777216 in the expected message. The status is parsed only after the
  // reply has been read to its end, so going over the cap gives 0 whatever status line was sent.
  f.hub.set_next_oversized(16 * 1024 * 1024);
  auto reply = hub_request(client_for(f.hub.address()), "GET", "/v1/roster", "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (HubError{"read: reply over 16777216 bytes", 0}));
}

TEST(HubRequest, AddressesConnectOrFailWithStatusZero) {
  HubFixture v4;
  TestHub v6(true);
  ASSERT_NE(v6.port(), 0);
  // A body different from the IPv4 hub's shows which of the two hubs answered.
  v6.set_roster(R"({"v6":true})", {{"mia", std::string(kPubHex)}});

  auto by_name = hub_request(client_for("localhost:" + std::to_string(v4.hub.port())), "GET", "/v1/roster", "");
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_EQ(json_compact(*by_name), R"({"roster":true})");
  // The Host header carries the address exactly as configured.
  EXPECT_EQ(v4.hub.requests().back().head_lines.at(0), "Host: localhost:" + std::to_string(v4.hub.port()));

  auto by_v6 = hub_request(client_for(v6.address()), "GET", "/v1/roster", "");
  ASSERT_TRUE(by_v6) << by_v6.error().message;
  EXPECT_EQ(json_compact(*by_v6), R"({"v6":true})");
  EXPECT_TRUE(v6.requests().back().sig_ok);

  const std::string port = std::to_string(v4.hub.port());
  // Each entry breaks one rule of the address parser: for instance "::1:" plus a port leaves a
  // colon in an unbracketed host, 99999 does not fit 16 bits, "8o" stops after one digit, and
  // "[localhost]" has brackets without an IPv6 address.
  const std::vector<std::string> bad_addresses = {"127.0.0.1",       "localhost",    "[::1]", "127.0.0.1:",
                                                  "::1:" + port,      "[::1]" + port, "127.0.0.1:99999",
                                                  "127.0.0.1:8o",     ":" + port,     "[localhost]:" + port};
  for (const std::string& address : bad_addresses) {
    auto reply = hub_request(client_for(address), "GET", "/v1/roster", "");
    ASSERT_FALSE(reply) << address;
    EXPECT_EQ(reply.error().status, 0) << address;
    EXPECT_TRUE(reply.error().message.starts_with("address: ")) << address << ": " << reply.error().message;
  }
  // Still only the "localhost" request: the bad addresses failed while being parsed, before any
  // connection was made.
  EXPECT_EQ(v4.hub.requests().size(), 1u);

  // The port was copied to a string earlier, so the address still names the port the hub has just
  // left.
  v4.hub.go_down();
  auto refused = hub_request(client_for("127.0.0.1:" + port), "GET", "/v1/roster", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (HubError{"connect: Connection refused", 0}));
}

}  // namespace
}  // namespace korva
