#pragma once
// The signed rules: the current version in rules.signed.json, every version
// ever saved in rules.history.jsonl, the one operation that saves a new rule
// set, and the check every stored rules document must pass where it is
// loaded.
//
// Each version is a SignedDoc whose payload binds the rule set to its version
// number, to the hash of the version before it and to the rules told in
// words (the slip) with that text's hash, so nothing changes the rules in
// force behind the owner's back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

class SqliteDb;

inline constexpr const char* kRulesSignedFile = "rules.signed.json";
inline constexpr const char* kRulesHistoryFile = "rules.history.jsonl";

// The signed record of one rules version.
struct RuleSetPayload {
  std::uint64_t version = 0;
  // SHA-256 (lower-case hex) of the previous version's payload text; none for
  // a version saved without a previous one.
  std::optional<std::string> prev_hash;
  RuleSet rules;
  std::string slip;       // rules_slip_text of `rules`
  std::string slip_hash;  // SHA-256 (lower-case hex) of `slip`

  friend bool operator==(const RuleSetPayload&, const RuleSetPayload&) = default;
};

// The payload as a JSON value; its canonical text is what gets signed.
// `prev_hash` is always present, null when none.
Json rule_set_payload_to_value(const RuleSetPayload& payload);

// Reads a payload ("struct RuleSetPayload"): `version`, `rules`, `slip` and
// `slip_hash` required, `prev_hash` null or left out for none.
ReadResult<RuleSetPayload> read_rule_set_payload(const Json& value);
ReadResult<RuleSetPayload> rule_set_payload_from_str(std::string_view payload_text);

// Why a save did not happen.
class RulesSaveError {
 public:
  enum class Kind : std::uint8_t { Invalid, Duplicate, Widens, NoKey, Io, UnknownLayer };

  // The request body or YAML text did not read as a rule set (raised by the
  // callers of save_rules).
  static RulesSaveError invalid(std::string text) { return RulesSaveError(Kind::Invalid, std::move(text)); }
  // Two rules share this id.
  static RulesSaveError duplicate(std::string rule_id) { return RulesSaveError(Kind::Duplicate, std::move(rule_id)); }
  // An allow rule outside the base layers allows an action that the base
  // layers do not.
  static RulesSaveError widens(std::string layer, std::string rule_id, std::string action);
  static RulesSaveError no_key() { return RulesSaveError(Kind::NoKey, {}); }
  static RulesSaveError io(std::string text) { return RulesSaveError(Kind::Io, std::move(text)); }
  // An edit named a layer the rule set lacks (raised by the callers).
  static RulesSaveError unknown_layer(std::string name) {
    return RulesSaveError(Kind::UnknownLayer, std::move(name));
  }

  Kind kind() const { return kind_; }
  // The carried text: the Invalid, Io or UnknownLayer text, the Duplicate id,
  // the Widens layer name; empty for NoKey.
  const std::string& detail() const { return detail_; }
  // Widens only.
  const std::string& rule_id() const { return rule_id_; }
  const std::string& action() const { return action_; }

  // "invalid", "duplicate", "widens", "no_key", "io" or "unknown_layer".
  std::string_view wire_name() const;

  // The display form replies carry as their detail: `NoKey`,
  // `Duplicate("r1")`, `Io("No space left on device")`,
  // `Widens { layer: "Family", rule_id: "r3", action: "send" }`.
  std::string text() const;

  friend bool operator==(const RulesSaveError&, const RulesSaveError&) = default;

 private:
  RulesSaveError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string rule_id_;
  std::string action_;
};

// What saving reads and changes of the engine that holds the rules in force.
struct RulesSaveContext {
  // The live rules: replaced by a successful save, except for their kill
  // switch, which is state of the running service.
  RuleSet& live_rules;
  // The owner's signing key; null without a usable owner.key.
  const OwnerKey* owner_key;
  // The data folder; empty when none is known.
  const std::filesystem::path& data_dir;
  // log.db, where each save is recorded.
  SqliteDb& log_db;
};

// Saves a new rule set as the next version and makes it the live one; gives
// the new version number. In order: rule ids must be unique (Duplicate);
// allow rules outside the base layers must not widen them (Widens); the
// owner key (NoKey) and a data folder (Io "no data folder") must be there.
// The stored kill switch is always off. The version follows the current
// file when it passes its check against the owner's key, otherwise the
// newest history entry that does, otherwise it is 1. The history is written
// first, then the current file (Io with the system's text when a write
// fails), then the live rules are replaced and "rule-change" entries are
// appended to the ledger at `now` (a failed append does not fail the save).
std::expected<std::uint64_t, RulesSaveError> save_rules(RulesSaveContext engine, RuleSet rules, std::int64_t now);

// Checks a stored rules document against its own public key: the envelope
// (BadHex, BadKey, BadSignature), the payload (BadPayload), then the slip,
// which must be exactly the slip of the payload's rules and hash to
// `slip_hash` in lower-case hex (SlipMismatch). Callers that trust one
// signer compare `pubkey` themselves.
std::expected<RuleSetPayload, SignError> check_signed_rules(const SignedDoc& doc);

// The document in <data_dir>/rules.signed.json, or none when the folder is
// unknown (empty), the file is missing, is not UTF-8 text or does not read
// as a SignedDoc. No signature is checked.
std::optional<SignedDoc> read_signed_rules_file(const std::filesystem::path& data_dir);

// The documents of <data_dir>/rules.history.jsonl in file order: lines split
// at line feeds (a carriage return before one is dropped), lines that do not
// read as a SignedDoc skipped. When no line reads, the current file's
// document alone, if it reads. No signature is checked.
std::vector<SignedDoc> read_rules_history(const std::filesystem::path& data_dir);

// The loosest mode that the base layers give the action: over the rules of
// the base layers that have no agent and either name this action or name no
// action, service and scope. None when no such rule exists.
std::optional<Mode> loosest_base_mode(std::span<const Layer> layers, ActionKind action);

}  // namespace korva
