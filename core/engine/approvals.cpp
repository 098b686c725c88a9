#include "core/engine/approvals.hpp"

#include <algorithm>
#include <utility>

namespace korva {
namespace {

constexpr std::string_view kUpsertApproval =
    "INSERT INTO approvals(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json";
constexpr std::string_view kDeleteApproval = "DELETE FROM approvals WHERE id=?1";
constexpr std::string_view kUpsertAnswer =
    "INSERT INTO answers(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json";

AsksError db_err(SqliteError error) { return AsksError::db(std::move(error)); }

AsksResult<void> run_keyed(SqliteDb& db, std::string_view sql, std::string_view id,
                           std::optional<std::string_view> json) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(db_err(std::move(stmt.error())));
  if (auto ok = stmt->bind(1, id); !ok) return std::unexpected(db_err(std::move(ok.error())));
  if (json) {
    if (auto ok = stmt->bind(2, *json); !ok) return std::unexpected(db_err(std::move(ok.error())));
  }
  if (auto ok = stmt->run(); !ok) return std::unexpected(db_err(std::move(ok.error())));
  return {};
}

void erase_in_memory(AsksStore& store, std::string_view id) {
  std::erase_if(store.approvals, [id](const Approval& a) { return a.id == id; });
}

}  // namespace

AsksResult<void> upsert_approval_row(AsksStore& store, const Approval& approval) {
  return run_keyed(store.db, kUpsertApproval, approval.id, approval_json(approval));
}

AsksResult<void> store_approval(AsksStore& store, const Approval& approval) {
  if (auto ok = upsert_approval_row(store, approval); !ok) return ok;
  erase_in_memory(store, approval.id);
  store.approvals.push_back(approval);
  return {};
}

void push_approval(AsksStore& store, Approval approval) { store.approvals.push_back(std::move(approval)); }

AsksResult<void> delete_approval_row(AsksStore& store, std::string_view id) {
  return run_keyed(store.db, kDeleteApproval, id, std::nullopt);
}

AsksResult<void> remove_approval(AsksStore& store, std::string_view id) {
  if (auto ok = delete_approval_row(store, id); !ok) return ok;
  erase_in_memory(store, id);
  return {};
}

AsksResult<void> upsert_answer_rule(AsksStore& store, const AnswerRule& rule) {
  return run_keyed(store.db, kUpsertAnswer, rule.approval.id, answer_rule_json(rule));
}

AsksResult<void> revoke_saved_answer(AsksStore& store, std::string_view id) {
  auto found = store.answers.find(id);
  if (found == store.answers.end()) return std::unexpected(AsksError::of(AsksError::Kind::UnknownAnswerRule));
  AnswerRule revoked = found->second;
  revoked.revoked = true;

  // Both rows change together: a revoked mark without the deleted approval
  // (or the other way round) would disagree with itself after a restart.
  auto tx = SqliteTransaction::begin(store.db);
  if (!tx) return std::unexpected(db_err(std::move(tx.error())));
  if (auto ok = run_keyed(store.db, kUpsertAnswer, found->first, answer_rule_json(revoked)); !ok) return ok;
  if (auto ok = delete_approval_row(store, found->first); !ok) return ok;
  if (auto ok = tx->commit(); !ok) return std::unexpected(db_err(std::move(ok.error())));

  const std::string key = found->first;
  found->second = std::move(revoked);
  erase_in_memory(store, key);
  return {};
}

AsksResult<void> undo_saved_answer(AsksStore& store, std::string_view id, std::int64_t now) {
  auto found = store.answers.find(id);
  if (found == store.answers.end()) return std::unexpected(AsksError::of(AsksError::Kind::UnknownAnswerRule));
  if (now > found->second.undoable_until) return std::unexpected(AsksError::of(AsksError::Kind::UndoExpired));
  return revoke_saved_answer(store, id);
}

std::optional<std::string> next_once_approval_for(std::span<const Approval> approvals, std::string_view agent_id,
                                                  std::string_view action_hash, std::size_t& cursor) {
  while (cursor < approvals.size()) {
    const Approval& a = approvals[cursor++];
    if (a.kind == ApprovalKind::Once && a.agent_id == agent_id && a.action_hash && *a.action_hash == action_hash) {
      return a.id;
    }
  }
  return std::nullopt;
}

}  // namespace korva
