/*
 * Turns a person's answer into stored records in three stages. The first works out everything in
 * local copies: the answered ask, its superseded twins and, for a yes, the approvals to remove and
 * to add. The second writes those rows to the asks database in one transaction, and the third
 * carries the same changes into the store's maps and lists and appends to the ledger. The order
 * matters: an error return before the commit finds nothing in memory to undo.
 */
#include "core/engine/answer.hpp"

#include <utility>
#include <vector>

#include "core/engine/approvals.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/evaluate.hpp"

namespace korva {
namespace {

AsksError db_err(SqliteError error) { return AsksError::db(std::move(error)); }

// Binds the approval to one exact action through `action_hash` and limits it in time: given at
// 1700000000, it expires at 1700000900. The id is built from the ask's id, so the ask "A1" gives
// "once-A1".
Approval once_approval_for(const Ask& ask, std::int64_t now) {
  Approval a;
  a.id = "once-" + ask.id;
  a.kind = ApprovalKind::Once;
  a.agent_id = ask.request.agent_id;
  a.action = ask.request.action;
  a.service = ask.request.service;
  a.allowed_values = decisive_values(ask.request);
  a.expires_at = now + kOnceApprovalSeconds;
  a.action_hash = ask.action_hash;
  a.command_sha256 = ask.command_sha256;
  // The currency is no part of the action's hash: the yes holds only for
  // the currency the person saw.
  if (moves_money_or_withdraws(a.action)) a.currency = ask.request.currency;
  return a;
}

// Sets neither `expires_at` nor `action_hash`, so the result is not tied to one exact action or to
// a time. What bounds it are the agent, action, service, scope prefix, values, amount, destination
// and command hash copied from the ask.
Approval saved_answer_for(const Ask& ask) {
  Approval a;
  a.id = "answer-" + ask.id;
  a.kind = ApprovalKind::Answer;
  a.agent_id = ask.request.agent_id;
  a.action = ask.request.action;
  a.service = ask.request.service;
  a.scope_prefix = ask.request.scope;
  a.allowed_values = decisive_values(ask.request);
  // The amount of this ask becomes the ceiling: an ask for 300 gives a maximum of 300. Without an
  // amount it stays unset, except for the money actions below.
  a.max_amount = ask.request.amount;
  // An ask about money whose amount could not be read gives no blank cheque:
  // the answer covers nothing above zero.
  if (!a.max_amount && moves_money_or_withdraws(a.action)) a.max_amount = 0;
  if (moves_money_or_withdraws(a.action)) a.currency = ask.request.currency;
  if (ask.request.destination) a.destinations = std::vector<std::string>{*ask.request.destination};
  a.command_sha256 = ask.command_sha256;
  return a;
}

// The entry holds the number of allowed values, not the values themselves. An approval without a
// service is logged with an empty one.
void log_answer_rule(SqliteDb& ledger, const std::filesystem::path& data_dir, const Ask& ask,
                     const Approval& approval, std::int64_t now) {
  Json body = Json::object();
  body.set("rule_id", approval.id);
  body.set("ask_id", ask.id);
  body.set("agent", approval.agent_id);
  body.set("action", action_kind_name(approval.action));
  body.set("service", approval.service.value_or(""));
  body.set("values", static_cast<std::uint64_t>(approval.allowed_values.size()));
  body.set("origin", "answer");
  (void)append_log_entry_or_log(ledger, data_dir, "answer-rule", body, now);
}

// Erasing by id first keeps the id from standing in the list twice. The new entry goes in through
// `push_approval`.
void replace_in_memory(AsksStore& store, Approval approval) {
  std::erase_if(store.approvals, [&approval](const Approval& a) { return a.id == approval.id; });
  push_approval(store, std::move(approval));
}

}  // namespace

// The reason counts only when the advice is "no": a yes with `OverLimit` is still offered, and so
// is a no with `Irreversible`.
bool always_offered(const Recommendation& recommendation) {
  if (recommendation.suggest != Suggest::No) return true;
  switch (recommendation.reason) {
    case RecommendationReason::ValueFromUntrusted:
    case RecommendationReason::ValueUnknown:
    case RecommendationReason::OverLimit: return false;
    // A reason added to the enum later lands here and is offered unless it is listed above.
    default: return true;
  }
}

void log_answer(SqliteDb& ledger, const std::filesystem::path& data_dir, const Ask& ask, std::string_view answer,
                std::string_view channel, std::int64_t now, const std::optional<std::string>& device) {
  Json body = Json::object();
  body.set("ask_id", ask.id);
  body.set("answer", answer);
  body.set("channel", channel);
  body.set("agent", ask.request.agent_id);
  body.set("action", action_kind_name(ask.request.action));
  body.set("service", ask.request.service);
  body.set("what", ask.shown.what);
  body.set("tool", ask.shown.tool);
  // A device that fails the check is left out, and the entry is still written without it.
  if (device && is_hex8(*device)) body.set("device", *device);
  // The answer stands without its entry: the ledger is a record of what
  // happened, not a gate in front of it. A lost entry leaves its trace.
  (void)append_log_entry_or_log(ledger, data_dir, "answer", body, now);
}

AsksResult<std::optional<std::string>> asks_answer(AsksStore& store, std::string_view ask_id, bool yes,
                                                   bool always, std::int64_t now, SqliteDb& ledger,
                                                   const std::filesystem::path& data_dir, std::string_view channel) {
  const Ask* found = find_ask(store, ask_id);
  if (found == nullptr) return std::unexpected(AsksError::of(AsksError::Kind::UnknownAsk));
  // A timed-out ask is not closed in this sense, so a late answer to it still counts.
  if (is_closed_status(found->status)) return std::unexpected(AsksError::of(AsksError::Kind::AlreadyAnswered));
  // Works on a copy, so the ask in the store keeps its old status if a later step returns an
  // error.
  Ask answered = *found;
  const bool saves = yes && always;
  if (saves) {
    if (!always_offered(answered.recommendation)) {
      return std::unexpected(AsksError::of(AsksError::Kind::AlwaysNotOffered));
    }
    // The request keeps only the start of a long command; a saved answer
    // without the whole command's hash would cover every command that starts
    // the same way.
    if (is_command_service(answered.request.service) && !answered.command_sha256) {
      return std::unexpected(AsksError::of(AsksError::Kind::AlwaysNotOffered));
    }
  }

  answered.status = yes ? AskStatus::Approved : AskStatus::DeniedByUser;
  answered.answered_ts = now;

  std::vector<Ask> twins;
  AskCursor cursor;
  // The cursor keeps the search position between calls. The twins are collected as changed copies,
  // and the store itself is left alone until the commit.
  while (auto twin = find_twin_open_ask(store, answered, cursor)) {
    twin->status = AskStatus::Superseded;
    twin->answered_ts = now;
    twins.push_back(std::move(*twin));
  }

  std::vector<std::string> replaced_once;
  std::optional<Approval> once;
  std::optional<AnswerRule> saved;
  if (yes) {
    std::size_t at = 0;
    // Collects the ids of one-time approvals this agent already has for the same action hash, so
    // the new yes replaces them instead of adding a second one.
    while (auto id = next_once_approval_for(store.approvals, answered.request.agent_id, answered.action_hash, at)) {
      replaced_once.push_back(std::move(*id));
    }
    once = once_approval_for(answered, now);
    if (saves) saved = AnswerRule{saved_answer_for(answered), now, now + kAnswerUndoSeconds, false};
  }

  {
    // An error return inside this block leaves without a commit and ends the life of `tx`, so rows
    // already written do not stay. The ledger is a separate database and takes no part in this
    // transaction.
    auto tx = SqliteTransaction::begin(store.db);
    if (!tx) return std::unexpected(db_err(std::move(tx.error())));
    if (!yes) {
      if (auto ok = put_ask(store, answered); !ok) return std::unexpected(std::move(ok.error()));
    }
    for (const auto& twin : twins) {
      if (auto ok = put_ask(store, twin); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (yes) {
      for (const auto& id : replaced_once) {
        if (auto ok = delete_approval_row(store, id); !ok) return std::unexpected(std::move(ok.error()));
      }
      if (auto ok = upsert_approval_row(store, *once); !ok) return std::unexpected(std::move(ok.error()));
      if (saved) {
        if (auto ok = upsert_approval_row(store, saved->approval); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = upsert_answer_rule(store, *saved); !ok) return std::unexpected(std::move(ok.error()));
      }
      if (auto ok = put_ask(store, answered); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(db_err(std::move(ok.error())));
  }

  // Committed: memory now follows the database.
  for (auto& twin : twins) {
    // The id is copied out first because the move empties the ask that holds it. The answered ask
    // is handled the same way at the end.
    std::string id = twin.id;
    store.asks.insert_or_assign(std::move(id), std::move(twin));
  }
  std::optional<std::string> saved_id;
  if (yes) {
    for (const auto& id : replaced_once) {
      std::erase_if(store.approvals, [&id](const Approval& a) { return a.id == id; });
    }
    // The one-time approval goes in before the saved answer. `once` is not needed again and is
    // moved, while `saved` is used several times below and is copied.
    replace_in_memory(store, std::move(*once));
    if (saved) {
      saved_id = saved->approval.id;
      replace_in_memory(store, saved->approval);
      store.answers.insert_or_assign(*saved_id, *saved);
      log_answer_rule(ledger, data_dir, answered, saved->approval, now);
    }
  }
  // Must run before `answered` is moved into the store. A no is logged as "no" even when `always`
  // was set, because `yes` is tested first.
  log_answer(ledger, data_dir, answered, !yes ? "no" : saves ? "always" : "yes", channel, now, store.answer_device);
  std::string id = answered.id;
  store.asks.insert_or_assign(std::move(id), std::move(answered));
  return saved_id;
}

}  // namespace korva
