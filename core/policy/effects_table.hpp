#pragma once
// The effects table compiled into the program (config/effects-table.json):
// the account operations that passes speak of, each with its action kind,
// whether it can be taken back, whether it only makes a draft, and its
// labels. Here too are the operation entries of passes (`PassOp`) and the
// outcome of checking an operation against a pass (`PassVerdict`).
//
// An operation the table does not list counts as a point of no return: a
// pass must never let an agent do alone something nobody has judged safe.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

enum class EffectKind : std::uint8_t { Reversible, PointOfNoReturn };
inline constexpr std::array<std::string_view, 2> kEffectKindNames = {"reversible", "point_of_no_return"};

std::string_view effect_kind_name(EffectKind kind);
// The kind with exactly this wire name, or none.
std::optional<EffectKind> effect_kind_from_name(std::string_view name);

// One operation of the table. `service` "*" stands for any service.
struct EffectRow {
  std::string service;
  std::string op;  // dotted and lower case, such as "draft.create"
  ActionKind action = ActionKind::Read;
  EffectKind kind = EffectKind::PointOfNoReturn;
  bool draft = false;  // the operation only makes a draft or a tentative item
  std::string en;
  std::string ro;

  friend bool operator==(const EffectRow&, const EffectRow&) = default;
};

// Row order matters: every look-up takes the first row that matches.
struct EffectTable {
  std::vector<EffectRow> rows;

  friend bool operator==(const EffectTable&, const EffectTable&) = default;
};

// An operation named in a pass's or a pack's lists. `service` "*" covers
// every service.
struct PassOp {
  std::string service;
  std::string op;

  friend bool operator==(const PassOp&, const PassOp&) = default;
};

// What a pass lets happen, from the agent acting alone to nothing at all.
inline constexpr std::uint8_t kPassLevelAlone = 0;
inline constexpr std::uint8_t kPassLevelAsk = 1;
inline constexpr std::uint8_t kPassLevelBlocked = 2;

// Why, in a small number the ledger keeps with the decision.
inline constexpr std::uint8_t kPassCodeNoPass = 0;          // the agent has no pass
inline constexpr std::uint8_t kPassCodeAllExpired = 1;      // every pass of the agent has expired
inline constexpr std::uint8_t kPassCodeRevoked = 2;         // no live pass, and one was revoked
inline constexpr std::uint8_t kPassCodeStoreUntrusted = 3;  // store tampered or out of step
inline constexpr std::uint8_t kPassCodeNotListed = 4;       // in none of the pass's lists
inline constexpr std::uint8_t kPassCodeNever = 5;           // in the pass's `never` list
inline constexpr std::uint8_t kPassCodeAsksFirst = 6;       // in the pass's `asks_first` list
inline constexpr std::uint8_t kPassCodeWatch = 7;           // dial `watch`, not a reversible read
inline constexpr std::uint8_t kPassCodeDraftDial = 8;       // dial `draft`, a reversible change not a draft
inline constexpr std::uint8_t kPassCodeNoReturn = 9;        // a point of no return the dial keeps back
inline constexpr std::uint8_t kPassCodeValues = 10;         // send or share without listed decisive values
inline constexpr std::uint8_t kPassCodeMaxUses = 11;        // the pass's `max_uses` is reached
inline constexpr std::uint8_t kPassCodeAllowed = 12;        // the agent may do it alone

// The outcome of checking one operation against one pass, or against the
// pass store as a whole (then `pass_id` is empty).
struct PassVerdict {
  std::string pass_id;
  // Set only when the operation runs alone because it can be taken back:
  // a reversible change that is not a draft, under a dial that allows that.
  bool relies_on_undo = false;
  EffectKind effect = EffectKind::PointOfNoReturn;
  std::uint8_t level = kPassLevelBlocked;
  std::uint8_t code = kPassCodeNoPass;

  friend bool operator==(const PassVerdict&, const PassVerdict&) = default;
};

// ---- Readers and writers ------------------------------------------------
// Records read as objects (unknown members skipped, a repeated one refused)
// or as arrays of their fields in declared order.

ReadResult<EffectKind> read_effect_kind(const Json& v);
ReadResult<EffectRow> read_effect_row(const Json& v);
ReadResult<EffectTable> read_effect_table(const Json& v);
// A whole table document: the strict parse, then read_effect_table. Only
// "rows" is read; the other top-level members are for people.
ReadResult<EffectTable> effect_table_from_json_text(std::string_view text);

// {"service", "op"} or [service, op] (the pack file uses the array form).
ReadResult<PassOp> read_pass_op(const Json& v);
// Always the object form.
Json pass_op_to_value(const PassOp& op);

// ---- The embedded table -------------------------------------------------

// The rows of the embedded table, parsed on the first call from any thread
// and shared read-only afterwards. A table that does not read is fatal.
std::span<const EffectRow> effects_table();

// The row for an operation: the first row with exactly this service and op,
// else the first with service "*" and this op; the row counts only when its
// action is `action`. A row found by its exact service whose action differs
// gives none, without trying "*". A caller's service "*" matches only "*"
// rows. Comparisons are byte for byte.
const EffectRow* effects_row_find(std::string_view service, std::string_view op, ActionKind action);
// The same over any rows.
const EffectRow* effects_row_find(std::span<const EffectRow> rows, std::string_view service, std::string_view op,
                                  ActionKind action);

// The found row's kind; a point of no return when no row is found.
EffectKind effect_kind_of(std::string_view service, std::string_view op, ActionKind action);

// Whether a pass's entry covers the operation: the entry's service is "*"
// or equals `service`, and its op equals `op`, byte for byte.
bool pass_op_matches(const PassOp& entry, std::string_view service, std::string_view op);

PassVerdict pass_verdict(std::uint8_t level, std::uint8_t code, EffectKind effect, std::string_view pass_id);
// Level 0, code 12: the agent may do it alone.
PassVerdict pass_verdict_allowed(EffectKind effect, std::string_view pass_id, bool relies_on_undo);

}  // namespace korva
