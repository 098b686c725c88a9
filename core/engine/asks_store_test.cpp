/*
 * Runs the asks store against SQLite files in temporary folders and checks what a store holds in
 * memory against what its database keeps. Tests of loading write rows with plain SQL, close the
 * store and open the same folder again, since rows added behind a store's back show up at the next
 * opening. Tests of saving go through put_ask or supersede_twins and then read the database or
 * reopen it. The lookups for twins and approved asks work on the in-memory asks alone, which the
 * tests fill by hand.
 */
#include "core/engine/asks_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

// Asks made with the same agent and the same hash letter count as the same action, because the
// letter is repeated to fill the whole action_hash. The twin tests vary just these two and the
// status.
Ask make_ask(std::string id, std::string agent, char hash, AskStatus status) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = std::move(agent);
  a.request.action = ActionKind::Send;
  a.request.service = "gmail";
  a.action_hash = std::string(64, hash);
  a.status = status;
  a.created_ts = 1000;
  a.surface_at_ts = 1000;
  return a;
}

AsksStore open_store(const TempDir& dir) {
  auto store = open_asks_db(dir / "asks.db");
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return std::move(*store);
}

// Goes round put_ask so that a test can store text the engine itself would not write. The ASSERT
// checks need a void function and leave this helper alone when they fail: the calling test runs
// on.
void insert_row(AsksStore& store, std::string_view table_sql, std::string_view id, std::string_view json) {
  auto stmt = store.db.prepare(table_sql);
  ASSERT_TRUE(stmt) << stmt.error().message;
  ASSERT_TRUE(stmt->bind(1, id));
  ASSERT_TRUE(stmt->bind(2, json));
  ASSERT_TRUE(stmt->run());
}

constexpr std::string_view kInsertAsk = "INSERT INTO asks(id,json) VALUES(?1,?2)";
constexpr std::string_view kInsertApproval = "INSERT INTO approvals(id,json) VALUES(?1,?2)";
constexpr std::string_view kInsertAnswer = "INSERT INTO answers(id,json) VALUES(?1,?2)";

std::string stored_next(AsksStore& store) {
  auto rows = query_json_column(store.db, "SELECT v FROM q_meta WHERE k='next'");
  EXPECT_TRUE(rows);
  return rows && !rows->empty() ? rows->front() : std::string("<none>");
}

std::vector<std::string> ids_of(const std::vector<Ask>& asks) {
  std::vector<std::string> out;
  for (const auto& a : asks) out.push_back(a.id);
  return out;
}

TEST(AsksStore, FreshDatabaseHasItsTablesAndEmptyState) {
  TempDir dir;
  AsksStore store = open_store(dir);
  auto tables = query_json_column(store.db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, (std::vector<std::string>{"answers", "approvals", "asks", "q_meta"}));
  EXPECT_TRUE(store.asks.empty());
  EXPECT_TRUE(store.approvals.empty());
  EXPECT_TRUE(store.answers.empty());
  EXPECT_EQ(store.next_ask_number, 1);
  EXPECT_EQ(store.per_agent_open_limit, 20u);
  EXPECT_EQ(store.total_open_limit, 100u);
  EXPECT_FALSE(store.answer_device);
  EXPECT_EQ(store.supervision_pause.kind, SupervisionPause::Kind::None);
  EXPECT_FALSE(store.paused_until.on);
}

// A row that cannot be read costs that row alone: the opening still succeeds, the good rows load,
// and the bad ones stay in the table. Five ask rows go in, one ask comes out, and five rows are
// still there at the end.
TEST(AsksStore, OpeningSkipsUnreadableRowsAndLeavesThemInPlace) {
  TempDir dir;
  {
    AsksStore store = open_store(dir);
    const std::string good = ask_json(make_ask("A1", "claude-code", 'a', AskStatus::Waiting));
    insert_row(store, kInsertAsk, "A1", good);
    // The same record without connector_parked is refused.
    std::string lacking = good;
    // The trailing comma is cut out with the member, so the text stays valid JSON and the row is
    // refused for the missing member, not for its syntax.
    const std::string_view member = R"("connector_parked":false,)";
    lacking.erase(lacking.find(member), member.size());
    insert_row(store, kInsertAsk, "A2", lacking);
    insert_row(store, kInsertAsk, "A3", "not json");
    // Text after the record makes the row unreadable, while the trailing space and newline of A5
    // are accepted. A5 holds the record of A1, so it lands on the same id and adds no second ask.
    insert_row(store, kInsertAsk, "A4", good + " x");
    insert_row(store, kInsertAsk, "A5", good + " \n");
    insert_row(store, kInsertApproval, "empty", "{}");
    Approval ok;
    ok.id = "once-A1";
    ok.agent_id = "claude-code";
    insert_row(store, kInsertApproval, "once-A1", approval_json(ok));
    // The outer members are present here, but the approval inside is empty, and that is enough for
    // the answer to be skipped.
    insert_row(store, kInsertAnswer, "answer-A9",
               R"({"approval":{},"created_ts":1,"undoable_until":2,"revoked":false})");
    Approval saved = ok;
    saved.id = "answer-A1";
    saved.kind = ApprovalKind::Answer;
    // The row key differs from the approval's id on purpose, to show below which of the two
    // becomes the key in memory.
    insert_row(store, kInsertAnswer, "some-key", answer_rule_json(AnswerRule{saved, 5, 86405, false}));
  }
  AsksStore store = open_store(dir);
  ASSERT_EQ(store.asks.size(), 1u);  // A1 from rows A1 and A5 (same record id), nothing else
  std::string first;
  store.asks.walk([&first](const Ask& ask) {
    first = ask.id;
    return false;
  });
  EXPECT_EQ(first, "A1");
  ASSERT_EQ(store.approvals.size(), 1u);
  EXPECT_EQ(store.approvals[0].id, "once-A1");
  ASSERT_EQ(store.answers.size(), 1u);
  EXPECT_EQ(store.answers.begin()->first, "answer-A1");  // keyed by the approval's id, not the row key
  auto rows = query_json_column(store.db, "SELECT id FROM asks ORDER BY id");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 5u);
}

// The record's own id decides identity, not the row key. row-2 comes later both by insertion and
// by key, so the agent "second" is expected under either order.
TEST(AsksStore, TwoRowsWithTheSameRecordIdKeepTheLaterOne) {
  TempDir dir;
  {
    AsksStore store = open_store(dir);
    insert_row(store, kInsertAsk, "row-1", ask_json(make_ask("A7", "first", 'a', AskStatus::Waiting)));
    insert_row(store, kInsertAsk, "row-2", ask_json(make_ask("A7", "second", 'a', AskStatus::Waiting)));
  }
  AsksStore store = open_store(dir);
  ASSERT_EQ(store.asks.size(), 1u);
  EXPECT_EQ(store.asks.at("A7").request.agent_id, "second");
}

TEST(AsksStore, NextAskNumberFromQMeta) {
  struct Case {
    std::optional<std::string> stored;
    std::int64_t expected;
  };
  // A missing row or text that is not a whole number falls back to 1: trailing letters, a leading
  // space and an empty value all do. One leading plus is accepted, but "+-7" is not. A negative
  // number is taken as it stands. The largest 64-bit value still loads, and one more overflows and
  // gives 1.
  const std::vector<Case> cases = {
      {std::nullopt, 1}, {"42", 42}, {"12x", 1}, {"", 1}, {" 5", 1}, {"+7", 7}, {"+-7", 1},
      {"-3", -3}, {"9223372036854775807", 9223372036854775807}, {"9223372036854775808", 1},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the 'next' row of one case from reaching the following one.
    TempDir dir;
    {
      AsksStore store = open_store(dir);
      if (c.stored) insert_row(store, "INSERT INTO q_meta(k,v) VALUES(?1,?2)", "next", *c.stored);
    }
    EXPECT_EQ(open_store(dir).next_ask_number, c.expected) << c.stored.value_or("<none>");
  }
}

TEST(AsksStore, PutAskWritesTheRowAndNeverLowersNext) {
  TempDir dir;
  AsksStore store = open_store(dir);
  store.next_ask_number = 5;
  const Ask ask = make_ask("A4", "claude-code", 'b', AskStatus::Waiting);
  ASSERT_TRUE(put_ask(store, ask));
  EXPECT_TRUE(store.asks.empty());  // the caller puts it in
  EXPECT_EQ(stored_next(store), "5");

  // The stored number is raised while the store in memory still holds 5. The second put must
  // therefore compare with the database: writing its own 5 over the 9 would let numbers 5 to 8 be
  // given out again after a reopening.
  ASSERT_TRUE(store.db.exec("UPDATE q_meta SET v='9' WHERE k='next'"));
  Ask changed = ask;
  changed.status = AskStatus::Held;
  ASSERT_TRUE(put_ask(store, changed));
  EXPECT_EQ(stored_next(store), "9");

  AsksStore reopened = open_store(dir);
  ASSERT_EQ(reopened.asks.size(), 1u);
  // The second put used the same id, so it replaced the row: one ask comes back, with the changed
  // status.
  EXPECT_EQ(reopened.asks.at("A4"), changed);
  EXPECT_EQ(reopened.next_ask_number, 9);
}

TEST(AsksStore, FailedPutAskIsDbWithTheDatabaseMessage) {
  TempDir dir;
  AsksStore store = open_store(dir);
  // The trigger makes SQLite refuse the insert with a constraint error, code 19, and a message of
  // the test's choosing. The quotes in that message show that the error text escapes them.
  ASSERT_TRUE(
      store.db.exec("CREATE TRIGGER no_asks BEFORE INSERT ON asks BEGIN SELECT RAISE(ABORT, 'disk \"full\"'); END;"));
  auto result = put_ask(store, make_ask("A1", "g", 'a', AskStatus::Waiting));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AsksError::Kind::Db);
  EXPECT_EQ(result.error().text(), R"(Db(SqliteFailure { code: 19, message: "disk \"full\"" }))");
  // The failed row leaves no number behind either.
  EXPECT_EQ(stored_next(store), "<none>");
}

// The ask's row and its raised number land whole or not at all: when the
// number cannot be written, the row is not kept either, and a put inside a
// caller's own transaction is left to that caller to commit.
TEST(AsksStore, PutAskLandsTheRowAndTheNumberTogether) {
  TempDir dir;
  {
    AsksStore store = open_store(dir);
    store.next_ask_number = 7;
    // This time the ask's row can be written and the number cannot, so the put fails after part of
    // its work could have landed.
    ASSERT_TRUE(store.db.exec(
        "CREATE TRIGGER no_next BEFORE INSERT ON q_meta BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
    EXPECT_FALSE(put_ask(store, make_ask("A6", "g", 'a', AskStatus::Waiting)));
    // put_ask has to end the transaction it began even on failure. SQLite does not nest
    // transactions, so one left open would make the BEGIN IMMEDIATE below fail.
    EXPECT_FALSE(store.db.in_transaction());
    ASSERT_TRUE(store.db.exec("DROP TRIGGER no_next"));

    ASSERT_TRUE(store.db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(put_ask(store, make_ask("A7", "g", 'a', AskStatus::Waiting)));
    EXPECT_TRUE(store.db.in_transaction()) << "the caller's transaction stays the caller's";
    ASSERT_TRUE(store.db.exec("ROLLBACK"));
  }
  AsksStore reopened = open_store(dir);
  EXPECT_TRUE(reopened.asks.empty());
  // The store held 7 in memory, yet neither put left it in the database: the first was undone by
  // its failure, the second by the caller's ROLLBACK.
  EXPECT_EQ(reopened.next_ask_number, 1);
}

TEST(AsksStore, ErrorTextsAreTheVariantNames) {
  using K = AsksError::Kind;
  // These kinds are built from the kind alone and read as its bare name, unlike Db, whose text
  // also carries the database's message.
  const std::vector<std::pair<K, std::string>> cases = {
      {K::UnknownAsk, "UnknownAsk"},           {K::NotAuthenticated, "NotAuthenticated"},
      {K::AlreadyAnswered, "AlreadyAnswered"}, {K::UnknownAnswerRule, "UnknownAnswerRule"},
      {K::UndoExpired, "UndoExpired"},         {K::AlwaysNotOffered, "AlwaysNotOffered"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(asks_error_name(AsksError::of(kind)), text);
}

// A twin shares the agent and the action hash, has another id and is still open. Waiting, Held,
// TimedOut and ParkedForBrief count as open here; Killed, Approved and Superseded do not.
TEST(AsksStore, TwinsAreOtherOpenAsksOfTheSameAgentAndAction) {
  TempDir dir;
  AsksStore store = open_store(dir);
  const Ask self = make_ask("A5", "claude-code", 'a', AskStatus::Waiting);
  for (const Ask& a : {
           self,
           make_ask("A10", "claude-code", 'a', AskStatus::TimedOut),
           make_ask("A2", "claude-code", 'a', AskStatus::Held),
           make_ask("A3", "claude-code", 'a', AskStatus::ParkedForBrief),
           make_ask("A4", "openclaw", 'a', AskStatus::Waiting),       // another agent
           make_ask("A6", "claude-code", 'b', AskStatus::Waiting),    // another action
           make_ask("A7", "claude-code", 'a', AskStatus::Killed),     // closed
           make_ask("A8", "claude-code", 'a', AskStatus::Approved),   // closed
           make_ask("A9", "claude-code", 'a', AskStatus::Superseded), // closed
       }) {
    // Filled in memory without put_ask, so the database stays empty until supersede_twins saves
    // something. The count after reopening relies on this.
    store.asks.emplace(a.id, a);
  }
  std::vector<Ask> twins;
  // The cursor carries the place reached from one call to the next. Without it the search would
  // find the same first twin again, as nothing in the loop changes the asks.
  AskCursor cursor;
  while (auto twin = find_twin_open_ask(store, self, cursor)) twins.push_back(*twin);
  // Id text order: A10 before A2.
  EXPECT_EQ(ids_of(twins), (std::vector<std::string>{"A10", "A2", "A3"}));

  ASSERT_TRUE(supersede_twins(store, self, 5000));
  for (const auto& id : {"A10", "A2", "A3"}) {
    EXPECT_EQ(store.asks.at(id).status, AskStatus::Superseded) << id;
    EXPECT_EQ(store.asks.at(id).answered_ts, 5000) << id;
  }
  // The ask itself stays open, as does the same action from another agent. A7 was closed before,
  // so it keeps its status and gets no answer time.
  EXPECT_EQ(store.asks.at("A5").status, AskStatus::Waiting);
  EXPECT_EQ(store.asks.at("A4").status, AskStatus::Waiting);
  EXPECT_EQ(store.asks.at("A7").status, AskStatus::Killed);
  EXPECT_FALSE(store.asks.at("A7").answered_ts);

  AsksStore reopened = open_store(dir);
  EXPECT_EQ(reopened.asks.size(), 3u);  // only the superseded twins were saved
  EXPECT_EQ(reopened.asks.at("A2").status, AskStatus::Superseded);
}

TEST(AsksStore, ApprovedAsksInIdTextOrder) {
  // No database is opened here: the search needs just the asks in memory.
  AsksStore store;
  for (const Ask& a :
       {make_ask("A2", "g", 'a', AskStatus::Approved), make_ask("A10", "g", 'b', AskStatus::Approved),
        make_ask("A3", "g", 'a', AskStatus::DeniedByUser), make_ask("A1", "h", 'c', AskStatus::Approved)}) {
    store.asks.emplace(a.id, a);
  }
  std::vector<Ask> approved;
  AskCursor cursor;
  while (auto a = first_approved_ask(store, cursor)) approved.push_back(*a);
  EXPECT_EQ(ids_of(approved), (std::vector<std::string>{"A1", "A10", "A2"}));
  // A cursor that has reached the end keeps giving nothing.
  EXPECT_FALSE(first_approved_ask(store, cursor));
}

TEST(AsksStore, StripRuleIdPrefix) {
  struct Case {
    std::string id;
    std::string prefix;
    std::string expected;
  };
  // The prefix is removed as often as it repeats at the front, then the leading dots go:
  // "workwork..r1" becomes "..r1", then "r1". Dots and prefixes further in stay, as in "x.y" and
  // "x.work". An empty prefix strips just the dots, and an id that is nothing but the prefix ends
  // up empty.
  const std::vector<Case> cases = {
      {"workwork..r1", "work", "r1"}, {"r2", "work", "r2"},     {"..a.b", "", "a.b"},
      {"work.x.y", "work", "x.y"},    {"x.work", "work", "x.work"}, {"work", "work", ""},
  };
  std::vector<Rule> rules;
  for (const auto& c : cases) {
    Rule r;
    r.id = c.id;
    r.mode = Mode::Ask;
    rules.push_back(r);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A span of one rule, because each case brings its own prefix while a call takes one prefix
    // for all its rules.
    auto out = strip_rule_id_prefix(std::span<const Rule>(&rules[i], 1), cases[i].prefix);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, cases[i].expected) << cases[i].id;
    EXPECT_EQ(out[0].mode, Mode::Ask);
  }
  // Over the whole list the count and the order are kept, even for the rule whose id becomes
  // empty.
  auto all = strip_rule_id_prefix(rules, "work");
  ASSERT_EQ(all.size(), rules.size());
  EXPECT_EQ(all[0].id, "r1");
  EXPECT_EQ(all[1].id, "r2");
}

}  // namespace
}  // namespace korva
