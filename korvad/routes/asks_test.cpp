// The answer route's replies when the answer cannot be stored: a full disk
// and any other database failure are said in plain words with their own
// statuses, never as the conflict of an ask already answered.

#include "korvad/routes/asks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 00:00 UTC

class AsksRouteTest : public ::testing::Test {
 protected:
  AsksRouteTest() {
    korva::testing::build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value());
    engine_ = std::make_unique<Engine>(std::move(*opened));
    Ask ask;
    ask.id = "A1";
    ask.request.agent_id = "claude-code";
    ask.request.action = ActionKind::Send;
    ask.request.service = "gmail";
    ask.request.now_unix = kNow - 60;
    ask.action_hash = action_hash(ask.request);
    ask.status = AskStatus::Waiting;
    ask.created_ts = kNow - 60;
    ask.surface_at_ts = kNow - 60;
    ask.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Min15), OnTimeout::deny()};
    EXPECT_TRUE(put_ask(engine_->asks, ask));
    engine_->asks.asks.insert_or_assign(ask.id, ask);
  }

  std::string answer() {
    const ApiReply reply = asks_answer_route(*engine_, parse_json(R"({"id":"A1","yes":true})").value(), kNow);
    return std::to_string(reply.status) + " " + canonical_json(reply.body);
  }

  korva::testing::TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(AsksRouteTest, AFullDiskIs507InPlainWords) {
  const auto reply = answer_storage_failure_reply(
      dir_.path(), R"(Db(SqliteFailure { code: 13, message: "database or disk is full" }))");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 507);
  EXPECT_EQ(canonical_json(reply->body), R"({"error":"disk_full","message":"The disk is full, so the answer was not )"
                                         R"(saved. Free some space, then answer again."})");
  EXPECT_NE(korva::testing::read_file(dir_ / "korvad.log").find("an answer could not be stored: Db(SqliteFailure { code: 13"),
            std::string::npos);
  // The store's other errors are no storage failure.
  EXPECT_FALSE(answer_storage_failure_reply(dir_.path(), "AlreadyAnswered"));
  EXPECT_FALSE(answer_storage_failure_reply(dir_.path(), "UnknownAsk"));
}

TEST_F(AsksRouteTest, AnyOtherStorageFailureIs500InPlainWords) {
  ASSERT_TRUE(engine_->asks.db.exec(
      "CREATE TRIGGER no_approvals BEFORE INSERT ON approvals BEGIN SELECT RAISE(ABORT, 'broken'); END;"));
  ASSERT_TRUE(engine_->asks.db.exec(
      "CREATE TRIGGER no_changes BEFORE UPDATE ON asks BEGIN SELECT RAISE(ABORT, 'broken'); END;"));
  const std::string failed = answer();
  EXPECT_TRUE(failed.starts_with(R"(500 {"error":"storage_failed")")) << failed;
  EXPECT_EQ(failed.find("SqliteFailure"), std::string::npos) << failed;
  EXPECT_EQ(engine_->asks.asks.find("A1")->status, AskStatus::Waiting);
  // Answering an unknown ask is the conflict it always was.
  const ApiReply unknown = asks_answer_route(*engine_, parse_json(R"({"id":"A9","yes":true})").value(), kNow);
  EXPECT_EQ(unknown.status, 409);
}

}  // namespace
}  // namespace korva
