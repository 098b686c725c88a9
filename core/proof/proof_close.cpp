#include "core/proof/proof_close.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_stream.hpp"
#include "core/platform/clock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_read.hpp"
#include "core/proof/proof_write.hpp"

namespace korva {
namespace {

// How far back one run looks, in days, weeks and months.
constexpr std::int64_t kDayWindow = 62;
constexpr std::int64_t kWeekWindowDays = 70;
constexpr std::int64_t kMonthWindow = 12;

// The month of a day, as one number per month.
std::int64_t month_index_of_day(std::int64_t d) {
  const CivilDate c = civil_from_days(d);
  return month_index(c.year, c.month);
}

// The time of the ledger's first entry; none for an empty ledger or a query
// that fails.
std::optional<std::int64_t> first_entry_ts(SqliteDb& log) {
  auto stmt = log.prepare("SELECT MIN(ts) FROM log_entries");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->column_is_null(0)) return std::nullopt;
  auto ts = stmt->column_int64(0);
  if (!ts) return std::nullopt;
  return *ts;
}

// Whether the ledger holds an entry with from <= ts < to; none when the
// ledger cannot be read. One indexed look, however many entries the period
// holds.
std::optional<bool> has_entries(SqliteDb& log, std::int64_t from, std::int64_t to) {
  auto stmt = log.prepare("SELECT 1 FROM log_entries WHERE ts >= ?1 AND ts < ?2 LIMIT 1");
  if (!stmt || !stmt->bind(1, from) || !stmt->bind(2, to)) return std::nullopt;
  auto row = stmt->step();
  if (!row) return std::nullopt;
  return *row;
}

// The members every kind of record carries about its time span.
void set_span(Json& record, std::int64_t from, std::int64_t to) {
  record.set("from", from);
  record.set("to", to);
  record.set("seconds", to - from);
  record.set("utc_offset_start", utc_offset_secs(from));
  record.set("utc_offset_end", utc_offset_secs(to - 1));
}

Json link_value(const std::optional<std::string>& hash) { return hash ? Json(*hash) : Json(nullptr); }

// The summary's members written over the header's.
void merge_into(Json& record, const Json& summary) {
  for (const auto& [key, value] : summary.as_object()) record.set(key, value);
}

// What a run knows of the ledger's newest entry before the start of the next
// period of a kind. Periods of a kind follow each other without a gap, so
// the head at a period's end is the newer of the head at its start and the
// period's own last entry: once known, it is carried from period to period
// instead of being looked up again for each. A period passed over without
// reading its entries (its record was stored already) forgets it.
class HeadCarry {
 public:
  // The head at the end of the period whose last entry (none when it has
  // none) is `last`.
  LogResult<LogHead> at_end(SqliteDb& log, const std::optional<LogHead>& last, std::int64_t to) {
    if (!known_) {
      auto head = log_head_before(log, to);
      if (!head) return std::unexpected(head.error());
      known_ = std::move(*head);
    } else if (last && last->seq > known_->seq) {
      known_ = *last;
    }
    return *known_;
  }
  void forget() { known_.reset(); }

 private:
  std::optional<LogHead> known_;
};

// Counts the period's entries as they are read, without holding them.
LogResult<PeriodTally> tally_between(SqliteDb& log, std::int64_t from, std::int64_t to, bool with_month_parts) {
  PeriodTally tally(with_month_parts);
  auto read = for_each_log_entry_between(log, from, to, [&tally](const LogEntry& entry) { tally.add(entry); });
  if (!read) return std::unexpected(read.error());
  return tally;
}

// The hash of the stored day record of each day first..last that has one,
// or none.
std::vector<std::optional<std::string>> stored_days(const std::filesystem::path& folder, std::int64_t first,
                                                    std::int64_t last) {
  std::vector<std::optional<std::string>> found;
  for (std::int64_t d = first; d <= last; ++d) found.push_back(valid_record_sha256(folder, kProofKindDay, date_label(d)));
  return found;
}

bool any_found(const std::vector<std::optional<std::string>>& found) {
  return std::any_of(found.begin(), found.end(), [](const auto& h) { return h.has_value(); });
}

Json day_entries(std::int64_t first, const std::vector<std::optional<std::string>>& found) {
  Json days = Json::array();
  for (std::size_t k = 0; k < found.size(); ++k) {
    Json entry = Json::object();
    entry.set("date", date_label(first + static_cast<std::int64_t>(k)));
    entry.set("sha256", link_value(found[k]));
    days.push_back(std::move(entry));
  }
  return days;
}

// The link into a window: the hash of the stored record of the kind with the
// greatest position below the window's start, when that one record checks.
// An older record is not tried in its place: a damaged latest record leaves
// the chain visibly broken instead of silently bridged.
std::optional<std::string> link_before(const std::filesystem::path& folder, std::string_view kind,
                                       std::int64_t start,
                                       const std::function<std::optional<std::int64_t>(std::string_view)>& position) {
  std::optional<std::pair<std::int64_t, std::string>> best;
  for (ProofFileName& entry : list_proof_files(folder)) {
    if (entry.kind != kind) continue;
    std::optional<std::int64_t> at = position(entry.label);
    if (!at || *at >= start) continue;
    std::pair<std::int64_t, std::string> candidate{*at, std::move(entry.label)};
    if (!best || candidate > *best) best = std::move(candidate);
  }
  if (!best) return std::nullopt;
  return valid_record_sha256(folder, kind, best->second);
}

// One run's state for one kind of record.
class Chain {
 public:
  Chain(std::string_view kind, std::optional<std::string> prev) : kind_(kind), prev_(std::move(prev)) {}

  const std::optional<std::string>& prev() const { return prev_; }
  bool stopped() const { return stopped_; }
  // Nothing more of this kind is built in this run.
  void stop() { stopped_ = true; }
  // A stored record that checks: its hash is the next record's link.
  void carry(std::string hash) { prev_ = std::move(hash); }

  // Signs and writes a record; false (and the kind stops) when it could not
  // be stored.
  bool store(const OwnerKey& key, const std::filesystem::path& folder, const std::string& label, const Json& record,
             std::vector<ClosedRecord>& out) {
    const SignedDoc doc = sign_json_value(key, record);
    std::string hash = sha256_hex(doc.payload);
    if (!write_proof_once(folder, kind_, label, doc)) {
      stop();
      return false;
    }
    out.push_back(ClosedRecord{label, hash, std::string(kind_)});
    prev_ = std::move(hash);
    return true;
  }

 private:
  std::string_view kind_;
  std::optional<std::string> prev_;
  bool stopped_ = false;
};

struct Run {
  SqliteDb& log;
  const OwnerKey& key;
  const std::filesystem::path& folder;
  std::int64_t started_at;
  const AgentCounts& counts;
  std::vector<ClosedRecord> out;
  // The first day whose record this run could neither find nor settle: from
  // it on, the day records may still come, so no week or month that holds
  // such a day is signed with a null for it.
  std::optional<std::int64_t> unsettled_from;

  bool holds_unsettled_day(std::int64_t last) const { return unsettled_from && last >= *unsettled_from; }
};

void close_days(Run& run, std::int64_t d0, std::int64_t today) {
  Chain chain(kProofKindDay, link_before(run.folder, kProofKindDay, d0, parse_date_label));
  HeadCarry head;
  for (std::int64_t d = d0; d < today; ++d) {
    const std::string label = date_label(d);
    if (std::optional<std::string> h = valid_record_sha256(run.folder, kProofKindDay, label)) {
      chain.carry(std::move(*h));
      head.forget();
      continue;
    }
    const auto [from, to] = local_day_bounds(d);
    const std::optional<bool> present = has_entries(run.log, from, to);
    if (!present) {
      run.unsettled_from = d;
      return;
    }
    // A day passed over has no entries, so the head stays where it was.
    if (!*present && to < run.started_at) continue;

    Json record = Json::object();
    record.set("kind", kProofKindDay);
    record.set("version", 1);
    record.set("date", label);
    set_span(record, from, to);
    record.set("prev_day_sha256", link_value(chain.prev()));
    record.set("limit_en", kProofLimitEn);
    auto tally = tally_between(run.log, from, to, false);
    if (!tally) {
      run.unsettled_from = d;
      return;
    }
    auto end_head = head.at_end(run.log, tally->last(), to);
    if (!end_head) {
      run.unsettled_from = d;
      return;
    }
    merge_into(record, tally->summary(*end_head));
    if (!chain.store(run.key, run.folder, label, record, run.out)) {
      run.unsettled_from = d;
      return;
    }
  }
}

void close_weeks(Run& run, std::int64_t m0, std::int64_t this_monday) {
  Chain chain(kProofKindWeek, link_before(run.folder, kProofKindWeek, m0, parse_iso_week_label));
  HeadCarry head;
  for (std::int64_t m = m0; m < this_monday; m += 7) {
    const std::string label = iso_week_label(m);
    if (std::optional<std::string> h = valid_record_sha256(run.folder, kProofKindWeek, label)) {
      chain.carry(std::move(*h));
      head.forget();
      continue;
    }
    if (run.holds_unsettled_day(m + 6)) return;
    const auto [from, to] = local_week_bounds(m);
    const std::vector<std::optional<std::string>> found = stored_days(run.folder, m, m + 6);
    const std::optional<bool> present = has_entries(run.log, from, to);
    if (!present) return;
    if (!any_found(found) && !*present && to < run.started_at) continue;

    Json record = Json::object();
    record.set("kind", kProofKindWeek);
    record.set("version", 1);
    record.set("week", label);
    record.set("monday", date_label(m));
    record.set("sunday", date_label(m + 6));
    set_span(record, from, to);
    record.set("days", day_entries(m, found));
    record.set("prev_week_sha256", link_value(chain.prev()));
    record.set("limit_en", kProofLimitEn);
    auto tally = tally_between(run.log, from, to, false);
    if (!tally) return;
    auto end_head = head.at_end(run.log, tally->last(), to);
    if (!end_head) return;
    merge_into(record, tally->summary(*end_head));
    if (!chain.store(run.key, run.folder, label, record, run.out)) return;
  }
}

void close_months(Run& run, std::int64_t u0, std::int64_t cur) {
  const auto month_position = [](std::string_view label) -> std::optional<std::int64_t> {
    auto ym = parse_month_label(label);
    if (!ym) return std::nullopt;
    return month_index(ym->year, ym->month);
  };
  Chain chain(kProofKindMonth, link_before(run.folder, kProofKindMonth, u0, month_position));
  HeadCarry head;
  for (std::int64_t u = u0; u < cur; ++u) {
    const auto [y, mo] = month_from_index(u);
    const std::string label = month_label(y, mo);
    if (std::optional<std::string> h = valid_record_sha256(run.folder, kProofKindMonth, label)) {
      chain.carry(std::move(*h));
      head.forget();
      continue;
    }
    const auto [first, last] = month_days(y, mo);
    if (run.holds_unsettled_day(last)) return;
    const auto [from, to] = local_month_bounds(y, mo);
    const std::vector<std::optional<std::string>> found = stored_days(run.folder, first, last);
    const std::optional<bool> present = has_entries(run.log, from, to);
    if (!present) return;
    if (!any_found(found) && !*present && to < run.started_at) continue;

    Json record = Json::object();
    record.set("kind", kProofKindMonth);
    record.set("version", 1);
    record.set("month", label);
    record.set("first_day", date_label(first));
    record.set("last_day", date_label(last));
    set_span(record, from, to);
    record.set("days", day_entries(first, found));
    record.set("prev_month_sha256", link_value(chain.prev()));
    record.set("limit_en", kProofLimitEn);
    // The month is read from the ledger once, and counted as it is read:
    // the summary and the month's own parts come from the same pass, and no
    // month of entries is held in memory while the hooks wait.
    auto tally = tally_between(run.log, from, to, true);
    if (!tally) return;
    auto end_head = head.at_end(run.log, tally->last(), to);
    if (!end_head) return;
    merge_into(record, tally->summary(*end_head));
    merge_into(record, tally->month_parts(run.counts));
    if (!chain.store(run.key, run.folder, label, record, run.out)) return;
  }
}

}  // namespace

std::vector<ClosedRecord> close_proofs(SqliteDb& log, const OwnerKey& key, const std::filesystem::path& folder,
                                       std::int64_t now, std::int64_t started_at, const AgentCounts& counts) {
  const std::int64_t today = day_of_minute_ago(now);
  std::int64_t first_ts = started_at;
  if (std::optional<std::int64_t> m = first_entry_ts(log)) first_ts = std::min(*m, started_at);
  const std::int64_t first_day = local_day_of(first_ts);

  Run run{log, key, folder, started_at, counts, {}, std::nullopt};
  close_days(run, std::max(first_day, today - kDayWindow), today);

  const std::int64_t this_monday = week_monday(today);
  close_weeks(run, std::max(week_monday(first_day), this_monday - kWeekWindowDays), this_monday);

  const std::int64_t cur = month_index_of_day(today);
  close_months(run, std::max(month_index_of_day(first_day), cur - kMonthWindow), cur);
  return std::move(run.out);
}

}  // namespace korva
