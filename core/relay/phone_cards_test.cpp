/*
 * Pins the exact wording and shape of three builders of phone card pieces: the activity line, the
 * agent rows and the pass card. Each test feeds JSON literals in and compares the compact text of
 * the result, so the order of members and the absence of extra ones are checked along with the
 * values. The tests share no state and need no engine, since these builders work on plain JSON.
 */
#include "core/relay/phone_cards.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

TEST(PhoneCardsTest, ADecisionBecomesOneLineInLocalTime) {
  struct Case {
    const char* item;
    std::int64_t offset;
    const char* text;
    const char* when;
  };
  // The clock time is the stamp plus the offset, wrapped into one day with the seconds cut off. 0
  // - 3600 wraps to 82800, which is 23:00 of the day before, and -1 wraps to 86399, 23:59. The
  // largest stamp falls at 15:30:07 UTC, so 50400 seconds (14 hours) more gives 05:30; a plain
  // 64-bit sum of the two would overflow.
  const std::vector<Case> cases = {
      {R"({"kind":"decision","ts":0,"agent":"claude-code","outcome":"allow","action":"write"})", -3600,
       "Your coding helper (Claude Code) was allowed to write", "23:00"},
      {R"({"kind":"decision","ts":1767268800,"agent":"claude-code","outcome":"ask","action":"send"})", 10800,
       "Your coding helper (Claude Code) asked to send", "15:00"},
      {R"({"kind":"decision","ts":1767268859,"agent":"mcp:zed","outcome":"pending","action":"pay"})", 0,
       "An assistant (Zed) asked to pay", "12:00"},
      {R"({"kind":"decision","ts":86399,"agent":"claude-code","outcome":"deny","action":"delete"})", 0,
       "Your coding helper (Claude Code) was stopped from trying to delete", "23:59"},
      // No outcome, no action, no ts and no agent: each has its stand-in.
      {R"({"kind":"decision","agent":null,"outcome":null,"action":null})", 0, "An assistant () was stopped from trying to act",
       "00:00"},
      {R"({"kind":"decision","ts":-1,"agent":"claude-code","outcome":"allow","action":"read"})", 0,
       "Your coding helper (Claude Code) was allowed to read", "23:59"},
      // A time stamp at the edge of the range still gives a time of day.
      {R"({"kind":"decision","ts":9223372036854775807,"agent":"claude-code","outcome":"allow","action":"read"})",
       50400, "Your coding helper (Claude Code) was allowed to read", "05:30"},
  };
  for (const Case& c : cases) {
    const std::optional<Json> line = phone_activity_line(parsed(c.item), c.offset);
    ASSERT_TRUE(line.has_value()) << c.item;
    EXPECT_EQ(json_compact(*line), std::string("{\"text\":\"") + c.text + "\",\"when\":\"" + c.when + "\"}")
        << c.item;
  }
  // The kind alone decides: the last item has an outcome but no kind, and still gives no line.
  for (const char* other : {R"({"kind":"answer","ts":5,"agent":"claude-code","answer":"yes"})",
                            R"({"kind":"grant","ts":5})", R"({"ts":5,"outcome":"allow"})"}) {
    EXPECT_FALSE(phone_activity_line(parsed(other), 0).has_value()) << other;
  }
}

TEST(PhoneCardsTest, AgentsCountWhatTheyDidAndSayWhetherTheyWait) {
  // A counts 2 + 3 + 4 = 9; its one waiting ask sets the state and is not added. For C the text
  // "2" and the null count 0, leaving 1, and a `watching` that is text rather than a bool reads as
  // false.
  const Json overview = parsed(
      R"({"agents":[)"
      R"({"name_en":"A","name_ro":"Ar","watching":true,"allowed":2,"asked":3,"stopped":4,"waiting":1},)"
      R"({"name_en":"B","name_ro":"Br"},)"
      R"({"name_en":"C","name_ro":"Cr","watching":"yes","allowed":"2","asked":null,"stopped":1,"waiting":0}]})");
  EXPECT_EQ(json_compact(phone_agent_rows(overview)),
            R"([{"name":"A","name_ro":"Ar","watching":true,"count":9,"state":"waits"},)"
            R"({"name":"B","name_ro":"Br","watching":false,"count":0,"state":"ok"},)"
            R"({"name":"C","name_ro":"Cr","watching":false,"count":1,"state":"ok"}])");
  // A report without `agents` gives an empty array, not null.
  EXPECT_EQ(json_compact(phone_agent_rows(parsed("{}"))), "[]");
}

TEST(PhoneCardsTest, APassCardTakesBothSummaries) {
  EXPECT_EQ(json_compact(phone_pass_card(parsed(
                R"({"id":"p1","status":"active","card":{"en":{"summary":"Mail to Ana"},"ro":{"summary":"Mail către Ana"}}})"))),
            R"({"id":"p1","summary":"Mail to Ana","summary_ro":"Mail către Ana"})");
  // A null card still yields both summaries, as empty texts, so the members stay present.
  EXPECT_EQ(json_compact(phone_pass_card(parsed(R"({"id":"p2","card":null})"))),
            R"({"id":"p2","summary":"","summary_ro":""})");
}

}  // namespace
}  // namespace korva
