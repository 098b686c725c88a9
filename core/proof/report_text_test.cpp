/*
 * Compares the report texts with fixed strings, so a change of wording, order or fallback shows up
 * here. Most record tests take a well-formed sample payload, replace a few members with missing,
 * mistyped or extreme values, and look at the row or line concerned. Rows and lines are picked by
 * position, so adding or moving one in the builders means changing the indexes here. Date, cover
 * and wrap functions are tested directly, mostly from tables of cases.
 */
#include "core/proof/report_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/proof_records.hpp"

namespace korva {
namespace {

using testing::sample_day_payload;
using testing::sample_month_payload;
using testing::sample_week_payload;

// Its first four and last four characters, 9f2c and abcd, appear in the expected "Signed by" texts
// and must change together with them.
const std::string kSigner = "9f2c0b7d4e6a81c3d5b7e9f1a3c5e7092b4d6f8a0c2e4f6a8b0d2f4a6c8e0abcd";

// The returned view refers to the payload and does not own it. A temporary payload therefore works
// only when the view is used within the same expression, as in
// month_rows(month_view(Json::object())).
ReportRecord month_view(const Json& payload, std::string_view label = "2025-03",
                        std::string_view signer = kSigner) {
  return ReportRecord{kProofKindMonth, label, std::string_view(), signer, payload};
}

TEST(ReportTextTest, MonthRowsOfAFullRecord) {
  const Json p = sample_month_payload();
  // Whole rows are compared through the defaulted equality, remarks included. The numbers hang
  // together: 12 + 3 + 0 actions give 15, 4 + 1 answers give 5, and the 2 second keys needed split
  // into 1 given, 0 refused and 1 not answered.
  const std::vector<ReportRow> expected = {
      {"Period", "1 to 31 March 2025", ""},
      {"Actions recorded", "15", "12 went fine \u00b7 3 asked a person \u00b7 0 stopped"},
      {"People who decided", "5 answers",
       "4 answered at the device, 1 on a phone \u00b7 a second key was needed 2 times: 1 given, 0 refused, 1 not "
       "answered in time"},
      {"Agents", "2 covered, 1 in Watching", "a Watching Agent is recorded, not stopped or asked"},
      {"Chain", "Unbroken from the first entry of the month to the last", "entries 101 to 115"},
      {"Signed by", "ed25519 9f2c\u2026abcd", "self-signed; it does not prove who holds the key"},
  };
  EXPECT_EQ(month_rows(month_view(p)), expected);
}

TEST(ReportTextTest, MonthRowRemarksAndFallbacks) {
  // No second key needed: the remark stops after the phones.
  Json p = sample_month_payload();
  // This changes p itself, and the later checks on p in this test keep the change; they look at
  // other rows.
  p.find("deciders")->find("second_key")->set("needed", 0);
  EXPECT_EQ(month_rows(month_view(p))[2].small, "4 answered at the device, 1 on a phone");

  // `agents` null or missing: not recorded.
  p.set("agents", nullptr);
  EXPECT_EQ(month_rows(month_view(p))[3].td, "Not recorded for this month");
  // With an entirely empty payload the agents row still sits at index 3, because no row is ever
  // left out.
  Json without_agents = Json::object();
  EXPECT_EQ(month_rows(month_view(without_agents))[3].td, "Not recorded for this month");

  // Phones that are not a list count nothing; members of the wrong type read as 0.
  Json odd = sample_month_payload();
  odd.find("deciders")->set("phones", "many");
  // A negative count must read as 0 and not wrap to a huge one. The device keeps just its single
  // "no" and the phones add nothing, which is why the row below says "1 answers".
  odd.find("deciders")->find("this_device")->set("yes", -3);
  // A fraction is not an integer type, so it is dropped to 0 and not rounded. The text "7" on the
  // next line is not converted to a number either.
  odd.find("totals")->set("allowed", 1.5);
  odd.find("totals")->set("asked", "7");
  // A number where a date text belongs reads as an empty label, which gives day 0 in the period
  // row.
  odd.set("first_day", 20);
  const std::vector<ReportRow> rows = month_rows(month_view(odd));
  EXPECT_EQ(rows[0].td, "0 to 31 March 2025");
  EXPECT_EQ(rows[1].td, "0");
  EXPECT_EQ(rows[1].small, "0 went fine \u00b7 0 asked a person \u00b7 0 stopped");
  EXPECT_EQ(rows[2].td, "1 answers");

  // Counts at the top of the 64-bit range add up to their true sum.
  Json big = sample_month_payload();
  // The largest 64-bit count plus 1 asked and 0 stopped is 18446744073709551616, one more than 64
  // bits can hold. A 64-bit sum would print 0.
  big.find("totals")->set("allowed", std::uint64_t{18446744073709551615u});
  big.find("totals")->set("asked", 1);
  EXPECT_EQ(month_rows(month_view(big))[1].td, "18446744073709551616");

  // A label that is not a month: month 1 and year 0.
  EXPECT_EQ(month_rows(month_view(p, "2025-13"))[0].td, "1 to 31 January 0");
}

TEST(ReportTextTest, ChainRowByItsMembers) {
  struct Case {
    // Names the case in a failure message. The chain object is put together from the three Json
    // members that follow.
    const char* chain_json;  // built below from these members
    // Held as Json and not as bool or integer, so that a case can also carry a text or null.
    Json unbroken;
    Json from_seq;
    Json to_seq;
    const char* td;
    const char* small;
  };
  // The cases separate two decisions: the main text depends on "unbroken" and the first number,
  // the remark on both numbers. Hence "broken" still shows its range, while "only one end" reads
  // as unbroken with no remark.
  const Case cases[] = {
      {"unbroken with entries", true, 5, 9, "Unbroken from the first entry of the month to the last", "entries 5 to 9"},
      {"no entries", true, nullptr, nullptr, "No entries this month", ""},
      {"broken", false, 5, 9, "Broken: the entries of this month do not link up", "entries 5 to 9"},
      {"unbroken as a text", "true", 5, 9, "Broken: the entries of this month do not link up", "entries 5 to 9"},
      {"only one end", true, 5, nullptr, "Unbroken from the first entry of the month to the last", ""},
  };
  for (const Case& c : cases) {
    Json p = Json::object();
    Json chain = Json::object();
    chain.set("unbroken", c.unbroken);
    chain.set("from_seq", c.from_seq);
    chain.set("to_seq", c.to_seq);
    p.set("chain", chain);
    const ReportRow row = month_rows(month_view(p))[4];
    EXPECT_EQ(row.td, c.td) << c.chain_json;
    EXPECT_EQ(row.small, c.small) << c.chain_json;
  }
  // With no chain member at all the row must claim a broken chain, not an unbroken one.
  EXPECT_EQ(month_rows(month_view(Json::object()))[4].td, "Broken: the entries of this month do not link up");
}

TEST(ReportTextTest, SignerKeyIsShortenedOnlyPastEightBytes) {
  const Json p = Json::object();
  struct Case {
    std::string key;
    std::string td;
  };
  // Eight bytes are the last length shown whole. The nine-byte key loses only its "e", and an
  // empty key leaves the prefix with its trailing space.
  const Case cases[] = {
      {"abcdefgh", "ed25519 abcdefgh"},
      {"abc", "ed25519 abc"},
      {"", "ed25519 "},
      {"abcdefghi", "ed25519 abcd\u2026fghi"},
      {kSigner, "ed25519 9f2c\u2026abcd"},
  };
  for (const Case& c : cases) EXPECT_EQ(month_rows(month_view(p, "2025-03", c.key))[5].td, c.td) << c.key;
}

TEST(ReportTextTest, DatesAndMonthNames) {
  // Numbers outside 1 to 12 are clamped to the nearest end and do not wrap round, so 13 is
  // December and not January.
  EXPECT_EQ(month_name(0), "January");
  EXPECT_EQ(month_name(-7), "January");
  EXPECT_EQ(month_name(1), "January");
  EXPECT_EQ(month_name(9), "September");
  EXPECT_EQ(month_name(12), "December");
  EXPECT_EQ(month_name(13), "December");
  EXPECT_EQ(short_month_name(5), "May");
  EXPECT_EQ(short_month_name(13), "Dec");

  struct Case {
    const char* label;
    const char* short_form;
    std::int64_t day;
  };
  // The leap years cover the century rule: 2000 divides by 400 and has a 29 February, 1900 does
  // not. Each rejected label must come back unchanged from short_date and as 0 from day_of_month.
  const Case dates[] = {
      {"2025-03-04", "4 Mar 2025", 4},  {"2024-02-29", "29 Feb 2024", 29}, {"2000-02-29", "29 Feb 2000", 29},
      {"2025-02-30", "2025-02-30", 0},  // a day that does not exist
      {"2025-02-29", "2025-02-29", 0},  {"1900-02-29", "1900-02-29", 0},   {"2025-04-31", "2025-04-31", 0},
      {"2025-13-01", "2025-13-01", 0},  {"2025-3-04", "2025-3-04", 0},     {"2025/03/04", "2025/03/04", 0},
      {"2025-03-4x", "2025-03-4x", 0},  {"", "", 0},
  };
  for (const Case& c : dates) {
    EXPECT_EQ(short_date(c.label), c.short_form) << c.label;
    EXPECT_EQ(day_of_month(c.label), c.day) << c.label;
  }

  EXPECT_EQ(month_heading("2025-03"), "March 2025");
  EXPECT_EQ(month_heading("0999-12"), "December 999");
  // The month is rejected while the label is parsed, before month_name could clamp 13 to December
  // or 00 to January, so the label comes back as it is.
  EXPECT_EQ(month_heading("2025-13"), "2025-13");
  EXPECT_EQ(month_heading("2025-00"), "2025-00");
  EXPECT_EQ(month_heading("2025-3"), "2025-3");
  EXPECT_EQ(label_month_name("2025-03"), "March");
  // Unlike month_heading, this function does not hand back a bad label, because its result is
  // placed inside a sentence.
  EXPECT_EQ(label_month_name("nonsense"), "January");
}

TEST(ReportTextTest, CoverTextsForEachAudience) {
  EXPECT_EQ(cover_title(Audience::Yourself), "Yourself");
  EXPECT_EQ(cover_title(Audience::Client), "A client");
  EXPECT_EQ(cover_title(Audience::Insurer), "An insurer");
  EXPECT_EQ(cover_title(Audience::Auditor), "An auditor");
  EXPECT_EQ(cover_sentence(Audience::Client, "March"),
            "For a client: \u201cWhere AI Agents worked for you in March, they worked through Korva under set rules. "
            "The steps those rules mark for a person waited for one. This is the signed count for the month.\u201d");
  EXPECT_EQ(cover_sentence(Audience::Insurer, "June"),
            "For an insurer: \u201cThese are the controls in place and how often they acted in June.\u201d Whether "
            "it changes anything in your cover is for the insurer to say.");
  EXPECT_TRUE(cover_sentence(Audience::Yourself, "June").starts_with("For yourself: one page a month"));
  EXPECT_TRUE(cover_sentence(Audience::Auditor, "June").ends_with("where the signature can be checked."));
  // Sizes are in bytes, so the curly apostrophe of the left text counts as three. The numbers pin
  // the fixed texts: a rewording that changes their length has to be made here as well.
  EXPECT_EQ(kLeftColumnText.size(), 150u);
  EXPECT_EQ(kRightColumnText.size(), 146u);
  EXPECT_EQ(kPrintedLimit.size(), 102u);
}

TEST(ReportTextTest, DayAndWeekLines) {
  const Json day = sample_day_payload();
  // The sample has 3 questions but 2 + 1 + 1 = 4 answers, so the answers line mentions nothing
  // open. The brackets and the single backslash in the second agent's name must pass through
  // unescaped, since these lines are plain text.
  const std::vector<std::string> expected_day = {
      "Your day with Korva",
      "7 Mar 2025",
      "",
      "Actions that went fine: 12",
      "Questions asked: 3",
      "Things stopped: 0",
      "You answered: 2 yes, 1 always, 1 no",
      "Money-type actions: 0 let through, 1 asked, 0 refused",
      "Passes: 1 made, 0 cancelled, 1 used",
      "Times you stopped everything: 0",
      "",
      "Your Agents (fine / asked / stopped)",
      "  Claude Code: 9 / 2 / 0",
      "  Helper (beta) \\ night: 3 / 1 / 0",
  };
  EXPECT_EQ(period_lines(ReportRecord{kProofKindDay, "2025-03-07", "", kSigner, day}), expected_day);

  Json week = sample_week_payload();
  std::vector<std::string> lines = period_lines(ReportRecord{kProofKindWeek, "2025-W10", "", kSigner, week});
  // Stops the test before the lines are indexed, as reading past the end of the vector would be
  // undefined.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Your week with Korva");
  EXPECT_EQ(lines[1], "3 Mar 2025 \u2013 9 Mar 2025  (week 2025-W10)");

  // A week whose monday is not a text; assistants that are empty, not a list
  // or nameless.
  week.set("monday", 20150);
  week.set("assistants", Json::array());
  lines = period_lines(ReportRecord{kProofKindWeek, "2025-W10", "", kSigner, week});
  // The unreadable monday becomes an empty text, and the dash and the second date stay in place.
  EXPECT_EQ(lines[1], " \u2013 9 Mar 2025  (week 2025-W10)");
  EXPECT_EQ(lines.back(), "  None were active.");
  week.set("assistants", "none");
  EXPECT_EQ(period_lines(ReportRecord{kProofKindWeek, "2025-W10", "", kSigner, week}).back(), "  None were active.");
  // Without a name the line starts with the bare colon, and the asked and stopped counts, also
  // absent, read as 0.
  Json nameless = Json::object();
  nameless.set("allowed", 4);
  Json list = Json::array();
  list.push_back(nameless);
  week.set("assistants", list);
  EXPECT_EQ(period_lines(ReportRecord{kProofKindWeek, "2025-W10", "", kSigner, week}).back(), "  : 4 / 0 / 0");

  // Any kind but the week reads as a day.
  lines = period_lines(ReportRecord{"something else", "2025-02-30", "", kSigner, Json::object()});
  EXPECT_EQ(lines[0], "Your day with Korva");
  // 30 February is not a date, so the label is printed as it stands.
  EXPECT_EQ(lines[1], "2025-02-30");
}

// The answers line says how many of the period's questions got no answer:
// the record's asked count less its yes, always and no answers, when that
// is above zero.
TEST(ReportTextTest, AnswersLineCountsTheQuestionsStillOpen) {
  constexpr std::uint64_t kMax = 18446744073709551615u;
  struct Case {
    std::uint64_t asked, yes, always, no;
    std::string line;
  };
  // In the row with four maximal counts, a 64-bit sum of the answers would wrap to
  // 18446744073709551613 and wrongly report 2 open questions. The 9876543210 row checks that the
  // difference is not cut to 32 bits, and the third row the singular wording.
  const Case cases[] = {
      {4, 2, 1, 1, "You answered: 2 yes, 1 always, 1 no"},
      {3, 2, 1, 1, "You answered: 2 yes, 1 always, 1 no"},  // an answer to the day before's question
      {3, 1, 0, 1, "You answered: 1 yes, 0 always, 1 no; 1 question is still open"},
      {2, 0, 0, 0, "You answered: 0 yes, 0 always, 0 no; 2 questions are still open"},
      {9876543210, 0, 0, 1, "You answered: 0 yes, 0 always, 1 no; 9876543209 questions are still open"},
      // Three answers at the top of the range add up past 64 bits and still
      // outnumber the questions.
      {kMax, kMax, kMax, kMax,
       "You answered: 18446744073709551615 yes, 18446744073709551615 always, 18446744073709551615 no"},
      {kMax, 0, 0, 0, "You answered: 0 yes, 0 always, 0 no; 18446744073709551615 questions are still open"},
  };
  for (const Case& c : cases) {
    // Day and week reports share the code for this line, so each case runs on both kinds, each
    // with a label and sample payload of its own.
    for (const auto& [kind, label] : {std::pair{kProofKindDay, "2025-03-07"}, std::pair{kProofKindWeek, "2025-W10"}}) {
      Json payload = kind == kProofKindDay ? sample_day_payload() : sample_week_payload();
      payload.find("totals")->set("asked", c.asked);
      // The answers object is replaced as a whole, so none of the sample's own counts can leak
      // into a case.
      Json answers = Json::object();
      answers.set("yes", c.yes);
      answers.set("always", c.always);
      answers.set("no", c.no);
      payload.set("answers", answers);
      const std::vector<std::string> lines = period_lines(ReportRecord{kind, label, "", kSigner, payload});
      ASSERT_GT(lines.size(), 6u);
      // Index 6 follows the title, the period, a blank line and the three totals.
      EXPECT_EQ(lines[6], c.line) << kind;
    }
  }
  // Missing totals or answers read as 0.
  Json bare = sample_day_payload();
  // With answers set to null, all 3 questions of the sample count as open.
  bare.set("answers", nullptr);
  EXPECT_EQ(period_lines(ReportRecord{kProofKindDay, "2025-03-07", "", kSigner, bare})[6],
            "You answered: 0 yes, 0 always, 0 no; 3 questions are still open");
}

TEST(ReportTextTest, WrapWordsCountsBytesAndSplitsAtWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t width;
    std::vector<std::string> lines;
  };
  // Widths are inclusive: "alpha beta" is 5 + 1 + 4 = 10 bytes and fits 10 but not 9. A width of 0
  // must still finish, with one word on each line. Text made up of white space gives no lines at
  // all, not one empty line.
  const Case cases[] = {
      {"alpha beta", 10, {"alpha beta"}},
      {"alpha beta", 9, {"alpha", "beta"}},
      {"abcdefghijkl", 10, {"abcdefghijkl"}},  // a longer word stands alone, unbroken
      {"alpha    beta", 10, {"alpha beta"}},
      {"alpha\nbeta", 10, {"alpha beta"}},
      {"  alpha\t beta \r\n", 10, {"alpha beta"}},
      {"alpha\u00a0beta\u2003gamma\u3000x", 10, {"alpha beta", "gamma x"}},  // Unicode white space
      {"caf\u00e9 caf\u00e9", 10, {"caf\u00e9", "caf\u00e9"}},  // 5 bytes each: 11 bytes together
      {"", 10, {}},
      {" \n\t ", 10, {}},
      {"a b c", 0, {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text << " / " << c.width;

  // The first line is exactly 95 bytes long and fills the width. Adding a space and "Korva." would
  // make 102, so the last word moves down.
  EXPECT_EQ(wrap_words(kPrintedLimit, 95),
            (std::vector<std::string>{
                "This record shows what Korva saw and decided. It does not prove that agents did nothing outside",
                "Korva."}));
  const std::vector<std::string> left = wrap_words(kLeftColumnText, 70);
  // The count is asserted first because the next check reads the third line.
  ASSERT_EQ(left.size(), 3u);
  EXPECT_TRUE(left[2].ends_with("person\u2019s answer."));
}

}  // namespace
}  // namespace korva
