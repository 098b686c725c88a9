/*
 * Keeps one observation per agent and, on request, turns the ledger decisions and approved asks
 * since its start into a stored proposal. An observation begins through learn_observe_new_agent or
 * learn_start, and learn_propose refuses to work without one. It counts the agent's decisions,
 * derives items once there is enough evidence, hashes the result into an id, then saves the
 * proposal, the observation and a ledger entry in that order. Both JSON files pass through the
 * same load and save templates, and nothing is cached between calls. The last functions step
 * through a finished proposal with a cursor the caller owns.
 */
#include "core/engine/learning.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/set_aside.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {
namespace {

constexpr std::int64_t kDaySecs = 86400;
// A proposal looks at no more than this many of the newest ledger entries.
constexpr std::uint64_t kLearnScanLimit = 20000;
constexpr std::size_t kProposalIdLength = 12;

// Floor division, so that negative times fall on the right day: C++ division rounds toward zero,
// which would put -1 on day 0 together with 1. Here -1 gives quotient 0 and remainder -1 and is
// stepped down to day -1, while -86400 divides evenly and stays at day -1.
std::int64_t utc_day(std::int64_t ts) {
  std::int64_t q = ts / kDaySecs;
  if (ts % kDaySecs != 0 && ts < 0) --q;
  return q;
}

// The index found in the names array is cast straight to the enum, so the array must keep the
// order of the enumerators: "dismissed" is found at 3 and becomes Dismissed. The same holds for
// read_item_kind below and for the serializers, which index the arrays the other way.
ReadResult<ObservationState> read_observation_state(const Json& v) {
  auto i = read_enum(v, kObservationStateNames, "enum ObservationState");
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<ObservationState>(*i);
}

ReadResult<LearnItemKind> read_item_kind(const Json& v) {
  auto i = read_enum(v, kLearnItemKindNames, "enum ItemKind");
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<LearnItemKind>(*i);
}

ReadResult<std::vector<std::string>> read_texts(const Json& v) { return read_list<std::string>(v, read_string); }

ReadResult<std::vector<LearnItem>> read_items(const Json& v) { return read_list<LearnItem>(v, read_learn_item); }

// The map's mapped_type picks the record type, so the same code serves both files. An error from
// either step is passed on and no partial map is given.
template <class Map, class F>
ReadResult<Map> map_from_text(std::string_view text, F&& read_one) {
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  using T = typename Map::mapped_type;
  auto pairs = read_map<T>(*value, std::forward<F>(read_one));
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  Map out;
  // Pairs go in one by one, so if a key came twice the later record would replace the earlier one.
  for (auto& [key, record] : *pairs) out.insert_or_assign(std::move(key), std::move(record));
  return out;
}

// A failure ends as an empty map without an error, so a caller can't tell a missing file from one
// that doesn't parse. save_map makes up for that by checking the file again before it is replaced.
template <class Map, class F>
Map load_map(const std::filesystem::path& data_dir, const char* name, F&& from_text) {
  if (data_dir.empty()) return {};
  auto text = read_private_file(data_dir / name);
  if (!text) return {};
  auto map = from_text(*text);
  if (!map) return {};
  return std::move(*map);
}

// The `from_text` given here has to be the parser load_map uses for the same file, because it
// decides whether the file on disk counts as readable. A stricter one would move good files aside;
// a looser one would let a file that loaded as empty be overwritten.
template <class Map, class F, class S>
std::expected<void, std::string> save_map(const std::filesystem::path& data_dir, const char* name, const Map& map,
                                          F&& from_text, S&& serialize) {
  if (data_dir.empty()) return {};
  const std::filesystem::path path = data_dir / name;
  const auto reads = [&](std::string_view text) { return from_text(text).has_value(); };
  // This has to come before the write: after a failed load the map holds only what was added
  // since, and replacing the file would destroy the rest. When setting it aside fails, the save
  // stops here and nothing is overwritten.
  if (auto aside = set_aside_if_unreadable(path, reads); !aside) return aside;
  Json out = Json::object();
  // The whole file is rebuilt, so a record missing from the map vanishes from it. Callers
  // therefore load, change one entry and pass the full map back.
  for (const auto& [key, record] : map) out.set(key, serialize(record));
  if (auto written = write_file_atomic(path, json_pretty(out)); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

// One decision of the agent inside the window, as the ledger recorded it.
struct SeenDecision {
  std::string action;
  std::string service;
  // Kind of the outcome, such as "allow", "ask", "pending" or "deny"; stays empty when the body
  // has no outcome.
  std::string outcome;
  std::int64_t ts = 0;
};

// Both ends of the window are included. A ledger that can't be read gives an empty list, which
// learn_propose then treats like an agent that did nothing: zero decisions and not enough
// evidence.
std::vector<SeenDecision> decisions_in_window(SqliteDb& db, std::string_view agent, std::int64_t start,
                                              std::int64_t now) {
  std::vector<SeenDecision> out;
  // The limit counts entries of all kinds and agents, since filtering happens only afterwards.
  // With 30000 entries in the ledger the oldest 10000 are not looked at, even if they lie inside
  // the window.
  auto entries = read_last_log_entries(db, kLearnScanLimit);
  if (!entries) return out;
  for (const LogEntry& entry : *entries) {
    // The cheap tests on kind and time come first, so only decision bodies of the window are
    // parsed as JSON. An entry whose body doesn't parse, or whose agent isn't a string, is passed
    // over without failing the rest.
    if (entry.kind != "decision" || entry.ts < start || entry.ts > now) continue;
    auto body = parse_json(entry.body);
    if (!body) continue;
    const Json* who = body->find("agent");
    if (who == nullptr || !who->is_string() || who->as_string() != agent) continue;
    SeenDecision d;
    d.action = std::string(json_str_ref(*body, "action"));
    d.service = std::string(json_str_ref(*body, "service"));
    if (const Json* outcome = body->find("outcome")) d.outcome = std::string(json_str_ref(*outcome, "kind"));
    d.ts = entry.ts;
    out.push_back(std::move(d));
  }
  return out;
}

// Walks the action kinds and makes an item for each one the base rules allow but `seen` doesn't
// contain. With read, write and send allowed and only read and write seen, the result is a single
// item for send.
std::vector<LearnItem> tighten_items(const RuleSet& rules, const std::vector<SeenDecision>& seen,
                                     std::uint32_t decisions) {
  std::set<std::string, std::less<>> done;
  for (const SeenDecision& d : seen) done.insert(d.action);
  std::vector<LearnItem> out;
  // Reading is never tightened: asking before every read would drown the
  // person in questions that protect nothing.
  for (std::size_t i = 1; i < kActionKindNames.size(); ++i) {
    // The loop starts at 1 to leave out the kind at index 0, so Read has to stay first in
    // ActionKind and in kActionKindNames.
    const auto kind = static_cast<ActionKind>(i);
    if (loosest_base_mode(rules.layers, kind) != Mode::Allow) continue;
    // A use counts whatever its outcome: an action that was only asked about or denied is still in
    // `done` and gives no item.
    if (done.contains(action_kind_name(kind))) continue;
    LearnItem item;
    item.kind = LearnItemKind::Tighten;
    item.action = kind;
    item.evidence = decisions;
    // Zero by construction: no seen decision has this action, so none would have gone differently.
    item.would_change = 0;
    out.push_back(std::move(item));
  }
  return out;
}

// Groups approved asks by action, service and decisive values, then keeps the groups repeated on
// enough days. The items come out in key order, read before write, and that order matters because
// learn_proposal_id hashes the list as it stands.
std::vector<LearnItem> always_items(const AsksStore& asks, std::string_view agent, std::int64_t start,
                                    const std::vector<SeenDecision>& seen) {
  using Key = std::tuple<std::string, std::string, std::vector<std::string>>;
  struct Group {
    ActionKind action = ActionKind::Read;
    std::uint32_t count = 0;
    std::set<std::int64_t> days;
  };
  std::map<Key, Group> groups;
  // Only the agent's approved asks of the window are read, through their
  // index, so a proposal never reads the whole history of asks.
  asks.asks.walk_approved_of(agent, start, [&](const Ask& ask) {
    std::vector<std::string> values;
    // Parameters that aren't decisive stay out of the key, so two asks that differ only there
    // still count as the same answer.
    for (const Param& p : ask.request.params) {
      if (p.decisive) values.push_back(p.value);
    }
    // Sorted so that parameter order doesn't split a group: {"b", "a"} and {"a", "b"} both become
    // {"a", "b"}.
    std::sort(values.begin(), values.end());
    Group& g = groups[Key{std::string(action_kind_name(ask.request.action)), ask.request.service, std::move(values)}];
    g.action = ask.request.action;
    ++g.count;
    // A set, so several approvals on one UTC day add one day.
    g.days.insert(utc_day(ask.created_ts));
  });
  std::vector<LearnItem> out;
  for (const auto& [key, g] : groups) {
    // Three approvals on days 1000, 1001 and 1001 give a count of 3 but only two days, so that
    // group is dropped.
    if (g.count < 2 || g.days.size() < 3) continue;
    // Other kinds, such as sends and payments, never become a saved answer here, however often
    // they were approved.
    if (g.action != ActionKind::Read && g.action != ActionKind::Write) continue;
    const auto& [action, service, values] = key;
    std::uint32_t would_change = 0;
    for (const SeenDecision& d : seen) {
      // Only the outcome "ask" counts here, while learn_propose also adds "pending" to its `asked`
      // total. Values aren't compared, because a SeenDecision doesn't carry them, so the number
      // covers all asks for this action and service.
      if (d.action == action && d.service == service && d.outcome == "ask") ++would_change;
    }
    LearnItem item;
    item.kind = LearnItemKind::Always;
    item.action = g.action;
    item.service = service;
    item.values = values;
    item.evidence = g.count;
    item.would_change = would_change;
    out.push_back(std::move(item));
  }
  return out;
}

// `days` is stored; `logged_days` is what the ledger entry says was asked for.
std::expected<void, std::string> start_observation(const EngineView& engine, LearnState& state,
                                                  std::string_view agent, std::int64_t days,
                                                  std::int64_t logged_days, std::int64_t now) {
  // A fresh record replaces whatever was stored, which drops an earlier state and proposal id.
  // `state` must be the complete loaded map, because it is saved back as the whole file.
  state.insert_or_assign(std::string(agent),
                         Observation{std::string(agent), now, days, ObservationState::Observing, std::nullopt});
  // Saving comes first, so a start that wasn't stored isn't logged either.
  if (auto saved = save_learn_state(engine.data_dir, state); !saved) return saved;
  Json body = Json::object();
  body.set("event", "learn-start");
  body.set("agent", agent);
  body.set("days", logged_days);
  (void)append_log_entry_or_log(engine.log_db, engine.data_dir, "config-change", body, now);
  return {};
}

}  // namespace

// ---- JSON forms ---------------------------------------------------------------

Json observation_serialize(const Observation& o) {
  Json out = Json::object();
  out.set("agent", o.agent);
  out.set("start_ts", o.start_ts);
  out.set("days", o.days);
  out.set("state", kObservationStateNames[static_cast<std::size_t>(o.state)]);
  // A missing id is written as an explicit null rather than left out, so the record has the same
  // five members in each state.
  out.set("proposal_id", o.proposal_id ? Json(*o.proposal_id) : Json());
  return out;
}

// Serves both the stored file and the hash input of learn_proposal_id, so adding or renaming a
// member here changes the id that the same items produce.
Json learn_item_serialize(const LearnItem& item) {
  Json values = Json::array();
  for (const std::string& v : item.values) values.push_back(Json(v));
  Json out = Json::object();
  out.set("kind", kLearnItemKindNames[static_cast<std::size_t>(item.kind)]);
  out.set("action", action_kind_name(item.action));
  out.set("service", item.service ? Json(*item.service) : Json());
  out.set("values", std::move(values));
  out.set("evidence", item.evidence);
  out.set("would_change", item.would_change);
  return out;
}

Json suggestion_serialize(const Suggestion& s) {
  Json items = Json::array();
  for (const LearnItem& item : s.items) items.push_back(learn_item_serialize(item));
  Json out = Json::object();
  out.set("id", s.id);
  out.set("agent", s.agent);
  out.set("window_start", s.window_start);
  out.set("window_end", s.window_end);
  out.set("decisions", s.decisions);
  out.set("days_seen", s.days_seen);
  out.set("asked", s.asked);
  out.set("stopped", s.stopped);
  out.set("enough_evidence", s.enough_evidence);
  out.set("items", std::move(items));
  return out;
}

// `out` is returned only when read_record reported no error, so a half-filled record doesn't leave
// this function. The three readers here share that shape and must use the same member names as
// their serializers.
ReadResult<Observation> read_observation(const Json& v) {
  Observation out;
  if (auto err = read_record(v, "struct Observation",
                             {
                                 required("agent", out.agent, read_string),
                                 required("start_ts", out.start_ts, read_i64),
                                 required("days", out.days, read_i64),
                                 required("state", out.state, read_observation_state),
                                 optional("proposal_id", out.proposal_id, read_string),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<LearnItem> read_learn_item(const Json& v) {
  LearnItem out;
  if (auto err = read_record(v, "struct Item",
                             {
                                 required("kind", out.kind, read_item_kind),
                                 required("action", out.action, read_action_kind),
                                 optional("service", out.service, read_string),
                                 required("values", out.values, read_texts),
                                 required("evidence", out.evidence, read_u32),
                                 required("would_change", out.would_change, read_u32),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Suggestion> read_suggestion(const Json& v) {
  Suggestion out;
  if (auto err = read_record(v, "struct Suggestion",
                             {
                                 required("id", out.id, read_string),
                                 required("agent", out.agent, read_string),
                                 required("window_start", out.window_start, read_i64),
                                 required("window_end", out.window_end, read_i64),
                                 required("decisions", out.decisions, read_u32),
                                 required("days_seen", out.days_seen, read_u32),
                                 required("asked", out.asked, read_u32),
                                 required("stopped", out.stopped, read_u32),
                                 required("enough_evidence", out.enough_evidence, read_bool),
                                 required("items", out.items, read_items),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<LearnState> learn_state_from_text(std::string_view text) {
  return map_from_text<LearnState>(text, read_observation);
}

ReadResult<LearnProposals> learn_proposals_from_text(std::string_view text) {
  return map_from_text<LearnProposals>(text, read_suggestion);
}

// ---- Files --------------------------------------------------------------------

LearnState load_learn_state(const std::filesystem::path& data_dir) {
  return load_map<LearnState>(data_dir, kLearnFile, learn_state_from_text);
}

std::expected<void, std::string> save_learn_state(const std::filesystem::path& data_dir, const LearnState& state) {
  return save_map(data_dir, kLearnFile, state, learn_state_from_text, observation_serialize);
}

LearnProposals load_learn_proposals(const std::filesystem::path& data_dir) {
  return load_map<LearnProposals>(data_dir, kLearnProposalsFile, learn_proposals_from_text);
}

std::expected<void, std::string> save_learn_proposals(const std::filesystem::path& data_dir,
                                                      const LearnProposals& proposals) {
  return save_map(data_dir, kLearnProposalsFile, proposals, learn_proposals_from_text, suggestion_serialize);
}

// ---- Observations -------------------------------------------------------------

bool learn_observe_new_agent(const EngineView& engine, std::string_view agent, std::int64_t now) {
  // The practice questions of the demo agent say nothing about a real agent.
  if (agent == "demo") return false;
  LearnState state = load_learn_state(engine.data_dir);
  // An observation in any state blocks a new one, also an accepted or dismissed one; learn_start
  // is the way to begin again for a known agent.
  if (state.contains(agent)) return false;
  // A failed save gives false as well, so false doesn't tell whether the agent was already known.
  return start_observation(engine, state, agent, kLearnDefaultDays, kLearnDefaultDays, now).has_value();
}

std::expected<void, std::string> learn_start(const EngineView& engine, std::string_view agent,
                                             std::optional<std::int64_t> days, std::int64_t now) {
  const std::int64_t asked = days.value_or(kLearnDefaultDays);
  const std::int64_t clamped = std::clamp<std::int64_t>(asked, 0, kLearnMaxDays);
  LearnState state = load_learn_state(engine.data_dir);
  return start_observation(engine, state, agent, clamped, asked, now);
}

// ---- Proposals ----------------------------------------------------------------

std::string learn_proposal_id(std::string_view agent, std::int64_t window_start, std::int64_t window_end,
                              const std::vector<LearnItem>& items) {
  Json item_list = Json::array();
  for (const LearnItem& item : items) item_list.push_back(learn_item_serialize(item));
  Json basis = Json::object();
  basis.set("agent", agent);
  basis.set("start", window_start);
  basis.set("end", window_end);
  basis.set("items", std::move(item_list));
  // The canonical form fixes the member order, so the order of the set calls above doesn't affect
  // the hash. A different window end does, which gives equal items proposed at another time
  // another id.
  return sha256_hex(canonical_json(basis)).substr(0, kProposalIdLength);
}

std::expected<Suggestion, std::string> learn_propose(const EngineView& engine, std::string_view agent,
                                                     std::int64_t now) {
  LearnState observations = load_learn_state(engine.data_dir);
  auto found = observations.find(agent);
  if (found == observations.end()) return std::unexpected(std::string(kNotObserving));
  // The window runs from here to `now`. The observation's `days` isn't consulted, so a seven-day
  // observation asked about after ten days covers all ten.
  const std::int64_t start = found->second.start_ts;

  const std::vector<SeenDecision> seen = decisions_in_window(engine.log_db, agent, start, now);
  Suggestion s;
  s.agent = std::string(agent);
  s.window_start = start;
  s.window_end = now;
  s.decisions = static_cast<std::uint32_t>(seen.size());
  std::set<std::int64_t> days;
  for (const SeenDecision& d : seen) {
    // "ask" and "pending" both count as asked, "deny" as stopped; an "allow" adds only to the
    // decision and day totals.
    if (d.outcome == "ask" || d.outcome == "pending") ++s.asked;
    if (d.outcome == "deny") ++s.stopped;
    days.insert(utc_day(d.ts));
  }
  s.days_seen = static_cast<std::uint32_t>(days.size());
  // Both minimums must hold, and reaching them exactly is enough: 20 decisions on 3 days pass,
  // while 19 on 5 days or 20 on 2 days don't.
  s.enough_evidence = s.decisions >= kLearnMinDecisions && s.days_seen >= kLearnMinDays;
  if (s.enough_evidence) {
    s.items = tighten_items(engine.rules, seen, s.decisions);
    for (LearnItem& item : always_items(engine.asks, agent, start, seen)) s.items.push_back(std::move(item));
  }
  // The id covers the items and their order, so it can be computed only once the list is complete.
  s.id = learn_proposal_id(agent, start, now, s.items);

  // The proposal is returned whatever happens to the files and the ledger:
  // the person asked for it and can ask again.
  LearnProposals proposals = load_learn_proposals(engine.data_dir);
  // The same agent, window and items lead to the same key and replace the earlier record;
  // otherwise the proposal is added beside the older ones.
  proposals.insert_or_assign(s.id, s);
  (void)save_learn_proposals(engine.data_dir, proposals);

  // Set whatever the state was before, so a dismissed observation becomes Proposed again and
  // points at the newest proposal. The iterator is still valid because `observations` hasn't
  // changed since the lookup.
  found->second.state = ObservationState::Proposed;
  found->second.proposal_id = s.id;
  (void)save_learn_state(engine.data_dir, observations);

  Json body = Json::object();
  body.set("event", "learn-proposal");
  body.set("agent", agent);
  body.set("items", static_cast<std::uint64_t>(s.items.size()));
  body.set("enough", s.enough_evidence);
  (void)append_log_entry_or_log(engine.log_db, engine.data_dir, "config-change", body, now);
  return s;
}

namespace {

// Moves the cursor past an item before testing it, so the next call resumes behind the item just
// returned; once the cursor reaches the end, further calls give null. The pointer refers into
// `proposal` and is valid only while that object and its items stay unchanged.
const LearnItem* next_item_of_kind(const Suggestion& proposal, LearnItemKind kind, std::size_t& cursor) {
  while (cursor < proposal.items.size()) {
    const LearnItem& item = proposal.items[cursor++];
    if (item.kind == kind) return &item;
  }
  return nullptr;
}

}  // namespace

// Start with the cursor at 0 and call until nothing comes back. For proposal "p1" and a send item
// the id becomes "learn-p1-send".
std::optional<Approval> next_always_item_approval(const Suggestion& proposal, std::size_t& cursor) {
  const LearnItem* item = next_item_of_kind(proposal, LearnItemKind::Always, cursor);
  if (item == nullptr) return std::nullopt;
  Approval approval;
  approval.id = "learn-" + proposal.id + "-" + std::string(action_kind_name(item->action));
  approval.kind = ApprovalKind::Answer;
  approval.agent_id = proposal.agent;
  approval.action = item->action;
  approval.service = item->service;
  approval.allowed_values = item->values;
  return approval;
}

// Visits the same items in the same order as next_always_item_approval, but needs a cursor of its
// own: with a shared one, each call would take an item away from the other function.
std::optional<std::uint32_t> next_always_would_change(const Suggestion& proposal, std::size_t& cursor) {
  const LearnItem* item = next_item_of_kind(proposal, LearnItemKind::Always, cursor);
  if (item == nullptr) return std::nullopt;
  return item->would_change;
}

const LearnItem* next_tighten_item(const Suggestion& proposal, std::size_t& cursor) {
  return next_item_of_kind(proposal, LearnItemKind::Tighten, cursor);
}

}  // namespace korva

