#pragma once
// The calendar that proof records rest on: day numbers, the local day of the
// person's computer under its UTC offset, the bounds of days, ISO weeks and
// months, their text labels and the names of proof record files.
//
// Every function is pure but for the UTC offset, which utc_offset_secs reads
// afresh on every call (KORVA_TZ_OFFSET_SECS, else the system zone), so a
// change of either shows at the next call. Nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/proof/checked_proof.hpp"

namespace korva {

// A day number counts days since 1970-01-01 in the proleptic Gregorian
// calendar: day 0 is 1970-01-01, day -1 is 1969-12-31.
struct CivilDate {
  std::int64_t year = 1970;
  std::int64_t month = 1;  // 1-12
  std::int64_t day = 1;    // 1-31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct YearMonth {
  std::int64_t year = 1970;
  std::int64_t month = 1;  // 1-12

  friend bool operator==(const YearMonth&, const YearMonth&) = default;
};

// The day number of a civil date. Month and day are taken as they are; every
// caller checks them first. Defined for every 64-bit input: a date whose day
// number does not fit wraps instead of overflowing.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
// The civil date of any day number.
CivilDate civil_from_days(std::int64_t day);

// 0 Monday, 1 Tuesday, ... 6 Sunday, also for days before 1970.
std::int64_t weekday(std::int64_t day);
// The Monday of the week that holds the day.
std::int64_t week_monday(std::int64_t day);

// One number per month: year * 12 + (month - 1), and back.
std::int64_t month_index(std::int64_t year, std::int64_t month);
YearMonth month_from_index(std::int64_t index);

// (day number of the 1st, day number of the last day) of a month 1-12.
std::pair<std::int64_t, std::int64_t> month_days(std::int64_t year, std::int64_t month);

// Labels: the year zero-padded to at least 4 characters, month, day and week
// number to at least 2; a wider value is printed in full.
std::string date_label(std::int64_t day);                        // 2025-03-07
std::string month_label(std::int64_t year, std::int64_t month);  // 2025-03
// The ISO week that starts on the Monday `monday`, under the year of its
// Thursday: 2025-W01 for Monday 2024-12-30. Callers pass a Monday.
std::string iso_week_label(std::int64_t monday);

// The label readers. Each numeric field is a signed decimal (an optional
// sign, then digits only) at a fixed place of a text of fixed length.
// A date must name a real day of its month.
std::optional<std::int64_t> parse_date_label(std::string_view text);
// Any month 1-12 of any year of the field.
std::optional<YearMonth> parse_month_label(std::string_view text);
// The day number of the week's Monday; the label must be exactly the one
// iso_week_label gives for that Monday, so 2021-W53 and 2025-W00 are refused.
std::optional<std::int64_t> parse_iso_week_label(std::string_view text);

// The Unix time at which local day `day` begins. Around a change of offset
// the offsets a day before and a day after give two candidates; a candidate
// is kept when the offset at its own instant agrees with the one it was made
// with, and of two the earlier wins, so a midnight that happens twice starts
// the day at its first occurrence and a skipped midnight at the change.
std::int64_t local_day_start(std::int64_t day);
// The local day that holds the Unix time t.
std::int64_t local_day_of(std::int64_t t);
// [start of the day, start of the next day).
std::pair<std::int64_t, std::int64_t> local_day_bounds(std::int64_t day);
// [start of the Monday, start of the Monday after).
std::pair<std::int64_t, std::int64_t> local_week_bounds(std::int64_t monday);
// [start of the month's first day, start of the next month's first day).
std::pair<std::int64_t, std::int64_t> local_month_bounds(std::int64_t year, std::int64_t month);
// The local day of one minute before t: a day counts as over from 00:01:00
// of the next one.
std::int64_t day_of_minute_ago(std::int64_t t);

// The file name of a record: short kind, "-", label, ".json". The short kind
// is "day" or "month" for those kinds and "week" for every other kind text.
std::string proof_file_name(std::string_view kind, std::string_view label);

// A folder entry that names a proof record.
struct ProofFileName {
  std::string label;
  std::string file_name;
  std::string_view kind;  // one of the three full kind texts

  friend bool operator==(const ProofFileName&, const ProofFileName&) = default;
};

// Reads a folder entry's name as a record file name: "day-" and a date label,
// else "month-" and a month label, else "week-" and a week label, then
// ".json". Bytes that are not UTF-8 are replaced by U+FFFD first. Temporary
// files and files set aside as corrupt never match.
std::optional<ProofFileName> parse_proof_file_name(std::string_view name);

}  // namespace korva
