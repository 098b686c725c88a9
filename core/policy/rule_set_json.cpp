/*
 * Converts the rule set between JSON values and its C++ records. Reading goes from the top down:
 * `read_rule_set` names a reader for each member, which in turn reads the records nested in it,
 * and an error at any depth is handed up until the whole read fails. Each record reader fills a
 * local value and returns it after everything in it has read, so a caller does not get half a
 * record. Writing builds the nested values first and sorts the members of each object by key. The
 * order in which a reader lists its members is also the order of the record's array form, so
 * moving an entry changes what stored arrays mean.
 */
#include "core/policy/rule_set_json.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "core/model/enum_json.hpp"

namespace korva {
namespace {

// The names the unit-variant text uses for the values without data; values
// that carry data never appear in that text.
constexpr std::array<std::string_view, 9> kWaitChoiceDisplay = {
    "Secs30", "Min2", "Min5", "Min15", "Hour1", "Hour4", "UntilMinuteOfDay", "UntilAnswered", "CustomSecs"};
// Both tables are indexed by the position of the tag in the matching list of wire names and must
// keep its order: `deny` is index 0 and gives "Deny". Entries for values that carry data hold the
// later positions in place.
constexpr std::array<std::string_view, 2> kOnTimeoutDisplay = {"Deny", "HoldUntilMinuteOfDay"};

// Object members in key order, so that every text of the value (canonical
// or written as stored) shows them sorted. Keys are compared as bytes.
Json keyed(Json::Object members) {
  // Sorts this one level only. Nested objects must already be in order when they are put in, which
  // is why the writers below pass their inner objects through here too.
  std::stable_sort(members.begin(), members.end(),
                   [](const Json::Member& a, const Json::Member& b) { return a.first < b.first; });
  return Json(std::move(members));
}

// Keeps the order and any repeats of the texts. An empty list gives an empty array, which stays
// different from an absent list.
Json string_array(const std::vector<std::string>& texts) {
  Json::Array out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.emplace_back(text);
  return Json(std::move(out));
}

// The bounds are written as they are, with no check that the start comes first: a window of 1380
// and 420 becomes [1380,420].
Json minute_window_to_value(const MinuteWindow& window) { return Json(Json::Array{window.start, window.end}); }

// `kind` is set before `value`, which is already key order, so the result needs no sorting.
Json wait_choice_to_value(const WaitChoice& choice) {
  Json out = Json::object();
  serialize_kind_field(out, wait_choice_kind_name(choice.kind));
  // A kind without data leaves the member out instead of writing null, so `hour4` becomes
  // {"kind":"hour4"}.
  if (choice.has_value()) out.set("value", choice.value);
  return out;
}

Json on_timeout_to_value(const OnTimeout& on_timeout) {
  Json out = Json::object();
  serialize_kind_field(out, on_timeout_kind_name(on_timeout.kind));
  // The question is whether this kind carries data, not whether the number is zero: holding until
  // minute 0 still writes "value":0.
  if (on_timeout.has_value()) out.set("value", on_timeout.value);
  return out;
}

Json conditions_to_value(const Conditions& c) {
  Json::Object o;
  if (c.max_amount_per_action) o.emplace_back("max_amount_per_action", *c.max_amount_per_action);
  if (c.max_amount_per_day) o.emplace_back("max_amount_per_day", *c.max_amount_per_day);
  if (c.max_amount_per_week) o.emplace_back("max_amount_per_week", *c.max_amount_per_week);
  // Tests presence, not content: an empty list is written as [] and so reads back as present.
  if (c.destinations) o.emplace_back("destinations", string_array(*c.destinations));
  if (c.max_count_per_day) o.emplace_back("max_count_per_day", *c.max_count_per_day);
  if (c.max_attachment_bytes) o.emplace_back("max_attachment_bytes", *c.max_attachment_bytes);
  if (c.working_hours) o.emplace_back("working_hours", minute_window_to_value(*c.working_hours));
  if (c.quiet_hours) o.emplace_back("quiet_hours", minute_window_to_value(*c.quiet_hours));
  if (c.expires_at) o.emplace_back("expires_at", *c.expires_at);
  // Here too the optional is tested, not the flag in it, so a stored false is written out.
  if (c.origin_trusted_only) o.emplace_back("origin_trusted_only", *c.origin_trusted_only);
  if (c.effect_at_most) o.emplace_back("effect_at_most", effect_name(*c.effect_at_most));
  // The members were added in declared order, which is not key order: `destinations` follows three
  // amounts above but must come first.
  return keyed(std::move(o));
}

// Members that have a default are written even when they hold it. A rule read from an id and a
// mode alone is therefore written with `conditions`, `on_exceed` and `origin` as well, and later
// reads do not depend on the defaults.
Json rule_to_value(const Rule& r) {
  Json::Object o;
  o.emplace_back("id", r.id);
  if (r.agent) o.emplace_back("agent", *r.agent);
  if (r.service) o.emplace_back("service", *r.service);
  if (r.scope) o.emplace_back("scope", *r.scope);
  if (r.action) o.emplace_back("action", action_kind_serialize(*r.action));
  o.emplace_back("mode", mode_serialize(r.mode));
  o.emplace_back("conditions", conditions_to_value(r.conditions));
  o.emplace_back("on_exceed", on_exceed_name(r.on_exceed));
  if (r.wait) o.emplace_back("wait", wait_settings_serialize(*r.wait));
  o.emplace_back("origin", origin_serialize(r.origin));
  return keyed(std::move(o));
}

// Rules keep their order in the array, and an empty layer still gets "rules":[], since
// `read_layer` refuses a layer without that member.
Json layer_to_value(const Layer& layer) {
  Json::Array rules;
  rules.reserve(layer.rules.size());
  for (const auto& rule : layer.rules) rules.push_back(rule_to_value(rule));
  Json::Object o;
  o.emplace_back("kind", layer_kind_name(layer.kind));
  o.emplace_back("name", layer.name);
  o.emplace_back("rules", Json(std::move(rules)));
  return keyed(std::move(o));
}

Json agent_to_value(const Agent& agent) {
  Json::Object o;
  o.emplace_back("id", agent.id);
  o.emplace_back("name", agent.name);
  o.emplace_back("platform", agent.platform);
  o.emplace_back("host", agent.host);
  o.emplace_back("profile", agent.profile);
  return keyed(std::move(o));
}

Json tiers_to_value(const std::vector<Tier>& tiers) {
  Json::Array out;
  out.reserve(tiers.size());
  for (Tier tier : tiers) out.push_back(tier_serialize(tier));
  return Json(std::move(out));
}

// The schedule is sorted on its own because sorting the outer object does not reach into it;
// `night_end` ends up ahead of `night_start`.
Json rhythm_to_value(const Rhythm& rhythm) {
  Json::Object schedule;
  schedule.emplace_back("night_start", rhythm.schedule.night_start);
  schedule.emplace_back("night_end", rhythm.schedule.night_end);
  Json::Object o;
  o.emplace_back("schedule", keyed(std::move(schedule)));
  o.emplace_back("day_tiers", tiers_to_value(rhythm.day_tiers));
  o.emplace_back("night_tiers", tiers_to_value(rhythm.night_tiers));
  return keyed(std::move(o));
}

// Presence decides, so a budget of 0 is written as 0 and just an absent one becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// Absent settings become null here, where conditions leave them out. Both read back as absent,
// because the reader takes null for an optional member as no value.
Json settings_to_value(const GlobalSettings& s) {
  Json::Object o;
  o.emplace_back("stop_after_consecutive_blocks", or_null(s.stop_after_consecutive_blocks));
  o.emplace_back("daily_budget_cents", or_null(s.daily_budget_cents));
  o.emplace_back("weekly_budget_cents", or_null(s.weekly_budget_cents));
  o.emplace_back("kill_switch", s.kill_switch);
  o.emplace_back("interruption_limit_per_day", s.interruption_limit_per_day);
  // A rhythm is a record with a writer of its own, so it cannot go through `or_null`, which builds
  // the JSON value straight from what the optional holds.
  o.emplace_back("rhythm", s.rhythm ? rhythm_to_value(*s.rhythm) : Json());
  o.emplace_back("origin_lock", s.origin_lock);
  return keyed(std::move(o));
}

}  // namespace

// ---- Readers ------------------------------------------------------------

ReadResult<Mode> read_mode(const Json& v) { return read_plain_enum<Mode>(v, kModeNames); }
// Null is not a name, so a defaulted member such as `on_exceed` takes its default when left out
// but fails when given as null.
ReadResult<OnExceed> read_on_exceed(const Json& v) { return read_plain_enum<OnExceed>(v, kOnExceedNames); }
ReadResult<Tier> read_tier(const Json& v) { return read_plain_enum<Tier>(v, kTierNames); }
ReadResult<LayerKind> read_layer_kind(const Json& v) { return read_plain_enum<LayerKind>(v, kLayerKindNames); }

// `read_tagged` matches the name and calls the function below with its index; that function fills
// `choice` through the captured reference and returns an error or nothing. The outer result is
// then needed just to learn whether it worked.
ReadResult<WaitChoice> read_wait_choice(const Json& v) {
  WaitChoice choice;
  auto tagged = read_tagged(
      v, "adjacently tagged enum WaitChoice", "kind", "value", kWaitChoiceKindNames,
      [&choice](const Tagged& t) -> std::optional<ReadError> {
        // The cast relies on the enumeration having the same order as `kWaitChoiceKindNames`:
        // index 6 must be `UntilMinuteOfDay` and index 8 `CustomSecs`. Reordering one without the
        // other would read one wait as another without any error.
        choice.kind = static_cast<WaitChoiceKind>(t.index);
        if (choice.kind == WaitChoiceKind::UntilMinuteOfDay) {
          // Limits the minute to 16 bits, not to a day: 1440 reads, 65536 does not. Content that
          // is left out is an error, since this kind cannot do without it.
          auto minute = read_tagged_content<std::uint16_t>(t, read_u16);
          if (!minute) return std::move(minute.error());
          choice.value = *minute;
        } else if (choice.kind == WaitChoiceKind::CustomSecs) {
          // Seconds have the full 32 bits, so 4294967295 reads and 4294967296 is refused.
          auto secs = read_tagged_content<std::uint32_t>(t, read_u32);
          if (!secs) return std::move(secs.error());
          choice.value = *secs;
        } else {
          // Missing or null content gives no error. Anything else is refused with a text that
          // names the variant, such as "expected unit variant WaitChoice::UntilAnswered".
          return expect_unit_content(t, unit_expectation("WaitChoice", kWaitChoiceDisplay[t.index]));
        }
        return std::nullopt;
      });
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return choice;
}

ReadResult<OnTimeout> read_on_timeout(const Json& v) {
  OnTimeout on_timeout;
  auto tagged = read_tagged(
      v, "adjacently tagged enum OnTimeout", "kind", "value", kOnTimeoutKindNames,
      [&on_timeout](const Tagged& t) -> std::optional<ReadError> {
        // The kind has to be stored before `has_value` is asked, because the answer depends on it.
        // The cast needs the enumeration to follow the order of `kOnTimeoutKindNames`.
        on_timeout.kind = static_cast<OnTimeoutKind>(t.index);
        if (!on_timeout.has_value()) {
          return expect_unit_content(t, unit_expectation("OnTimeout", kOnTimeoutDisplay[t.index]));
        }
        auto minute = read_tagged_content<std::uint16_t>(t, read_u16);
        if (!minute) return std::move(minute.error());
        on_timeout.value = *minute;
        return std::nullopt;
      });
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return on_timeout;
}

// Takes exactly two 16-bit numbers. The start may equal or exceed the end, so code that uses a
// window has to cope with both.
ReadResult<MinuteWindow> read_minute_window(const Json& v) {
  auto pair = read_pair<std::uint16_t>(v, read_u16);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return MinuteWindow{pair->first, pair->second};
}

ReadResult<WaitSettings> read_wait_settings(const Json& v) {
  WaitSettings out;
  // The entries refer to the fields of `out`, which `read_record` fills as it meets the members.
  // Both are required, so a wait without a time-out is refused and no default steps in.
  if (auto err = read_record(v, "struct WaitSettings",
                             {
                                 required("wait", out.wait, read_wait_choice),
                                 required("on_timeout", out.on_timeout, read_on_timeout),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Conditions> read_conditions(const Json& v) {
  Conditions out;
  // Wraps the list reader into the one-argument form that member entries take. A null never counts
  // as an empty list: `optional` turns it into absent, while [] is present with no entries.
  auto read_destinations = [](const Json& x) { return read_list<std::string>(x, read_string); };
  // Since everything here is optional, {} reads as conditions without limits. Amounts and
  // `expires_at` are signed and accept negative numbers; the count and the byte size are unsigned
  // and refuse them.
  if (auto err = read_record(v, "struct Conditions",
                             {
                                 optional("max_amount_per_action", out.max_amount_per_action, read_i64),
                                 optional("max_amount_per_day", out.max_amount_per_day, read_i64),
                                 optional("max_amount_per_week", out.max_amount_per_week, read_i64),
                                 optional("destinations", out.destinations, read_destinations),
                                 optional("max_count_per_day", out.max_count_per_day, read_u32),
                                 optional("max_attachment_bytes", out.max_attachment_bytes, read_u64),
                                 optional("working_hours", out.working_hours, read_minute_window),
                                 optional("quiet_hours", out.quiet_hours, read_minute_window),
                                 optional("expires_at", out.expires_at, read_i64),
                                 optional("origin_trusted_only", out.origin_trusted_only, read_bool),
                                 optional("effect_at_most", out.effect_at_most, read_effect),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Rule> read_rule(const Json& v) {
  Rule out;
  // `required` fails when the member is left out, `optional` takes a missing or null member as
  // absent, and `defaulted` keeps what a fresh `Rule` holds but refuses null. `mode` is sixth, so
  // a rule given as an array needs at least six elements.
  if (auto err = read_record(v, "struct Rule",
                             {
                                 required("id", out.id, read_string),
                                 optional("agent", out.agent, read_string),
                                 optional("service", out.service, read_string),
                                 optional("scope", out.scope, read_string),
                                 optional("action", out.action, read_action_kind),
                                 required("mode", out.mode, read_mode),
                                 defaulted("conditions", out.conditions, read_conditions),
                                 defaulted("on_exceed", out.on_exceed, read_on_exceed),
                                 optional("wait", out.wait, read_wait_settings),
                                 defaulted("origin", out.origin, read_origin),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Layer> read_layer(const Json& v) {
  Layer out;
  auto read_rules = [](const Json& x) { return read_list<Rule>(x, read_rule); };
  // `rules` has no default: an empty layer must be given as "rules":[].
  if (auto err = read_record(v, "struct Layer",
                             {
                                 required("kind", out.kind, read_layer_kind),
                                 required("name", out.name, read_string),
                                 required("rules", out.rules, read_rules),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Agent> read_agent(const Json& v) {
  Agent out;
  if (auto err = read_record(v, "struct Agent",
                             {
                                 required("id", out.id, read_string),
                                 required("name", out.name, read_string),
                                 required("platform", out.platform, read_string),
                                 required("host", out.host, read_string),
                                 required("profile", out.profile, read_string),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<DaySchedule> read_day_schedule(const Json& v) {
  DaySchedule out;
  // Both ends are limited by 16 bits alone, so a start of 2000 reads although a day ends at minute
  // 1439.
  if (auto err = read_record(v, "struct DaySchedule",
                             {
                                 required("night_start", out.night_start, read_u16),
                                 required("night_end", out.night_end, read_u16),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Rhythm> read_rhythm(const Json& v) {
  Rhythm out;
  auto read_tiers = [](const Json& x) { return read_list<Tier>(x, read_tier); };
  // Both tier lists must be given, though either may be empty. Their order and any repeats are
  // kept.
  if (auto err = read_record(v, "struct Rhythm",
                             {
                                 required("schedule", out.schedule, read_day_schedule),
                                 required("day_tiers", out.day_tiers, read_tiers),
                                 required("night_tiers", out.night_tiers, read_tiers),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<GlobalSettings> read_global_settings(const Json& v) {
  GlobalSettings out;
  // The kill switch and the interruption limit must be stated, so a settings object that forgets
  // one is refused instead of running on a guess. `origin_lock` starts out true in
  // `GlobalSettings` and is turned off by an explicit false.
  if (auto err = read_record(
          v, "struct GlobalSettings",
          {
              optional("stop_after_consecutive_blocks", out.stop_after_consecutive_blocks, read_u32),
              optional("daily_budget_cents", out.daily_budget_cents, read_i64),
              optional("weekly_budget_cents", out.weekly_budget_cents, read_i64),
              required("kill_switch", out.kill_switch, read_bool),
              required("interruption_limit_per_day", out.interruption_limit_per_day, read_u32),
              optional("rhythm", out.rhythm, read_rhythm),
              defaulted("origin_lock", out.origin_lock, read_bool),
          })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<RuleSet> read_rule_set(const Json& v) {
  RuleSet out;
  auto read_agents = [](const Json& x) { return read_list<Agent>(x, read_agent); };
  auto read_layers = [](const Json& x) { return read_list<Layer>(x, read_layer); };
  // Checks the shape of each part and not how the parts fit together: repeated rule ids read, and
  // a rule may name an agent that the `agents` list does not have.
  if (auto err = read_record(v, "struct RuleSet",
                             {
                                 required("agents", out.agents, read_agents),
                                 required("layers", out.layers, read_layers),
                                 required("settings", out.settings, read_global_settings),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<RuleSet> rule_set_from_json_text(std::string_view text) {
  return read_from_text<RuleSet>(text, read_rule_set);
}

// ---- Writers ------------------------------------------------------------

Json rule_set_to_value(const RuleSet& rules) {
  // Agents, layers and rules keep their stored order; sorting applies to object members, not to
  // arrays.
  Json::Array agents;
  agents.reserve(rules.agents.size());
  for (const auto& agent : rules.agents) agents.push_back(agent_to_value(agent));
  Json::Array layers;
  layers.reserve(rules.layers.size());
  for (const auto& layer : rules.layers) layers.push_back(layer_to_value(layer));
  Json::Object o;
  o.emplace_back("agents", Json(std::move(agents)));
  o.emplace_back("layers", Json(std::move(layers)));
  o.emplace_back("settings", settings_to_value(rules.settings));
  return keyed(std::move(o));
}

Json mode_serialize(Mode mode) { return Json(mode_name(mode)); }

Json tier_serialize(Tier tier) { return Json(tier_name(tier)); }

Json wait_settings_serialize(const WaitSettings& wait) {
  Json::Object o;
  o.emplace_back("wait", wait_choice_to_value(wait.wait));
  o.emplace_back("on_timeout", on_timeout_to_value(wait.on_timeout));
  // Sorting puts `on_timeout` ahead of `wait`, the reverse of the order in which they are added
  // and read in the array form.
  return keyed(std::move(o));
}

void serialize_destinations_field(Json& object, const std::optional<std::vector<std::string>>& destinations) {
  // Absent becomes null here, unlike in the conditions of a rule. Setting the member again
  // replaces the earlier value.
  object.set("destinations", destinations ? string_array(*destinations) : Json());
}

}  // namespace korva
