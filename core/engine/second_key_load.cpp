#include "core/engine/second_key_load.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/approvals.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {
namespace {

constexpr std::string_view kOncePrefix = "once-";
constexpr std::string_view kSecondKeyRulePrefix = "second-key:";
constexpr std::string_view kStepGiven = "given";

bool path_missing(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  // Only a clear "not there" counts as missing: a file we cannot even look
  // at may well exist, and then it must not read as "no second key".
  return status.type() == std::filesystem::file_type::not_found;
}

// The payload of an envelope the owner signed, or none. The key is compared
// as the exact lower-case text we write, on top of the signature check,
// because anyone can sign a document with a key of their own.
std::optional<std::string> owner_signed_payload(std::string_view text, const std::optional<std::string>& owner_pub) {
  if (!owner_pub) return std::nullopt;
  auto doc = signed_doc_from_str(text);
  if (!doc || doc->pubkey != *owner_pub || !check_signed_doc(*doc)) return std::nullopt;
  return std::move(doc->payload);
}

// What second_key.json says on its own, before the ledger is asked.
SecondKeyMode mode_from_settings_file(const std::filesystem::path& dir, const std::optional<std::string>& owner_pub) {
  const std::filesystem::path path = dir / kSecondKeySettingsFile;
  auto text = read_private_file(path);
  if (!text) return path_missing(path) ? SecondKeyMode::off() : SecondKeyMode::broken();

  const std::optional<std::string> payload = owner_signed_payload(*text, owner_pub);
  if (!payload) return SecondKeyMode::broken();
  auto settings = settings_from_json_text(*payload);
  if (!settings || settings->kind != kSecondKeySettingsKind) return SecondKeyMode::broken();
  for (const Holder& holder : settings->holders) {
    if (!valid_holder_id(holder.id)) return SecondKeyMode::broken();
  }
  return SecondKeyMode::on(std::move(*settings));
}

// What the ledger's "second_key" entries say, gathered as they stream by:
// whether there is a "settings" step, the version of the latest one when it
// is a number (the owner turning the second key off logs null), the highest
// numeric version of all of them, and the payees a second key accepted.
struct SecondKeyLedgerFacts {
  bool any_settings = false;
  std::optional<std::uint64_t> latest_version;
  std::optional<std::uint64_t> highest_version;
  std::set<std::string, std::less<>> payees;

  void add(const LogEntry& entry) {
    if (entry.kind != kSecondKeyLogKind) return;
    auto body = parse_json(entry.body);
    if (!body) return;
    const std::string_view step = json_str_ref(*body, "step");
    if (step == kSecondKeyStepSettings) {
      any_settings = true;
      const Json* version = body->find("version");
      const bool numeric = version && version->type() == Json::Type::Uint;
      latest_version = numeric ? std::optional(version->as_uint()) : std::nullopt;
      if (numeric) highest_version = std::max(highest_version.value_or(0), version->as_uint());
    } else if (step == kStepGiven) {
      const Json* payee = body->find("payee");
      if (payee && payee->is_string()) payees.insert(payee->as_string());
    }
  }
};

// A ledger that cannot be read has nothing to say: what was gathered before
// the failure is dropped, as if the ledger were empty.
SecondKeyLedgerFacts second_key_ledger_facts(SqliteDb& ledger) {
  SecondKeyLedgerFacts facts;
  auto read = for_each_log_entry_of_kind(ledger, kSecondKeyLogKind, [&](const LogEntry& e) { facts.add(e); });
  if (!read) return SecondKeyLedgerFacts{};
  return facts;
}

// The file alone cannot tell that it was put back from an older copy or
// removed by hand; the ledger, which only grows, can.
SecondKeyMode checked_against_ledger(SecondKeyMode mode, const SecondKeyLedgerFacts& logged) {
  if (!logged.any_settings) return mode;
  switch (mode.kind) {
    case SecondKeyMode::Kind::On: {
      const std::uint64_t version = mode.settings.version;
      if (logged.latest_version) {
        if (*logged.latest_version > version) return SecondKeyMode::broken();
      } else {
        // Turned off last: only settings saved after every logged version
        // may come back.
        if (version <= logged.highest_version.value_or(0)) return SecondKeyMode::broken();
      }
      return mode;
    }
    case SecondKeyMode::Kind::Off:
      return logged.latest_version ? SecondKeyMode::broken() : mode;
    case SecondKeyMode::Kind::Broken:
    case SecondKeyMode::Kind::NotLoaded:
      return mode;
  }
  return mode;
}

bool is_granted(const SecondKeyState& state, std::string_view ask_id) {
  return std::find(state.granted.begin(), state.granted.end(), ask_id) != state.granted.end();
}

// What survives of second_key_state.json. Each of its parts is taken on
// its own, so one damaged member does not throw away the others.
void merge_state_file(SecondKeyState& state, const std::filesystem::path& dir,
                      const std::optional<std::string>& owner_pub) {
  auto text = read_private_file(dir / kSecondKeyStateFile);
  if (!text) return;
  const std::optional<std::string> payload = owner_signed_payload(*text, owner_pub);
  if (!payload) return;
  auto value = parse_json(*payload);
  if (!value || !value->is_object() || json_str_ref(*value, "kind") != kSecondKeyStateKind) return;

  if (const Json* pending = value->find("pending")) {
    if (auto entries = read_map<Pending>(*pending, read_pending)) {
      for (auto& [id, entry] : *entries) state.pending.emplace(id, std::move(entry));
    }
  }
  if (const Json* granted = value->find("granted")) {
    if (auto ids = read_list<std::string>(*granted, read_string)) {
      for (std::string& id : *ids) {
        if (!is_granted(state, id)) state.granted.push_back(std::move(id));
      }
    }
  }
  if (const Json* clock = value->find("clock"); clock && clock->is_integer()) {
    if (auto read = read_i64(*clock)) state.clock = std::max(state.clock, *read);
  }
}

bool has_approval(const AsksStore& asks, std::string_view id) {
  return std::any_of(asks.approvals.begin(), asks.approvals.end(),
                     [&](const Approval& approval) { return approval.id == id; });
}

std::string once_approval_id(std::string_view ask_id) { return std::string(kOncePrefix) + std::string(ask_id); }

// The granted ask this allowed action may use up: the one whose one-time
// approval allowed it, else the first unexpired one-time approval of the same
// agent for the same action whose ask was granted. A one-time approval is
// live while now is before its expiry, the same rule the policy core and the
// decision apply.
std::optional<std::string> find_grant(const Engine& engine, const RuleVerdict& verdict, const Request& request,
                                      std::int64_t now) {
  const SecondKeyState& state = engine.second_key;
  if (verdict.consume_once) {
    std::string_view id = *verdict.consume_once;
    if (id.starts_with(kOncePrefix)) id.remove_prefix(kOncePrefix.size());
    if (is_granted(state, id)) return std::string(id);
  }
  const std::span<const Approval> approvals = engine.asks.approvals;
  const std::string hash = action_hash(request);
  std::size_t cursor = 0;
  while (auto id = next_once_approval_for(approvals, request.agent_id, hash, cursor)) {
    const Approval& approval = approvals[cursor - 1];
    if (!id->starts_with(kOncePrefix)) continue;
    if (approval.expires_at && !(now < *approval.expires_at)) continue;
    const std::string_view ask_id = std::string_view(*id).substr(kOncePrefix.size());
    if (is_granted(state, ask_id)) return std::string(ask_id);
  }
  return std::nullopt;
}

}  // namespace

std::string second_key_state_payload(const SecondKeyState& state) {
  Json::Array granted;
  granted.reserve(state.granted.size());
  for (const std::string& id : state.granted) granted.emplace_back(id);
  Json pending = Json::object();
  for (const auto& [id, entry] : state.pending) pending.set(id, pending_to_value(entry));
  return canonical_json(Json(Json::Object{
      {"clock", Json(state.clock)},
      {"granted", Json(std::move(granted))},
      {"kind", Json(kSecondKeyStateKind)},
      {"pending", std::move(pending)},
  }));
}

void save_second_key_state(const Engine& engine) {
  if (!engine.data_dir || !engine.owner_key) return;
  const SignedDoc doc = sign_canonical(*engine.owner_key, second_key_state_payload(engine.second_key));
  // A failed write leaves the previous file; the state in memory stays
  // right and the next change writes it again.
  (void)write_file_atomic(*engine.data_dir / kSecondKeyStateFile, signed_doc_write_compact(doc));
}

void load_second_key(Engine& engine) {
  if (!engine.data_dir) return;
  const std::filesystem::path& dir = *engine.data_dir;
  const std::optional<std::string> owner_pub =
      engine.owner_key ? std::optional(engine.owner_key->public_key_hex()) : std::nullopt;

  SecondKeyState& state = engine.second_key;
  const bool first_load = state.mode.kind == SecondKeyMode::Kind::NotLoaded;

  // A ledger that cannot be read has nothing to say against the file; the
  // settings file's own checks still stand. Only the second key's own
  // entries are read, one at a time.
  SecondKeyLedgerFacts logged = second_key_ledger_facts(engine.log);

  // Pending entries and grants live only here between loads: a reload
  // after a change of settings keeps them, and so the clock too, which only
  // ever moves forward.
  state.mode = checked_against_ledger(mode_from_settings_file(dir, owner_pub), logged);
  state.known_payees = std::move(logged.payees);

  if (!first_load) return;

  merge_state_file(state, dir, owner_pub);
  // A grant is worth something only while the one-time approval the
  // second key's yes made is still there to be used.
  std::erase_if(state.granted, [&](const std::string& id) { return !has_approval(engine.asks, once_approval_id(id)); });
  // Open asks are never closed, so memory holds every one of them.
  while (auto gone = first_pending_without_open_ask(state, engine.asks.asks.kept())) {
    second_key_pending_remove(state, *gone);
  }
  save_second_key_state(engine);
}

void apply_second_key(Engine& engine, RuleVerdict& verdict, const Request& request, std::int64_t now) {
  if (verdict.outcome.kind == RuleOutcomeKind::Deny) return;
  const std::optional<std::string_view> rule = second_key_rule_for(engine.second_key, request);
  if (!rule) return;
  const std::string rule_text = std::string(kSecondKeyRulePrefix) + std::string(*rule);

  const SecondKeyMode& mode = engine.second_key.mode;
  const bool broken = mode.kind == SecondKeyMode::Kind::Broken;
  const bool no_holder = mode.kind == SecondKeyMode::Kind::On && mode.settings.holders.empty();
  if (broken || no_holder) {
    // No one could give a second key: refuse rather than let the person's
    // yes alone carry an action the owner put under the two-person rule.
    verdict.outcome.kind = RuleOutcomeKind::Deny;
    verdict.reason = broken ? Reason::RuleNever : Reason::NoSecondHolder;
    verdict.locked_values.clear();
    verdict.rule_id = rule_text;
    return;
  }
  if (verdict.outcome.kind != RuleOutcomeKind::Allow) return;

  if (const std::optional<std::string> grant = find_grant(engine, verdict, request, now)) {
    std::erase(engine.second_key.granted, *grant);
    save_second_key_state(engine);
    return;
  }
  verdict.outcome.kind = RuleOutcomeKind::Ask;
  verdict.reason = Reason::RuleAsk;
  verdict.rule_id = rule_text;
  // The one-time approval was not used: it stays for the retry after the
  // second key is given.
  verdict.consume_once.reset();
}

}  // namespace korva
