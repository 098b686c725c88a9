/*
 * Tests the relay client against fixed values and against a test relay that listens on a local
 * port, then tests that relay itself. Pure functions are checked by comparing strings; for the
 * rest, a request goes through relay_request, and both the returned reply and the relay's own
 * record of what arrived are examined. Environment variables are set by guards that last for one
 * scope, so each request sees just the setting its case needs.
 */
#include "core/relay/relay_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "core/relay/relay_texts.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using testing::RelayReplyOverride;
using testing::RelayRoute;
using testing::TestRelay;

constexpr std::string_view kMailbox = "00112233445566778899aabbccddeeff";
// The query belongs to the path here because it is signed along with it.
constexpr std::string_view kPoll = "/r/00112233445566778899aabbccddeeff/msg?dir=p2d&after=0";

ed25519::Seed rfc8032_seed() {
  // The 64 hex digits give 32 bytes, which fill the seed; a fixed seed is what lets the signature
  // below be written out in full.
  const auto bytes = hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed25519::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

TEST(RelayClientTest, AuthValueMatchesTheVectorAndRepeats) {
  const std::string expected =
      "daemon.1700000000.667bfee031dfbf38579b541ae96298b761593cd362600aa23a02fc1bd8d0f3138209d21fcd9e2d8c8de3f38f6"
      "ec7dd852fccc489be68bf5fa13c094009429704";
  EXPECT_EQ(relay_auth_value(rfc8032_seed(), "GET", kPoll, "", 1'700'000'000), expected);
  // The second call must give the same text: the time is an argument, so neither the clock nor
  // chance plays a part.
  EXPECT_EQ(relay_auth_value(rfc8032_seed(), "GET", kPoll, "", 1'700'000'000), expected);
  // Any other method, path, body or second signs something else.
  EXPECT_NE(relay_auth_value(rfc8032_seed(), "GET", kPoll, "", 1'700'000'001), expected);
  EXPECT_NE(relay_auth_value(rfc8032_seed(), "POST", kPoll, "", 1'700'000'000), expected);
  EXPECT_NE(relay_auth_value(rfc8032_seed(), "GET", kPoll, "{}", 1'700'000'000), expected);
}

TEST(RelayClientTest, RequestHeadAndHostValue) {
  // Each scheme is tried with its own default port, with the other scheme's and, for https, with a
  // free choice, because only the scheme's own may be left out.
  struct Case {
    std::string relay;
    std::string host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://relay.example", "relay.example"},
           {"https://relay.example:443", "relay.example"},
           {"https://relay.example:8443", "relay.example:8443"},
           {"http://relay.example", "relay.example"},
           {"http://relay.example:80/", "relay.example"},
           {"http://relay.example:443", "relay.example:443"},
           {"https://relay.example:80", "relay.example:80"},
           {"https://[2001:db8::1]:8443", "2001:db8::1:8443"},
           {"https://[2001:db8::1]:443", "2001:db8::1"},
       }) {
    SCOPED_TRACE(c.relay);
    const auto address = parse_relay_address(c.relay);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(relay_host_value(*address), c.host);
    // The whole text is compared, so an added header or a changed order fails. The body {"a":1} is
    // 7 bytes long, hence the length of 7.
    EXPECT_EQ(relay_request_text(*address, "POST", "/r/m/msg", R"({"a":1})", "daemon.1.ab"),
              "POST /r/m/msg HTTP/1.1\r\nHost: " + c.host +
                  "\r\nx-korva-sig: daemon.1.ab\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
                  "Connection: close\r\n\r\n{\"a\":1}");
  }
}

// Feeds scripted replies through a real connection and checks how each is read. The relay lives
// through all the cases, so its record of requests grows by one with each.
TEST(RelayClientTest, RepliesOfEveryShape) {
  TestRelay relay;
  const std::string redirect_head = "The relay address answered with a redirect (status ";
  const std::string redirect_tail = "). Check the address: it must be the relay itself.";
  const std::string lock(kStagingLockText);
  // Holds both the gateway's domain and its path, and begins with "<", so it cannot pass for a
  // JSON reply.
  const std::string login_page =
      "<html><body>Sign in at https://team.cloudflareaccess.com/cdn-cgi/access/login</body></html>";
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::uint16_t> status;  // none: the error below
    std::string body_or_error;            // canonical JSON of the body, or the error text
  };
  // Some rows turn on small details. 70000 does not fit the 16-bit status. The cut-off head still
  // has a complete status line, so it reads as 200 with no body. In the chunked row the sizes 4, 6
  // and 1 cover {"ok then ":true then }, and ";x=1" after a size is ignored, which leaves
  // {"ok":true}. Each of the two bytes that are not UTF-8 becomes one replacement character.
  const std::vector<Case> cases{
      {"created without body", "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n", 201, "null"},
      {"one word", "HTTP/1.1", std::nullopt, "bad status line"},
      {"one word and a head", "garbage\r\n\r\n{}", std::nullopt, "bad status line"},
      {"letter O for zero", "HTTP/1.1 2O1 Created\r\n\r\n{}", std::nullopt, "bad status line"},
      {"status over 16 bits", "HTTP/1.1 70000 X\r\n\r\n{}", std::nullopt, "bad status line"},
      {"plus sign", "HTTP/1.1 +200 OK\r\n\r\n{\"a\":1}", std::nullopt, "bad status line"},
      {"cut-off head", "HTTP/1.1 200 OK\r\nContent-Le", 200, "null"},
      {"redirect in capitals", "HTTP/1.1 302 Found\r\nLocation:  https://Relay.Example/Other \r\n\r\n", std::nullopt,
       redirect_head + "302 to https://relay.example/other" + redirect_tail},
      {"redirect without target", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", std::nullopt,
       redirect_head + "302" + redirect_tail},
      {"any 3xx is a redirect", "HTTP/1.1 399 X\r\nlocation:https://relay.example/r\r\n\r\n", std::nullopt,
       redirect_head + "399 to https://relay.example/r" + redirect_tail},
      {"redirect to the gateway",
       "HTTP/1.1 302 Found\r\nLocation: https://team.CloudflareAccess.com/cdn-cgi/access/login\r\n\r\n", std::nullopt,
       lock},
      {"login page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + login_page, std::nullopt, lock},
      {"JSON naming the gateway", "HTTP/1.1 200 OK\r\n\r\n  {\"x\":\"team.cloudflareaccess.com\"}", 200,
       R"({"x":"team.cloudflareaccess.com"})"},
      {"gateway header on 403", "HTTP/1.1 403 Forbidden\r\nCF-Access-Domain: team\r\n\r\n{\"error\":\"x\"}",
       std::nullopt, lock},
      {"gateway path on 401", "HTTP/1.1 401 X\r\n\r\n<a href=\"/CDN-CGI/ACCESS/login\">sign in</a>", std::nullopt,
       lock},
      {"plain 403", "HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":\"bad_sig\"}", 403, R"({"error":"bad_sig"})"},
      {"plain 401 without body", "HTTP/1.1 401 X\r\n\r\n", 401, "null"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\n{\"ok\r\n6;x=1\r\n\":true\r\n1\r\n}\r\n0\r\n\r\n",
       200, R"({"ok":true})"},
      {"not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nnot json", 200, "null"},
      {"bytes that are not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\"\xff\xfe\"", 200, "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"empty reply", "", std::nullopt, "bad status line"},
  };
  // One signature serves all the cases, since the method, path, body and second never change.
  const std::string sig = relay_auth_value(rfc8032_seed(), "GET", kPoll, "", 1'700'000'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again before every request; the raw text is the entire reply, status line included,
    // which allows malformed ones.
    relay.set_next_reply(RelayRoute::FetchMsg, RelayReplyOverride{.raw = c.reply});
    const std::size_t before = relay.requests().size();
    const auto got = relay_request(relay.address(), "GET", kPoll, "", sig);
    if (c.status) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->status, *c.status);
      // Comparing the canonical form makes spacing irrelevant: the row whose body starts with two
      // spaces still matches.
      EXPECT_EQ(canonical_json(got->body), c.body_or_error);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.body_or_error);
    }
    // The request went out whole, exactly so, once.
    const auto records = relay.requests();
    // Stops the test if nothing was recorded, since back() on an empty list is undefined; a count
    // above one would mean the request was sent again.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().raw, "GET " + std::string(kPoll) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(relay.port()) + "\r\nx-korva-sig: " + sig +
                                      "\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n");
  }
}

// Registers a mailbox with a properly signed body and checks that the relay received it unchanged
// and accepted the signature.
TEST(RelayClientTest, SignedBodyReachesTheRelay) {
  TestRelay relay;
  const ed25519::Seed seed = rfc8032_seed();
  // The body carries the public key that belongs to the signing seed. The relay checks a
  // registration against this key, so a different pair would be answered with 401.
  const std::string body = R"({"daemonSig":")" + hex_lower(ed25519::public_key_from_seed(seed)) + R"("})";
  const std::string path = "/r/" + std::string(kMailbox);
  // The current time is used because this relay's clock is not set by hand, and it refuses stamps
  // more than 300 s away from its own.
  const auto got = relay_request(relay.address(), "PUT", path, body, relay_auth_value(seed, "PUT", path, body, unix_now()));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->status, 201);
  const auto records = relay.requests();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].sig_ok);
  EXPECT_EQ(records[0].body, body);
  // Index 3 counts from the Host line at 0: Host, x-korva-sig, Content-Type, Content-Length.
  EXPECT_EQ(records[0].head_lines[3], "Content-Length: " + std::to_string(body.size()));
}

TEST(RelayClientTest, AddressAndConnectionFailures) {
  // The relay is destroyed when the lambda returns, which leaves a port number that was just in
  // use but has no listener, so connecting to it is refused.
  const std::uint16_t closed_port = [] {
    TestRelay gone;
    return gone.port();
  }();
  struct Case {
    std::string relay;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"ftp://relay.example", "the relay address must start with https:// (or http:// for a test relay)"},
           {"https://relay.example/r", "the relay address must be scheme://host[:port] only"},
           {"http://127.0.0.1:99999", "bad port"},
           // Refused before any connection is tried.
           {"http://10.0.0.5", "plain http to 10.0.0.5 is refused: use https, or set KORVA_ALLOW_PLAIN_RELAY=1 for a "
                               "relay on your own home network"},
           {"http://127.0.0.1:" + std::to_string(closed_port), "connect: Connection refused"},
       }) {
    SCOPED_TRACE(c.relay);
    // None of these requests gets as far as being sent, so the signature plays no part in the
    // result.
    const auto got = relay_request(c.relay, "POST", "/r/m/unpair", "", "daemon.1.00");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(RelayClientTest, PlainHttpFlagIsReadOnEveryRequest) {
  TestRelay relay;
  // "LOCALHOST" is not this machine's exact name, so plain http to it needs
  // the flag; it still resolves to the loopback relay.
  const std::string address = "http://LOCALHOST:" + std::to_string(relay.port());
  const std::string refused = "plain http to LOCALHOST is refused: use https, or set KORVA_ALLOW_PLAIN_RELAY=1 for a "
                              "relay on your own home network";
  // Unset, "true" and " 1" all leave plain http refused: neither another word for yes nor a 1 with
  // a space before it turns the flag on.
  for (const std::optional<std::string>& flag :
       {std::optional<std::string>(), std::optional<std::string>("true"), std::optional<std::string>(" 1")}) {
    testing::EnvGuard env("KORVA_ALLOW_PLAIN_RELAY", flag);
    const auto got = relay_request(address, "GET", kPoll, "", "daemon.1.00");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), refused);
  }
  // The guards of the loop have ended by now, so this value is the one in force for the request
  // below.
  testing::EnvGuard env("KORVA_ALLOW_PLAIN_RELAY", "1");
  const auto got = relay_request(address, "GET", kPoll, "", "daemon.1.00");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The relay looks for the mailbox before it checks the signature: an unknown one gives 404 even
  // though this signature would not hold.
  EXPECT_EQ(got->status, 404);
  // The three refused attempts left no record, so they were stopped before anything was sent.
  EXPECT_EQ(relay.requests().size(), 1u);
}

// Sends the same request to a TLS relay under four settings of the variable: a good file, unset, a
// missing file and a file that is not a certificate.
TEST(RelayClientTest, ExtraCaComesFromTheEnvironmentOnEveryRequest) {
  testing::TempDir dir;
  testing::TestCa ca;
  TestRelay relay(ca);
  const std::filesystem::path ca_file = ca.write_cert(dir / "relay-ca.pem");
  const std::filesystem::path junk = dir / "junk.pem";
  {
    // The inner scope closes the stream, so the text is on disk before the client reads the file.
    std::ofstream out(junk);
    // The file has the certificate markers and can be read, so it gets past the step that skips
    // unreadable files and fails only when its content is parsed.
    out << "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
  }
  const std::string path = "/r/" + std::string(kMailbox) + "/unpair";
  // Nothing in the request changes between calls, so a different result can only come from the
  // environment.
  auto send = [&] { return relay_request(relay.address(), "POST", path, "", "daemon.1.00"); };

  {
    testing::EnvGuard env("KORVA_RELAY_CA", ca_file.string());
    const auto got = send();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(canonical_json(got->body), R"({"error":"no_mailbox"})");
  }
  // A missing file has to behave just like an unset variable: it is skipped, and the connection
  // then fails for want of the CA.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>((dir / "missing.pem").string())}) {
    SCOPED_TRACE(value.value_or("unset"));
    testing::EnvGuard env("KORVA_RELAY_CA", value);
    const auto got = send();
    ASSERT_FALSE(got.has_value());
    // The handshake fails on the first write: the relay's CA is not trusted.
    EXPECT_TRUE(got.error().starts_with("write: ")) << got.error();
    EXPECT_NE(got.error().find("certificate verify failed"), std::string::npos) << got.error();
  }
  {
    testing::EnvGuard env("KORVA_RELAY_CA", junk.string());
    const auto got = send();
    ASSERT_FALSE(got.has_value());
    // Unlike a missing file, one that reads but does not parse is reported. The error has no
    // "write: " in front because it arises while connecting, before the request is written.
    EXPECT_TRUE(got.error().starts_with("CA file: ")) << got.error();
  }
  // Only the request with the CA got through the handshake.
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(RelayClientTest, GatewayTextAndLinkBase) {
  EXPECT_TRUE(is_access_gateway_text("https://team.cloudflareaccess.com/x"));
  EXPECT_TRUE(is_access_gateway_text("<a href=\"/cdn-cgi/access/login\">"));
  // The text is searched as given: callers lower-case it first.
  EXPECT_FALSE(is_access_gateway_text("https://team.CloudflareAccess.com/x"));
  // The first part of the gateway's path is not enough on its own.
  EXPECT_FALSE(is_access_gateway_text("/cdn-cgi/other"));

  struct Case {
    std::optional<std::string> host;
    std::string relay;
    std::string base;
  };
  // A host with a scheme loses every trailing slash, one without keeps its own, and with no host
  // the relay address is trimmed instead.
  for (const Case& c : std::vector<Case>{
           {"https://pair.example///", "https://relay.example", "https://pair.example"},
           {"http://pair.example:8080/", "https://relay.example", "http://pair.example:8080"},
           {"pair.example/", "https://relay.example", "http://pair.example/"},
           {std::nullopt, "https://relay.example//", "https://relay.example"},
       }) {
    SCOPED_TRACE(c.host.value_or("no host"));
    EXPECT_EQ(link_base_url(c.host, c.relay), c.base);
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// A fixed second, so the limits of the relay's clock check can be tested exactly at 300 and 301.
constexpr std::int64_t kClock = 1'800'000'000;

// The test relay is strict, so later tests can trust what it accepts: every
// route, its signature and clock checks, and its unknown-mailbox answers.
TEST(TestRelayTest, PlaysTheRelaySide) {
  TestRelay relay;
  relay.set_clock(kClock);
  const ed25519::Seed seed = rfc8032_seed();
  const std::string base = "/r/" + std::string(kMailbox);
  // Signs exactly what it sends and folds the reply into one string such as "201 {}", so each step
  // below is a single comparison. Without a key the main seed signs. The steps depend on their
  // order, as each builds on the state the earlier ones left in the relay.
  auto call = [&](std::string_view method, const std::string& path, const std::string& body,
                  std::int64_t ts = kClock, const ed25519::Seed* key = nullptr) {
    const auto got = relay_request(relay.address(), method, path, body,
                                   relay_auth_value(key ? *key : seed, method, path, body, ts));
    EXPECT_TRUE(got.has_value()) << got.error();
    return got ? std::to_string(got->status) + " " + canonical_json(got->body) : got.error();
  };
  const std::string register_body = R"({"daemonSig":")" + hex_lower(ed25519::public_key_from_seed(seed)) + R"("})";
  // A second seed of 32 equal bytes, whose signatures are well formed but belong to another key.
  ed25519::Seed other{};
  other.fill(7);

  EXPECT_EQ(call("GET", base + "/pair", ""), R"(404 {"error":"no_mailbox"})");
  // The body names the main seed's public key but the other seed signs it. The refusal must leave
  // no mailbox behind, or the next registration would give 409 in place of 201.
  EXPECT_EQ(call("PUT", base, register_body, kClock, &other), R"(401 {"error":"bad_sig"})");
  EXPECT_EQ(call("PUT", base, register_body), "201 {}");
  // The same key and body again: a mailbox cannot be registered twice, even by its holder.
  EXPECT_EQ(call("PUT", base, register_body), R"(409 {"error":"mailbox_taken"})");
  // Signatures by another key, from too far off the relay's clock, or over
  // another path are refused; 300 s either way still holds.
  EXPECT_EQ(call("GET", base + "/pair", "", kClock, &other), R"(401 {"error":"bad_sig"})");
  EXPECT_EQ(call("GET", base + "/pair", "", kClock - 301), R"(401 {"error":"bad_sig"})");
  EXPECT_EQ(call("GET", base + "/pair", "", kClock + 301), R"(401 {"error":"bad_sig"})");
  // No phone has asked to pair yet, so the list is empty, but the 200 shows that a stamp exactly
  // 300 s ahead is accepted.
  EXPECT_EQ(call("GET", base + "/pair", "", kClock + 300), R"(200 {"pairs":[]})");
  {
    const std::string path = base + "/notify";
    const auto got = relay_request(relay.address(), "POST", path, "",
                                   relay_auth_value(seed, "POST", base + "/unpair", "", kClock));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 401);
  }

  Json candidate = Json::object();
  candidate.set("phoneDh", std::string(64, 'a'));
  candidate.set("phoneSig", "p1");
  candidate.set("proof", std::string(64, 'b'));
  // Put straight into the relay, as the phone would do; the requests in this test play the
  // service's side only.
  relay.add_candidate(std::string(kMailbox), candidate);
  EXPECT_EQ(call("GET", base + "/pair", ""), "200 {\"pairs\":[" + canonical_json(candidate) + "]}");
  // Accepting the phone with the key "p1" takes its candidate off the waiting list, so the next
  // read is empty again.
  EXPECT_EQ(call("POST", base + "/peers", R"({"phoneSig":"p1"})"), "200 {}");
  EXPECT_EQ(call("GET", base + "/pair", ""), R"(200 {"pairs":[]})");

  EXPECT_EQ(call("POST", base + "/msg", R"({"dir":"d2p","seq":1,"exp":1,"nonce":"n","ct":"c"})"), "201 {}");
  relay.add_phone_envelope(std::string(kMailbox), *parse_json(R"({"dir":"p2d","seq":1})"));
  relay.add_phone_envelope(std::string(kMailbox), *parse_json(R"({"dir":"p2d","seq":2})"));
  // The "after" value is exclusive: of the envelopes numbered 1 and 2, after=1 returns only the
  // second.
  EXPECT_EQ(call("GET", base + "/msg?dir=p2d&after=1", ""), R"(200 {"envelopes":[{"dir":"p2d","seq":2}]})");
  EXPECT_EQ(call("POST", base + "/notify", ""), "200 {}");

  const auto box = relay.mailbox(std::string(kMailbox));
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->phone_keys, std::vector<std::string>{"p1"});
  // Only the message sent by the service counts here; the two envelopes from the phone go the
  // other way.
  EXPECT_EQ(box->envelopes_d2p.size(), 1u);
  EXPECT_EQ(box->notify_count, 1);

  EXPECT_EQ(call("POST", base + "/unpair", ""), "200 {}");
  // The first unpair removed the mailbox, so repeating it gives 404, and so does polling for
  // messages.
  EXPECT_EQ(call("POST", base + "/unpair", ""), R"(404 {"error":"no_mailbox"})");
  EXPECT_EQ(call("GET", base + "/msg?dir=p2d&after=0", ""), R"(404 {"error":"no_mailbox"})");

  // Down, the port refuses; back, the same port answers with what it kept.
  relay.go_down();
  // Calls relay_request directly, because call() records a test failure when no reply comes back.
  const std::string refused = relay_request(relay.address(), "GET", base + "/pair", "", "x").error();
  EXPECT_TRUE(refused.starts_with("connect: ")) << refused;
  relay.come_back();
  // Gives 201 and not 409, because the unpair above had freed the mailbox before the relay went
  // down.
  EXPECT_EQ(call("PUT", base, register_body), "201 {}");
  relay.forget_mailbox(std::string(kMailbox));
  EXPECT_EQ(call("POST", base + "/notify", ""), R"(404 {"error":"no_mailbox"})");

  const auto records = relay.requests();
  // The record still begins with the very first request, the GET on /pair, so going down and
  // coming back did not clear it.
  EXPECT_EQ(records.front().route, RelayRoute::Pair);
  EXPECT_EQ(records.front().head_lines.front(), "Host: 127.0.0.1:" + std::to_string(relay.port()));
}

}  // namespace
}  // namespace korva
