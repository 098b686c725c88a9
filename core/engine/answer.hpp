#pragma once
// Answering an ask: the person's no, yes or "always" becomes the ask's new
// status, the closing of its twins, a one-time approval for the exact action,
// a saved answer, and the ledger entries that record the answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/ask.hpp"
#include "core/engine/asks_error.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// How long the one-time approval of a yes counts, in seconds.
inline constexpr std::int64_t kOnceApprovalSeconds = 900;

// False when the advice is "no" because a value is untrusted or unknown or a
// limit is passed: then "always" is not offered.
bool always_offered(const Recommendation& recommendation);

// Answers one ask at `now` through `channel`. `always` counts only with
// `yes`. The answering device is taken from the store's `answer_device`
// slot, which the caller fills before and empties after the call.
//
// Gives the id of the saved answer made by "always", or none. Errors:
// `UnknownAsk`; `AlreadyAnswered` for a closed ask; `AlwaysNotOffered` when
// the advice forbids "always", or when the ask is about a shell command whose
// whole text is not known (a saved answer must be bound to the command); `Db`.
//
// All rows of one answer (the ask, its superseded twins, the removed and the
// new approvals, the saved answer) are written in one transaction, and memory
// changes only after it committed: a failure leaves both as they were, so
// the same answer can simply be given again. The ledger entries (`answer-rule`
// after "always", then `answer`) follow; a ledger failure does not undo or
// fail the answer, and leaves a line in korvad.log in `data_dir`.
AsksResult<std::optional<std::string>> asks_answer(AsksStore& store, std::string_view ask_id, bool yes,
                                                   bool always, std::int64_t now, SqliteDb& ledger,
                                                   const std::filesystem::path& data_dir, std::string_view channel);

// Appends the `answer` entry for the ask at `now`; `device` is written only
// when it is exactly 8 characters of 0-9 and a-f. The answer stands without
// its entry, so a failed append is not returned: it leaves a line in
// korvad.log in `data_dir`.
void log_answer(SqliteDb& ledger, const std::filesystem::path& data_dir, const Ask& ask, std::string_view answer,
                std::string_view channel, std::int64_t now, const std::optional<std::string>& device);

}  // namespace korva
