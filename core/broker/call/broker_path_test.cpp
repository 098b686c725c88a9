#include "core/broker/call/broker_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korva {
namespace {

struct PathCase {
  std::string path;
  std::optional<BrokerPath> read;  // none: refused
};

BrokerPath same(std::string form) { return BrokerPath{form, form}; }

TEST(BrokerPathTest, EveryPathReadsOneWayOrIsRefused) {
  const std::vector<PathCase> cases = {
      // Dot segments are resolved once, on the decoded text.
      {"/gmail/v1/users/me/../me/drafts", same("/gmail/v1/users/me/drafts")},
      {"/a/./b/.", same("/a/b")},
      {"/a/b/..", same("/a")},
      {"/a/..?q=1", same("/?q=1")},
      {"/../x", std::nullopt},
      {"/a/../../x", std::nullopt},
      // Encoded dots are dots after decoding, so they cannot climb either.
      {"/a/%2e%2e/b", same("/b")},
      {"/a/%2E%2E/%2e%2E/b", std::nullopt},
      {"/%2e", same("/")},
      {"/a%2e%2e/b", same("/a../b")},
      // An encoded slash is a slash: two segments in both forms.
      {"/a%2Fb", same("/a/b")},
      {"/a%2fb%2F..%2F..", same("/")},
      {"/a%2F..%2F..%2F..", std::nullopt},
      // Double encoding, encoded backslashes and encoded control characters.
      {"/a%2525", std::nullopt},
      {"/a%252F", std::nullopt},
      {"/a%25", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/a%5cb", std::nullopt},
      {"/a%00", std::nullopt},
      {"/a%0A", std::nullopt},
      {"/a%7F", std::nullopt},
      {"/a%C2%85", std::nullopt},
      // Escapes that are not two hexadecimal digits, and bytes that are no
      // UTF-8 once decoded (overlong forms included).
      {"/a%zz", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%g0", std::nullopt},
      {"/a% 20", std::nullopt},
      {"/a%ff", std::nullopt},
      {"/a%C0%AF", std::nullopt},
      {"/a%E0%80%AE", std::nullopt},
      {"/a%c3", std::nullopt},
      // Raw characters refused wherever they stand.
      {"/a#b", std::nullopt},
      {"/a?b#c", std::nullopt},
      {"/a\\b", std::nullopt},
      {"/a\x01", std::nullopt},
      {"/a?x\ty", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a\xc2\x85", std::nullopt},
      {"/a\xff", std::nullopt},
      {"/a?\xff", std::nullopt},
      // A blank is re-encoded; the query is carried over exactly, blanks and
      // backslashes included.
      {"/a b?x y", BrokerPath{"/a b?x y", "/a%20b?x y"}},
      {"/a?x\\y%zz", same("/a?x\\y%zz")},
      {"/a?", same("/a?")},
      // Decoded bytes are re-encoded only where the set of kept bytes ends.
      {"/%41%7e", same("/A~")},
      {"/a%2Bb", same("/a+b")},
      {"/a:b@c,d;e=f$g!h*i'j(k)", same("/a:b@c,d;e=f$g!h*i'j(k)")},
      {"/a&b", BrokerPath{"/a&b", "/a%26b"}},
      // A decoded "?" or "#" would cut the path short for every later reader.
      {"/a%3Fb", std::nullopt},
      {"/gmail/v1/users/me/drafts%3F/x/messages/send", std::nullopt},
      {"/a%23b", std::nullopt},
      {"/caf%C3%A9", BrokerPath{"/café", "/caf%C3%A9"}},
      {"/café", BrokerPath{"/café", "/caf%C3%A9"}},
      // Empty segments disappear, but for one final "/", which some
      // services need; an empty path is the root.
      {"//a//b/", same("/a/b/")},
      {"/api/v2/balance/", same("/api/v2/balance/")},
      {"/api/v2/balance//?x=1", same("/api/v2/balance/?x=1")},
      {"/a/b/../", same("/a/")},
      {"/a/../", same("/")},
      {"/a%2F", same("/a/")},
      {"", same("/")},
      {"/", same("/")},
      {"a/b", same("/a/b")},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(normalize_broker_path(c.path), c.read) << "path: " << c.path;
  }
}

TEST(BrokerPathTest, PercentEncodingKeepsOnlyTheUnreservedSet) {
  const std::vector<std::pair<unsigned char, std::string>> cases = {
      {'a', "a"},   {'Z', "Z"},   {'7', "7"},    {'-', "-"},    {'.', "."},    {'_', "_"},    {'~', "~"},
      {':', ":"},   {'@', "@"},   {',', ","},    {';', ";"},    {'=', "="},    {'+', "+"},    {'$', "$"},
      {'!', "!"},   {'*', "*"},   {'\'', "'"},   {'(', "("},    {')', ")"},    {' ', "%20"},  {'/', "%2F"},
      {'?', "%3F"}, {'#', "%23"}, {'%', "%25"},  {'&', "%26"},  {'\\', "%5C"}, {0x00, "%00"}, {0x7F, "%7F"},
      {0xC3, "%C3"}, {0xFF, "%FF"},
  };
  for (const auto& [byte, text] : cases) EXPECT_EQ(percent_encode_byte(byte), text) << int(byte);
}

TEST(BrokerPathTest, SegmentsAreTakenBeforeTheQueryWithoutOuterSlashes) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/gmail/v1/users/me/drafts?x=a/b", {"gmail", "v1", "users", "me", "drafts"}},
      {"//a/b//", {"a", "b"}},
      {"a//b", {"a", "", "b"}},
      {"/", {""}},
      {"", {""}},
      {"/?a/b", {""}},
  };
  for (const auto& [path, segments] : cases) EXPECT_EQ(path_segments(path), segments) << path;
}

}  // namespace
}  // namespace korva
