#include "core/foundation/canonical_object.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/foundation/json.hpp"

namespace korva {
namespace {

// Members of every kind, nested objects (an empty one among them), keys that
// are prefixes of others, integers at both ends of their range, and strings
// that need every escape or are not UTF-8: the bytes canonical_json writes
// for the same value.
TEST(CanonicalObjectTest, WritesWhatCanonicalJsonWritesForTheSameValue) {
  const std::string awkward = std::string("q\"b\\ \x01\x1f\b\f\n\r\t\x7f \xc3\xa4 \xf0\x9f\x99\x82 \xff") +
                              std::string(1, '\0') + "\xe2\x82";
  CanonicalObject out(4);  // less room than the text: the buffer grows
  out.string("a", awkward);
  out.integer("ab", std::numeric_limits<std::int64_t>::min());
  out.object("b");
  out.object("");
  out.end();
  out.integer("max", std::numeric_limits<std::int64_t>::max());
  out.null("z");
  out.end();
  out.integer("c", 0);
  out.string("d", "");
  const std::string text = std::move(out).finish().text();

  // The value is built in another order: the canonical writer sorts it.
  Json inner = Json::object();
  inner.set("z", nullptr);
  inner.set("max", std::numeric_limits<std::int64_t>::max());
  inner.set("", Json::object());
  Json value = Json::object();
  value.set("d", "");
  value.set("c", 0);
  value.set("b", std::move(inner));
  value.set("ab", std::numeric_limits<std::int64_t>::min());
  value.set("a", awkward);
  EXPECT_EQ(text, canonical_json(value));
  EXPECT_EQ(CanonicalJsonText::of(value).text(), text);

  EXPECT_EQ(std::move(CanonicalObject()).finish().text(), "{}");
}

// Arrays keep their items in the order written, nested ones and empty ones
// included, as canonical_json keeps them; the members after an array are
// still checked for order against those before it.
TEST(CanonicalObjectTest, ArraysAreWrittenAsCanonicalJsonWritesThem) {
  CanonicalObject out(4);
  out.array("a");
  out.end();
  out.array("b");
  out.array_item();
  out.string_item("z");
  out.string_item("\xc3\xa4\n\xff");
  out.bool_item(true);
  out.end();
  out.array_item();
  out.end();
  out.bool_item(false);
  out.string_item("");
  out.end();
  out.unsigned_integer("c", std::numeric_limits<std::uint64_t>::max());
  out.unsigned_integer("d", 0);
  const std::string text = std::move(out).finish().text();

  Json value = Json::object();
  value.set("d", std::uint64_t{0});
  value.set("c", std::numeric_limits<std::uint64_t>::max());
  value.set("b", Json(Json::Array{Json(Json::Array{Json("z"), Json("\xc3\xa4\n\xff"), Json(true)}),
                                   Json::array(), Json(false), Json("")}));
  value.set("a", Json::array());
  EXPECT_EQ(text, canonical_json(value));
  EXPECT_EQ(text, "{\"a\":[],\"b\":[[\"z\",\"\xc3\xa4\\n\xef\xbf\xbd\",true],[],false,\"\"],"
                  "\"c\":18446744073709551615,\"d\":0}");
}

using CanonicalObjectDeathTest = ::testing::Test;

// Text whose members are out of order would hash differently from the
// value's canonical text; the writer stops instead of writing it.
TEST_F(CanonicalObjectDeathTest, MembersOutOfOrderOrObjectsLeftOpenAreFatal) {
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.string("b", "1");
        out.string("a", "2");
      },
      "out of order");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.string("a", "1");
        out.integer("a", 2);
      },
      "out of order");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.object("o");
        out.string("k", "1");
        out.string("b", "2");
      },
      "out of order");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.object("o");
        (void)std::move(out).finish();
      },
      "object open");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.end();
      },
      "closed more often");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.array("a");
        out.string("k", "1");
      },
      "inside an array");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.object("o");
        out.string_item("1");
      },
      "outside an array");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.bool_item(true);
      },
      "outside an array");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.array("a");
        out.array_item();
        out.end();
        (void)std::move(out).finish();
      },
      "array open");
  EXPECT_DEATH(
      {
        CanonicalObject out;
        out.array("b");
        out.end();
        out.array("a");
      },
      "out of order");
}

}  // namespace
}  // namespace korva
