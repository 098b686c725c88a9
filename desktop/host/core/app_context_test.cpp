/*
 * Checks the two text parsers against tables of accepted and refused inputs, then the context
 * built on top of them. Most context checks go through make_app_context with chosen texts and
 * hashes, where a bad text comes back as an error value; the last test uses build_app_context,
 * which takes no arguments. Expected names and policies are spelled out here instead of being read
 * from the header's constants, so changing a constant makes a test fail.
 */
#include "desktop/host/core/app_context.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace korva {
namespace {

// Comparing whole optionals checks acceptance and all five fields at once, through SemVer's
// defaulted equality.
TEST(SemVerParse, Table) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> expected;
  };
  // 18446744073709551615 is the largest 64-bit value; one more must be refused, not wrap to 0. A
  // numeric pre-release identifier may not start with a zero ("-01"), while build text may
  // ("+001") and keeps its zeros because it stays a string.
  const Case cases[] = {
      {"1.0.1", SemVer{1, 0, 1, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30", SemVer{10, 20, 30, "", ""}},
      {"1.0.0-alpha.1", SemVer{1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", SemVer{1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x-y-z.--", SemVer{1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0+20130313144700", SemVer{1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", SemVer{1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+001", SemVer{1, 0, 0, "", "001"}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615u, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.1.2", std::nullopt},
      {"01.0.1", std::nullopt},
      {"1.00.1", std::nullopt},
      {"v1.0.1", std::nullopt},
      {" 1.0.1", std::nullopt},
      {"1.0.1 ", std::nullopt},
      {"1.0.1\n", std::nullopt},
      {"1.0.-1", std::nullopt},
      {"+1.0.1", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-alpha..1", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0+a+b", std::nullopt},
      {"1.0.0-a_b", std::nullopt},
      {"1.0.0-é", std::nullopt},
      {"1..1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_semver(c.text), c.expected) << c.text;
  }
}

TEST(SocketAddressParse, Table) {
  struct Case {
    std::string_view text;
    // Rows with ok false leave the fields below at their defaults, which are then not compared.
    bool ok;
    bool ipv6 = false;
    std::uint16_t port = 0;
  };
  // Brackets decide the family, so "::1:1420" without them and an IPv4 address inside them are
  // both refused. "001420" is refused for its leading zeros although its value would fit.
  const Case cases[] = {
      {"127.0.0.1:1420", true, false, 1420},
      {"0.0.0.0:0", true, false, 0},
      {"127.0.0.1:65535", true, false, 65535},
      {"[::1]:1420", true, true, 1420},
      {"[::ffff:127.0.0.1]:80", true, true, 80},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:", false},
      {"127.0.0.1", false},
      {"127.0.0.1:+80", false},
      {"127.0.0.1:-1", false},
      {"127.0.0.1:1420 ", false},
      {" 127.0.0.1:1420", false},
      {"127.0.0.01:1420", false},
      {"127.1:1420", false},
      {"0x7f.0.0.1:1420", false},
      {"localhost:1420", false},
      {"::1:1420", false},
      {"[::1]1420", false},
      {"[::1]:", false},
      {"[127.0.0.1]:1420", false},
      {"http://127.0.0.1:1420", false},
      {"127.0.0.1:001420", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    // A mismatch ends the test here, so later rows do not run.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->ipv6, c.ipv6) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }
  const auto dev = parse_socket_address("127.0.0.1:1420");
  ASSERT_TRUE(dev);
  // The table covers only family and port; this pins the byte order, with 127 at index 0.
  EXPECT_EQ((std::array<std::uint8_t, 4>{dev->address[0], dev->address[1], dev->address[2], dev->address[3]}),
            (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

TEST(AppContext, IdentityWindowAndPolicy) {
  // The hashes bring their own single quotes, so building the policy adds only blanks between
  // them.
  const std::string_view hashes[] = {"'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='",
                                     "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='"};
  const auto context = make_app_context("1.0.1", "127.0.0.1:1420", EmbeddedAssets{{}, hashes});
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "Halvion Korva");
  EXPECT_EQ(context->package_name, "korva-app");
  EXPECT_EQ(context->version, (SemVer{1, 0, 1, "", ""}));
  EXPECT_EQ(context->identifier, "com.halvion.korva");
  // Vector equality also fixes the order of the companions.
  EXPECT_EQ(context->companions, (std::vector<std::string>{"korvad", "korva"}));
  EXPECT_EQ(context->dev_address.port, 1420);
  EXPECT_FALSE(context->dev_address.ipv6);

  ASSERT_EQ(context->windows.size(), 1u);
  const WindowConfig& w = context->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Halvion Korva");
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(960, 640, 480, 400));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.shadow && w.focus &&
              w.drag_drop);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.skip_taskbar || w.content_protected);

  EXPECT_EQ(context->security_policy.size(), 74u);
  EXPECT_EQ(context->security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  // A script-src directive replaces default-src for scripts, so 'self' has to be repeated beside
  // the hashes.
  EXPECT_EQ(context->page_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' "
            "'sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=' "
            "'sha256-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB='");
}

TEST(AppContext, AVersionOrAddressThatDoesNotParseIsAnError) {
  // Each call spoils one argument and keeps the other valid, so the error can have only one cause.
  EXPECT_FALSE(make_app_context("1.0", "127.0.0.1:1420", EmbeddedAssets{}));
  EXPECT_FALSE(make_app_context("1.0.1", "127.0.0.1", EmbeddedAssets{}));
  EXPECT_FALSE(make_app_context("1.0.1", "localhost:1420", EmbeddedAssets{}));
}

TEST(AppContext, TheProgramsOwnContextCarriesTheTableAndItsHashes) {
  const AppContext context = build_app_context();
  // Both counts describe the compiled-in table and must be updated when its files or script hashes
  // change.
  EXPECT_EQ(context.assets.size(), 27u);
  ASSERT_EQ(context.assets.script_hashes().size(), 4u);
  // Ends without a blank because the loop puts one before each hash.
  std::string expected = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self'";
  for (std::string_view hash : context.assets.script_hashes()) {
    expected += " ";
    expected += hash;
  }
  EXPECT_EQ(context.page_policy, expected);
  // The policy is handed to serve_asset separately, so this confirms it reaches the response
  // unchanged.
  EXPECT_EQ(serve_asset(context.assets, context.page_policy, "/index.html").security_policy, expected);
}

}  // namespace
}  // namespace korva
