#include "core/engine/new_ask.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/action/claude_code.hpp"
#include "core/action/run_file_check.hpp"
#include "core/engine/ask_summary.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"

namespace korva {
namespace {

constexpr std::size_t kShownChars = 120;

std::optional<std::int64_t> parse_signed(std::string_view text) {
  std::int64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return n;
}

// The stored counter, when there is one that reads as a number.
std::optional<std::int64_t> read_q_meta_next(SqliteDb& db) {
  auto stmt = db.prepare("SELECT v FROM q_meta WHERE k='next'");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto text = stmt->column_text(0);
  if (!text) return std::nullopt;
  return parse_signed(*text);
}

// True when asks.db holds a row with this id; a failed query is an error.
std::optional<bool> ask_row_exists(SqliteDb& db, const std::string& id) {
  auto stmt = db.prepare("SELECT 1 FROM asks WHERE id=?1");
  if (!stmt || !stmt->bind(1, std::string_view(id))) return std::nullopt;
  auto row = stmt->step();
  if (!row) return std::nullopt;
  return *row;
}

bool tier_in(const std::vector<Tier>& tiers, Tier tier) {
  return std::find(tiers.begin(), tiers.end(), tier) != tiers.end();
}

bool is_night(const DaySchedule& night, std::uint16_t minute) {
  if (night.night_start > night.night_end) return minute >= night.night_start || minute < night.night_end;
  return night.night_start <= minute && minute < night.night_end;
}

WaitSettings wait_for(const RuleSet& rules, const RuleVerdict& verdict, Tier tier, bool parked) {
  const WaitSettings until_answered{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  if (parked) return until_answered;
  if (verdict.rule_id) {
    for (const Layer& layer : rules.layers) {
      for (const Rule& rule : layer.rules) {
        if (rule.id == *verdict.rule_id && rule.wait) return *rule.wait;
      }
    }
  }
  switch (tier) {
    case Tier::MoneySend:
      return {WaitChoice::of(WaitChoiceKind::Min15), OnTimeout::deny()};
    case Tier::IrreversibleFlagged:
      return until_answered;
    case Tier::Low:
    case Tier::Never:
      break;
  }
  return {WaitChoice::of(WaitChoiceKind::Min2), OnTimeout::deny()};
}

Recommendation recommend(const AsksStore& store, const RuleVerdict& verdict, const Request& request, Tier tier) {
  using R = RecommendationReason;
  if (!verdict.locked_values.empty()) {
    const bool untrusted = std::any_of(request.params.begin(), request.params.end(), [](const Param& p) {
      return p.decisive && (p.origin.kind == OriginKind::Untrusted || p.origin.kind == OriginKind::Sensitive);
    });
    return {Suggest::No, untrusted ? R::ValueFromUntrusted : R::ValueUnknown};
  }
  switch (verdict.reason) {
    case Reason::ExceededAsk:
    case Reason::ExceededDeny:
      return {Suggest::No, R::OverLimit};
    case Reason::UnreadableCommand:
      return {Suggest::No, R::UnreadableCommand};
    case Reason::AgentWrittenScript:
      return {Suggest::No, R::AgentWrittenScript};
    default:
      break;
  }
  // An approved ask about the same agent, action, service, destination and
  // decisive values, looked up in the index of approved asks.
  if (store.asks.has_approved_like(request)) {
    return {never_suggested(request.action) ? Suggest::No : Suggest::Yes, R::ApprovedBefore};
  }
  switch (tier) {
    case Tier::Low:
      return {Suggest::Yes, R::LowRisk};
    case Tier::IrreversibleFlagged:
      return {Suggest::No, R::Irreversible};
    case Tier::MoneySend:
    case Tier::Never:
      break;
  }
  return {Suggest::No, R::NewAndConsequential};
}

// Code points of valid UTF-8 text (the text has been cleaned before).
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// The text an ask shows, before shaping: for the common tools the field that
// says what the call does, otherwise the tool's name and its input as compact
// JSON. Of that JSON only the first `max_bytes` bytes are written, since an
// input may run to megabytes; `whole` tells whether the text is complete.
struct RawWhat {
  std::string text;
  bool whole = true;
};

RawWhat raw_what(std::string_view tool, const Json& input, std::size_t max_bytes) {
  const auto field = [&](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
    if (!input.is_object()) return std::nullopt;
    const std::vector<std::string_view> list(names);
    return first_nonempty_str_field(input, list);
  };
  std::optional<std::string> found;
  if (tool == "Bash" || tool == "PowerShell") {
    found = field({"command"});
    if (found) return {std::move(*found)};
  } else if (tool == "Write" || tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit" || tool == "Read") {
    found = field({"file_path", "notebook_path", "path"});
    if (found) return {std::string(tool) + " " + *found};
  } else if (tool == "WebFetch") {
    found = field({"url"});
    if (found) return {std::string(tool) + " " + *found};
  }
  if (input.is_null() || (input.is_object() && input.size() == 0)) return {std::string(tool)};
  // One byte more than asked shows whether there is more.
  std::string compact = json_compact_start(input, max_bytes + 1);
  const bool whole = compact.size() <= max_bytes;
  return {std::string(tool) + " " + compact, whole};
}

// The shaped form of as much of `raw` as the shown text needs. Shaping is
// read left to right, and a cut before a byte that starts a character and is
// not a space or tab splits neither a character nor a run of blanks, so the
// shaped start of the text is the start of the shaped whole. The start taken
// grows until it gives more than `chars` characters, so a command of
// megabytes costs no more than a short one. When `raw` is only the start of
// the text (`whole` false) and that start is not enough, there is no answer.
std::optional<std::string> shaped_start(std::string_view raw, std::size_t chars, bool whole) {
  for (std::size_t want = 4 * (chars + 1);; want *= 2) {
    std::size_t cut = want;
    while (cut < raw.size() &&
           ((static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80 || raw[cut] == ' ' || raw[cut] == '\t')) {
      ++cut;
    }
    if (cut >= raw.size()) {
      if (!whole) return std::nullopt;
      return mark_long_blank_runs(printable_text(raw));
    }
    std::string shaped = mark_long_blank_runs(printable_text(raw.substr(0, cut)));
    if (char_count(shaped) > chars) return shaped;
  }
}

}  // namespace

std::string shown_what(std::string_view tool_name, const Json& tool_input) {
  // The input's text is written 16 KiB at first, and eight times as much
  // each time its start shapes to too few characters (a long run of blanks
  // shapes to one mark).
  std::string text;
  for (std::size_t max_bytes = 16 * 1024;; max_bytes *= 8) {
    const RawWhat raw = raw_what(tool_name, tool_input, max_bytes);
    std::optional<std::string> shaped = shaped_start(raw.text, kShownChars, raw.whole);
    if (!shaped) continue;
    text = std::move(*shaped);
    break;
  }
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  if (char_count(text) <= kShownChars) return text;
  return first_chars(text, kShownChars) + "\u2026";
}

std::optional<std::string> next_ask_id(AsksStore& store) {
  if (auto stored = read_q_meta_next(store.db)) store.next_ask_number = std::max(store.next_ask_number, *stored);
  store.next_ask_number = std::max<std::int64_t>(store.next_ask_number, 1);
  std::string id;
  for (;;) {
    id = "A" + std::to_string(store.next_ask_number);
    ++store.next_ask_number;
    const auto exists = ask_row_exists(store.db, id);
    if (!exists) return std::nullopt;
    if (!*exists && !store.asks.contains(id)) break;
  }
  auto stmt = store.db.prepare(
      "INSERT INTO q_meta(k,v) VALUES('next',?1) ON CONFLICT(k) DO UPDATE SET v=MAX(CAST(v AS INTEGER), "
      "CAST(excluded.v AS INTEGER))");
  const std::string next = std::to_string(store.next_ask_number);
  if (!stmt || !stmt->bind(1, std::string_view(next)) || !stmt->run()) return std::nullopt;
  return id;
}

std::int64_t ask_surface_at(const std::optional<Rhythm>& rhythm, bool surface_low, Tier tier, std::int64_t now,
                            std::uint16_t minute) {
  if (!rhythm) return now;
  const DaySchedule& night = rhythm->schedule;
  const bool at_night = is_night(night, minute);
  if (!at_night) return now;
  // At night a tier in the night list may still surface when the engine
  // flags it to; every other ask waits for the morning.
  bool never_only = true;
  if (tier_in(rhythm->night_tiers, tier)) never_only = !surface_low;
  if (!never_only) return now;
  const std::int64_t minutes =
      minute < night.night_end ? night.night_end - minute : night.night_end + 1440 - static_cast<std::int64_t>(minute);
  return now + 60 * minutes;
}

bool open_ask_limit_reached(const AsksStore& store, std::string_view agent) {
  return store.asks.open_count_of(agent) >= store.per_agent_open_limit ||
         store.asks.open_count() >= store.total_open_limit;
}

Decision too_many_open_asks(Tier tier) {
  Decision refused;
  refused.outcome = Outcome::Deny;
  refused.reason = Reason::ExceededDeny;
  refused.tier = tier;
  refused.message = AgentMessage::plain(AgentMessageKind::TooManyOpenAsks);
  return refused;
}

Decision open_ask_for(Engine& engine, const NewAskInput& input) {
  AsksStore& store = engine.asks;
  const RuleVerdict& verdict = input.verdict;
  const Request& request = input.request;
  const bool parked = verdict.outcome.kind == RuleOutcomeKind::Park && verdict.reason == Reason::ParkedForBrief;

  // The decision checks this before it writes its ledger entry; checked
  // again so an ask is never stored past the limits.
  if (open_ask_limit_reached(store, request.agent_id)) return too_many_open_asks(verdict.tier);

  const std::optional<std::string> id = next_ask_id(store);
  if (!id) return Decision::internal_deny();

  Ask ask;
  ask.id = *id;
  ask.request = request;
  ask.action_hash = action_hash(request);
  ask.tier = verdict.tier;
  ask.reason = verdict.reason;
  ask.created_ts = request.now_unix;
  ask.created_minute = request.minute_of_day;
  ask.wait = wait_for(engine.rules, verdict, verdict.tier, parked);
  ask.surface_at_ts = ask_surface_at(engine.rules.settings.rhythm, engine.surface_tiers.low, verdict.tier,
                                     request.now_unix, request.minute_of_day);
  ask.status = parked ? AskStatus::ParkedForBrief : AskStatus::Waiting;
  ask.recommendation = recommend(store, verdict, request, verdict.tier);
  ask.connector_parked = parked;
  ask.command_sha256 = input.command_sha256;

  if (verdict.tier == Tier::Low && !parked) {
    const std::int64_t t = ask.created_ts + store.tz_offset;
    const std::int64_t day = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    if (day != store.interruptions.day) {
      store.interruptions = Interruptions{day, 1};
    } else {
      ++store.interruptions.count;
    }
  }

  if (!put_ask(store, ask)) return Decision::internal_deny();
  store.asks.insert_or_assign(ask.id, ask);

  Decision decision;
  decision.ask_id = ask.id;
  decision.tier = verdict.tier;
  decision.reason = verdict.reason;
  if (parked) {
    decision.outcome = Outcome::Pending;
    decision.message = AgentMessage::with_ask(AgentMessageKind::ParkedForBrief, ask.id);
    return decision;
  }

  // What the person is shown is filled in afterwards; a failure to store it
  // again leaves the ask as first stored, which still asks the right thing.
  ask.provenance = input.provenance;
  ask.shown.tool = std::string(input.tool_name);
  ask.shown.what = shown_what(input.tool_name, input.tool_input);
  ask.shown.cwd = printable_text(input.shown_cwd);
  ask.summary = ask_summary(request, input.tool_name, input.tool_input);
  if (!input.script.empty()) ask.script = input.script;
  if (put_ask(store, ask)) store.asks.insert_or_assign(ask.id, ask);

  decision.outcome = Outcome::Ask;
  if (!verdict.locked_values.empty()) {
    decision.message = AgentMessage::untrusted_waiting(verdict.locked_values, input.labels, ask.id);
  } else if (request.service == "korva-config") {
    decision.message = AgentMessage::with_ask(AgentMessageKind::WaitingOwnControls, ask.id);
  } else if (request.service == "persistence") {
    decision.message = AgentMessage::with_ask(AgentMessageKind::WaitingPersistence, ask.id);
  } else if (request.service == "agent-script") {
    decision.message = AgentMessage::with_ask(AgentMessageKind::WaitingScript, ask.id);
  } else if (request.service == "unreadable-command") {
    decision.message = AgentMessage::with_ask(AgentMessageKind::WaitingUnreadable, ask.id);
  } else {
    decision.message = AgentMessage::with_ask(AgentMessageKind::WaitingForYes, ask.id);
  }
  return decision;
}

}  // namespace korva
