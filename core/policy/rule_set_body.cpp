#include "core/policy/rule_set_body.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "core/policy/rule_set_json.hpp"

namespace korva {
namespace {

// A body may leave out every trailing member of a rule from `conditions`
// on, and any number of trailing conditions, in the array form too; and it
// may name a tagged value's variant as a one-member object. The shared
// readers take the rest of the form as it is, so the few places where the
// body form is wider are rewritten into a form they read the same way.

constexpr std::array<std::string_view, 10> kRuleMembers = {"id",     "agent",      "service",   "scope", "action",
                                                           "mode",   "conditions", "on_exceed", "wait",  "origin"};
constexpr std::size_t kRuleRequiredMembers = 6;
constexpr std::array<std::string_view, 11> kConditionMembers = {
    "max_amount_per_action", "max_amount_per_day", "max_amount_per_week", "destinations",
    "max_count_per_day",     "max_attachment_bytes", "working_hours",     "quiet_hours",
    "expires_at",            "origin_trusted_only",  "effect_at_most"};

// The array form as the object form with the members it holds.
void array_to_object(Json& value, std::span<const std::string_view> names) {
  Json::Object members;
  Json::Array& elements = value.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) members.emplace_back(std::string(names[i]), std::move(elements[i]));
  const JsonPos pos = value.pos();
  value = Json(std::move(members));
  value.set_pos(pos);
}

template <class F>
void for_each_member(Json& object, std::string_view name, F&& f) {
  if (!object.is_object()) return;
  for (Json::Member& member : object.as_object()) {
    if (member.first == name) f(member.second);
  }
}

void widen_tag(Json& tagged) {
  for_each_member(tagged, "kind", [](Json& kind) {
    if (kind.is_object() && kind.size() == 1 && kind.as_object()[0].second.is_null()) {
      const JsonPos pos = kind.pos();
      kind = Json(std::move(kind.as_object()[0].first));
      kind.set_pos(pos);
    }
  });
}

void widen_wait_settings(Json& wait) {
  if (wait.is_array() && wait.size() == 2) {
    for (Json& element : wait.as_array()) widen_tag(element);
    return;
  }
  for_each_member(wait, "wait", widen_tag);
  for_each_member(wait, "on_timeout", widen_tag);
}

void widen_conditions(Json& conditions) {
  if (conditions.is_array() && conditions.size() <= kConditionMembers.size()) {
    array_to_object(conditions, kConditionMembers);
  }
}

void widen_rule(Json& rule) {
  if (rule.is_array() && rule.size() >= kRuleRequiredMembers && rule.size() <= kRuleMembers.size()) {
    array_to_object(rule, kRuleMembers);
  }
  for_each_member(rule, "conditions", widen_conditions);
  for_each_member(rule, "wait", widen_wait_settings);
  for_each_member(rule, "origin", widen_tag);
}

void widen_rules(Json& rules) {
  if (!rules.is_array()) return;
  for (Json& rule : rules.as_array()) widen_rule(rule);
}

void widen_layers(Json& layers) {
  if (!layers.is_array()) return;
  for (Json& layer : layers.as_array()) {
    if (layer.is_array() && layer.size() == 3) widen_rules(layer.as_array()[2]);
    for_each_member(layer, "rules", widen_rules);
  }
}

}  // namespace

ReadResult<RuleSet> rule_set_from_value(const Json& value) {
  Json widened = value;
  if (widened.is_array() && widened.size() == 3) widen_layers(widened.as_array()[1]);
  for_each_member(widened, "layers", widen_layers);
  return read_rule_set(widened);
}

ReadResult<Mode> mode_from_value(const Json& value) { return read_mode(value); }

ReadResult<ActionKind> action_kind_from_value(const Json& value) { return read_action_kind(value); }

ReadResult<WaitChoice> wait_choice_from_value(const Json& value) {
  Json widened = value;
  widen_tag(widened);
  return read_wait_choice(widened);
}

}  // namespace korva
