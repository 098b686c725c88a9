/*
 * Saves rule sets as signed, numbered documents and checks such documents when they are read. A
 * save refuses repeated ids and layers that widen the base rules, continues the numbering from the
 * last document that holds up under the owner's key, signs the canonical JSON and runs its own
 * result through check_signed_rules before anything is written. The history file is written first,
 * then the current file, and only then do the live rules change and the log entries follow. The
 * two file readers only parse, so whoever relies on their documents has to check them.
 */
#include "core/policy/signed_rules.hpp"
#include "core/foundation/debug_text.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rules_slip.hpp"

namespace korva {
namespace {

// Shared by both log entries a save can make; their "event" member tells them apart.
constexpr std::string_view kRuleChange = "rule-change";

// A document that the owner's key really signed and that checks out whole.
std::optional<RuleSetPayload> checked_by_owner(const SignedDoc& doc, const OwnerKey& owner_key) {
  // check_signed_rules is not given the owner's key, so it cannot tell whose document it passes.
  // This comparison ties the document to the owner.
  if (doc.pubkey != owner_key.public_key_hex()) return std::nullopt;
  auto payload = check_signed_rules(doc);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

// The version a new save continues from.
struct ChainBase {
  std::uint64_t version = 0;
  // Becomes the prev_hash of the next version.
  std::string payload_hash;
};

// The current file when it passes its check against the owner's key;
// otherwise the newest history entry that does. A crash between the two
// writes of a save, or a current file that was tampered with, must not
// restart the numbering at 1 behind the owner's back.
std::optional<ChainBase> find_chain_base(const std::optional<SignedDoc>& current,
                                         const std::vector<SignedDoc>& history, const OwnerKey& owner_key) {
  if (current) {
    if (auto payload = checked_by_owner(*current, owner_key)) {
      // The hash is taken over the payload text as stored, not over a rewritten form, so it stays
      // tied to the bytes that were signed.
      return ChainBase{payload->version, sha256_hex(current->payload)};
    }
  }
  // Saves append, so the newest entry is last. With versions 1, 2 and 3 where 3 fails its check,
  // the base is 2.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (auto payload = checked_by_owner(*it, owner_key)) return ChainBase{payload->version, sha256_hex(it->payload)};
  }
  // With no base, save_rules starts at version 1 without a prev_hash.
  return std::nullopt;
}

// Ids must be unique across all layers, not just within one. The set holds views into the rules,
// which stay unchanged while it lives.
std::optional<RulesSaveError> find_duplicate_id(const RuleSet& rules) {
  std::unordered_set<std::string_view> seen;
  for (const Layer& layer : rules.layers) {
    for (const Rule& rule : layer.rules) {
      if (!seen.insert(rule.id).second) return RulesSaveError::duplicate(rule.id);
    }
  }
  return std::nullopt;
}

// Layers other than base ones may only make outcomes stricter: an allow rule
// there must not let through an action that the base layers do not allow.
std::optional<RulesSaveError> find_widening(const RuleSet& rules) {
  for (const Layer& layer : rules.layers) {
    if (layer.kind == LayerKind::Base) continue;
    for (const Rule& rule : layer.rules) {
      if (rule.mode != Mode::Allow) continue;
      // A rule without an action stands for all of them, so each action is tried; a rule with one
      // is tried for that action only.
      for (std::size_t a = 0; a < kActionKindNames.size(); ++a) {
        const auto action = static_cast<ActionKind>(a);
        if (rule.action && *rule.action != action) continue;
        // An empty result also counts as not allowed. If the only base rule allows read, an allow
        // rule for pay in a space layer is refused, because no base rule speaks for pay.
        if (loosest_base_mode(rules.layers, action) != Mode::Allow) {
          return RulesSaveError::widens(layer.name, rule.id, std::string(action_kind_name(action)));
        }
      }
    }
  }
  return std::nullopt;
}

// One document per line. This depends on the compact form holding no raw line break, since
// read_rules_history splits there.
std::string history_text(const std::vector<SignedDoc>& docs) {
  std::string out;
  for (const SignedDoc& doc : docs) {
    out += signed_doc_write_compact(doc);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

// ---- Payload ---------------------------------------------------------------

Json rule_set_payload_to_value(const RuleSetPayload& payload) {
  Json out = Json::object();
  out.set("version", payload.version);
  // A first version writes null here instead of leaving the member out.
  out.set("prev_hash", payload.prev_hash ? Json(*payload.prev_hash) : Json());
  out.set("rules", rule_set_to_value(payload.rules));
  out.set("slip", payload.slip);
  out.set("slip_hash", payload.slip_hash);
  return out;
}

// Checks only that the members are there and have the right types; whether slip and hash fit the
// rules is left to check_signed_rules. On an error the partly filled record is dropped.
ReadResult<RuleSetPayload> read_rule_set_payload(const Json& value) {
  RuleSetPayload out;
  if (auto err = read_record(value, "struct RuleSetPayload",
                             {
                                 required("version", out.version, read_u64),
                                 optional("prev_hash", out.prev_hash, read_string),
                                 required("rules", out.rules, read_rule_set),
                                 required("slip", out.slip, read_string),
                                 required("slip_hash", out.slip_hash, read_string),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<RuleSetPayload> rule_set_payload_from_str(std::string_view payload_text) {
  return read_from_text<RuleSetPayload>(payload_text, read_rule_set_payload);
}

// ---- Errors ----------------------------------------------------------------

RulesSaveError RulesSaveError::widens(std::string layer, std::string rule_id, std::string action) {
  // The layer goes into detail_, which is where text() looks for it.
  RulesSaveError error(Kind::Widens, std::move(layer));
  error.rule_id_ = std::move(rule_id);
  error.action_ = std::move(action);
  return error;
}

std::string_view RulesSaveError::wire_name() const {
  switch (kind_) {
    case Kind::Invalid: return "invalid";
    case Kind::Duplicate: return "duplicate";
    case Kind::Widens: return "widens";
    case Kind::NoKey: return "no_key";
    case Kind::Io: return "io";
    case Kind::UnknownLayer: return "unknown_layer";
  }
  return "io";
}

std::string RulesSaveError::text() const {
  std::string out;
  switch (kind_) {
    case Kind::NoKey: return "NoKey";
    case Kind::Widens:
      out = "Widens { layer: ";
      append_debug_quoted(out, detail_);
      out += ", rule_id: ";
      append_debug_quoted(out, rule_id_);
      out += ", action: ";
      append_debug_quoted(out, action_);
      out += " }";
      return out;
    // These kinds carry a single text and share the closing below, while Widens and NoKey have
    // already returned.
    case Kind::Invalid: out = "Invalid("; break;
    case Kind::Duplicate: out = "Duplicate("; break;
    case Kind::Io: out = "Io("; break;
    case Kind::UnknownLayer: out = "UnknownLayer("; break;
  }
  append_debug_quoted(out, detail_);
  out.push_back(')');
  return out;
}

// ---- Checking and reading --------------------------------------------------

std::expected<RuleSetPayload, SignError> check_signed_rules(const SignedDoc& doc) {
  // Comes first, so that the payload is parsed only from a document that passed its own check.
  if (auto ok = check_signed_doc(doc); !ok) return std::unexpected(ok.error());
  auto payload = rule_set_payload_from_str(doc.payload);
  if (!payload) return std::unexpected(SignError::bad_payload());
  // The slip is part of the signed contract: it must be exactly the words of
  // these rules, not merely a text whose hash matches.
  const std::string slip = rules_slip_text(payload->rules);
  if (slip != payload->slip) return std::unexpected(SignError::slip_mismatch());
  // The stored slip equals the recomputed one by now, so this tests the stored hash alone.
  if (sha256_hex(slip) != payload->slip_hash) return std::unexpected(SignError::slip_mismatch());
  return std::move(*payload);
}

std::optional<SignedDoc> read_signed_rules_file(const std::filesystem::path& data_dir) {
  // An empty folder would leave a bare file name, which would be looked up in the working
  // directory.
  if (data_dir.empty()) return std::nullopt;
  auto text = read_private_file(data_dir / kRulesSignedFile);
  // A missing, unreadable or malformed file all give the same empty result.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto doc = signed_doc_from_str(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::vector<SignedDoc> read_rules_history(const std::filesystem::path& data_dir) {
  std::vector<SignedDoc> docs;
  if (data_dir.empty()) return docs;
  auto text = read_private_file(data_dir / kRulesHistoryFile);
  if (text && is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      // When no line break is left, end is npos and the line takes the whole rest, so a last line
      // without a break is still read.
      std::string_view line = rest.substr(0, end);
      if (end == std::string_view::npos) {
        rest = {};
      } else {
        rest.remove_prefix(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
      }
      // A line that does not parse is skipped, so the entries around it are still returned.
      if (auto doc = signed_doc_from_str(line)) docs.push_back(std::move(*doc));
    }
  }
  // Without a usable history the current file serves as the only entry, so the next save still
  // carries it into the history.
  if (docs.empty()) {
    if (auto current = read_signed_rules_file(data_dir)) docs.push_back(std::move(*current));
  }
  return docs;
}

std::optional<Mode> loosest_base_mode(std::span<const Layer> layers, ActionKind action) {
  std::optional<Mode> loosest;
  for (const Layer& layer : layers) {
    if (layer.kind != LayerKind::Base) continue;
    for (const Rule& rule : layer.rules) {
      // A rule for one agent says nothing about what the base allows in general.
      if (rule.agent) continue;
      // A rule naming the action counts whatever its service or scope; a rule without an action
      // counts only if it names no service and no scope either.
      const bool names_it = rule.action && *rule.action == action;
      const bool names_nothing = !rule.action && !rule.service && !rule.scope;
      if (!names_it && !names_nothing) continue;
      // Relies on the modes being declared from loosest to strictest: Allow, Ask, Never. A base
      // with Ask for pay and a blanket Allow gives Allow for pay.
      if (!loosest || rule.mode < *loosest) loosest = rule.mode;
    }
  }
  return loosest;
}

// ---- Saving ----------------------------------------------------------------

std::expected<std::uint64_t, RulesSaveError> save_rules(RulesSaveContext engine, RuleSet rules, std::int64_t now) {
  // Both checks run before the key and the folder are looked at, so a bad rule set is reported as
  // such even where saving is impossible.
  if (auto error = find_duplicate_id(rules)) return std::unexpected(std::move(*error));
  if (auto error = find_widening(rules)) return std::unexpected(std::move(*error));
  if (engine.owner_key == nullptr) return std::unexpected(RulesSaveError::no_key());
  if (engine.data_dir.empty()) return std::unexpected(RulesSaveError::io("no data folder"));
  const std::filesystem::path& dir = engine.data_dir;

  // The kill switch belongs to the running service, never to stored rules.
  rules.settings.kill_switch = false;

  const std::optional<SignedDoc> current = read_signed_rules_file(dir);
  // Has to be read now, because live_rules is replaced before the comparison at the end.
  const bool origin_lock_before = engine.live_rules.settings.origin_lock;
  std::vector<SignedDoc> history = read_rules_history(dir);

  RuleSetPayload payload;
  if (auto base = find_chain_base(current, history, *engine.owner_key)) {
    // Adding 1 to the largest value would wrap round to 0.
    if (base->version == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(RulesSaveError::io("rules version out of range"));
    }
    // After version 7 comes 8, with the hash of version 7's payload as its prev_hash.
    payload.version = base->version + 1;
    payload.prev_hash = std::move(base->payload_hash);
  } else {
    payload.version = 1;
  }
  // Must come after the kill switch is cleared, or the signed slip would open with the kill switch
  // line, and before the rules are moved into the payload.
  payload.slip = rules_slip_text(rules);
  payload.slip_hash = sha256_hex(payload.slip);
  payload.rules = std::move(rules);

  const SignedDoc doc = sign_canonical(*engine.owner_key, canonical_json(rule_set_payload_to_value(payload)));
  // What saving writes must be exactly what loading accepts.
  if (auto checked = check_signed_rules(doc); !checked) {
    return std::unexpected(RulesSaveError::io(checked.error().text()));
  }

  if (history.empty() && current) history.push_back(*current);
  history.push_back(doc);
  // If the second write fails, the old current file is still in place and the new version is
  // already in the history.
  if (auto ok = write_file_atomic(dir / kRulesHistoryFile, history_text(history)); !ok) {
    return std::unexpected(RulesSaveError::io(ok.error().text()));
  }
  if (auto ok = write_file_atomic(dir / kRulesSignedFile, signed_doc_write_pretty(doc)); !ok) {
    return std::unexpected(RulesSaveError::io(ok.error().text()));
  }

  // Saved and put back around the assignment, because the payload carries the switch as off and a
  // save must not release it.
  const bool kill_switch = engine.live_rules.settings.kill_switch;
  // Copied, not moved: the payload's origin_lock is still needed below.
  engine.live_rules = payload.rules;
  engine.live_rules.settings.kill_switch = kill_switch;

  Json rules_entry = Json::object();
  rules_entry.set("event", "rules");
  rules_entry.set("version", payload.version);
  rules_entry.set("slip_sha256", payload.slip_hash);
  append_log_entry_or_log(engine.log_db, dir, kRuleChange, rules_entry, now);
  // A second entry is made only when the lock changed: going from on to off logs "on" as false,
  // with the version that did it.
  if (payload.rules.settings.origin_lock != origin_lock_before) {
    Json lock_entry = Json::object();
    lock_entry.set("event", "origin-lock");
    lock_entry.set("on", payload.rules.settings.origin_lock);
    lock_entry.set("rules_version", payload.version);
    append_log_entry_or_log(engine.log_db, dir, kRuleChange, lock_entry, now);
  }
  return payload.version;
}

}  // namespace korva
