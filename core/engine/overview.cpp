#include "core/engine/overview.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {
namespace {

constexpr std::int64_t kDaySecs = 86400;
// The tray polls every two seconds: today's counters look at no more than
// this many of the newest ledger entries.
constexpr std::uint64_t kTodayScanLimit = 5000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct DayCounters {
  std::int64_t last_ts = 0;
  std::uint32_t allowed = 0;
  std::uint32_t asked = 0;
  std::uint32_t stopped = 0;
};

// What today's counters take from one decision body.
struct DecisionFacts {
  enum class Outcome : std::uint8_t { Allowed, Asked, Stopped };
  bool readable = false;
  std::string agent;
  Outcome outcome = Outcome::Stopped;
};

DecisionFacts read_decision_facts(std::string_view text) {
  DecisionFacts facts;
  auto body = parse_json(text);
  if (!body) return facts;
  facts.readable = true;
  const Json* agent = body->find("agent");
  facts.agent = agent != nullptr && agent->is_string() ? agent->as_string() : "unknown";
  const Json* outcome = body->find("outcome");
  const std::string_view kind = outcome != nullptr ? json_str_ref(*outcome, "kind") : std::string_view();
  if (kind == "allow") {
    facts.outcome = DecisionFacts::Outcome::Allowed;
  } else if (kind == "ask" || kind == "pending") {
    facts.outcome = DecisionFacts::Outcome::Asked;
  } else {
    facts.outcome = DecisionFacts::Outcome::Stopped;
  }
  return facts;
}

// Parsing the bodies is most of the report's cost, and the tray asks every
// two seconds about nearly the same entries. The facts are kept by the
// exact body text they were read from, so a body that differs in any byte
// is read afresh and no answer depends on which ledger or entry it came
// from. Long bodies are never kept, and the whole store is dropped once it
// holds more than two windows' worth, so memory stays bounded.
class DecisionFactsCache {
 public:
  DecisionFacts get(const std::string& text) {
    if (text.size() > kMaxKeptBody) return read_decision_facts(text);
    if (const auto it = facts_.find(text); it != facts_.end()) return it->second;
    if (facts_.size() >= kMaxKept) facts_.clear();
    return facts_.emplace(text, read_decision_facts(text)).first->second;
  }

 private:
  static constexpr std::size_t kMaxKeptBody = 4096;
  static constexpr std::size_t kMaxKept = 2 * kTodayScanLimit;
  std::unordered_map<std::string, DecisionFacts> facts_;
};

// Today's decisions per agent, from the newest entries of the ledger.
std::map<std::string, DayCounters> todays_counters(SqliteDb& db, std::int64_t day_start) {
  static std::mutex cache_mutex;
  static DecisionFactsCache cache;
  std::map<std::string, DayCounters> out;
  // Only today's decisions among the newest entries come back: the rest of
  // the window is filtered where it is stored, never copied out.
  auto entries = read_recent_log_entries_of_kind(db, kTodayScanLimit, "decision", day_start);
  if (!entries) return out;
  const std::lock_guard lock(cache_mutex);
  for (const LogEntry& entry : *entries) {
    const DecisionFacts facts = cache.get(entry.body);
    if (!facts.readable) continue;
    DayCounters& c = out[facts.agent];
    c.last_ts = std::max(c.last_ts, entry.ts);
    switch (facts.outcome) {
      case DecisionFacts::Outcome::Allowed:
        ++c.allowed;
        break;
      case DecisionFacts::Outcome::Asked:
        ++c.asked;
        break;
      case DecisionFacts::Outcome::Stopped:
        ++c.stopped;
        break;
    }
  }
  return out;
}

// Each day is counted by the database from the index on the entries' times,
// so the week costs seven range counts however many entries it holds.
std::array<std::uint64_t, 7> week_counts(SqliteDb& db, std::int64_t week_start, std::int64_t now) {
  std::array<std::uint64_t, 7> week{};
  for (std::size_t day = 0; day < week.size(); ++day) {
    const std::int64_t from = week_start + static_cast<std::int64_t>(day) * kDaySecs;
    const std::int64_t to = std::min(from + kDaySecs, now + 1);
    if (from >= to) break;
    auto count = count_log_entries_between(db, "decision", from, to);
    // One unreadable day leaves the whole week unknown, shown as empty.
    if (!count) return {};
    week[day] = *count;
  }
  return week;
}

// The practice question of the first run is decided for this agent, and
// only the practice route speaks for it: agents' own requests are always
// named "claude-code", "openclaw" or "mcp:...". The person's views leave its
// decisions out of their charts by default, so the week is also counted
// without them.
constexpr std::string_view kPracticeAgent = "demo";
// Every practice decision's body holds this text, as the canonical writer
// writes its agent member. Other bodies may hold it too, inside a value, so
// each body found is read before it is counted.
constexpr std::string_view kPracticeAgentMember = R"("agent":"demo")";

// The practice agent's decisions per day of the week. They are few, so the
// database hands over only the bodies that name the agent at all, and the
// connection keeps their times: the views ask every few seconds, and each
// time only what was written since is read.
std::optional<std::array<std::uint64_t, 7>> practice_week_counts(SqliteDb& db, std::int64_t week_start,
                                                                  std::int64_t now) {
  // Two days before the week are kept as well: callers in other time zones
  // start their week up to a day earlier.
  const std::int64_t kept_from = week_start - 2 * kDaySecs;
  const auto tally = update_log_tally(db, "practice-decisions", "decision", kPracticeAgentMember, kept_from,
                                      kept_from, [](const LogEntry& entry) {
                                        const DecisionFacts facts = read_decision_facts(entry.body);
                                        return facts.readable && facts.agent == kPracticeAgent;
                                      });
  if (!tally) return std::nullopt;
  std::array<std::uint64_t, 7> week{};
  for (const std::int64_t ts : (*tally)->times) {
    if (ts < week_start || ts > now) continue;
    const std::int64_t day = floor_div(ts - week_start, kDaySecs);
    if (day >= 0 && day < 7) ++week[static_cast<std::size_t>(day)];
  }
  return week;
}

Json week_json(const std::array<std::uint64_t, 7>& week) {
  Json out = Json::array();
  for (std::uint64_t n : week) out.push_back(Json(n));
  return out;
}

Json paused_until_json(const PausedUntil& pause, std::int64_t now) {
  if (pause.on && now < pause.until) return Json(pause.until);
  return Json();
}

Json korva_paused_json(const SupervisionPause& pause, std::int64_t now) {
  switch (pause.kind) {
    case SupervisionPause::Kind::None:
      return Json();
    case SupervisionPause::Kind::Open: {
      Json out = Json::object();
      out.set("until", Json());
      return out;
    }
    case SupervisionPause::Kind::Until: {
      if (now >= pause.until) return Json();
      Json out = Json::object();
      out.set("until", pause.until);
      return out;
    }
  }
  return Json();
}

std::string_view without_mcp_prefix(std::string_view id) {
  constexpr std::string_view kMcp = "mcp:";
  if (id.starts_with(kMcp)) id.remove_prefix(kMcp.size());
  return id;
}

}  // namespace

std::map<std::string, bool> hook_client_map(const std::filesystem::path& data_dir) {
  std::map<std::string, bool> clients;
  for (const InstallationSeen& seen : read_installation_manifests(data_dir)) {
    bool& slot = clients[seen.client];
    slot = slot || seen.fail_open;
  }
  return clients;
}

Json base_action_modes(const RuleSet& rules) {
  Json allow = Json::array();
  Json ask = Json::array();
  Json never = Json::array();
  for (std::size_t i = 0; i < kActionKindNames.size(); ++i) {
    const auto kind = static_cast<ActionKind>(i);
    const std::optional<Mode> mode = loosest_base_mode(rules.layers, kind);
    Json& target = !mode || *mode == Mode::Never ? never : (*mode == Mode::Allow ? allow : ask);
    target.push_back(Json(action_kind_name(kind)));
  }
  Json out = Json::object();
  out.set("allow", std::move(allow));
  out.set("ask", std::move(ask));
  out.set("never", std::move(never));
  return out;
}

namespace {

// The words the app's Today screen uses for each kind of action, so that
// the tool and the app say the same of the same rules.
std::string_view action_words(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read: return "reading";
    case ActionKind::Write: return "changing files";
    case ActionKind::Send: return "sending";
    case ActionKind::Share: return "sharing";
    case ActionKind::Delete: return "deleting";
    case ActionKind::Pay: return "paying";
    case ActionKind::Spend: return "spending";
    case ActionKind::Push: return "publishing";
    case ActionKind::Secret: return "touching passwords or keys";
    case ActionKind::Trade: return "trading";
    case ActionKind::Withdraw: return "withdrawing";
  }
  return "acting";
}

// "a, b, c".
std::string word_list(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += words[i];
  }
  return out;
}

}  // namespace

std::string safe_start_sentence(const RuleSet& rules) {
  std::vector<std::string_view> allow;
  std::vector<std::string_view> ask;
  std::vector<std::string_view> never;
  for (std::size_t i = 0; i < kActionKindNames.size(); ++i) {
    const auto kind = static_cast<ActionKind>(i);
    const std::optional<Mode> mode = loosest_base_mode(rules.layers, kind);
    auto& group = !mode || *mode == Mode::Never ? never : (*mode == Mode::Allow ? allow : ask);
    group.push_back(action_words(kind));
  }
  std::vector<std::string> parts;
  if (!allow.empty()) parts.push_back("allowed without asking: " + word_list(allow));
  if (!ask.empty()) parts.push_back("asks you first: " + word_list(ask));
  if (!never.empty()) parts.push_back("stopped: " + word_list(never));
  std::string out = "Safe start: ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? "; " : "") + parts[i];
  return out + ".";
}

Json overview_json(const EngineView& engine, std::int64_t now, std::int64_t utc_offset) {
  AsksStore& asks = engine.asks;
  // Asks whose wait ran out must not be counted as waiting; the sweep's
  // own failure changes nothing about what the report can say.
  (void)update_ask_timeouts(asks, now);

  const std::int64_t day_start = floor_div(now + utc_offset, kDaySecs) * kDaySecs - utc_offset;
  const std::int64_t week_start = day_start - 6 * kDaySecs;

  std::array<std::uint64_t, 7> week = week_counts(engine.log_db, week_start, now);
  std::optional<std::array<std::uint64_t, 7>> practice_week = practice_week_counts(engine.log_db, week_start, now);
  // Like an unreadable day, an unreadable practice count leaves the whole
  // week unknown: a chart that silently kept the practice would be wrong.
  if (!practice_week) week = {};
  // A practice decision written between the two reads is not in the week's
  // counts; the practice counts never exceed them.
  for (std::size_t day = 0; practice_week && day < week.size(); ++day) {
    (*practice_week)[day] = std::min((*practice_week)[day], week[day]);
  }
  const std::map<std::string, DayCounters> counters = todays_counters(engine.log_db, day_start);
  const std::map<std::string, bool> clients = hook_client_map(engine.data_dir);

  std::set<std::string> agent_ids;
  for (const auto& [id, c] : counters) agent_ids.insert(id);
  for (const auto& [id, fail_open] : clients) agent_ids.insert(id);

  std::vector<std::string> open_ask_agents;
  // Open asks are never closed, so memory holds every one of them.
  for (const auto& [id, ask] : asks.asks.kept()) {
    if (is_open_status(ask.status)) open_ask_agents.push_back(ask.request.agent_id);
  }

  std::set<std::string, std::less<>> covered;
  std::set<std::string, std::less<>> registered;
  if (!engine.data_dir.empty()) {
    for (std::string& id : covered_agent_ids(engine.data_dir)) covered.insert(std::move(id));
    for (Rec& rec : load_agent_registry(engine.data_dir)) registered.insert(std::move(rec.id));
  }

  Json agents = Json::array();
  for (const std::string& id : agent_ids) {
    const AgentLabel label = agent_label(id);
    const auto client = clients.find(id);
    const auto counter = counters.find(id);
    const DayCounters c = counter != counters.end() ? counter->second : DayCounters{};
    std::uint64_t waiting = 0;
    for (const std::string& agent : open_ask_agents) {
      if (agent == id) ++waiting;
    }
    const std::string_view short_id = without_mcp_prefix(id);
    const bool watching = registered.contains(short_id) && !covered.contains(short_id);

    Json a = Json::object();
    a.set("id", id);
    a.set("icon", label.icon);
    a.set("name_en", label.name_en);
    a.set("name_ro", label.name_ro);
    a.set("level", client != clients.end() && client->second ? "bypass" : "watched");
    a.set("connected", client != clients.end());
    a.set("waiting", waiting);
    a.set("watching", watching);
    a.set("allowed", c.allowed);
    a.set("asked", c.asked);
    a.set("stopped", c.stopped);
    a.set("last_ts", c.last_ts);
    agents.push_back(std::move(a));
  }

  std::uint64_t allowed = 0;
  std::uint64_t asked = 0;
  std::uint64_t stopped = 0;
  for (const auto& [id, c] : counters) {
    allowed += c.allowed;
    asked += c.asked;
    stopped += c.stopped;
  }
  Json today = Json::object();
  today.set("allowed", allowed);
  today.set("asked", asked);
  today.set("stopped", stopped);
  today.set("waiting", static_cast<std::uint64_t>(open_ask_agents.size()));

  std::uint64_t week_total = 0;
  for (std::uint64_t n : week) week_total += n;

  std::uint64_t spaces = 1;
  for (const Layer& layer : engine.rules.layers) {
    if (layer.kind == LayerKind::Space) ++spaces;
  }

  Json out = Json::object();
  out.set("now", now);
  out.set("killed", engine.rules.settings.kill_switch);
  out.set("paused_until", paused_until_json(asks.paused_until, now));
  out.set("korva_paused", korva_paused_json(asks.supervision_pause, now));
  out.set("agents", std::move(agents));
  out.set("today", std::move(today));
  out.set("week", week_json(week));
  out.set("week_total", week_total);
  out.set("practice_week", week_json(practice_week.value_or(std::array<std::uint64_t, 7>{})));
  out.set("spaces", spaces);
  out.set("safe_start", base_action_modes(engine.rules));
  return out;
}

}  // namespace korva
