#include "core/engine/approvals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

Approval approval(std::string id, ApprovalKind kind = ApprovalKind::Mandate, std::string agent = "claude-code") {
  Approval a;
  a.id = std::move(id);
  a.kind = kind;
  a.agent_id = std::move(agent);
  a.action = ActionKind::Send;
  return a;
}

AsksStore open_store(const TempDir& dir) {
  auto store = open_asks_db(dir / "asks.db");
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return std::move(*store);
}

std::vector<std::string> ids_of(const std::vector<Approval>& approvals) {
  std::vector<std::string> out;
  for (const auto& a : approvals) out.push_back(a.id);
  return out;
}

std::vector<std::string> approval_rows(AsksStore& store) {
  auto rows = query_json_column(store.db, "SELECT id FROM approvals ORDER BY id");
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<std::string>{};
}

TEST(Approvals, StoreAppendsANewIdAndMovesAReplacedOneToTheEnd) {
  TempDir dir;
  AsksStore store = open_store(dir);
  for (const auto* id : {"m1", "m2", "m3"}) ASSERT_TRUE(store_approval(store, approval(id)));
  Approval changed = approval("m1");
  changed.max_uses = 2;
  ASSERT_TRUE(store_approval(store, changed));
  EXPECT_EQ(ids_of(store.approvals), (std::vector<std::string>{"m2", "m3", "m1"}));
  EXPECT_EQ(store.approvals.back().max_uses, 2u);
  EXPECT_EQ(approval_rows(store), (std::vector<std::string>{"m1", "m2", "m3"}));

  AsksStore reopened = open_store(dir);
  ASSERT_EQ(reopened.approvals.size(), 3u);
}

TEST(Approvals, SameIdTwiceInMemoryIsRemovedTwice) {
  TempDir dir;
  AsksStore store = open_store(dir);
  push_approval(store, approval("dup"));
  push_approval(store, approval("keep"));
  push_approval(store, approval("dup"));
  ASSERT_TRUE(store_approval(store, approval("dup")));
  EXPECT_EQ(ids_of(store.approvals), (std::vector<std::string>{"keep", "dup"}));

  push_approval(store, approval("dup"));
  ASSERT_TRUE(remove_approval(store, "dup"));
  EXPECT_EQ(ids_of(store.approvals), (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(approval_rows(store).empty());
  EXPECT_TRUE(remove_approval(store, "nothing-here"));
}

TEST(Approvals, FailedWritesLeaveMemoryAsTheDatabaseIs) {
  TempDir dir;
  AsksStore store = open_store(dir);
  ASSERT_TRUE(store_approval(store, approval("m1")));
  ASSERT_TRUE(store.db.exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON approvals BEGIN SELECT RAISE(ABORT, 'locked'); END;"
      "CREATE TRIGGER no_insert BEFORE INSERT ON approvals BEGIN SELECT RAISE(ABORT, 'locked'); END;"));

  // A used-up approval whose row could not be deleted must stay in memory,
  // or it would silently come back at the next start.
  auto removed = remove_approval(store, "m1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), AsksError::Kind::Db);
  EXPECT_EQ(ids_of(store.approvals), (std::vector<std::string>{"m1"}));

  auto stored = store_approval(store, approval("m2"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(ids_of(store.approvals), (std::vector<std::string>{"m1"}));
}

class SavedAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_);
    Approval saved = approval("answer-A1", ApprovalKind::Answer);
    rule_ = AnswerRule{saved, 1000, 1000 + kAnswerUndoSeconds, false};
    ASSERT_TRUE(upsert_approval_row(store_, saved));
    push_approval(store_, saved);
    ASSERT_TRUE(upsert_answer_rule(store_, rule_));
    store_.answers.emplace(saved.id, rule_);
    ASSERT_TRUE(store_approval(store_, approval("m1")));
  }

  TempDir dir_;
  AsksStore store_;
  AnswerRule rule_;
};

TEST_F(SavedAnswers, RevokeKeepsTheRuleMarkedAndDeletesItsApproval) {
  ASSERT_TRUE(revoke_saved_answer(store_, "answer-A1"));
  EXPECT_TRUE(store_.answers.at("answer-A1").revoked);
  EXPECT_EQ(ids_of(store_.approvals), (std::vector<std::string>{"m1"}));
  // Revoking again repeats the steps harmlessly.
  ASSERT_TRUE(revoke_saved_answer(store_, "answer-A1"));

  AsksStore reopened = open_store(dir_);
  ASSERT_EQ(reopened.answers.size(), 1u);
  EXPECT_TRUE(reopened.answers.at("answer-A1").revoked);
  EXPECT_EQ(reopened.answers.at("answer-A1").approval, rule_.approval);
  EXPECT_EQ(ids_of(reopened.approvals), (std::vector<std::string>{"m1"}));

  auto unknown = revoke_saved_answer(store_, "answer-A9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "UnknownAnswerRule");
}

TEST_F(SavedAnswers, RevokeThatCannotDeleteTheApprovalChangesNeitherRow) {
  ASSERT_TRUE(store_.db.exec(
      "CREATE TRIGGER no_delete BEFORE DELETE ON approvals BEGIN SELECT RAISE(ABORT, 'locked'); END;"));
  auto result = revoke_saved_answer(store_, "answer-A1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AsksError::Kind::Db);
  EXPECT_FALSE(store_.answers.at("answer-A1").revoked);
  EXPECT_EQ(ids_of(store_.approvals), (std::vector<std::string>{"answer-A1", "m1"}));

  ASSERT_TRUE(store_.db.exec("DROP TRIGGER no_delete"));
  AsksStore reopened = open_store(dir_);
  EXPECT_FALSE(reopened.answers.at("answer-A1").revoked);
  EXPECT_EQ(ids_of(reopened.approvals).size(), 2u);
}

TEST_F(SavedAnswers, UndoWindowEndsAfterUndoableUntil) {
  auto late = undo_saved_answer(store_, "answer-A1", rule_.undoable_until + 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "UndoExpired");
  EXPECT_FALSE(store_.answers.at("answer-A1").revoked);

  ASSERT_TRUE(undo_saved_answer(store_, "answer-A1", rule_.undoable_until));
  EXPECT_TRUE(store_.answers.at("answer-A1").revoked);
  EXPECT_EQ(undo_saved_answer(store_, "nope", 0).error().text(), "UnknownAnswerRule");
}

TEST(Approvals, NextOnceApprovalForOneAgentAndAction) {
  const std::string hash(64, 'a');
  std::vector<Approval> list;
  auto once = [&](std::string id, std::string agent, std::optional<std::string> h) {
    Approval a = approval(std::move(id), ApprovalKind::Once, std::move(agent));
    a.action_hash = std::move(h);
    list.push_back(a);
  };
  once("once-A1", "claude-code", hash);
  once("once-A2", "claude-code", std::nullopt);       // no hash: left alone
  once("once-A3", "openclaw", hash);                  // another agent
  once("once-A4", "claude-code", std::string(64, 'b'));
  Approval answer = approval("answer-A5", ApprovalKind::Answer);
  answer.action_hash = hash;  // not a one-time approval
  list.push_back(answer);
  once("once-A6", "claude-code", hash);

  std::vector<std::string> found;
  std::size_t cursor = 0;
  while (auto id = next_once_approval_for(list, "claude-code", hash, cursor)) found.push_back(*id);
  EXPECT_EQ(found, (std::vector<std::string>{"once-A1", "once-A6"}));
}

}  // namespace
}  // namespace korva
