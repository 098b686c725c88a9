#include "core/proof/calendar.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A fixed offset through the variable, which wins over any system zone.
class FixedOffset {
 public:
  explicit FixedOffset(std::int64_t offset) : guard_("KORVA_TZ_OFFSET_SECS", std::to_string(offset)) {}

 private:
  EnvGuard guard_;
};

// A system zone with the variable unset; the C library reads TZ only when
// told to, so it is told on the way in and on the way out.
class SystemZone {
 public:
  explicit SystemZone(std::string tz) : offset_("KORVA_TZ_OFFSET_SECS", std::nullopt) {
    zone_.emplace("TZ", std::move(tz));
    ::tzset();
  }
  ~SystemZone() {
    zone_.reset();
    ::tzset();
  }

 private:
  EnvGuard offset_;
  std::optional<EnvGuard> zone_;
};

TEST(CalendarTest, CivilDatesAndDayNumbersInvertEachOther) {
  const struct {
    std::int64_t day;
    CivilDate date;
  } cases[] = {
      {0, {1970, 1, 1}},      {-1, {1969, 12, 31}},    {11017, {2000, 3, 1}},  {19782, {2024, 2, 29}},
      {20154, {2025, 3, 7}},  {-719468, {0, 3, 1}},    {-719469, {0, 2, 29}},  {-719529, {-1, 12, 31}},
      {2932896, {9999, 12, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(civil_from_days(c.day), c.date) << c.day;
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.day) << c.day;
  }
}

TEST(CalendarTest, EveryDayNumberHasADateAndTheExtremesDoNotOverflow) {
  // A run of days across a leap day and a century: each date follows the
  // one before by one day and maps back to its number.
  CivilDate previous = civil_from_days(-1);
  for (std::int64_t d = 0; d < 200'000; d += 1) {
    const CivilDate date = civil_from_days(d);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), d);
    ASSERT_TRUE(date.day == previous.day + 1 || date.day == 1) << d;
    previous = date;
  }
  // The ends of the signed range give a date (checked by the sanitizers)
  // and the same day number back.
  for (std::int64_t d : {kMin, kMin + 1, kMax - 1, kMax}) {
    const CivilDate date = civil_from_days(d);
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), d) << d;
    EXPECT_GE(weekday(d), 0);
    EXPECT_LE(weekday(d), 6);
  }
  (void)days_from_civil(kMax, 12, 31);
  (void)days_from_civil(kMin, 1, 1);
  (void)month_days(kMax, 12);
  (void)iso_week_label(kMax);
}

TEST(CalendarTest, WeekdaysAndMondays) {
  EXPECT_EQ(weekday(0), 3);
  EXPECT_EQ(weekday(-1), 2);
  EXPECT_EQ(weekday(-4), 6);
  EXPECT_EQ(weekday(20794), 0);
  EXPECT_EQ(week_monday(20799), 20794);  // Saturday 2026-12-12 -> Monday 2026-12-07
  EXPECT_EQ(week_monday(20794), 20794);
  EXPECT_EQ(week_monday(0), -3);
  EXPECT_EQ(week_monday(-4), -10);
}

TEST(CalendarTest, MonthIndexAndMonthDays) {
  EXPECT_EQ(month_index(2025, 3), 2025 * 12 + 2);
  EXPECT_EQ(month_from_index(month_index(2025, 12)), (YearMonth{2025, 12}));
  EXPECT_EQ(month_from_index(month_index(2026, 1) - 1), (YearMonth{2025, 12}));
  EXPECT_EQ(month_from_index(-1), (YearMonth{-1, 12}));
  EXPECT_EQ(month_days(2025, 2), std::make_pair(days_from_civil(2025, 2, 1), days_from_civil(2025, 2, 28)));
  EXPECT_EQ(month_days(2024, 2).second - month_days(2024, 2).first, 28);
  EXPECT_EQ(month_days(2025, 4).second - month_days(2025, 4).first, 29);
  EXPECT_EQ(month_days(2025, 12), std::make_pair(days_from_civil(2025, 12, 1), days_from_civil(2025, 12, 31)));
}

TEST(CalendarTest, LabelsArePaddedAndWideValuesPrintedWhole) {
  EXPECT_EQ(date_label(20154), "2025-03-07");
  EXPECT_EQ(date_label(0), "1970-01-01");
  EXPECT_EQ(date_label(days_from_civil(5, 1, 2)), "0005-01-02");
  EXPECT_EQ(date_label(days_from_civil(-5, 1, 2)), "-005-01-02");
  EXPECT_EQ(date_label(days_from_civil(12345, 6, 7)), "12345-06-07");
  EXPECT_EQ(month_label(2025, 3), "2025-03");
  EXPECT_EQ(month_label(987, 11), "0987-11");
}

TEST(CalendarTest, IsoWeekLabelsTakeTheYearOfTheThursday) {
  const struct {
    CivilDate monday;
    const char* label;
  } cases[] = {
      {{2024, 12, 30}, "2025-W01"},
      {{2020, 12, 28}, "2020-W53"},
      {{2021, 1, 4}, "2021-W01"},
      {{2026, 12, 28}, "2026-W53"},
      {{2025, 2, 10}, "2025-W07"},
  };
  for (const auto& c : cases) {
    const std::int64_t monday = days_from_civil(c.monday.year, c.monday.month, c.monday.day);
    ASSERT_EQ(weekday(monday), 0) << c.label;
    EXPECT_EQ(iso_week_label(monday), c.label);
    EXPECT_EQ(parse_iso_week_label(c.label), monday) << c.label;
  }
  EXPECT_EQ(parse_iso_week_label("2025-W01"), 20087);
}

TEST(CalendarTest, LabelReadersRefuseWhatIsNotALabel) {
  for (const char* text : {"2021-W53", "2025-W00", "2025-W1", "2025-w01", "2025-W-1", "2025-W+1", "2025-W54",
                           "2025W-01", "2025-W01 ", "+025-W01", "2025-W0a", ""}) {
    EXPECT_EQ(parse_iso_week_label(text), std::nullopt) << text;
  }
  for (const char* text : {"2025-13", "2025-00", "2025-3", "2025-003", "2025/03", "2025-0x", "abcd-03", "2025--3",
                           "2025-+", ""}) {
    EXPECT_EQ(parse_month_label(text), std::nullopt) << text;
  }
  for (const char* text : {"2025-02-29", "2025-04-31", "2025-02-30", "2025-00-10", "2025-13-01", "2025-03-00",
                           "2025-03-32", "2025-3-07", "2025-03-7", "2025_03_07", "2025-03-07x", "20250-3-07",
                           " 2025-03-0", "2025-0 -07", "++25-03-07", "2025-03--7", "2025-03-+ "}) {
    EXPECT_EQ(parse_date_label(text), std::nullopt) << text;
  }
}

TEST(CalendarTest, LabelReadersAcceptSignedFields) {
  // Every numeric field is a signed decimal; the date reader checks the
  // numbers, not the text, so signed forms of a real date are accepted.
  EXPECT_EQ(parse_date_label("2025-+3-07"), 20154);
  EXPECT_EQ(parse_date_label("2025-03-+7"), 20154);
  EXPECT_EQ(parse_date_label("+999-01-01"), days_from_civil(999, 1, 1));
  EXPECT_EQ(parse_date_label("-001-03-01"), days_from_civil(-1, 3, 1));
  EXPECT_EQ(parse_date_label("2024-02-29"), days_from_civil(2024, 2, 29));
  EXPECT_EQ(parse_month_label("2025-03"), (YearMonth{2025, 3}));
  EXPECT_EQ(parse_month_label("2025-+3"), (YearMonth{2025, 3}));
  EXPECT_EQ(parse_month_label("-012-12"), (YearMonth{-12, 12}));
  // A week label must read back byte for byte, so its fields take no sign.
  EXPECT_EQ(parse_iso_week_label("2020-W53"), days_from_civil(2020, 12, 28));
}

TEST(CalendarTest, LocalDaysUnderAFixedOffset) {
  FixedOffset offset(7200);
  const std::int64_t start = 20154 * 86400 - 7200;  // 2025-03-06T22:00:00Z
  EXPECT_EQ(local_day_start(20154), start);
  EXPECT_EQ(local_day_of(start - 1), 20153);
  EXPECT_EQ(local_day_of(start), 20154);
  EXPECT_EQ(local_day_of(start + 86399), 20154);
  EXPECT_EQ(local_day_of(start + 86400), 20155);
  EXPECT_EQ(local_day_bounds(20154), std::make_pair(start, start + 86400));
  const std::int64_t monday = week_monday(20154);
  EXPECT_EQ(local_week_bounds(monday), std::make_pair(monday * 86400 - 7200, (monday + 7) * 86400 - 7200));
  const auto [first, last] = month_days(2025, 2);
  EXPECT_EQ(local_month_bounds(2025, 2), std::make_pair(first * 86400 - 7200, (last + 1) * 86400 - 7200));
  EXPECT_EQ(local_month_bounds(2025, 12).second, days_from_civil(2026, 1, 1) * 86400 - 7200);

  // Before 1970 the days count down.
  FixedOffset west(-3600);
  EXPECT_EQ(local_day_of(0), -1);
  EXPECT_EQ(local_day_of(3600), 0);
}

TEST(CalendarTest, TheDayEndsOneMinuteAfterLocalMidnight) {
  FixedOffset offset(7200);
  const std::int64_t midnight = local_day_start(20155);
  // At 00:00:59 the day before is still the current one; at 00:01:00 the
  // new day is.
  EXPECT_EQ(day_of_minute_ago(midnight + 59), 20154);
  EXPECT_EQ(day_of_minute_ago(midnight + 60), 20155);
}

TEST(CalendarTest, ExtremeOffsetsAndTimesStayDefined) {
  // The variable may hold any 64-bit value; every operation still ends with
  // an answer that the sanitizers find nothing in.
  for (std::int64_t offset : {kMin, kMax, std::int64_t{0}}) {
    FixedOffset fixed(offset);
    for (std::int64_t t : {kMin, kMin + 59, std::int64_t{0}, kMax - 1, kMax}) {
      const std::int64_t day = local_day_of(t);
      const std::int64_t start = local_day_start(day);
      EXPECT_LE(start, t) << offset << " " << t;
      (void)day_of_minute_ago(t);
      (void)local_day_bounds(day);
    }
  }
}

TEST(CalendarTest, DaysAcrossAChangeOfOffsetInASystemZone) {
  SystemZone zone("Europe/Bucharest");
  // Clocks go forward at 03:00 on the last Sunday of March and back at 04:00
  // on the last Sunday of October.
  const std::int64_t spring = days_from_civil(2025, 3, 30);
  const std::int64_t autumn = days_from_civil(2025, 10, 26);
  const auto [spring_from, spring_to] = local_day_bounds(spring);
  EXPECT_EQ(spring_from, spring * 86400 - 7200);
  EXPECT_EQ(spring_to - spring_from, 82800);
  EXPECT_EQ(local_day_start(spring + 1), (spring + 1) * 86400 - 10800);
  const auto [autumn_from, autumn_to] = local_day_bounds(autumn);
  EXPECT_EQ(autumn_from, autumn * 86400 - 10800);
  EXPECT_EQ(autumn_to - autumn_from, 90000);
  EXPECT_EQ(local_day_start(autumn + 1), (autumn + 1) * 86400 - 7200);
  for (std::int64_t day : {spring, spring + 1, autumn, autumn + 1}) {
    const auto [from, to] = local_day_bounds(day);
    EXPECT_EQ(local_day_of(from), day);
    EXPECT_EQ(local_day_of(from - 1), day - 1);
    EXPECT_EQ(local_day_of(to - 1), day);
  }
  // The week and the month that hold the changes are an hour short and long.
  const auto [week_from, week_to] = local_week_bounds(week_monday(spring));
  EXPECT_EQ(week_to - week_from, 7 * 86400 - 3600);
  const auto [month_from, month_to] = local_month_bounds(2025, 10);
  EXPECT_EQ(month_to - month_from, 31 * 86400 + 3600);
}

TEST(CalendarTest, AChangeAtMidnightStartsTheDayAtItsFirstInstant) {
  // This zone moves its clocks at local midnight: in spring midnight never
  // happens and the day starts at the change; in autumn midnight happens
  // twice and the day starts at the first one.
  SystemZone zone("America/Havana");
  const std::int64_t spring = days_from_civil(2025, 3, 9);
  EXPECT_EQ(local_day_start(spring), spring * 86400 + 18000);
  EXPECT_EQ(local_day_of(spring * 86400 + 18000 - 1), spring - 1);
  const std::int64_t autumn = days_from_civil(2025, 11, 2);
  EXPECT_EQ(local_day_start(autumn), autumn * 86400 + 14400);
  EXPECT_EQ(local_day_start(autumn + 1) - local_day_start(autumn), 90000);
}

TEST(CalendarTest, ProofFileNames) {
  EXPECT_EQ(proof_file_name(kProofKindWeek, "2025-W01"), "week-2025-W01.json");
  EXPECT_EQ(proof_file_name(kProofKindDay, "2025-03-07"), "day-2025-03-07.json");
  EXPECT_EQ(proof_file_name(kProofKindMonth, "2025-03"), "month-2025-03.json");
  EXPECT_EQ(proof_file_name("halvion.korva.proof-year", "2025-W01"), "week-2025-W01.json");
  EXPECT_EQ(proof_file_name("", "x"), "week-x.json");

  const struct {
    std::string name;
    std::optional<ProofFileName> entry;
  } cases[] = {
      {"day-2025-03-07.json", ProofFileName{"2025-03-07", "day-2025-03-07.json", kProofKindDay}},
      {"month-2025-03.json", ProofFileName{"2025-03", "month-2025-03.json", kProofKindMonth}},
      {"week-2020-W53.json", ProofFileName{"2020-W53", "week-2020-W53.json", kProofKindWeek}},
      {"day-2025-+3-07.json", ProofFileName{"2025-+3-07", "day-2025-+3-07.json", kProofKindDay}},
      {"day-2025-02-30.json", std::nullopt},
      {"day-2025-03-07.json.tmp", std::nullopt},
      {"day-2025-03-07.json.corrupt-0badf00d", std::nullopt},
      {"week-2021-W53.json", std::nullopt},
      {"week-2025-03-07.json", std::nullopt},
      {"day-2025-W01.json", std::nullopt},
      {"month-2025-03-07.json", std::nullopt},
      {"Day-2025-03-07.json", std::nullopt},
      {"day-2025-03-07.JSON", std::nullopt},
      {".json", std::nullopt},
      {"day-2025-03-0\xff.json", std::nullopt},
      {std::string("day-2025-03-07\0.json", 20), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proof_file_name(c.name), c.entry) << c.name;
}

}  // namespace
}  // namespace korva
