/*
 * Runs tables of addresses through the parser and the plain-http check and compares whole results,
 * refusal texts included. The first two tests cover parsing, accepted and refused; the third
 * builds its address structs by hand, so it depends on the check alone.
 */
#include "core/net/relay_address.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

// The texts are written out again here because the parser's own constants have internal linkage; a
// change of wording there must be made here too.
constexpr std::string_view kSchemeError = "the relay address must start with https:// (or http:// for a test relay)";
constexpr std::string_view kShapeError = "the relay address must be scheme://host[:port] only";

TEST(RelayAddressTest, ReadsAddresses) {
  struct Case {
    std::string_view text;
    RelayAddress want;
  };
  // The ports cover both ends of the range, 0 and 65535, as well as a leading "+" and leading
  // zeros, which are accepted: "008443" reads as 8443.
  const Case cases[] = {
      {"https://relay.example", {"relay.example", 443, true}},
      {"http://relay.example", {"relay.example", 80, false}},
      {"https://relay.example:8443", {"relay.example", 8443, true}},
      {"https://x:8443//", {"x", 8443, true}},
      {"https://x/", {"x", 443, true}},
      {"https://x:+8443", {"x", 8443, true}},
      {"https://x:0", {"x", 0, true}},
      {"https://x:65535", {"x", 65535, true}},
      {"https://x:008443", {"x", 8443, true}},
      {"https://[::1]:8443", {"::1", 8443, true}},
      {"http://127.0.0.1:9", {"127.0.0.1", 9, false}},
      // A host part ending in "]" that does not begin with "[" is the whole
      // host, with the scheme's port.
      {"https://a]:b]", {"a]:b]", 443, true}},
  };
  for (const Case& c : cases) {
    const auto got = parse_relay_address(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value. The assertion must come before the dereference below.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RelayAddressTest, RefusesWithTheExactTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTPS://x", kSchemeError},
      {"Http://x", kSchemeError},
      {"ftp://x", kSchemeError},
      {"x:443", kSchemeError},
      {"", kSchemeError},
      {"https://", kShapeError},
      {"https:///", kShapeError},
      {"https://x/p", kShapeError},
      {"https://x:8443/p/", kShapeError},
      {"https://x:", "bad port"},
      {"https://x:70000", "bad port"},
      {"https://x:65536", "bad port"},
      {"https://x:-1", "bad port"},
      {"https://x:+", "bad port"},
      {"https://x:++1", "bad port"},
      {"https://x: 80", "bad port"},
      {"https://x:8_443", "bad port"},
      {"https://x:0x50", "bad port"},
      {"https://[::1]", "bad port"},
  };
  for (const auto& [text, want] : cases) {
    const auto got = parse_relay_address(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

TEST(RelayAddressTest, PlainHttpOnlyToThisMachine) {
  for (const char* host : {"localhost", "127.0.0.1", "127.9.9.9", "127.255.255.255", "::1", "0:0:0:0:0:0:0:1"}) {
    EXPECT_TRUE(check_plain_relay({host, 80, false}, false)) << host;
  }
  for (const char* host : {"LOCALHOST", "Localhost", "10.0.0.5", "192.168.1.2", "localhost.", "127.0.0.1.nip.io",
                           "::ffff:127.0.0.1", "128.0.0.1", "0177.0.0.1", "::2", ""}) {
    const auto got = check_plain_relay({host, 80, false}, false);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error(), std::string("plain http to ") + host +
                               " is refused: use https, or set KORVA_ALLOW_PLAIN_RELAY=1 for a relay on your own "
                               "home network");
    // The same hosts pass once either allow_plain or tls is set, which shows that the refusal
    // above came from plain http and not from the host itself.
    EXPECT_TRUE(check_plain_relay({host, 80, false}, true)) << host;
    EXPECT_TRUE(check_plain_relay({host, 443, true}, false)) << host;
  }
}

}  // namespace
}  // namespace korva
