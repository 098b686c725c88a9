/*
 * Pins down the exact bytes the JSON writers produce, how broken UTF-8 is repaired, and how values
 * store, replace and look up members. Values are built in memory, not parsed, so they can hold
 * broken bytes and non-finite numbers that JSON text could not carry. canonical_json sorts keys
 * and drops earlier repeats, while json_compact and json_pretty follow stored order; several tests
 * run two writers on one value to show the difference. The tests share no state and can run in any
 * order.
 */
#include "core/foundation/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace korva {
namespace {

// ---- Canonical text ----------------------------------------------------------

TEST(JsonCanonical, NestedRecordIsSortedAndCompact) {
  // Both levels are filled in reverse key order, so the expected text appears only if sorting
  // reaches nested objects. Array elements must keep their order: 3 stays before 1.
  Json inner = Json::object();
  inner.set("d", Json(Json::Array{3, 1}));
  inner.set("c", std::string("x\x01"));
  Json outer = Json::object();
  outer.set("b", 1);
  outer.set("a", std::move(inner));

  const std::string text = canonical_json(outer);
  EXPECT_EQ(text, R"({"a":{"c":"x\u0001","d":[3,1]},"b":1})");
  EXPECT_EQ(text.size(), 37u);
}

TEST(JsonCanonical, KeysSortByUnsignedBytesShorterPrefixFirst) {
  Json v = Json::object();
  v.set("ab", 1);
  v.set("a", 2);
  v.set("B", 3);
  EXPECT_EQ(canonical_json(v), R"({"B":3,"a":2,"ab":1})");

  // Non-ASCII keys come after every ASCII key: bytes compare unsigned.
  Json w = Json::object();
  // The first bytes are 0xC3, 0x7A and 0x7F. Compared as signed chars, 0xC3 would be negative and
  // this key would wrongly come first.
  w.set("\xC3\xA9", 1);  // é
  w.set("z", 2);
  w.set("\x7F", 3);
  EXPECT_EQ(canonical_json(w), "{\"z\":2,\"\x7F\":3,\"\xC3\xA9\":1}");
}

TEST(JsonCanonical, RepeatedKeyWritesOnlyTheLastValue) {
  // Built from a member list because set() would replace the first "b" instead of storing a second
  // one.
  Json v(Json::Object{{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(canonical_json(v), R"({"a":2,"b":3})");
  // The declared-order writer shows what is stored.
  EXPECT_EQ(json_compact(v), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonCanonical, NonAsciiSolidusAndDeleteAreRaw) {
  const std::string romanian = "\xC4\x83\xC3\xA2\xC3\xAE\xC8\x99\xC8\x9B \xC4\x82\xC3\x82\xC3\x8E\xC8\x98\xC8\x9A";
  EXPECT_EQ(canonical_json(Json(romanian)), "\"" + romanian + "\"");
  EXPECT_EQ(canonical_json(Json("a/b\x7F")), "\"a/b\x7F\"");
  EXPECT_EQ(canonical_json(Json("\xF0\x9F\x98\x80")), "\"\xF0\x9F\x98\x80\"");
}

TEST(JsonCanonical, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b", R"("\b")"},
      {"\f", R"("\f")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\t", R"("\t")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {" ", R"(" ")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_json(Json(c.in)), c.out) << "input bytes: " << c.in.size();
  }
}

TEST(JsonCanonical, ScalarsAndIntegers) {
  EXPECT_EQ(canonical_json(Json()), "null");
  EXPECT_EQ(canonical_json(Json(true)), "true");
  EXPECT_EQ(canonical_json(Json(false)), "false");
  EXPECT_EQ(canonical_json(Json(0)), "0");
  EXPECT_EQ(canonical_json(Json(-1)), "-1");
  EXPECT_EQ(canonical_json(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  // This value is above the signed 64-bit maximum, so it comes out right only if unsigned integers
  // are kept as such.
  EXPECT_EQ(canonical_json(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(canonical_json(Json::array()), "[]");
  EXPECT_EQ(canonical_json(Json::object()), "{}");
}

TEST(JsonCanonical, FloatsInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* out;
  };
  // The neighbouring cases mark where the notation changes: 1e15 is written out and 1e16 takes an
  // exponent; 0.00001 is written out and 1e-6 takes an exponent. Whole numbers keep ".0", so they
  // still read as floats, and negative zero keeps its sign. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so it has already rounded to ...992 before writing. NaN and the infinities
  // have no JSON form and become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1234e7, "12340000000.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {1.234e33, "1.234e33"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1.23456e-8, "1.23456e-8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e100, "-1e100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_json(Json(c.in)), c.out) << c.out;
  }
}

// ---- Writers in stored order ---------------------------------------------------

TEST(JsonCompact, KeepsStoredOrder) {
  Json v(Json::Object{{"payload", "x"}, {"sig", "y"}, {"pubkey", "z"}});
  EXPECT_EQ(json_compact(v), R"({"payload":"x","sig":"y","pubkey":"z"})");
  EXPECT_EQ(canonical_json(v), R"({"payload":"x","pubkey":"z","sig":"y"})");
}

TEST(JsonPretty, TwoSpaceIndentOneMemberPerLine) {
  Json doc(Json::Object{{"payload", "x"}, {"sig", "y"}});
  EXPECT_EQ(json_pretty(doc), "{\n  \"payload\": \"x\",\n  \"sig\": \"y\"\n}");

  // Empty containers stay on one line even when nested, and "b" stays ahead of "a" because this
  // writer does not sort.
  Json nested(Json::Object{
      {"b", Json(Json::Array{1, Json::array(), Json::object()})},
      {"a", Json(Json::Object{{"k", Json()}})},
  });
  EXPECT_EQ(json_pretty(nested),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(json_pretty(Json::object()), "{}");
  EXPECT_EQ(json_pretty(Json("a\nb")), R"("a\nb")");
}

// ---- UTF-8 ---------------------------------------------------------------------

TEST(JsonUtf8, LossyReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  // One mark replaces the longest prefix that could still have begun a character. E2 82 is such a
  // prefix, so it gives one mark; in E0 80 80 the second byte is already impossible after E0, so
  // each byte gives its own. In the long example F1 80 80, E1 80 and C2 give the three marks
  // before "b".
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC8\x9B\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC8\x9B\xE2\x82\xAC\xF0\x9F\x98\x80"},  // ț € 😀
      {"a\x80z", "a" + r + "z"},
      {"\xC3", r},                      // cut short at the end
      {"\xE2\x82", r},                  // two bytes of a three-byte sequence: one mark
      {"\xE2\x82X", r + "X"},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98 ", r + " "},
      {"\xC0\xAF", r + r},              // C0 can never begin a sequence
      {"\xE0\x80\x80", r + r + r},      // overlong
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF5\x80", r + r},
      {"\xFF", r},
      // The example of the Unicode Standard, table 3-8.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Repair leaves valid text alone and changes invalid text, so comparing input with output also
    // gives the expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(JsonUtf8, WritersReplaceBrokenTextInsteadOfFailing) {
  // The cut-short E2 82 stands right before a quote: the repair must not swallow the quote, which
  // still needs its escape.
  Json v(Json::Object{{"k\xFF", "a\xE2\x82\"\x01"}});
  EXPECT_EQ(canonical_json(v), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\\\"\\u0001\"}");
  // With a single member, sorting changes nothing, so the two writers must agree byte for byte.
  EXPECT_EQ(json_compact(v), canonical_json(v));
  EXPECT_TRUE(is_valid_utf8(json_pretty(v)));
}

// The start of the compact text is the compact text cut, at every length:
// through an escape, a broken sequence replaced, a character, a key, a
// number and the closing brackets.
TEST(JsonWriters, CompactStartIsTheCompactTextCut) {
  Json nested = Json::object();
  nested.set("k\xFF", "a\xE2\x82\"\x01\u00e9\U0001F600 end");
  nested.set("list", Json(Json::Array{Json(-12), Json(1.5), Json(nullptr), Json(true), Json("x\ny")}));
  nested.set("deep", Json(Json::Array{Json(Json::Array{Json(Json::Object{{"q", "\\"}})})}));
  const std::vector<Json> values = {nested, Json("plain"), Json(7), Json::object(), Json(Json::Array{})};
  for (const Json& v : values) {
    const std::string whole = json_compact(v);
    // Going two past the end checks that a limit larger than the text returns all of it; substr
    // clamps its count the same way.
    for (std::size_t n = 0; n <= whole.size() + 2; ++n) {
      EXPECT_EQ(json_compact_start(v, n), whole.substr(0, n)) << whole << " cut at " << n;
    }
  }
  // A string of megabytes is not read past what can be written.
  const Json big(std::string(8u << 20, '\x01'));
  // Thirteen bytes are the opening quote and two six-byte escapes. Written whole, the string would
  // take over 48 MiB.
  EXPECT_EQ(json_compact_start(big, 13), "\"\\u0001\\u0001");
}

// ---- Values and helpers ----------------------------------------------------------

TEST(JsonValue, SetReplacesFirstOrAppendsAndNullBecomesContainer) {
  // The first set() turns the null value into an object. Setting "a" again changes it where it
  // stands, so it stays ahead of "b".
  Json v;
  v.set("a", 1);
  v.set("b", 2);
  v.set("a", 3);
  EXPECT_EQ(json_compact(v), R"({"a":3,"b":2})");
  EXPECT_EQ(v.size(), 2u);

  Json dup(Json::Object{{"k", 1}, {"k", 2}});
  // Both set() and find() take the first of two equal keys, whereas canonical_json writes the
  // last, so they can disagree on such an object.
  dup.set("k", 9);
  EXPECT_EQ(json_compact(dup), R"({"k":9,"k":2})");
  ASSERT_NE(dup.find("k"), nullptr);
  EXPECT_EQ(dup.find("k")->as_int(), 9);

  Json list;
  list.push_back("x");
  // A null argument is appended as an element like others, hence the size of 2.
  list.push_back(Json());
  EXPECT_EQ(json_compact(list), R"(["x",null])");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(Json("text").size(), 0u);
  EXPECT_EQ(Json(5).find("k"), nullptr);
}

TEST(JsonValue, IntegerKindsFollowTheSourceType) {
  EXPECT_EQ(Json(-3).type(), Json::Type::Int);
  EXPECT_EQ(Json(std::int64_t{7}).type(), Json::Type::Int);
  // The kind comes from the C++ type, not the value: 7 would fit a signed integer but is stored as
  // Uint.
  EXPECT_EQ(Json(std::uint32_t{7}).type(), Json::Type::Uint);
  EXPECT_EQ(Json(true).type(), Json::Type::Bool);
  // Equality looks at content, not at where a value came from.
  Json a(1.5);
  Json b(1.5);
  // A source position set on one side only must not make equal values differ.
  b.set_pos(JsonPos{3, 4});
  EXPECT_EQ(a, b);
}

TEST(JsonStrRef, BorrowsStringMembersOnly) {
  Json v(Json::Object{{"s", "text"}, {"n", 42}, {"e", ""}});
  const std::string_view s = json_str_ref(v, "s");
  EXPECT_EQ(s, "text");
  // The view points into the member's own storage, so it must not outlive v or a change to that
  // string.
  EXPECT_EQ(s.data(), v.find("s")->as_string().data());  // no copy
  // An empty result does not tell a non-string member, a missing one and an empty string apart;
  // callers that care must use find().
  EXPECT_EQ(json_str_ref(v, "n"), "");
  EXPECT_EQ(json_str_ref(v, "missing"), "");
  EXPECT_EQ(json_str_ref(v, "e"), "");
  EXPECT_EQ(json_str_ref(Json("s"), "s"), "");
  EXPECT_EQ(json_str_ref(Json(), "s"), "");
}

}  // namespace
}  // namespace korva
