/*
 * Checks the strict JSON parser and the typed readers that sit on top of it. Text goes through
 * parse_json into a Json value that keeps member order, repeated keys and end positions; readers
 * such as read_rule then walk that value and fill a struct or return a ReadError. The small record
 * types declared between the two groups of tests act as a sample schema, nested three levels deep
 * from layers to rules to origins. Expected messages are compared word for word, so a changed
 * phrase in the toolkit shows up here. Positions and paths have their own tests, because the large
 * message tables ignore them.
 */
#include "core/foundation/json_read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {
namespace {

// ---- The strict reader -----------------------------------------------------------

Json parse_ok(std::string_view text) {
  // A failed parse is recorded without ending the test, and the caller gets a default Json in
  // place of the missing value.
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? std::move(*v) : Json();
}

// If the text parses after all, the empty string returned here also makes the caller's comparison
// with an expected message fail.
std::string parse_error_text(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_FALSE(v.has_value()) << text;
  return v ? std::string() : v.error().text();
}

// The kind follows from the spelling and the range. A point or exponent gives Float even for a
// whole value, a plain non-negative integer gives Uint and a negative one Int. Integers that fit
// neither 64-bit type fall back to Float: 18446744073709551615 is the largest Uint, and one more
// is already a Float.
TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Json::Type type;
  };
  const Case cases[] = {
      {"5", Json::Type::Uint},
      {"0", Json::Type::Uint},
      {"-5", Json::Type::Int},
      {"5.0", Json::Type::Float},
      {"1e2", Json::Type::Float},
      {"18446744073709551615", Json::Type::Uint},
      {"18446744073709551616", Json::Type::Float},
      {"-9223372036854775808", Json::Type::Int},
      {"-9223372036854775809", Json::Type::Float},
      {"-0", Json::Type::Float},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ok(c.text).type(), c.type) << c.text;
  }
  EXPECT_EQ(parse_ok("18446744073709551615").as_uint(), 18446744073709551615u);
  EXPECT_EQ(parse_ok("-9223372036854775808").as_int(), INT64_MIN);
  // Negative zero compares equal to zero, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(parse_ok("-0").as_float()));
  // The value is 2 to the power 64, which a double holds exactly, so the fallback to Float loses
  // nothing here.
  EXPECT_DOUBLE_EQ(parse_ok("18446744073709551616").as_float(), 18446744073709551616.0);
  // A finite literal beyond the range of a double is an error and does not become infinity. Column
  // 5 is the last digit of the five-byte text.
  EXPECT_EQ(parse_error_text("1e400"), "number out of range at line 1 column 5");
}

// An object is a sequence of pairs and not a lookup table. Record readers depend on this: they
// report a duplicate field, and choose which failure comes first, by walking the members as
// written.
TEST(JsonReader, ObjectsKeepDocumentOrderAndRepeatedKeys) {
  const Json v = parse_ok(R"({"b":1,"a":{"x":null},"b":[true,"s"]})");
  ASSERT_TRUE(v.is_object());
  const Json::Object& m = v.as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  // The input has no white space, so writing it back must reproduce it byte for byte, with both
  // "b" members in place.
  EXPECT_EQ(json_compact(v), R"({"b":1,"a":{"x":null},"b":[true,"s"]})");
}

TEST(JsonReader, StringsUnescapeAndMustBeValidUtf8) {
  EXPECT_EQ(parse_ok(R"("\u00e9\ud83d\ude00\n\/")").as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(parse_ok("\"\xC8\x9B\"").as_string(), "\xC8\x9B");
  // The literal is split after \xFF because the b would otherwise be read as another hex digit of
  // the escape. Only the first 14 characters, the length of "invalid string", are compared, which
  // leaves the rest of the library's wording free.
  EXPECT_EQ(parse_error_text("\"a\xFF" "b\"").substr(0, 14), "invalid string");
  // The opening quote is column 1, the a column 2 and the broken byte column 3.
  EXPECT_NE(parse_error_text("\"a\xFF" "b\"").find(" at line 1 column 3"), std::string::npos);
  EXPECT_FALSE(parse_json("\"\xED\xA0\x80\"").has_value());  // an encoded surrogate
  EXPECT_FALSE(parse_json(R"("\ud800")").has_value());       // a lone surrogate escape
  EXPECT_FALSE(parse_json("\"a\x01\"").has_value());          // a raw control character
}

TEST(JsonReader, ValuesCarryThePositionOfTheirLastByte) {
  const std::string text =
      "{\n"
      "  \"a\": \"xy\",\n"
      "  \"b\": [1, 22],\n"
      "  \"c\": true\n"
      "}";
  const Json v = parse_ok(text);
  auto at = [](const Json& j) { return std::make_pair(j.pos().line, j.pos().column); };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // Columns count from 1 and include the indentation: two spaces, the key in 3 to 5, the colon, a
  // space, and then the string in 8 to 11. Its closing quote gives 11.
  EXPECT_EQ(at(*v.find("a")), P(2, 11));
  EXPECT_EQ(at(v.find("b")->as_array()[0]), P(3, 9));
  EXPECT_EQ(at(v.find("b")->as_array()[1]), P(3, 13));
  // The array ends at its closing bracket, one column after its last element, so a container's
  // position is later than those of its children.
  EXPECT_EQ(at(*v.find("b")), P(3, 14));
  EXPECT_EQ(at(*v.find("c")), P(4, 11));
  EXPECT_EQ(at(v), P(5, 1));
  // A number read to the very end of the text, and one followed by more.
  EXPECT_EQ(at(parse_ok("42")), P(1, 2));
  // The parser has to take the space to learn that the number is over. Four bytes are consumed by
  // then, and number_end takes one back to land on the last digit in column 3.
  EXPECT_EQ(at(parse_ok(" 42 \n")), P(1, 3));
}

TEST(JsonReader, OnlyWhiteSpaceMayFollowTheValue) {
  // The result is dropped on purpose, since parse_ok itself records a failure.
  parse_ok("{} \n\t\r ");
  EXPECT_EQ(parse_error_text("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_error_text("1 2"), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error_text("12x"), "trailing characters at line 1 column 3");
  EXPECT_EQ(parse_error_text("[1]\n ]"), "trailing characters at line 2 column 2");
  // The second string is never closed, yet the complaint is about trailing characters. Once the
  // root value is whole, Builder::parse_error reports the first byte after it instead of the
  // parser's own problem.
  EXPECT_EQ(parse_error_text("\"a\" \"b"), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse_error_text("{}\xFF"), "trailing characters at line 1 column 3");
  // A NUL byte is not the end of the text.
  EXPECT_EQ(parse_error_text(std::string_view("[1] \0{}", 7)), "trailing characters at line 1 column 5");
  // The length is passed explicitly because a string_view made from the bare literal would stop at
  // the NUL. Here the NUL lies inside the array, so the value is not complete and the text must be
  // refused.
  EXPECT_FALSE(parse_json(std::string_view("[1\0]", 4)).has_value());
}

TEST(JsonReader, SyntaxErrorsGiveAShortTextAndWhereTheyStopped) {
  const char* bad[] = {"", "   ", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "tru", "[1 2]", "{1:2}", "01", "'a'",
                       "[", "{\"a\":", "nul", "/* c */ 1"};
  for (const char* text : bad) {
    auto v = parse_json(text);
    // This has to be an ASSERT: the lines below call error(), which may only be used when there is
    // no value.
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_FALSE(v.error().message.empty()) << text;
    // The library's prefix with its exception name, and its echo of the bytes last read, must both
    // have been cut off by syntax_message.
    EXPECT_EQ(v.error().message.find("json.exception"), std::string::npos) << v.error().message;
    EXPECT_EQ(v.error().message.find("last read"), std::string::npos) << v.error().message;
  }
  EXPECT_EQ(parse_error_text("[1,\n  x]"), "invalid literal at line 2 column 3");
  // A byte-order mark is not white space.
  EXPECT_EQ(parse_error_text("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
}

TEST(JsonReader, NestingDeeperThan128IsRefused) {
  // The brackets are balanced, so depth is the only thing that can make such a text fail.
  auto nested_arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  parse_ok(nested_arrays(128));
  // Builder::open refuses a container when 128 are already open. The bracket numbered 129 is
  // therefore the first one rejected, and its column equals its depth.
  EXPECT_EQ(parse_error_text(nested_arrays(129)), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  // Objects count towards the same limit as arrays. Each round opens one more object as the value
  // of "a", which makes 129 open at once.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(parse_json(objects).error().message, "recursion limit exceeded");

  // Hostile depth fails cleanly instead of running out of stack.
  EXPECT_EQ(parse_json(std::string(200000, '[')).error().message, "recursion limit exceeded");
}

// ---- Small records for the toolkit ---------------------------------------------

enum class Mode { Allow, Ask, Never };
// The order must match the enumerators of Mode, because read_mode casts the index of the matching
// name straight to the enum. "ask" is at index 1 and so becomes Mode::Ask.
constexpr std::array<std::string_view, 3> kModeNames = {"allow", "ask", "never"};
enum class OnExceed { Ask, Deny };
// The order must follow OnExceed for the same reason. With two names the error text reads
// "expected `ask` or `deny`", while longer lists use "expected one of".
constexpr std::array<std::string_view, 2> kOnExceedNames = {"ask", "deny"};

// A tagged value in which only Untrusted and Sensitive carry a source; for the other kinds the
// string stays empty. Rule is the starting kind, and therefore what a TestRule holds when its text
// has no origin.
struct Origin {
  enum Kind { User, Rule, Mandate, Answer, Untrusted, Sensitive, Unknown } kind = Rule;
  std::string source;
};
// Must stay in the order of Origin::Kind, since the tag's index in this list is cast to the kind.
constexpr std::array<std::string_view, 7> kOriginNames = {"user",      "rule",      "mandate", "answer",
                                                          "untrusted", "sensitive", "unknown"};
// Parallel to kOriginNames and looked up with the same index, but used only in error texts such as
// "unit variant Origin::User".
constexpr std::array<std::string_view, 7> kOriginDisplay = {"User",      "Rule",      "Mandate", "Answer",
                                                            "Untrusted", "Sensitive", "Unknown"};

// read_enum checks the name and returns its index in the list; the cast is valid because list and
// enum have the same length and order. The second text is what a mismatch message names as
// expected.
ReadResult<Mode> read_mode(const Json& v) {
  auto i = read_enum(v, kModeNames, "enum Mode");
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Mode>(*i);
}

ReadResult<OnExceed> read_on_exceed(const Json& v) {
  auto i = read_enum(v, kOnExceedNames, "enum OnExceed");
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<OnExceed>(*i);
}

// The content of an Origin, read as soon as the tag and content are known.
std::optional<ReadError> read_origin_content(const Tagged& t, Origin& out) {
  // The kind is stored before the content is checked, so a failure leaves out half filled. That
  // does no harm, because read_origin returns the error and drops the object.
  out.kind = static_cast<Origin::Kind>(t.index);
  if (out.kind == Origin::Untrusted || out.kind == Origin::Sensitive) {
    // A missing content is an error for these two kinds. On success the result wraps a pointer,
    // hence the double dereference below.
    auto content = expect_content(t, "source");
    if (!content) return std::move(content.error());
    auto source = read_string(**content);
    if (!source) {
      // The error from read_string knows nothing of the member it came from. The name goes to the
      // front because each enclosing reader adds its own segment before it, ending in a path such
      // as "origin.source".
      source.error().path.insert(source.error().path.begin(), "source");
      return std::move(source.error());
    }
    out.source = std::move(*source);
    return std::nullopt;
  }
  // The remaining kinds accept a missing content or a null, and anything else is refused with the
  // variant's display name in the message.
  return expect_unit_content(t, "unit variant Origin::" + std::string(kOriginDisplay[t.index]));
}

// The result is built by the callback while read_tagged is still running, so the returned Tagged
// only serves to tell success from failure. Checking the content inside the callback lets a
// content error win over a repeated key further on.
ReadResult<Origin> read_origin(const Json& v) {
  Origin out;
  auto t = read_tagged(v, "adjacently tagged enum Origin", "kind", "source", kOriginNames,
                       [&out](const Tagged& tagged) { return read_origin_content(tagged, out); });
  if (!t) return std::unexpected(std::move(t.error()));
  return out;
}

using Minutes = std::pair<std::uint16_t, std::uint16_t>;

// The initialisers are the defaults that a `defaulted` field keeps when its member is absent, so
// changing one changes what a short rule means. An optional list can tell an absent member from an
// empty one.
struct TestRule {
  std::string id;
  std::optional<std::string> agent;
  Mode mode = Mode::Ask;
  OnExceed on_exceed = OnExceed::Deny;
  std::optional<Minutes> working_hours;
  std::optional<std::uint32_t> max_count;
  std::optional<std::int64_t> max_amount;
  std::optional<std::vector<std::string>> destinations;
  Origin origin;
};

// Each entry ties a member name to a place in r and to the reader that fills it. The order of
// entries matters: it decides which missing field is named first and which element belongs to
// which field in array form. On failure r may be partly filled and is thrown away.
ReadResult<TestRule> read_rule(const Json& v) {
  TestRule r;
  auto err = read_record(
      v, "struct Rule",
      {
          required("id", r.id, read_string),
          optional("agent", r.agent, read_string),
          required("mode", r.mode, read_mode),
          defaulted("on_exceed", r.on_exceed, read_on_exceed),
          optional("working_hours", r.working_hours,
                   [](const Json& j) { return read_pair<std::uint16_t>(j, read_u16); }),
          optional("max_count", r.max_count, read_u32),
          optional("max_amount", r.max_amount, read_i64),
          optional("destinations", r.destinations,
                   [](const Json& j) { return read_list<std::string>(j, read_string); }),
          defaulted("origin", r.origin, read_origin),
      });
  if (err) return std::unexpected(std::move(*err));
  return r;
}

struct TestLayer {
  std::string name;
  std::vector<TestRule> rules;
};

// Lists nest by handing one reader to another: read_list calls read_rule for each element and adds
// the element's index to the path of an error.
ReadResult<TestLayer> read_layer(const Json& v) {
  TestLayer l;
  auto err = read_record(v, "struct Layer",
                         {
                             required("name", l.name, read_string),
                             required("rules", l.rules, [](const Json& j) { return read_list<TestRule>(j, read_rule); }),
                         });
  if (err) return std::unexpected(std::move(*err));
  return l;
}

// The document has a single member, so its vector is bound directly and returned without a struct
// around it.
ReadResult<std::vector<TestLayer>> read_layers_doc(const Json& v) {
  std::vector<TestLayer> layers;
  auto err = read_record(v, "struct Doc",
                         {required("layers", layers, [](const Json& j) { return read_list<TestLayer>(j, read_layer); })});
  if (err) return std::unexpected(std::move(*err));
  return layers;
}

// Reads text as a rule; gives the error message, or "ok".
std::string rule_message(std::string_view text) {
  // A syntax error gets the prefix "parse: ", so a mistyped JSON text in a table cannot pass for a
  // failure of the rule reader.
  auto v = parse_json(text);
  if (!v) return "parse: " + v.error().message;
  auto r = read_rule(*v);
  return r ? "ok" : r.error().message;
}

// Parses and reads in one step. After a failure, which is recorded, the caller gets a default
// TestRule and the test goes on.
TestRule rule_ok(std::string_view text) {
  auto r = read_from_text<TestRule>(text, read_rule);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : TestRule();
}

// ---- Records -------------------------------------------------------------------

TEST(JsonRecord, PresenceRequiredOptionalDefaulted) {
  // Only the two required members are given, so the remaining fields must still hold their initial
  // values.
  const TestRule minimal = rule_ok(R"({"id":"r1","mode":"allow"})");
  EXPECT_EQ(minimal.id, "r1");
  EXPECT_EQ(minimal.mode, Mode::Allow);
  EXPECT_FALSE(minimal.agent.has_value());
  EXPECT_EQ(minimal.on_exceed, OnExceed::Deny);
  EXPECT_EQ(minimal.origin.kind, Origin::Rule);
  EXPECT_FALSE(minimal.destinations.has_value());

  // Optional null is absent; an empty list is a list.
  const TestRule nulls = rule_ok(R"({"id":"r","mode":"ask","agent":null,"max_count":null,"destinations":[]})");
  EXPECT_FALSE(nulls.agent.has_value());
  EXPECT_FALSE(nulls.max_count.has_value());
  ASSERT_TRUE(nulls.destinations.has_value());
  EXPECT_TRUE(nulls.destinations->empty());

  // The members come in a different order from the one declared in read_rule, which must not
  // matter in object form. 4294967295 is the largest value max_count can take.
  const TestRule full = rule_ok(
      R"({"origin":{"kind":"untrusted","source":"web"},"working_hours":[540,1020],"on_exceed":"ask",
          "max_amount":-250,"max_count":4294967295,"mode":"never","agent":"a1","id":"r2",
          "destinations":["x@y.z"]})");
  EXPECT_EQ(full.on_exceed, OnExceed::Ask);
  EXPECT_EQ(full.mode, Mode::Never);
  EXPECT_EQ(full.agent, "a1");
  EXPECT_EQ(full.working_hours, Minutes(540, 1020));
  EXPECT_EQ(full.max_count, 4294967295u);
  EXPECT_EQ(full.max_amount, -250);
  EXPECT_EQ(full.origin.kind, Origin::Untrusted);
  EXPECT_EQ(full.origin.source, "web");
  EXPECT_EQ(full.destinations, std::vector<std::string>{"x@y.z"});
}

TEST(JsonRecord, ReadingRulesAndTheirTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "invalid type" means the wrong kind of value, "invalid value" an integer outside the range:
  // 4294967296 is one past the largest u32, and 9223372036854775808 one past the largest i64.
  // Floats are refused for integers even when whole, and 1e3 is shown as 1000.0 because the value
  // does not keep its spelling. A null still counts as the first occurrence of a repeated member.
  // In pairs a bad element is reported before a surplus one.
  const Case cases[] = {
      // Unknown keys are skipped whatever they hold; a misspelt one leaves the default.
      {R"({"id":"r","mode":"ask","on_exced":{"x":[1,{"id":5}]}})", "ok"},
      // Missing members are judged at the end, in declared order.
      {R"({"mode":"ask"})", "missing field `id`"},
      {R"({"id":"r"})", "missing field `mode`"},
      {R"({})", "missing field `id`"},
      {R"({"mode":"bad"})", "unknown variant `bad`, expected one of `allow`, `ask`, `never`"},
      // A repeated member fails even with an equal value, and before its value is looked at.
      {R"({"id":"r","id":"r","mode":"ask"})", "duplicate field `id`"},
      {R"({"id":"r","mode":"ask","id":5})", "duplicate field `id`"},
      {R"({"agent":null,"agent":"a","id":"r","mode":"ask"})", "duplicate field `agent`"},
      // Document order decides which failure comes first.
      {R"({"id":5,"mode":"Allow"})", "invalid type: integer `5`, expected a string"},
      {R"({"mode":"Allow","id":5})", "unknown variant `Allow`, expected one of `allow`, `ask`, `never`"},
      {R"({"id":"r","mode":"ask","on_exceed":"block"})", "unknown variant `block`, expected `ask` or `deny`"},
      // Wrong types, with each {found} form.
      {R"({"id":true,"mode":"ask"})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":null,"mode":"ask"})", "invalid type: unit value, expected a string"},
      {R"({"id":[],"mode":"ask"})", "invalid type: sequence, expected a string"},
      {R"({"id":{},"mode":"ask"})", "invalid type: map, expected a string"},
      {R"({"id":-3,"mode":"ask"})", "invalid type: integer `-3`, expected a string"},
      {R"({"id":1.5,"mode":"ask"})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"id":"r","mode":"ask","on_exceed":null})", "invalid type: unit value, expected enum OnExceed"},
      {R"({"id":"r","mode":5})", "invalid type: integer `5`, expected enum Mode"},
      // Plain enumerations also come as a single-member object holding null.
      {R"({"id":"r","mode":{"never":null}})", "ok"},
      {R"({"id":"r","mode":{"never":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id":"r","mode":{"nope":null}})", "unknown variant `nope`, expected one of `allow`, `ask`, `never`"},
      {R"({"id":"r","mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"id":"r","mode":{"ask":null,"never":null}})", "invalid value: map, expected map with a single key"},
      // Integers: widths, signs and floats.
      {R"({"id":"r","mode":"ask","max_amount":12.0})", "invalid type: floating point `12.0`, expected i64"},
      {R"({"id":"r","mode":"ask","max_count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"id":"r","mode":"ask","max_count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"r","mode":"ask","max_count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"r","mode":"ask","max_count":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"id":"r","mode":"ask","max_amount":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"r","mode":"ask","max_amount":-0})", "invalid type: floating point `-0.0`, expected i64"},
      // Pairs.
      {R"({"id":"r","mode":"ask","working_hours":[1]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"id":"r","mode":"ask","working_hours":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"id":"r","mode":"ask","working_hours":[1,2,3]})", "trailing characters"},
      {R"({"id":"r","mode":"ask","working_hours":["9",2,3]})", "invalid type: string \"9\", expected u16"},
      {R"({"id":"r","mode":"ask","working_hours":[540,70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"r","mode":"ask","working_hours":"x"})", "invalid type: string \"x\", expected a tuple of size 2"},
      {R"({"id":"r","mode":"ask","working_hours":[1440,65535]})", "ok"},
      // Lists.
      {R"({"id":"r","mode":"ask","destinations":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":"r","mode":"ask","destinations":["a",1]})", "invalid type: integer `1`, expected a string"},
      // The record itself.
      {R"("r")", "invalid type: string \"r\", expected struct Rule"},
      {R"(null)", "invalid type: unit value, expected struct Rule"},
  };
  for (const Case& c : cases) {
    // Only the message is compared; path and position are covered by ErrorsCarryPathAndPosition.
    EXPECT_EQ(rule_message(c.text), c.message) << c.text;
  }
}

TEST(JsonRecord, FoundTextsQuoteStringsAndShowFloatsWithAPoint) {
  struct Case {
    Json value;
    const char* found;
  };
  // Quotes, backslashes and control characters are escaped, while valid UTF-8 passes through
  // unchanged. Floats are written without an exponent and with a point, so 1e21 shows all its
  // digits followed by ".0" and cannot be mistaken for an integer.
  const Case cases[] = {
      {Json("a\"b\\c\nd\te\x01"), R"(string "a\"b\\c\nd\te\u{1}")"},
      {Json("\xC8\x9B"), "string \"\xC8\x9B\""},
      {Json(12.0), "floating point `12.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(1.5e-7), "floating point `0.00000015`"},
      {Json(1e21), "floating point `1000000000000000000000.0`"},
      {Json(123.456), "floating point `123.456`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Json(false), "boolean `false`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_found(c.value), c.found);
  }
}

TEST(JsonRecord, ArrayFormTakesFieldsInDeclaredOrder) {
  struct Doc {
    std::string payload, sig, pubkey;
  };
  // The return type must be spelled out, because one return gives a std::unexpected and the other
  // a Doc, and a lambda cannot deduce a common type.
  auto read_doc = [](const Json& v) -> ReadResult<Doc> {
    Doc d;
    auto err = read_record(v, "struct SignedDoc",
                           {required("payload", d.payload, read_string), required("sig", d.sig, read_string),
                            required("pubkey", d.pubkey, read_string)});
    if (err) return std::unexpected(std::move(*err));
    return d;
  };
  auto message = [&](std::string_view text) {
    auto r = read_from_text<Doc>(text, read_doc);
    return r ? std::string("ok") : r.error().message;
  };
  auto doc = read_from_text<Doc>(R"(["p","s","k"])", read_doc);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->payload, "p");
  EXPECT_EQ(doc->pubkey, "k");
  // The message gives the number of elements found, then the number of declared fields.
  EXPECT_EQ(message(R"(["p","s"])"), "invalid length 2, expected struct SignedDoc with 3 elements");
  EXPECT_EQ(message(R"([])"), "invalid length 0, expected struct SignedDoc with 3 elements");
  // The three fields are read first, and the surplus element is only noticed after them.
  EXPECT_EQ(message(R"(["p","s","k","x"])"), "trailing characters");
  EXPECT_EQ(message(R"(["p",1,"k"])"), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(message(R"(5)"), "invalid type: integer `5`, expected struct SignedDoc");
  // Same words as for a surplus element but another source: here the parser refuses the text, so
  // read_doc never gets a value.
  EXPECT_EQ(message(R"({"payload":"p","sig":"s","pubkey":"k"} x)"), "trailing characters");

  // An optional field must still be there as an element (null for absent);
  // only a defaulted one may be left off the end.
  struct Small {
    std::string a;
    std::optional<std::string> b;
    std::uint32_t c = 7;
  };
  // The record is copied to out even when reading fails. A fresh Small is made for each call, so
  // the default of 7 cannot be lost to an earlier one.
  auto small_message = [](std::string_view text, Small* out = nullptr) {
    Small s;
    auto v = parse_json(text);
    auto err = read_record(*v, "struct Small",
                           {required("a", s.a, read_string), optional("b", s.b, read_string),
                            defaulted("c", s.c, read_u32)});
    if (out) *out = s;
    return err ? err->message : std::string("ok");
  };
  // The element for b is missing. The text still says 3 elements, counting the defaulted c,
  // although two would have been enough.
  EXPECT_EQ(small_message(R"(["x"])"), "invalid length 1, expected struct Small with 3 elements");
  Small s;
  // The null fills the place of b and leaves it absent, and c keeps its initial 7 because the
  // array ends before it.
  EXPECT_EQ(small_message(R"(["x",null])", &s), "ok");
  EXPECT_FALSE(s.b.has_value());
  EXPECT_EQ(s.c, 7u);
  EXPECT_EQ(small_message(R"(["x","y",9])", &s), "ok");
  EXPECT_EQ(s.b, "y");
  EXPECT_EQ(s.c, 9u);
}

TEST(JsonRecord, ErrorsCarryPathAndPosition) {
  const std::string text =
      "{\"layers\": [\n"
      "  {\"name\": \"base\", \"rules\": [\n"
      "    {\"id\": \"a\", \"mode\": \"ask\"},\n"
      "    {\"id\": \"b\", \"mode\": \"Allow\"}\n"
      "  ]}\n"
      "]}";
  auto r = read_from_text<std::vector<TestLayer>>(text, read_layers_doc);
  ASSERT_FALSE(r.has_value());
  // The path grows from the inside out: the mode field fails, then the list of rules, the layer
  // and the document each put their segment in front. Indexes count from 0, so [1] is the second
  // rule.
  EXPECT_EQ(r.error().path_text(), "layers[0].rules[1].mode");
  EXPECT_EQ(r.error().text(),
            "unknown variant `Allow`, expected one of `allow`, `ask`, `never` at line 4 column 31");

  // A missing member is reported at the object that lacks it.
  const std::string missing =
      "{\"layers\": [{\"name\": \"n\", \"rules\": [{\"id\": \"a\", \"mode\": \"ask\"},\n"
      "  {\"id\": \"b\"}]}]}";
  auto m = read_from_text<std::vector<TestLayer>>(missing, read_layers_doc);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().path_text(), "layers[0].rules[1]");
  // An object's position is its closing brace, here column 13 of the second line. The path stops
  // at the rule itself, since there is no member to point to.
  EXPECT_EQ(m.error().text(), "missing field `mode` at line 2 column 13");

  // At the top the path is empty, and a value built in memory has no position.
  auto top = read_rule(Json::object());
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().path_text(), "");
  EXPECT_EQ(top.error().text(), "missing field `id`");

  // A name gets a dot before it unless it comes first, while an index is attached directly to what
  // precedes it.
  ReadError e{"m", JsonPos{}, {"[0]", "a", "[2]", "[3]", "b"}};
  EXPECT_EQ(e.path_text(), "[0].a[2][3].b");
}

// ---- Tagged values ----------------------------------------------------------------

TEST(JsonTagged, OriginForms) {
  struct Case {
    const char* origin;
    const char* message;  // "ok" when it reads
  };
  // The tag may come after the content, which is then held until the kind is known. A unit kind
  // may leave out its content in object form, but the array form needs both elements, so ["user"]
  // fails while ["user",null] reads. In an array the content is also judged before a surplus
  // element, which is why ["user","x",1] complains about the string.
  const Case cases[] = {
      {R"({"kind":"user"})", "ok"},
      {R"({"kind":"user","source":null})", "ok"},
      {R"({"source":null,"kind":"user"})", "ok"},
      {R"({"kind":"user","source":"x"})", "invalid type: string \"x\", expected unit variant Origin::User"},
      {R"({"source":"x","kind":"mandate"})", "invalid type: string \"x\", expected unit variant Origin::Mandate"},
      {R"({"source":"web","kind":"untrusted","other":[1]})", "ok"},
      {R"({"kind":"untrusted"})", "missing field `source`"},
      {R"({"kind":"sensitive","source":5})", "invalid type: integer `5`, expected a string"},
      {R"({"source":"x"})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"user","kind":"user"})", "duplicate field `kind`"},
      {R"({"source":"a","source":"b","kind":"untrusted"})", "duplicate field `source`"},
      {R"({"kind":"untrusted","source":"a","source":"b"})", "duplicate field `source`"},
      {R"({"kind":"User"})",
       "unknown variant `User`, expected one of `user`, `rule`, `mandate`, `answer`, `untrusted`, `sensitive`, "
       "`unknown`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("user")", "invalid type: string \"user\", expected adjacently tagged enum Origin"},
      {R"(["untrusted","web"])", "ok"},
      {R"(["user",null])", "ok"},
      {R"(["user"])", "invalid length 1, expected adjacently tagged enum Origin"},
      {R"([])", "invalid length 0, expected adjacently tagged enum Origin"},
      {R"(["user",null,1])", "trailing characters"},
      {R"(["user","x",1])", "invalid type: string \"x\", expected unit variant Origin::User"},
      {R"(["nobody",null])",
       "unknown variant `nobody`, expected one of `user`, `rule`, `mandate`, `answer`, `untrusted`, `sensitive`, "
       "`unknown`"},
      // The content is judged as soon as both are known, before a later repeat.
      {R"({"kind":"user","source":"x","kind":"rule"})", "invalid type: string \"x\", expected unit variant Origin::User"},
  };
  for (const Case& c : cases) {
    // The other required members are valid and come first, so a failure can only stem from the
    // origin.
    const std::string text = std::string(R"({"id":"r","mode":"ask","origin":)") + c.origin + "}";
    EXPECT_EQ(rule_message(text), c.message) << c.origin;
  }

  const TestRule held = rule_ok(R"({"id":"r","mode":"ask","origin":{"source":"mail","kind":"sensitive"}})");
  EXPECT_EQ(held.origin.kind, Origin::Sensitive);
  EXPECT_EQ(held.origin.source, "mail");
  const TestRule arr = rule_ok(R"({"id":"r","mode":"ask","origin":["untrusted","web"]})");
  EXPECT_EQ(arr.origin.kind, Origin::Untrusted);
  EXPECT_EQ(arr.origin.source, "web");
}

TEST(JsonTagged, ContentFailuresNameTheContentInThePath) {
  auto v = parse_json(R"({"id":"r","mode":"ask","origin":{"kind":"user","source":"x"}})");
  auto r = read_rule(*v);
  ASSERT_FALSE(r.has_value());
  // The unit branch of read_origin_content adds no path segment of its own, so "source" has to
  // come from the toolkit here.
  EXPECT_EQ(r.error().path_text(), "origin.source");
  // Column 59 is the closing quote of "x", the last byte of the offending value.
  EXPECT_EQ(r.error().pos.column, 59u);  // at the content value
}

TEST(JsonTagged, WithoutAReaderTheCallerChecksTheContent) {
  auto v = parse_json(R"({"value":90,"kind":"custom_secs"})");
  constexpr std::string_view kWaitNames[] = {"secs30", "custom_secs"};
  // No callback is passed, so only the tag is checked here, and the content is handed back for the
  // caller to read.
  auto t = read_tagged(*v, "adjacently tagged enum WaitChoice", "kind", "value", kWaitNames);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->index, 1u);
  auto content = expect_content(*t, "value");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(read_u32(**content).value(), 90u);

  auto bare = parse_json(R"({"kind":"custom_secs"})");
  auto tb = read_tagged(*bare, "adjacently tagged enum WaitChoice", "kind", "value", kWaitNames);
  ASSERT_TRUE(tb.has_value());
  // A missing content is not an error to read_tagged, which cannot know whether the variant needs
  // one. The null pointer leaves that choice to the caller: expect_content reports the missing
  // field, while expect_unit_content accepts it.
  EXPECT_EQ(tb->content, nullptr);
  EXPECT_EQ(expect_content(*tb, "value").error().message, "missing field `value`");
  // The result is an optional error, so having no value means success.
  EXPECT_FALSE(expect_unit_content(*tb, "unit variant WaitChoice::Secs30").has_value());
}

// ---- Lists and maps -----------------------------------------------------------------

TEST(JsonCollections, ListsAndMaps) {
  auto list = read_list<std::uint16_t>(*parse_json("[1,2,70000]"), read_u16);
  ASSERT_FALSE(list.has_value());
  // 70000 is above 65535, the largest u16, and its index from 0 is 2.
  EXPECT_EQ(list.error().path_text(), "[2]");
  EXPECT_EQ(read_list<std::uint16_t>(*parse_json("[]"), read_u16).value().size(), 0u);

  // A repeated key keeps its first place and its last value.
  auto map = read_map<std::uint32_t>(*parse_json(R"({"a":1,"b":2,"a":3})"), read_u32);
  ASSERT_TRUE(map.has_value());
  // Maps differ from records here: a repeated key is no error and the later value wins, so "a"
  // stays first but holds 3.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {{"a", 3}, {"b", 2}};
  EXPECT_EQ(*map, expected);
  // Every value is read, even one that a later repeat replaces.
  auto bad = read_map<std::uint32_t>(*parse_json(R"({"a":"x","a":1})"), read_u32);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid type: string \"x\", expected u32");
  // The segment is the key itself, with nothing to tell which of its repeats failed.
  EXPECT_EQ(bad.error().path_text(), "a");
  EXPECT_EQ(read_map<std::uint32_t>(*parse_json("[]"), read_u32).error().message,
            "invalid type: sequence, expected a map");
}

TEST(JsonCollections, IntegerWidths) {
  struct Case {
    const char* text;
    // The readers return results of different types, so each is wrapped into this one signature to
    // fit in a single table.
    std::function<std::optional<ReadError>(const Json&)> read;
    const char* message;
  };
  // Throws away the value that was read and keeps only the error, or nothing on success.
  auto as_error = [](auto reader) {
    return [reader](const Json& v) -> std::optional<ReadError> {
      auto r = reader(v);
      if (r) return std::nullopt;
      return r.error();
    };
  };
  // The rows sit at the edges of each width, for example 255 and 256 for u8. 18446744073709551616
  // is already a Float when read_u64 sees it, so it fails by type and not by range. It is printed
  // as 18446744073709552000.0, the shortest digits that identify the double, padded with zeros.
  // read_f64 takes integers as well, but read_bool does not take 1.
  const Case cases[] = {
      {"255", as_error(read_u8), "ok"},
      {"256", as_error(read_u8), "invalid value: integer `256`, expected u8"},
      {"65535", as_error(read_u16), "ok"},
      {"18446744073709551615", as_error(read_u64), "ok"},
      {"-1", as_error(read_u64), "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", as_error(read_u64), "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-2147483648", as_error(read_i32), "ok"},
      {"-2147483649", as_error(read_i32), "invalid value: integer `-2147483649`, expected i32"},
      {"2147483648", as_error(read_i32), "invalid value: integer `2147483648`, expected i32"},
      {"-9223372036854775808", as_error(read_i64), "ok"},
      {"3", as_error(read_f64), "ok"},
      {"-3", as_error(read_f64), "ok"},
      {"\"3\"", as_error(read_f64), "invalid type: string \"3\", expected f64"},
      {"true", as_error(read_bool), "ok"},
      {"1", as_error(read_bool), "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    auto err = c.read(*parse_json(c.text));
    EXPECT_EQ(err ? err->message : "ok", c.message) << c.text;
  }
  // Values built in memory from signed integers read as unsigned when they fit.
  EXPECT_EQ(read_u32(Json(7)).value(), 7u);
  // The range check applies just the same to a value that never was text.
  EXPECT_EQ(read_u8(Json(300)).error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_f64(*parse_json("2.5")).value(), 2.5);
}

}  // namespace
}  // namespace korva
