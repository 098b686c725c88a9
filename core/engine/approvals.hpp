#pragma once
// The operations on the approvals and saved answers of the asks store. Each
// writes asks.db first and changes memory only after the write succeeded, so
// a failed write never leaves memory allowing more (or less) than the
// database will after the next start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/asks_error.hpp"
#include "core/engine/asks_store.hpp"
#include "core/model/approval.hpp"

namespace korva {

// Adds or replaces one approval: writes its row, then removes every approval
// with the same id from memory (the others keep their order) and appends the
// new one at the end.
AsksResult<void> store_approval(AsksStore& store, const Approval& approval);

// Writes the approval's row only.
AsksResult<void> upsert_approval_row(AsksStore& store, const Approval& approval);

// Appends to the in-memory list without looking for an equal id.
void push_approval(AsksStore& store, Approval approval);

// Deletes the approval's row only.
AsksResult<void> delete_approval_row(AsksStore& store, std::string_view id);

// Removes every approval with this id: the row is deleted first, and only
// then are they taken out of memory, so a failed delete cannot bring a used
// or withdrawn approval back at the next start while memory had let it go.
// An id that matches nothing is no error.
AsksResult<void> remove_approval(AsksStore& store, std::string_view id);

// Writes the saved answer's row only.
AsksResult<void> upsert_answer_rule(AsksStore& store, const AnswerRule& rule);

// Withdraws a saved answer: its row is rewritten with `revoked` true and its
// approval row deleted in one transaction, then memory follows. Unknown id:
// `UnknownAnswerRule`. Revoking twice is harmless. The undo window is the
// caller's to check (undo_saved_answer does).
AsksResult<void> revoke_saved_answer(AsksStore& store, std::string_view id);

// The undo of a saved answer: allowed up to and including its
// `undoable_until` (`UndoExpired` after it), then revoke_saved_answer.
AsksResult<void> undo_saved_answer(AsksStore& store, std::string_view id, std::int64_t now);

// Iterator step over the approvals from `cursor`: the id of the next
// one-time approval for this agent whose action hash is present and equal to
// the given one, moving the cursor past it.
std::optional<std::string> next_once_approval_for(std::span<const Approval> approvals, std::string_view agent_id,
                                                  std::string_view action_hash, std::size_t& cursor);

}  // namespace korva
