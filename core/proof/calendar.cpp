/*
 * Converts between day numbers, civil dates, labels and Unix times. A core of 128-bit helpers does
 * the arithmetic, and the public functions narrow its results: day numbers and month indexes wrap,
 * while local times and local days clamp to the ends of the range. Local time rests on
 * day_start_wide, which asks for the UTC offset around a midnight; local_day_wide searches with
 * it, so both agree on where a day begins. The date and week readers compute a day number, then
 * convert it back to reject impossible input.
 */
#include "core/proof/calendar.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/foundation/json.hpp"
#include "core/platform/clock.hpp"

namespace korva {
namespace {

// The arithmetic runs in 128 bits so that every 64-bit day number and time
// gives a defined answer: a day number times 86400, a time plus an offset
// taken from the environment, or a year times 365 would overflow 64 bits.
__extension__ using Wide = __int128;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr Wide kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr Wide kMax64 = std::numeric_limits<std::int64_t>::max();

Wide floor_div(Wide a, Wide b) {
  Wide q = a / b;
  // Division in C++ truncates toward zero, so a negative inexact quotient needs one step down: -1
  // / 86400 gives 0 but must give -1, the day before 1970.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Wide floor_mod(Wide a, Wide b) { return a - floor_div(a, b) * b; }

std::int64_t clamp64(Wide v) {
  if (v < kMin64) return std::numeric_limits<std::int64_t>::min();
  if (v > kMax64) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// Values that do not fit keep their low 64 bits; only nonsense inputs get
// there, and they must not be undefined behaviour.
std::int64_t wrap64(Wide v) { return static_cast<std::int64_t>(static_cast<unsigned __int128>(v)); }

struct WideDate {
  Wide year;
  Wide month;
  Wide day;
};

WideDate civil_wide(Wide n) {
  // Counts from 0000-03-01, so a leap day falls at the end of its year. Day 20154 gives z 739622,
  // era 5, doe 9137, yoe 25, doy 6 and mp 0, which is 2025-03-07.
  const Wide z = n + 719'468;
  const Wide era = floor_div(z, 146'097);
  const Wide doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // a 400-year era: doe 146096 would otherwise give year 400 instead of 399.
  const Wide yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months run from March as 0 to February as 11; each five from March on span 153 days.
  const Wide mp = (5 * doy + 2) / 153;
  const Wide day = doy - (153 * mp + 2) / 5 + 1;
  const Wide month = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a March-based year, so they belong to the next civil year.
  const Wide year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return WideDate{year, month, day};
}

// Inverse of civil_wide. A day past the end of its month simply runs on into the next, which
// parse_date_label relies on.
Wide days_wide(Wide y, Wide m, Wide d) {
  const Wide yy = m <= 2 ? y - 1 : y;
  const Wide era = floor_div(yy, 400);
  const Wide yoe = yy - 400 * era;
  const Wide doy = floor_div(153 * (m > 2 ? m - 3 : m + 9) + 2, 5) + d - 1;
  const Wide doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146'097 * era + doe - 719'468;
}

// A day number times 86400 can lie outside 64 bits, so the lookup uses the nearest time that fits.
std::int64_t offset_at(Wide t) { return utc_offset_secs(clamp64(t)); }

Wide day_start_wide(Wide day) {
  const Wide n = day * kSecondsPerDay;
  const std::int64_t a = offset_at(n - kSecondsPerDay);
  const Wide candidate_a = n - a;
  const std::int64_t b = offset_at(n + kSecondsPerDay);
  const Wide candidate_b = n - b;
  const bool a_holds = offset_at(candidate_a) == a;
  const bool b_holds = offset_at(candidate_b) == b;
  if (a_holds && b_holds) return candidate_a < candidate_b ? candidate_a : candidate_b;
  if (b_holds) return candidate_b;
  // Reached when only the earlier offset holds, or neither does. If midnight is skipped by a move
  // from -18000 to -14400, the candidates are n + 18000 and n + 14400; both fail, and the first is
  // the instant of the change.
  return candidate_a;
}

Wide local_day_wide(Wide t) {
  // The guess can be a day low: if clocks go from 00:30 back to 23:30, the local date reads as the
  // old day although the new one began at the first midnight.
  Wide q = floor_div(t + offset_at(t), kSecondsPerDay);
  // The first guess is off by at most a day around a change of offset; the
  // day start grows with the day, so both walks end.
  while (day_start_wide(q) > t) --q;
  while (day_start_wide(q + 1) <= t) ++q;
  return q;
}

std::string pad(std::int64_t value, int width) {
  char buffer[32];
  // The width includes the sign, so -5 at width 4 becomes -005.
  const int n = std::snprintf(buffer, sizeof buffer, "%0*lld", width, static_cast<long long>(value));
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A signed decimal field: an optional '+' or '-', then one or more digits.
std::optional<std::int64_t> signed_field(std::string_view text) {
  bool negative = false;
  // The sign is removed by hand because from_chars takes no leading plus; the digit check below
  // then refuses a second sign.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Cannot overflow, since value was parsed without a sign and is at most the 64-bit maximum.
  return negative ? -value : value;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  return wrap64(days_wide(year, month, day));
}

CivilDate civil_from_days(std::int64_t day) {
  const WideDate date = civil_wide(day);
  return CivilDate{static_cast<std::int64_t>(date.year), static_cast<std::int64_t>(date.month),
                   static_cast<std::int64_t>(date.day)};
}

// Day 0 was a Thursday, hence the 3. The floored remainder keeps earlier days in 0-6: day -4 gives
// -1 mod 7, which is 6, Sunday.
std::int64_t weekday(std::int64_t day) { return static_cast<std::int64_t>(floor_mod(Wide{day} + 3, 7)); }

std::int64_t week_monday(std::int64_t day) { return wrap64(Wide{day} - weekday(day)); }

std::int64_t month_index(std::int64_t year, std::int64_t month) { return wrap64(Wide{year} * 12 + (month - Wide{1})); }

// Floored division keeps negative indexes right: -1 gives year -1, month 12.
YearMonth month_from_index(std::int64_t index) {
  return YearMonth{static_cast<std::int64_t>(floor_div(index, 12)), static_cast<std::int64_t>(floor_mod(index, 12) + 1)};
}

std::pair<std::int64_t, std::int64_t> month_days(std::int64_t year, std::int64_t month) {
  const Wide first = days_wide(year, month, 1);
  const Wide next = month == 12 ? days_wide(Wide{year} + 1, 1, 1) : days_wide(year, Wide{month} + 1, 1);
  // The last day is inclusive, unlike the end returned by local_month_bounds.
  return {wrap64(first), wrap64(next - 1)};
}

std::string date_label(std::int64_t day) {
  const CivilDate date = civil_from_days(day);
  return pad(date.year, 4) + "-" + pad(date.month, 2) + "-" + pad(date.day, 2);
}

std::string month_label(std::int64_t year, std::int64_t month) { return pad(year, 4) + "-" + pad(month, 2); }

std::string iso_week_label(std::int64_t monday) {
  // For Monday 20087 the Thursday is 20090, one day after 1 January 2025, so the week is 1 / 7 + 1
  // = 1 of 2025.
  const Wide thursday = Wide{monday} + 3;
  const Wide year = civil_wide(thursday).year;
  const Wide week = floor_div(thursday - days_wide(year, 1, 1), 7) + 1;
  return pad(static_cast<std::int64_t>(year), 4) + "-W" + pad(static_cast<std::int64_t>(week), 2);
}

std::optional<std::int64_t> parse_date_label(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = signed_field(text.substr(0, 4));
  const auto month = signed_field(text.substr(5, 2));
  const auto day = signed_field(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t n = days_from_civil(*year, *month, *day);
  // Catches days the month lacks: 2025-02-30 becomes the number of 2025-03-02, which differs from
  // the fields read.
  if (civil_from_days(n) != CivilDate{*year, *month, *day}) return std::nullopt;
  return n;
}

std::optional<YearMonth> parse_month_label(std::string_view text) {
  if (text.size() != 7 || text[4] != '-') return std::nullopt;
  const auto year = signed_field(text.substr(0, 4));
  const auto month = signed_field(text.substr(5, 2));
  if (!year || !month || *month < 1 || *month > 12) return std::nullopt;
  return YearMonth{*year, *month};
}

std::optional<std::int64_t> parse_iso_week_label(std::string_view text) {
  if (text.size() != 8 || text[4] != '-' || text[5] != 'W') return std::nullopt;
  const auto year = signed_field(text.substr(0, 4));
  const auto week = signed_field(text.substr(6, 2));
  if (!year || !week || *week < 1) return std::nullopt;
  // 4 January is in week 1 of every ISO year, so its Monday anchors the count.
  const std::int64_t jan4 = days_from_civil(*year, 1, 4);
  const std::int64_t monday = jan4 - weekday(jan4) + 7 * (*week - 1);
  // 2021-W53 leads to Monday 2022-01-03, whose label is 2022-W01, so it is refused. Comparing text
  // also refuses signed fields such as W+1.
  if (iso_week_label(monday) != text) return std::nullopt;
  return monday;
}

std::int64_t local_day_start(std::int64_t day) { return clamp64(day_start_wide(day)); }

std::int64_t local_day_of(std::int64_t t) { return clamp64(local_day_wide(t)); }

std::pair<std::int64_t, std::int64_t> local_day_bounds(std::int64_t day) {
  // The end is looked up rather than taken as start + 86400, because a day with a change of offset
  // may last 82800 or 90000 seconds. Near the 64-bit limits both ends can clamp to the same value.
  return {clamp64(day_start_wide(day)), clamp64(day_start_wide(Wide{day} + 1))};
}

std::pair<std::int64_t, std::int64_t> local_week_bounds(std::int64_t monday) {
  return {clamp64(day_start_wide(monday)), clamp64(day_start_wide(Wide{monday} + 7))};
}

std::pair<std::int64_t, std::int64_t> local_month_bounds(std::int64_t year, std::int64_t month) {
  const Wide first = days_wide(year, month, 1);
  // Stays in 128 bits instead of using month_days, whose day numbers may already have wrapped.
  const Wide next = month == 12 ? days_wide(Wide{year} + 1, 1, 1) : days_wide(year, Wide{month} + 1, 1);
  return {clamp64(day_start_wide(first)), clamp64(day_start_wide(next))};
}

std::int64_t day_of_minute_ago(std::int64_t t) { return clamp64(local_day_wide(Wide{t} - 60)); }

std::string proof_file_name(std::string_view kind, std::string_view label) {
  const std::string_view short_kind = kind == kProofKindDay ? "day" : kind == kProofKindMonth ? "month" : "week";
  std::string name;
  name.reserve(short_kind.size() + 1 + label.size() + 5);
  name.append(short_kind).append("-").append(label).append(".json");
  return name;
}

std::optional<ProofFileName> parse_proof_file_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  std::string text = utf8_lossy(name);
  if (!text.ends_with(kSuffix)) return std::nullopt;
  // The suffix test above guarantees that this subtraction cannot go below zero. The stem and the
  // label cut from it are views into text.
  const std::string_view stem = std::string_view(text).substr(0, text.size() - kSuffix.size());
  std::string_view kind;
  std::string_view label;
  if (stem.starts_with("day-") && parse_date_label(stem.substr(4))) {
    kind = kProofKindDay;
    label = stem.substr(4);
  } else if (stem.starts_with("month-") && parse_month_label(stem.substr(6))) {
    kind = kProofKindMonth;
    label = stem.substr(6);
  } else if (stem.starts_with("week-") && parse_iso_week_label(stem.substr(5))) {
    kind = kProofKindWeek;
    label = stem.substr(5);
  } else {
    return std::nullopt;
  }
  // The label is copied before text is moved away on the next line; in the other order its view
  // could dangle.
  ProofFileName result{std::string(label), {}, kind};
  result.file_name = std::move(text);
  return result;
}

}  // namespace korva
