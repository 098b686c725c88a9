/*
 * Builds the rules view from two sides: signed documents in the data folder, and the live rules
 * and saved answers held by the engine. rules_status_json drives it: it reads the owner key first,
 * because the current document and the history are both checked against it, then builds the
 * overview to get the bypass count that rules_exposure needs. A missing or foreign document does
 * not stop the view; the version then stays 0 and the slip empty.
 */
#include "core/engine/rules_view.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rule_set_yaml_write.hpp"
#include "core/policy/rules_slip.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva {
namespace {

// What each action kind weighs when the base rules let every agent do it
// alone, in action kind order; asking first weighs a quarter of it.
constexpr std::array<double, 11> kActionWeights = {0, 3, 8, 8, 10, 20, 15, 8, 25, 15, 25};
constexpr double kBypassWeight = 10;
constexpr double kOriginLockOffWeight = 15;
constexpr std::size_t kMaxReasons = 4;

// A rules document counts only when the owner signed it: a file re-signed
// with any other key must not be shown as a version of the owner's rules.
std::optional<RuleSetPayload> owner_checked(const SignedDoc& doc, const std::optional<std::string>& owner_pub) {
  // A missing or empty owner key rejects the document, since there is nothing to compare with. The
  // comparison is needed beside check_signed_rules, which gets the document alone and is not told
  // who the owner is.
  if (!owner_pub || owner_pub->empty() || doc.pubkey != *owner_pub) return std::nullopt;
  auto payload = check_signed_rules(doc);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// Each entry must check out, carry the next version number from 1 and name
// the payload of the entry before it.
bool history_chain_holds(const std::vector<SignedDoc>& history, const std::optional<std::string>& owner_pub) {
  const SignedDoc* previous = nullptr;
  std::uint64_t expected = 1;
  for (const SignedDoc& doc : history) {
    auto payload = owner_checked(doc, owner_pub);
    // With the middle of versions 1, 2, 3 removed, the second pass expects 2, meets 3 and fails.
    if (!payload || payload->version != expected) return false;
    if (previous == nullptr) {
      // The first entry must name no predecessor. A later entry without prev_hash fails below,
      // because an empty optional never equals a digest.
      if (payload->prev_hash) return false;
    } else if (payload->prev_hash != sha256_hex(previous->payload)) {
      return false;
    }
    previous = &doc;
    ++expected;
  }
  // An empty history skips the loop and counts as intact.
  return true;
}

std::uint64_t bypass_count(const Json& overview) {
  std::uint64_t n = 0;
  if (const Json* agents = overview.find("agents"); agents != nullptr && agents->is_array()) {
    for (const Json& agent : agents->as_array()) {
      if (json_str_ref(agent, "level") == "bypass") ++n;
    }
  }
  return n;
}

}  // namespace

Exposure rules_exposure(const RuleSet& rules, std::uint64_t bypass) {
  struct Weighed {
    double weight;
    std::string reason;
  };
  std::vector<Weighed> parts;
  for (std::size_t i = 0; i < kActionWeights.size(); ++i) {
    // The index doubles as the enum value, so the weight table must keep the order and length of
    // ActionKind.
    const auto kind = static_cast<ActionKind>(i);
    const std::optional<Mode> mode = loosest_base_mode(rules.layers, kind);
    // A kind without a base mode weighs as little as one set to Never.
    if (!mode || *mode == Mode::Never) continue;
    const double weight = *mode == Mode::Allow ? kActionWeights[i] : kActionWeights[i] / 4;
    // Read weighs 0 even when allowed, so it is dropped here and does not use up one of the
    // reasons.
    if (weight <= 0) continue;
    parts.push_back({weight, std::string(action_kind_name(kind)) + ":" + std::string(mode_name(*mode))});
  }
  if (bypass > 0) {
    parts.push_back({kBypassWeight * static_cast<double>(bypass), "bypass:" + std::to_string(bypass)});
  }
  if (!rules.settings.origin_lock) parts.push_back({kOriginLockOffWeight, "origin_lock_off"});

  double raw = 0;
  // Summed over all parts before the list is cut to kMaxReasons, so the score can be higher than
  // the shown reasons add up to.
  for (const Weighed& p : parts) raw += p.weight;
  // Stable, so equal weights keep their insertion order: action kinds, then bypass, then the
  // origin lock. Pay allowed (20) thus comes before two bypasses (2 * 10 = 20).
  std::stable_sort(parts.begin(), parts.end(), [](const Weighed& a, const Weighed& b) { return a.weight > b.weight; });

  // Capping at 100 before the cast keeps a very large bypass count within the range of
  // std::int64_t.
  Exposure out;
  // std::round rounds halves away from zero.
  out.score = static_cast<std::int64_t>(std::round(std::min(raw, 100.0)));
  for (std::size_t i = 0; i < parts.size() && i < kMaxReasons; ++i) out.reasons.push_back(parts[i].reason);
  return out;
}

Json space_layer_json(const Layer& layer) {
  Json out = Json::object();
  out.set("name", layer.name);
  return out;
}

Json environment_layer_json(const Layer& layer) {
  Json out = Json::object();
  out.set("name", layer.name);
  out.set("rules", static_cast<std::uint64_t>(layer.rules.size()));
  return out;
}

Json spaces_json(const RuleSet& rules) {
  Json spaces = Json::array();
  for (const Layer& layer : rules.layers) {
    if (layer.kind == LayerKind::Space) spaces.push_back(space_layer_json(layer));
  }
  Json environments = Json::array();
  for (const Layer& layer : rules.layers) {
    if (layer.kind == LayerKind::Environment) environments.push_back(environment_layer_json(layer));
  }
  Json out = Json::object();
  // The personal space is not among the space layers, so one is added: two layers give 3. The size
  // must be read before the array is moved out below.
  out.set("count", static_cast<std::uint64_t>(spaces.size() + 1));
  out.set("personal", true);
  out.set("spaces", std::move(spaces));
  out.set("environments", std::move(environments));
  return out;
}

const AnswerRule* next_live_saved_answer(const SavedAnswers& answers, SavedAnswers::const_iterator& it) {
  while (it != answers.end()) {
    const AnswerRule& rule = it->second;
    // Advancing before the test leaves `it` behind the returned rule, so the next call cannot
    // yield it again. The pointer refers into the map and is valid as long as that entry exists.
    ++it;
    if (!rule.revoked) return &rule;
  }
  return nullptr;
}

Json answers_json(const AsksStore& asks, std::int64_t now) {
  Json list = Json::array();
  auto it = asks.answers.cbegin();
  while (const AnswerRule* rule = next_live_saved_answer(asks.answers, it)) {
    const Approval& a = rule->approval;
    Json values = Json::array();
    for (const std::string& v : a.allowed_values) values.push_back(Json(v));
    Json item = Json::object();
    item.set("id", a.id);
    item.set("agent", a.agent_id);
    item.set("action", action_kind_name(a.action));
    item.set("values", std::move(values));
    item.set("created", rule->created_ts);
    item.set("undo_until", rule->undoable_until);
    // An absent scope or service is written as null instead of being left out, so the items share
    // one set of keys.
    item.set("scope", a.scope_prefix ? Json(*a.scope_prefix) : Json());
    item.set("service", a.service ? Json(*a.service) : Json());
    // The last second is included: at now == undoable_until the answer can still be undone.
    item.set("can_undo", now <= rule->undoable_until);
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out.set("answers", std::move(list));
  return out;
}

Json rules_status_json(const EngineView& engine, std::int64_t now, std::int64_t utc_offset) {
  const std::optional<std::string> owner_pub =
      engine.data_dir.empty() ? std::nullopt : read_owner_pub(engine.data_dir);

  std::uint64_t version = 0;
  std::string slip;
  std::string slip_hash;
  // With an empty data_dir there is no owner key either, so owner_checked refuses whatever this
  // read returns.
  if (auto doc = read_signed_rules_file(engine.data_dir)) {
    if (auto payload = owner_checked(*doc, owner_pub)) {
      version = payload->version;
      slip = std::move(payload->slip);
      slip_hash = std::move(payload->slip_hash);
    }
  }

  const std::uint64_t bypass = bypass_count(overview_json(engine, now, utc_offset));

  std::uint64_t versions = 0;
  bool chain_ok = true;
  if (!engine.data_dir.empty()) {
    const std::vector<SignedDoc> history = read_rules_history(engine.data_dir);
    versions = history.size();
    chain_ok = history_chain_holds(history, owner_pub);
  }

  // Without an accepted document slip_hash is empty, which a hex digest never is, so the result is
  // false.
  const bool slip_matches = sha256_hex(rules_slip_text(engine.rules)) == slip_hash;
  const Exposure exposure = rules_exposure(engine.rules, bypass);
  Json exposure_json = Json::object();
  exposure_json.set("score", exposure.score);
  Json reasons = Json::array();
  for (const std::string& r : exposure.reasons) reasons.push_back(Json(r));
  exposure_json.set("reasons", std::move(reasons));

  Json answers = answers_json(engine.asks, now);
  // answers_json always sets this key, so the pointer is not null.
  Json saved = std::move(*answers.find("answers"));

  Json out = Json::object();
  out.set("version", version);
  out.set("versions", versions);
  out.set("chain_ok", chain_ok);
  out.set("yaml", rule_set_serialize_yaml(engine.rules));
  out.set("rules", rule_set_to_value(engine.rules));
  out.set("slip", slip);
  out.set("slip_hash", slip_hash);
  out.set("slip_hash_matches", slip_matches);
  out.set("exposure", std::move(exposure_json));
  out.set("safe_start", base_action_modes(engine.rules));
  out.set("spaces", spaces_json(engine.rules));
  out.set("saved_choices", std::move(saved));
  return out;
}

}  // namespace korva
