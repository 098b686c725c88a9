#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json_read.hpp"
#include "core/foundation/json_read_paths.hpp"

namespace korva {
namespace {

// Deep equality that counts positions too, which Json's own == leaves out.
// Gives the first difference, or the empty text.
std::string difference(const Json& a, const Json& b, const std::string& where = "$") {
  if (a.type() != b.type()) return where + ": types differ";
  if (a.pos().line != b.pos().line || a.pos().column != b.pos().column) {
    return where + ": position " + std::to_string(a.pos().line) + ":" + std::to_string(a.pos().column) + " vs " +
           std::to_string(b.pos().line) + ":" + std::to_string(b.pos().column);
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return where + ": lengths differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto d = difference(a.as_array()[i], b.as_array()[i], where + "[" + std::to_string(i) + "]"); !d.empty()) {
        return d;
      }
    }
    return "";
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return where + ": member counts differ";
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto& [ka, va] = a.as_object()[i];
      const auto& [kb, vb] = b.as_object()[i];
      if (ka != kb) return where + ": key " + ka + " vs " + kb;
      if (auto d = difference(va, vb, where + "." + ka); !d.empty()) return d;
    }
    return "";
  }
  return a == b ? "" : where + ": values differ";
}

// Whenever the quick path takes a text, the complete reader takes it too and
// builds the same value, positions included.
void expect_quick_agrees(std::string_view text) {
  const std::optional<Json> quick = detail::parse_json_quick(text);
  if (!quick) return;
  const ReadResult<Json> complete = detail::parse_json_complete(text);
  ASSERT_TRUE(complete.has_value()) << "quick path took a text the complete reader refuses: " << testing::PrintToString(std::string(text));
  EXPECT_EQ(difference(*quick, *complete), "") << testing::PrintToString(std::string(text));
}

TEST(JsonQuickPath, TakesTheCommonShapesAndBuildsTheSameValue) {
  const char* texts[] = {
      R"({"action":"write","agent":"claude-code","outcome":{"kind":"allow"},"reason":"rule_never","service":"files"})",
      "{\n  \"payload\": \"{\\\"a\\\":1}\",\n  \"sig\": \"ab\",\n  \"list\": [\n    1,\n    -22,\n    true,\n    null\n  ]\n}",
      "[]", "{}", "[[],{}]", " \t\r\n[ 1 , 2 ]\r\n ", "0", "-7", "999999999999999999", "-999999999999999999",
      "\"\"", "\"tab\\tquote\\\"slash\\/back\\\\\\b\\f\\n\\r\"", "true", "false", "null",
      // Every class of well-formed UTF-8 sequence, at its edges.
      "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
      R"({"a":{"b":{"c":[1,{"d":"e"}]}},"a":2})",
      "{\"k\":\n\n   \"v\"\n}",
  };
  for (const char* text : texts) {
    ASSERT_TRUE(detail::parse_json_quick(text).has_value()) << text;
    expect_quick_agrees(text);
  }
  std::string deep = std::string(64, '[') + std::string(64, ']');
  ASSERT_TRUE(detail::parse_json_quick(deep).has_value());
  expect_quick_agrees(deep);
}

// Texts outside the shape are left to the complete reader, which gives what
// it always gave: a value for the valid ones, its own error for the others.
TEST(JsonQuickPath, LeavesEverythingElseToTheCompleteReader) {
  const std::string texts[] = {
      // Valid, but outside the shape.
      "-0", "1.5", "1e2", "1E2", "1000000000000000000", "18446744073709551616", "-9223372036854775808",
      R"("\u00e9")", R"("\ud83d\ude00")", "\"\x7F\"", std::string(65, '[') + std::string(65, ']'),
      // Refused by the complete reader.
      "", " ", "01", "-01", "-", "1.", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "tru", "nul", "fals", "[1 2]",
      "\"a", "\"a\\\"", "\"\\x\"", "\"\\u12\"", "\"a\x01\"", "\"a\nb\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"", "\"\xF0\x80\x80\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xFF\"",
      "\"\xC2\"", "\"\xE1\x80\"", "\"\xF1\x80\x80\"", "\"\x80\"", "\xEF\xBB\xBF{}", "{} x", "1 2", "12x", "[1]\n ]",
      std::string("[1] \0{}", 7), std::string("[1\0]", 4), "/* c */ 1", "'a'", "[", "{", "{\"a\":",
      std::string(129, '[') + std::string(129, ']'), "1e400",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(detail::parse_json_quick(text).has_value()) << testing::PrintToString(text);
    const ReadResult<Json> through_front = parse_json(text);
    const ReadResult<Json> complete = detail::parse_json_complete(text);
    ASSERT_EQ(through_front.has_value(), complete.has_value()) << testing::PrintToString(text);
    if (complete) {
      EXPECT_EQ(difference(*through_front, *complete), "") << testing::PrintToString(text);
    } else {
      EXPECT_EQ(through_front.error().text(), complete.error().text()) << testing::PrintToString(text);
    }
  }
}

// Hostile texts are mostly near-misses of valid ones: every small damage to a
// set of valid texts, made with a fixed seed so each run sees the same texts,
// must either leave the quick path out or be read by both paths alike.
TEST(JsonQuickPath, DamagedTextsNeverSlipThroughTheQuickPath) {
  const std::vector<std::string> seeds = {
      R"({"action":"pay","agent":"mcp:agent-1","outcome":{"kind":"ask"},"pass":"pass-3","target":"/home/p/a.cpp"})",
      "{\n  \"a\": [1, -2, 30],\n  \"b\": {\"c\": null, \"d\": true},\n  \"e\": \"x\\ny\"\n}",
      "[\"\xC3\xA9\", \"\xE2\x82\xAC\", \"\xF0\x9F\x98\x80\", 0, false]",
  };
  const std::string alphabet = std::string("{}[]:,\"\\ \n\t\r0123456789-+.eEtrufalsn/bu") +
                               std::string("\x00\x01\x1F\x7F\x80\xBF\xC0\xC2\xE0\xED\xF0\xF4\xF5\xFF", 14);
  std::mt19937 rng(20240611);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int damages = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < damages && !text.empty(); ++k) {
        const std::size_t at = rng() % text.size();
        const char byte = alphabet[rng() % alphabet.size()];
        switch (rng() % 4) {
          case 0: text[at] = byte; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
          case 2: text.erase(at, 1); break;
          default: text.erase(at, 1 + rng() % 8); break;
        }
      }
      expect_quick_agrees(text);
    }
  }
}

}  // namespace
}  // namespace korva
