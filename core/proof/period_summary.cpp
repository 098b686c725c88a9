#include "core/proof/period_summary.hpp"

#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"

namespace korva {
namespace {

// The newest entry before a time is looked for first among the ledger's last
// entries, walking back from its end: a period that just closed ends there.
// Any entry found that way is the newest of all before the time, since every
// entry after it was looked at. Otherwise the time index gives the greatest
// seq before the time without reading a row of the table. (Left to itself the
// planner read every earlier row of the table, bodies and all, to sort them.)
constexpr std::string_view kHeadRecentQuery =
    "SELECT seq, hash FROM log_entries WHERE seq >= (SELECT max(seq) FROM log_entries) - ?2 "
    "AND +ts < ?1 ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kHeadIndexedQuery =
    "SELECT seq, hash FROM log_entries WHERE seq = (SELECT max(+seq) FROM log_entries WHERE ts < ?1)";
constexpr std::int64_t kHeadRecentEntries = 2048;

// Only the first stops of a period are listed; the count is the list's
// length, as the signed format has it.
constexpr std::size_t kStopTimes = 20;

enum Outcome : std::size_t { kAllowed = 0, kAsked = 1, kStopped = 2 };

using Counts3 = std::array<std::uint64_t, 3>;

// The member as text, or none when it is absent or of another type.
std::optional<std::string_view> text_member(const Json& body, std::string_view key) {
  const Json* value = body.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

Outcome outcome_class(const Json& body) {
  std::optional<std::string_view> text;
  if (const Json* outcome = body.find("outcome")) {
    if (outcome->is_object()) {
      text = text_member(*outcome, "kind");
    } else if (outcome->is_string()) {
      text = outcome->as_string();
    }
  }
  if (text == "allow") return kAllowed;
  if (text == "ask" || text == "pending") return kAsked;
  return kStopped;
}

// A stop reason is listed only when it is 1 to 40 of "a"-"z" and "_", so
// what an agent puts into a reason cannot become a key of its own shape.
bool listable_reason(std::string_view reason) {
  if (reason.empty() || reason.size() > 40) return false;
  for (char c : reason) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// A ledger entry's action name counts as money when it names an action that
// moves money or withdraws it; an unknown name does not.
bool is_money_record(std::string_view action) {
  const auto kind = action_kind_from_name(action);
  return kind && moves_money_or_withdraws(*kind);
}

Json three(std::string_view a, std::string_view b, std::string_view c, const Counts3& counts) {
  Json out = Json::object();
  out.set(a, counts[0]);
  out.set(b, counts[1]);
  out.set(c, counts[2]);
  return out;
}

Json optional_seq(std::optional<std::int64_t> seq) { return seq ? Json(*seq) : Json(nullptr); }

// Runs one of the head queries: none when it found no entry. Only the walk
// from the ledger's end takes the number of entries it looks at.
LogResult<std::optional<LogHead>> head_query(SqliteDb& db, bool from_end, std::int64_t to) {
  auto stmt = db.prepare(from_end ? kHeadRecentQuery : kHeadIndexedQuery);
  if (!stmt) return std::unexpected(log_sql_err(stmt.error()));
  if (auto ok = stmt->bind(1, to); !ok) return std::unexpected(log_sql_err(ok.error()));
  if (from_end) {
    if (auto ok = stmt->bind(2, kHeadRecentEntries); !ok) return std::unexpected(log_sql_err(ok.error()));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(log_sql_err(row.error()));
  if (!*row) return std::optional<LogHead>();
  auto seq = stmt->column_int64(0);
  if (!seq) return std::unexpected(log_sql_err(seq.error()));
  auto hash = stmt->column_text(1);
  if (!hash) return std::unexpected(log_sql_err(hash.error()));
  return std::optional<LogHead>(LogHead{*seq, std::move(*hash)});
}

Json yes_no(std::uint64_t yes, std::uint64_t no) {
  Json out = Json::object();
  out.set("yes", yes);
  out.set("no", no);
  return out;
}

bool counted_in_summary(std::string_view kind) {
  return kind == "decision" || kind == "answer" || kind == "pass" || kind == "config-change";
}

bool counted_in_deciders(std::string_view kind) { return kind == "answer" || kind == "second_key"; }

}  // namespace

// The counts of the summary and of the month parts, kept apart so that each
// follows its own rule over the same entries.
struct PeriodTally::Counts {
  // The summary.
  Counts3 totals{};
  Counts3 money{};
  Counts3 pass_calls{};
  std::uint64_t yes = 0;
  std::uint64_t always = 0;
  std::uint64_t no = 0;
  std::uint64_t passes_created = 0;
  std::uint64_t passes_cancelled = 0;
  std::map<std::string, Counts3, std::less<>> agents;
  std::map<std::string, std::uint64_t, std::less<>> stopped_by;
  std::set<std::string, std::less<>> pass_ids;
  std::vector<std::int64_t> stops;

  // The deciders of the month parts.
  std::uint64_t this_yes = 0;
  std::uint64_t this_no = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> devices;
  std::array<std::uint64_t, 4> second_key{};  // needed, given, refused, expired

  // The chain of the month parts: checked link by link from the first
  // entry's own link, and given up at the first break.
  std::optional<ChainLink> link;
  bool chain_broken = false;

  void summary_entry(const LogEntry& entry, const Json& body) {
    if (entry.kind == "decision") {
      const std::string_view agent = text_member(body, "agent").value_or("unknown");
      auto it = agents.find(agent);
      if (it == agents.end()) it = agents.emplace(std::string(agent), Counts3{}).first;
      const Outcome outcome = outcome_class(body);
      ++it->second[outcome];
      ++totals[outcome];
      if (outcome == kStopped) {
        const auto reason = text_member(body, "reason");
        if (reason && listable_reason(*reason)) {
          auto r = stopped_by.find(*reason);
          if (r == stopped_by.end()) r = stopped_by.emplace(std::string(*reason), 0).first;
          ++r->second;
        }
      }
      if (const auto action = text_member(body, "action"); action && is_money_record(*action)) ++money[outcome];
      if (const auto pass = text_member(body, "pass")) {
        if (!pass_ids.contains(*pass)) pass_ids.emplace(*pass);
        ++pass_calls[outcome];
      }
    } else if (entry.kind == "answer") {
      const auto answer = text_member(body, "answer");
      if (answer == "yes") {
        ++yes;
      } else if (answer == "always") {
        ++always;
      } else if (answer == "no") {
        ++no;
        // A payment the person refused is refused, whatever the decision
        // that asked them counted it as.
        if (const auto action = text_member(body, "action"); action && is_money_record(*action)) ++money[kStopped];
      }
    } else if (entry.kind == "pass") {
      const auto event = text_member(body, "event");
      if (event == "pass.created") {
        ++passes_created;
      } else if (event == "pass.revoked") {
        ++passes_cancelled;
      }
    } else if (entry.kind == "config-change") {
      if (text_member(body, "event") == "kill" && stops.size() < kStopTimes) stops.push_back(entry.ts);
    }
  }

  void decider_entry(const LogEntry& entry, const Json& body) {
    if (entry.kind == "answer") {
      const auto answer = text_member(body, "answer");
      // The first key of a two-key answer approves as a decider here; the
      // answer counts leave it out.
      const std::uint64_t approving = answer == "yes" || answer == "always" || answer == "first_key" ? 1 : 0;
      const std::uint64_t refusing = answer == "no" ? 1 : 0;
      const auto channel = text_member(body, "channel");
      if (!channel) return;
      if (channel == "app" || channel == "notice" || channel == "cli" || channel == "first_key") {
        this_yes += approving;
        this_no += refusing;
      } else if (channel == "phone") {
        // A phone whose device text is not its short id is pooled under
        // "phone", so no text an answer carries becomes a key of the record.
        const auto device = text_member(body, "device");
        const std::string_view key = device && is_hex8(*device) ? *device : std::string_view("phone");
        auto it = devices.find(key);
        if (it == devices.end()) it = devices.emplace(std::string(key), std::pair<std::uint64_t, std::uint64_t>{}).first;
        it->second.first += approving;
        it->second.second += refusing;
      }
    } else {
      const auto step = text_member(body, "step");
      if (step == "asked") {
        ++second_key[0];
      } else if (step == "given") {
        ++second_key[1];
      } else if (step == "refused") {
        ++second_key[2];
      } else if (step == "expired") {
        ++second_key[3];
      }
    }
  }

  void chain_entry(const LogEntry& entry, bool first) {
    if (chain_broken) return;
    if (first) {
      // A first seq with no number before it cannot be a link of any
      // ledger (which counts from 1).
      if (entry.seq == std::numeric_limits<std::int64_t>::min()) {
        chain_broken = true;
        return;
      }
      link = ChainLink{entry.seq - 1, entry.prev_hash};
    }
    // One entry at a time against the link the entries before it left:
    // the same checks, in the same order, as over the whole month at once.
    auto checked = check_log_chain(std::span<const LogEntry>(&entry, 1), link);
    if (!checked) {
      chain_broken = true;
      return;
    }
    link = ChainLink{checked->last_seq, std::move(checked->head_hash)};
  }
};

PeriodTally::PeriodTally(bool with_month_parts, bool with_summary)
    : with_month_parts_(with_month_parts), with_summary_(with_summary), counts_(std::make_unique<Counts>()) {}
PeriodTally::~PeriodTally() = default;
PeriodTally::PeriodTally(PeriodTally&&) noexcept = default;
PeriodTally& PeriodTally::operator=(PeriodTally&&) noexcept = default;

void PeriodTally::add(const LogEntry& entry) {
  const bool first = entries_ == 0;
  ++entries_;
  if (first) first_seq_ = entry.seq;
  last_.seq = entry.seq;
  last_.hash.assign(entry.hash);
  if (with_month_parts_) counts_->chain_entry(entry, first);
  // Only these kinds count; the bodies of the others are not even read.
  const bool in_summary = with_summary_ && counted_in_summary(entry.kind);
  const bool in_deciders = with_month_parts_ && counted_in_deciders(entry.kind);
  if (!in_summary && !in_deciders) return;
  auto parsed = parse_json(entry.body);
  if (!parsed) return;
  if (in_summary) counts_->summary_entry(entry, *parsed);
  if (in_deciders) counts_->decider_entry(entry, *parsed);
}

std::optional<LogHead> PeriodTally::last() const {
  if (entries_ == 0) return std::nullopt;
  return last_;
}

Json PeriodTally::summary(const LogHead& head) const {
  const Counts& c = *counts_;
  Json summary = Json::object();
  Json log = Json::object();
  log.set("entries", entries_);
  log.set("first_seq", optional_seq(entries_ == 0 ? std::nullopt : std::optional(first_seq_)));
  log.set("last_seq", optional_seq(entries_ == 0 ? std::nullopt : std::optional(last_.seq)));
  Json head_json = Json::object();
  head_json.set("seq", head.seq);
  head_json.set("hash", head.hash);
  log.set("head", std::move(head_json));
  summary.set("log", std::move(log));
  summary.set("totals", three("allowed", "asked", "stopped", c.totals));
  summary.set("answers", three("yes", "always", "no", Counts3{c.yes, c.always, c.no}));
  summary.set("money_actions", three("let_through", "asked", "refused", c.money));

  Json assistants = Json::array();
  for (const auto& [id, counts] : c.agents) {
    Json agent = Json::object();
    agent.set("id", id);
    agent.set("name_en", agent_label(id).name_en);
    agent.set("allowed", counts[kAllowed]);
    agent.set("asked", counts[kAsked]);
    agent.set("stopped", counts[kStopped]);
    assistants.push_back(std::move(agent));
  }
  summary.set("assistants", std::move(assistants));

  Json reasons = Json::object();
  for (const auto& [reason, count] : c.stopped_by) reasons.set(reason, count);
  summary.set("stopped_by", std::move(reasons));

  Json passes = Json::object();
  passes.set("created", c.passes_created);
  passes.set("cancelled", c.passes_cancelled);
  passes.set("used", static_cast<std::uint64_t>(c.pass_ids.size()));
  passes.set("calls_allowed", c.pass_calls[kAllowed]);
  passes.set("calls_asked", c.pass_calls[kAsked]);
  passes.set("calls_refused", c.pass_calls[kStopped]);
  summary.set("passes", std::move(passes));

  Json stop_times = Json::array();
  for (std::int64_t ts : c.stops) stop_times.push_back(ts);
  Json stops_json = Json::object();
  stops_json.set("count", static_cast<std::uint64_t>(c.stops.size()));
  stops_json.set("at", std::move(stop_times));
  summary.set("stops", std::move(stops_json));
  return summary;
}

Json PeriodTally::month_parts(const AgentCounts& agent_counts) const {
  const Counts& c = *counts_;
  Json phones = Json::array();
  for (const auto& [device, counts] : c.devices) {
    if (counts.first + counts.second == 0) continue;
    Json phone = Json::object();
    phone.set("device", device);
    phone.set("yes", counts.first);
    phone.set("no", counts.second);
    phones.push_back(std::move(phone));
  }
  Json second = Json::object();
  second.set("needed", c.second_key[0]);
  second.set("given", c.second_key[1]);
  second.set("refused", c.second_key[2]);
  second.set("expired", c.second_key[3]);

  Json deciders = Json::object();
  deciders.set("this_device", yes_no(c.this_yes, c.this_no));
  deciders.set("phones", std::move(phones));
  deciders.set("second_key", std::move(second));

  Json chain = Json::object();
  if (entries_ == 0) {
    chain.set("from_seq", nullptr);
    chain.set("to_seq", nullptr);
    chain.set("unbroken", true);
  } else {
    chain.set("from_seq", first_seq_);
    chain.set("to_seq", last_.seq);
    chain.set("unbroken", !c.chain_broken);
  }

  Json parts = Json::object();
  parts.set("deciders", std::move(deciders));
  Json agents = Json::object();
  agents.set("covered", agent_counts.covered);
  agents.set("watching", agent_counts.watching);
  parts.set("agents", std::move(agents));
  parts.set("chain", std::move(chain));
  return parts;
}

namespace {

Json summarize(std::span<const LogEntry> entries, const LogHead& head) {
  PeriodTally tally(false);
  for (const LogEntry& entry : entries) tally.add(entry);
  return tally.summary(head);
}

}  // namespace

LogResult<Json> day_summary(SqliteDb& db, std::int64_t from, std::int64_t to) {
  auto entries = read_log_entries_between(db, from, to);
  if (!entries) return std::unexpected(entries.error());
  return day_summary(db, *entries, to);
}

LogResult<Json> day_summary(SqliteDb& db, std::span<const LogEntry> entries, std::int64_t to) {
  // The head goes into the signed record as well, so a failed query fails
  // the summary like a failed read of the entries.
  auto head = log_head_before(db, to);
  if (!head) return std::unexpected(head.error());
  return summarize(entries, *head);
}

Json day_summary(std::span<const LogEntry> entries, const LogHead& head) { return summarize(entries, head); }

LogResult<LogHead> log_head_before(SqliteDb& db, std::int64_t to) {
  auto recent = head_query(db, true, to);
  if (!recent) return std::unexpected(recent.error());
  if (*recent) return std::move(**recent);
  auto indexed = head_query(db, false, to);
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed) return std::move(**indexed);
  return LogHead{};
}

Json month_parts(std::span<const LogEntry> entries, const AgentCounts& counts) {
  PeriodTally tally(true, false);
  for (const LogEntry& entry : entries) tally.add(entry);
  return tally.month_parts(counts);
}

LogResult<Json> month_parts(SqliteDb& db, std::int64_t from, std::int64_t to, const AgentCounts& counts) {
  auto entries = read_log_entries_between(db, from, to);
  if (!entries) return std::unexpected(entries.error());
  return month_parts(*entries, counts);
}

AgentCounts agent_coverage_counts(const std::filesystem::path& data_dir) {
  const std::uint64_t registered = load_agent_registry(data_dir).size();
  const std::uint64_t covered = covered_agent_ids(data_dir).size();
  return AgentCounts{covered, covered > registered ? 0 : registered - covered};
}

}  // namespace korva
