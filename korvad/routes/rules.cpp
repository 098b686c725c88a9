/*
 * Turns the owner's requests into changes of the rule set or of saved answers, and shapes the JSON
 * replies. A rule change is made on a set parsed from the body or on a copy of the live one, then
 * goes through save_engine_rules to save_rules, and rules_saved_reply words the result. Withdrawn
 * answers take another path, to the ask store and then the ledger. The practice question goes
 * through the engine's normal decision, and the promotion diff only reads.
 */
#include "korvad/routes/rules.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/ascii_text.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/rule_set_body.hpp"
#include "core/policy/rule_set_yaml.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

// The practice question: a pretend e-mail that the real decision judges.
// The address is in a domain reserved for examples, so even a send that
// somehow went out would reach nobody.
constexpr std::string_view kDemoAgent = "demo";
constexpr std::string_view kDemoTool = "mcp__demo__send_email";
constexpr std::string_view kDemoTo = "demo@example.com";
constexpr std::string_view kDemoSubject = "Hello from Korva";
constexpr std::string_view kDemoNotStarted = "the practice question could not be started";

ApiReply ok_reply() {
  Json body = Json::object();
  body.set("ok", true);
  return ApiReply{200, std::move(body)};
}

// A missing member comes back as a shared null, so the parsers handle it like one sent as null. A
// member that is found is a reference into the body, valid only while the body lives.
const Json& member_or_null(const Json& body, std::string_view name) {
  static const Json kNull;
  const Json* value = body.find(name);
  return value != nullptr ? *value : kNull;
}

// The first environment layer with exactly this name.
template <class Rules>
auto* find_environment(Rules& rules, std::string_view name) {
  for (auto& layer : rules.layers) {
    if (layer.kind == LayerKind::Environment && layer.name == name) return &layer;
  }
  // Both returns must deduce the same pointer type, const for a const rule set, hence the cast.
  // The front() inside decltype is never evaluated, so a set without layers is fine.
  return static_cast<decltype(&rules.layers.front())>(nullptr);
}

Json optional_action(const std::optional<ActionKind>& action) {
  return action ? Json(action_kind_name(*action)) : Json();
}

Json optional_cents(const std::optional<std::int64_t>& cents) { return cents ? Json(*cents) : Json(); }

// Withdraws a saved answer (undo checks its window first) and records it.
ApiReply withdraw_answer(Engine& engine, const Json& body, std::int64_t now, bool undo) {
  const std::string_view id = json_str_ref(body, "id");
  auto done = undo ? undo_saved_answer(engine.asks, id, now) : revoke_saved_answer(engine.asks, id);
  // A refused withdrawal returns before the log entry, so the ledger names only answers that were
  // really withdrawn.
  if (!done) return error_reply(409, done.error().text());
  Json entry = Json::object();
  entry.set("event", undo ? "answer-undone" : "answer-removed");
  entry.set("id", id);
  append_engine_log(engine, "config-change", entry, now);
  return ok_reply();
}

}  // namespace

std::expected<std::uint64_t, RulesSaveError> save_engine_rules(Engine& engine, RuleSet rules, std::int64_t now) {
  // Used when the engine has no data folder. Being static, it outlives the save context, whether
  // that holds a copy or a reference.
  static const std::filesystem::path kNoFolder;
  const RulesSaveContext context{engine.rules, engine.owner_key ? &*engine.owner_key : nullptr,
                                 engine.data_dir ? *engine.data_dir : kNoFolder, engine.log};
  return save_rules(context, std::move(rules), now);
}

ApiReply rules_saved_reply(const std::expected<std::uint64_t, RulesSaveError>& saved) {
  Json body = Json::object();
  if (saved) {
    body.set("ok", true);
    body.set("version", *saved);
    return ApiReply{200, std::move(body)};
  }
  const RulesSaveError& error = saved.error();
  body.set("error", error.wire_name());
  // This reply has no "detail" and the others have no "layer", "rule" or "action", so a client
  // must look at "error" first.
  if (error.kind() == RulesSaveError::Kind::Widens) {
    body.set("layer", error.detail());
    body.set("rule", error.rule_id());
    body.set("action", error.action());
  } else {
    body.set("detail", error.text());
  }
  return ApiReply{422, std::move(body)};
}

ApiReply rules_save_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  auto rules = rule_set_from_value(member_or_null(body, "rules"));
  // A set that cannot be read is a bare 400 here, while the YAML route answers 422 and carries the
  // parser's error in the reply.
  if (!rules) return error_reply(400, "invalid");
  return rules_saved_reply(save_engine_rules(engine, std::move(*rules), now));
}

ApiReply rules_yaml_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  auto rules = rule_set_deserialize_yaml(json_str_ref(body, "yaml"));
  if (!rules) return rules_saved_reply(std::unexpected(RulesSaveError::invalid(std::move(rules.error()))));
  return rules_saved_reply(save_engine_rules(engine, std::move(*rules), now));
}

ApiReply rules_simple_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  // Both are read before either is judged, so a bad action and a bad mode
  // answer the same way.
  auto action = action_kind_from_value(member_or_null(body, "action"));
  auto mode = mode_from_value(member_or_null(body, "mode"));
  if (!action || !mode) return error_reply(400, "bad_request");

  // The edit is made on a copy, so a save that fails leaves no half-made change in the live rules.
  RuleSet rules = engine.rules;
  // The id ties a switch to its rule: a kind named Send would give "base.send". Later calls look
  // the rule up by this id and not by its action, so changing the scheme would add a second rule
  // beside the old one.
  const std::string rule_id = "base." + ascii_lower(action_kind_name(*action));
  Layer* base = nullptr;
  for (Layer& layer : rules.layers) {
    if (layer.kind == LayerKind::Base) {
      base = &layer;
      break;
    }
  }
  if (base == nullptr) return rules_saved_reply(std::unexpected(RulesSaveError::unknown_layer("base")));

  Rule* existing = nullptr;
  for (Rule& rule : base->rules) {
    if (rule.id == rule_id) {
      existing = &rule;
      break;
    }
  }
  if (existing != nullptr) {
    // Only the mode changes; the rule's conditions, its other fields and its place in the layer
    // stay as they were.
    existing->mode = *mode;
  } else {
    Rule rule;
    rule.id = rule_id;
    rule.action = *action;
    rule.mode = *mode;
    rule.on_exceed = OnExceed::Deny;
    rule.origin = Origin::rule();
    base->rules.push_back(std::move(rule));
  }
  // The base and existing pointers lead into this copy, so neither may be used once it is moved
  // into the save.
  return rules_saved_reply(save_engine_rules(engine, std::move(rules), now));
}

ApiReply demo_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  Json input = Json::object();
  input.set("to", kDemoTo);
  input.set("subject", kDemoSubject);
  CallContext demo;
  demo.agent = std::string(kDemoAgent);
  const Decision decision =
      engine_decide(engine, read_tool_call(std::string(kDemoTool), std::move(input), "", std::move(demo)), now, 0);
  // The question exists only if the decision opened an ask. When the current rules settle the call
  // without one, there is no id to return and the reply is 409.
  if (!decision.ask_id) return error_reply(409, kDemoNotStarted);
  Json body = Json::object();
  body.set("ok", true);
  body.set("ask_id", *decision.ask_id);
  return ApiReply{200, std::move(body)};
}

ApiReply answers_undo_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  return withdraw_answer(engine, body, now, true);
}

ApiReply answers_remove_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  return withdraw_answer(engine, body, now, false);
}

ApiReply spaces_save_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const std::string_view name = trim_white_space(json_str_ref(body, "name"));
  // Starting from the empty check lets one flag cover both refusals. Only Space layers are
  // compared, so an environment may share the name, and the match is exact after trimming: " Work
  // " collides with "Work", but "work" does not.
  bool taken = name.empty();
  for (const Layer& layer : engine.rules.layers) {
    taken = taken || (layer.kind == LayerKind::Space && layer.name == name);
  }
  if (taken) return rules_saved_reply(std::unexpected(RulesSaveError::invalid("space name")));
  RuleSet rules = engine.rules;
  // The name is a view into the request body, so the layer takes its own copy. The new space
  // starts without rules.
  rules.layers.push_back(Layer{LayerKind::Space, std::string(name), {}});
  return rules_saved_reply(save_engine_rules(engine, std::move(rules), now));
}

ApiReply promote_route(RouteCall& call) {
  Engine& engine = call.engine();
  const Json& body = call.body;
  const std::int64_t now = call.now;
  const std::string from(json_str_ref(body, "from"));
  const std::string to(json_str_ref(body, "to"));
  const Layer* source = find_environment(engine.rules, from);
  if (source == nullptr) return rules_saved_reply(std::unexpected(RulesSaveError::unknown_layer(from)));
  // The rules are copied out of the live set, while the target below is looked up in the working
  // copy, so the source layer is never altered.
  std::vector<Rule> copied = strip_rule_id_prefix(source->rules, from);

  RuleSet rules = engine.rules;
  Layer* target = find_environment(rules, to);
  if (target == nullptr) return rules_saved_reply(std::unexpected(RulesSaveError::unknown_layer(to)));
  // Ids carry their environment's name, so they are rebuilt for the target: with "to" as
  // production, an id stripped to "pay" becomes "production.pay".
  for (Rule& rule : copied) rule.id = to + "." + rule.id;
  // The target's list is replaced, not merged: a rule that only the target had is gone after the
  // promotion. The diff route reports such rules as "removed".
  target->rules = std::move(copied);

  auto saved = save_engine_rules(engine, std::move(rules), now);
  // Logged only after a successful save, since the entry needs the new version number.
  if (saved) {
    Json entry = Json::object();
    entry.set("event", "promote");
    entry.set("from", from);
    entry.set("to", to);
    entry.set("version", *saved);
    append_engine_log(engine, "rule-change", entry, now);
  }
  return rules_saved_reply(saved);
}

// Shows what promote_route would do to the target without saving anything. The items list the
// source's added and changed rules in the source's order, then the removed ones in the target's
// order.
ApiReply promote_diff_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::string_view query = call.query;
  const std::string_view from = query_param(query, "from");
  const std::string_view to = query_param(query, "to");
  const Layer* from_layer = find_environment(engine.rules, from);
  const Layer* to_layer = find_environment(engine.rules, to);
  if (from_layer == nullptr || to_layer == nullptr) return error_reply(404, "unknown_layer");
  // Compared without the environment prefix, because the same rule has a different full id in each
  // layer.
  const std::vector<Rule> f = strip_rule_id_prefix(from_layer->rules, from);
  const std::vector<Rule> t = strip_rule_id_prefix(to_layer->rules, to);

  // Returns a pointer into the list it is given, so f and t must stay unchanged while the items
  // are built. If an id occurs twice, the first one counts.
  auto first_with_id = [](const std::vector<Rule>& rules, const std::string& id) -> const Rule* {
    for (const Rule& rule : rules) {
      if (rule.id == id) return &rule;
    }
    return nullptr;
  };

  Json items = Json::array();
  for (const Rule& rule : f) {
    const Rule* other = first_with_id(t, rule.id);
    if (other == nullptr) {
      Json item = Json::object();
      item.set("change", "added");
      item.set("rule", rule.id);
      item.set("action", optional_action(rule.action));
      item.set("mode", mode_name(rule.mode));
      items.push_back(std::move(item));
    } else if (!(*other == rule)) {
      // Inside an item, "from" and "to" are the old and new modes, not layer names as in the body.
      // The old values come from the target: a daily limit of 2000 there and 5000 in the source
      // gives from_limit 2000 and to_limit 5000.
      Json item = Json::object();
      item.set("change", "changed");
      item.set("rule", rule.id);
      item.set("action", optional_action(rule.action));
      item.set("from", mode_name(other->mode));
      item.set("to", mode_name(rule.mode));
      item.set("from_limit", optional_cents(other->conditions.max_amount_per_day));
      item.set("to_limit", optional_cents(rule.conditions.max_amount_per_day));
      items.push_back(std::move(item));
    }
  }
  for (const Rule& rule : t) {
    // The first pass walks only the source's rules, so those found in the target alone need this
    // second one.
    if (first_with_id(f, rule.id) != nullptr) continue;
    Json item = Json::object();
    item.set("change", "removed");
    item.set("rule", rule.id);
    item.set("action", optional_action(rule.action));
    items.push_back(std::move(item));
  }

  Json body = Json::object();
  body.set("from", from);
  body.set("to", to);
  body.set("items", std::move(items));
  return ApiReply{200, std::move(body)};
}

}  // namespace korva
