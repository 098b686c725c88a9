/*
 * Builds the descriptive members of proof records from ledger entries. period_summary reads the
 * period's entries itself, tallies them in one loop and then finds the log head with a separate
 * query. month_record_parts works on entries already read and agent counts taken beforehand, so it
 * touches neither the database nor the disk. Both skip entries whose body does not parse, and both
 * write their per-agent or per-phone rows from ordered maps. stored_proof_labels lists existing
 * records by file name alone, without opening them.
 */
#include "core/proof/close_summary.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::size_t kStopTimes = 20;

// The outcome class of a decision: 0 allowed, 1 asked, 2 stopped. A decision
// without a readable outcome counts as stopped.
int outcome_class(const Json& body) {
  std::string_view outcome;
  const Json* value = body.find("outcome");
  // The outcome comes in two shapes: an object such as {"kind":"ask"}, or a plain string such as
  // "ask".
  if (value != nullptr && value->is_object()) {
    outcome = json_str_ref(*value, "kind");
  } else if (value != nullptr && value->is_string()) {
    outcome = value->as_string();
  }
  if (outcome == "allow") return 0;
  if (outcome == "ask" || outcome == "pending") return 1;
  // Text other than the three words above lands here too, so an unfamiliar outcome is never
  // counted as allowed. The result indexes three-element arrays and must stay within 0 to 2.
  return 2;
}

bool is_reason(std::string_view reason) {
  // Accepted reasons become member names under `stopped_by`; the length and letter limits keep
  // free text such as "Limit reached" out of them.
  if (reason.empty() || reason.size() > 40) return false;
  return std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_money_action(std::string_view action) {
  return action == "pay" || action == "spend" || action == "trade" || action == "withdraw";
}

// Gives the member only when it is a string, so one null check is enough before as_string(). The
// pointer leads into the body and must not outlive it.
const Json* text_member(const Json& body, std::string_view key) {
  const Json* value = body.find(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

Json counts_object(std::initializer_list<std::pair<const char*, std::uint64_t>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

}  // namespace

ProofAgentCounts proof_agent_counts(const std::filesystem::path& data_dir) {
  const std::uint64_t registered = load_agent_registry(data_dir).size();
  const std::uint64_t covered = covered_agent_ids(data_dir).size();
  // The comparison comes first because the counts are unsigned: 5 registered and 2 covered give 3
  // watching, but 1 registered and 2 covered would wrap to a huge number instead of giving 0.
  return ProofAgentCounts{covered, covered > registered ? 0 : registered - covered};
}

LogResult<Json> period_summary(SqliteDb& log, std::int64_t from, std::int64_t to) {
  auto entries = read_log_entries_between(log, from, to);
  if (!entries) return std::unexpected(entries.error());

  // Ordered containers make the rows come out sorted by agent id, whatever order the decisions
  // have in the log.
  std::map<std::string, std::array<std::uint64_t, 3>> agents;
  std::map<std::string, std::uint64_t> stopped_by;
  std::set<std::string> pass_ids;
  std::vector<std::int64_t> stops;
  std::array<std::uint64_t, 3> totals{}, money{}, pass_calls{};
  std::uint64_t yes = 0, always = 0, no = 0, created = 0, cancelled = 0;

  for (const LogEntry& entry : *entries) {
    auto parsed = parse_json(entry.body);
    // An unparsable body adds to no tally, yet its entry still counts in `log.entries` and can
    // supply `first_seq` or `last_seq`.
    if (!parsed) continue;
    const Json& body = *parsed;
    if (entry.kind == "decision") {
      const Json* agent = text_member(body, "agent");
      // Decisions without a text agent share one row under the id "unknown", so the rows still add
      // up to the totals.
      auto& counters = agents[agent != nullptr ? agent->as_string() : std::string("unknown")];
      const int c = outcome_class(body);
      ++counters[c];
      ++totals[c];
      if (c == 2) {
        // A stopped decision whose reason is missing or not accepted is left out here only, so the
        // `stopped_by` numbers may add up to less than `totals.stopped`.
        if (const Json* reason = text_member(body, "reason"); reason != nullptr && is_reason(reason->as_string())) {
          ++stopped_by[reason->as_string()];
        }
      }
      if (const Json* action = text_member(body, "action"); action != nullptr && is_money_action(action->as_string())) {
        ++money[c];
      }
      if (const Json* pass = text_member(body, "pass")) {
        // The set counts each pass once and the counters count each call: three allowed calls and
        // one stopped call on the same pass give `used` 1, `calls_allowed` 3 and `calls_refused`
        // 1.
        pass_ids.insert(pass->as_string());
        ++pass_calls[c];
      }
    } else if (entry.kind == "answer") {
      const std::string_view answer = json_str_ref(body, "answer");
      if (answer == "yes") ++yes;
      if (answer == "always") ++always;
      if (answer == "no") ++no;
    } else if (entry.kind == "pass") {
      const std::string_view event = json_str_ref(body, "event");
      if (event == "pass.created") ++created;
      if (event == "pass.revoked") ++cancelled;
    } else if (entry.kind == "config-change") {
      if (json_str_ref(body, "event") == "kill") stops.push_back(entry.ts);
    }
  }

  // The head as of the period's end, which may lie before the period.
  Json head = Json::object();
  // These values remain when no entry lies before `to`. A quiet period after entry 41 has a null
  // `first_seq` and `last_seq`, but a head with seq 41.
  head.set("seq", 0);
  head.set("hash", "");
  // The bound is exclusive, like the period's own, so an entry stamped exactly `to` belongs to the
  // next period. Among the earlier entries the highest seq wins, not the latest time.
  if (auto stmt = log.prepare("SELECT seq, hash FROM log_entries WHERE ts < ?1 ORDER BY seq DESC LIMIT 1");
      stmt && stmt->bind(1, to)) {
    if (auto row = stmt->step(); row && *row) {
      auto seq = stmt->column_int64(0);
      auto hash = stmt->column_text(1);
      // Both columns must be readable before either is stored, so the head never pairs a new seq
      // with the old hash.
      if (seq && hash) {
        head.set("seq", *seq);
        head.set("hash", *hash);
      }
    }
  }
  if (stops.size() > kStopTimes) stops.resize(kStopTimes);

  Json summary = Json::object();
  // Each reference that set() returns is filled before its parent gets another member, so the code
  // does not rely on the reference surviving that growth. Keep this order when adding members.
  Json& log_member = summary.set("log", Json::object());
  log_member.set("entries", static_cast<std::uint64_t>(entries->size()));
  // An empty period gives null, which cannot be mistaken for a sequence number, and front() and
  // back() are not called on an empty list.
  log_member.set("first_seq", entries->empty() ? Json(nullptr) : Json(entries->front().seq));
  log_member.set("last_seq", entries->empty() ? Json(nullptr) : Json(entries->back().seq));
  log_member.set("head", std::move(head));
  summary.set("totals", counts_object({{"allowed", totals[0]}, {"asked", totals[1]}, {"stopped", totals[2]}}));
  summary.set("answers", counts_object({{"yes", yes}, {"always", always}, {"no", no}}));
  summary.set("money_actions",
              counts_object({{"let_through", money[0]}, {"asked", money[1]}, {"refused", money[2]}}));
  Json& assistants = summary.set("assistants", Json::array());
  for (const auto& [id, counters] : agents) {
    Json row = Json::object();
    row.set("id", id);
    row.set("name_en", agent_label(id).name_en);
    row.set("allowed", counters[0]);
    row.set("asked", counters[1]);
    row.set("stopped", counters[2]);
    assistants.push_back(std::move(row));
  }
  Json& reasons = summary.set("stopped_by", Json::object());
  for (const auto& [reason, n] : stopped_by) reasons.set(reason, n);
  summary.set("passes", counts_object({{"created", created},
                                       {"cancelled", cancelled},
                                       {"used", pass_ids.size()},
                                       {"calls_allowed", pass_calls[0]},
                                       {"calls_asked", pass_calls[1]},
                                       {"calls_refused", pass_calls[2]}}));
  Json& stop_member = summary.set("stops", Json::object());
  stop_member.set("count", static_cast<std::uint64_t>(stops.size()));
  Json& at = stop_member.set("at", Json::array());
  for (std::int64_t ts : stops) at.push_back(ts);
  return summary;
}

Json month_record_parts(std::span<const LogEntry> entries, const ProofAgentCounts& counts) {
  std::uint64_t device_yes = 0, device_no = 0, needed = 0, given = 0, refused = 0, expired = 0;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> phones;
  for (const LogEntry& entry : entries) {
    auto parsed = parse_json(entry.body);
    if (!parsed) continue;
    const Json& body = *parsed;
    if (entry.kind == "answer") {
      const std::string_view answer = json_str_ref(body, "answer");
      // "first_key" counts as approval here but has no counter in period_summary. One "yes", one
      // "always" and one "first_key" sent through "app" give this device 3 approvals, against 1
      // and 1 in `answers`.
      const std::uint64_t approving = answer == "yes" || answer == "always" || answer == "first_key" ? 1 : 0;
      const std::uint64_t refusing = answer == "no" ? 1 : 0;
      const Json* channel = text_member(body, "channel");
      // An answer without a text channel cannot be credited to a decider and is dropped; one with
      // an unlisted channel matches neither branch below and is not counted either.
      if (channel == nullptr) continue;
      const std::string& ch = channel->as_string();
      if (ch == "app" || ch == "notice" || ch == "cli" || ch == "first_key") {
        device_yes += approving;
        device_no += refusing;
      } else if (ch == "phone") {
        const Json* device = text_member(body, "device");
        // Phones whose device id is missing or fails is_hex8 are pooled under "phone", so their
        // answers still count.
        auto& slot = phones[device != nullptr && is_hex8(device->as_string()) ? device->as_string() : "phone"];
        slot.first += approving;
        slot.second += refusing;
      }
    } else if (entry.kind == "second_key") {
      const std::string_view step = json_str_ref(body, "step");
      // The steps are tallied independently, so `needed` need not equal the other three together:
      // a key asked for in one month may be given in the next.
      if (step == "asked") ++needed;
      if (step == "given") ++given;
      if (step == "refused") ++refused;
      if (step == "expired") ++expired;
    }
  }

  Json parts = Json::object();
  Json& deciders = parts.set("deciders", Json::object());
  deciders.set("this_device", counts_object({{"yes", device_yes}, {"no", device_no}}));
  Json& phone_rows = deciders.set("phones", Json::array());
  for (const auto& [device, answers] : phones) {
    // The slot is created before the answer is known to be a yes or a no, so a phone with neither
    // has a row of zeros, which is left out.
    if (answers.first + answers.second == 0) continue;
    Json row = Json::object();
    row.set("device", device);
    row.set("yes", answers.first);
    row.set("no", answers.second);
    phone_rows.push_back(std::move(row));
  }
  deciders.set("second_key",
               counts_object({{"needed", needed}, {"given", given}, {"refused", refused}, {"expired", expired}}));
  parts.set("agents", counts_object({{"covered", counts.covered}, {"watching", counts.watching}}));

  Json& chain = parts.set("chain", Json::object());
  if (entries.empty()) {
    // A month without entries has no link to break, so it counts as unbroken; front() and back()
    // below need at least one entry.
    chain.set("from_seq", nullptr);
    chain.set("to_seq", nullptr);
    chain.set("unbroken", true);
  } else {
    // The check starts from the month's first entry's own link, so only the
    // links inside the month are judged.
    const ChainLink start{entries.front().seq - 1, entries.front().prev_hash};
    chain.set("from_seq", entries.front().seq);
    chain.set("to_seq", entries.back().seq);
    // For entries 120 to 180 the start is seq 119 with the hash that entry 120 names as its
    // predecessor. A failed check is recorded as false and the record is still built.
    chain.set("unbroken", check_log_chain(entries, start).has_value());
  }
  return parts;
}

// Labels come in directory order, which the standard leaves unspecified, so a caller that needs
// them sorted must sort them.
std::vector<std::string> stored_proof_labels(const std::filesystem::path& folder, std::string_view kind) {
  std::vector<std::string> labels;
  std::error_code ec;
  // The error_code overloads report a missing folder or a failed step through `ec` instead of
  // throwing; labels gathered before a failed step are kept.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::optional<ProofFileName> name = parse_proof_file_name(it->path().filename().string());
    if (name && name->kind == kind) labels.push_back(std::move(name->label));
  }
  return labels;
}

}  // namespace korva
