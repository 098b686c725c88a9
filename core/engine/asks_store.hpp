#pragma once
// The asks store: asks.db and its in-memory state. It keeps every ask put to
// the person, the approvals, the saved answers and the counter that numbers
// the asks, and beside them the engine state that lives only in memory (the
// pauses, the day's interruption count, the open-ask limits). The store is
// owned by the engine on the service's main thread and has no lock.
//
// Every change follows one order: the row is written first, and the item in
// memory changes only once the write succeeded, so memory never claims what
// the database does not hold.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/ask_map.hpp"
#include "core/engine/asks_error.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/model/approval.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// The tables of asks.db, created when missing each time the store opens.
inline constexpr std::string_view kAsksSchema =
    "CREATE TABLE IF NOT EXISTS asks(id TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS approvals(id TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS answers(id TEXT PRIMARY KEY, json TEXT NOT NULL);\n"
    "             CREATE TABLE IF NOT EXISTS q_meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);";

inline constexpr std::size_t kPerAgentOpenLimit = 20;
inline constexpr std::size_t kTotalOpenLimit = 100;

// The person's pause of small questions: on, until a Unix time.
struct PausedUntil {
  bool on = false;
  std::int64_t until = 0;

  friend bool operator==(const PausedUntil&, const PausedUntil&) = default;
};

// The person's pause of the whole service: none, open-ended, or until a time.
struct SupervisionPause {
  enum class Kind { None, Open, Until };
  Kind kind = Kind::None;
  std::int64_t until = 0;  // for `Until` only

  friend bool operator==(const SupervisionPause&, const SupervisionPause&) = default;
};

// How many asks interrupted the person on one local day.
struct Interruptions {
  std::int64_t day = 0;
  std::uint32_t count = 0;

  friend bool operator==(const Interruptions&, const Interruptions&) = default;
};

struct AsksStore {
  SqliteDb db;
  // Ordered by the id's bytes, so A10 comes before A9. Only the asks that
  // are not closed are held in memory; closed ones are read from their rows
  // in `db`, which the map uses through the connection's handle.
  AskMap asks;
  // In insertion order: the policy core takes the first that fits.
  std::vector<Approval> approvals;
  // Saved answers by their approval's id.
  std::map<std::string, AnswerRule, std::less<>> answers;
  // For the length of one answer: the short id of the paired device giving it.
  std::optional<std::string> answer_device;
  std::map<std::string, std::uint32_t, std::less<>> consecutive_blocks;
  std::set<std::string, std::less<>> stopped_agents;
  std::int64_t next_ask_number = 1;
  std::size_t per_agent_open_limit = kPerAgentOpenLimit;
  std::size_t total_open_limit = kTotalOpenLimit;
  PausedUntil paused_until;
  SupervisionPause supervision_pause;
  Interruptions interruptions;
  std::int64_t tz_offset = 0;
};

// ---- Opening ----------------------------------------------------------------

// Creates the tables when missing and loads the rows: asks by their `id`
// member (a later row with the same id replaces an earlier one; closed asks
// are left in their rows and read from there), approvals
// in row order, saved answers by their approval's id, and the next ask
// number from q_meta (1 when missing or not a signed decimal number). A row
// that does not read is skipped and left in its table untouched. A failure
// of the creation or of a query is `Db`.
AsksResult<AsksStore> open_asks_store(SqliteDb db);

// Opens (creating) the file and then the store as above.
AsksResult<AsksStore> open_asks_db(const std::filesystem::path& path);

// The text of the first column of every row of a constant query, in row
// order. A value that is not text cannot be a record's JSON and is passed
// over like any other unreadable row.
AsksResult<std::vector<std::string>> query_json_column(SqliteDb& db, std::string_view sql);

// ---- Asks -------------------------------------------------------------------

// Writes the ask's row, then raises q_meta 'next' to the store's next ask
// number (the stored value never goes down). Two statements without a
// transaction of their own; the first failure is `Db`. The asks map is not
// changed: the caller puts the ask in after a successful save.
AsksResult<void> put_ask(AsksStore& store, const Ask& ask);

// The ask with this id, or null.
const Ask* find_ask(const AsksStore& store, std::string_view id);

// Where a walk over the asks map stands: the id visited last.
struct AskCursor {
  std::optional<std::string> last;
};

// Iterator step over the asks that are not closed, in id order: a copy of
// the next ask after the cursor that is a twin of `of` (another id, the same
// action hash and agent, and waiting, held, timed out or parked).
std::optional<Ask> find_twin_open_ask(const AsksStore& store, const Ask& of, AskCursor& cursor);

// Closes every twin of the ask as superseded at `now`, each saved and then
// replaced in the map, in id order. Stops at the first failing save; twins
// already handled stay superseded.
AsksResult<void> supersede_twins(AsksStore& store, const Ask& ask, std::int64_t now);

// Iterator step over the asks map in id order: a copy of the next approved
// ask after the cursor.
std::optional<Ask> first_approved_ask(const AsksStore& store, AskCursor& cursor);

// ---- Rule ids ---------------------------------------------------------------

// Copies of the rules with the prefix (every repetition of it) and then every
// leading '.' taken off their ids, so the rules of two layers whose ids carry
// the layer's name can be compared.
std::vector<Rule> strip_rule_id_prefix(std::span<const Rule> rules, std::string_view prefix);

}  // namespace korva
