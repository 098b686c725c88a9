#pragma once
// The decision engine's state between two requests, and its opening over the
// data folder.
//
// The engine belongs to the service's main thread, which is the only one that
// touches it: no lock guards it. Opening fails only while it reads the signed
// rules and opens the three databases nothing works without (asks.db, log.db,
// lineage.db); every later store falls back to an empty state, so a damaged
// side file never stops the service from deciding.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/agent_files.hpp"
#include "core/action/lineage.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine_handle.hpp"
#include "core/engine/notices.hpp"
#include "core/engine/pass_store.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/engine/store_check.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/call_context.hpp"
#include "core/policy/rule_set.hpp"
#include "core/policy/spend.hpp"

namespace korva {

inline constexpr std::string_view kKilledFlagFile = "killed.flag";
inline constexpr std::string_view kAsksDbFile = "asks.db";
inline constexpr std::string_view kLogDbFileName = "log.db";
inline constexpr std::string_view kLedgerDbFile = "ledger.db";
// Every connection of the engine waits this long for a lock another
// process (the korva tool, a second reader) holds.
inline constexpr int kEngineBusyTimeoutMs = 5000;

// Why the engine could not be opened.
class EngineOpenError {
 public:
  enum class Kind : std::uint8_t { RulesNotVerified, Io, Damaged };

  static EngineOpenError rules_not_verified(std::string detail) {
    return EngineOpenError(Kind::RulesNotVerified, std::move(detail));
  }
  static EngineOpenError io(std::string detail) { return EngineOpenError(Kind::Io, std::move(detail)); }
  // log.db or asks.db failed its check: the file and what is wrong with it.
  static EngineOpenError damaged(StoreFault fault) {
    EngineOpenError error(Kind::Damaged, std::move(fault.fault));
    error.file_ = std::move(fault.file);
    return error;
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The damaged store's file name; empty for the other kinds.
  const std::string& file() const { return file_; }
  // "rules not verified: " or "io: ", then the detail; for a damaged store
  // "damaged: ", the file, ": " and what is wrong.
  std::string text() const;

  friend bool operator==(const EngineOpenError&, const EngineOpenError&) = default;

 private:
  EngineOpenError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::string file_;
};

// A spend reservation a pre-hook decision made, waiting for its post-hook.
struct OpenReservation {
  std::int64_t id = 0;
  std::int64_t amount = 0;
};

// When an ask may surface at once rather than wait: set for low-tier asks
// only. Nothing changes these after opening.
struct SurfaceTiers {
  bool low = true;
  bool money_send = false;
  bool irreversible_flagged = false;
};

struct Engine {
  // The rules in force. Their kill switch is also the engine's stopped state.
  RuleSet rules;
  AsksStore asks;
  SqliteDb log;
  LineageStore lineage;
  std::set<std::string, std::less<>> seen_agents;
  // Lasting effects of allowed actions and the providers that undo them.
  LastingEffects effects;
  // Agents the stop-after-blocks limit stopped while the kill switch was on:
  // their refusals were the stop's, not their own, so the resume releases
  // them.
  std::set<std::string, std::less<>> stopped_while_killed;
  // Where every file lives; none keeps the engine from writing any.
  std::optional<std::filesystem::path> data_dir;
  std::optional<OwnerKey> owner_key;
  // Project folders used when there is no data folder to read them from.
  std::vector<std::string> fallback_roots;
  // None when ledger.db could not be opened.
  std::optional<SpendLedger> spend;
  std::map<std::string, OpenReservation, std::less<>> open_reservations;
  AgentFiles agent_files;
  PassStore passes;
  SecondKeyState second_key;
  SurfaceTiers surface_tiers;
  // What the service told the person on its own lately, oldest first
  // (push_notice keeps the newest few).
  EngineNotices notices;
};

// The signed rules of the data folder as the engine's opening checks them:
// read, signed by the key in owner.pub, signature and payload sound. The
// korva tool asks the same before it puts agents in front of the service.
std::expected<RuleSet, EngineOpenError> checked_rules(const std::filesystem::path& data_dir);

// Opens the engine over the data folder: the signed rules checked against
// owner.pub (refused when another key signed them, whatever the signature
// says), killed.flag, asks.db, log.db, lineage.db with its salt, then the
// lasting effects of effects.json, the pass store, the owner key, ledger.db and the agent-files journal, then the
// second key's settings and state, and last the pass store compared with the
// ledger. Only the rules and the first three databases can fail it; log.db
// and asks.db are checked (check_engine_stores) before anything opens them
// for writing, so a damaged one is reported and left exactly as it is.
std::expected<Engine, EngineOpenError> engine_open(const std::filesystem::path& data_dir);

// The same, kept on the heap the way the service holds it.
std::expected<EngineHandle, EngineOpenError> engine_open_handle(const std::filesystem::path& data_dir);

// Appends one entry to the engine's ledger for a caller that goes on when
// the append fails: the failure leaves a line in the data folder's
// korvad.log (nothing when the engine has no data folder).
void append_engine_log(Engine& engine, std::string_view kind, const Json& body, std::int64_t ts);

}  // namespace korva
