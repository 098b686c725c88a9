#include "core/engine/ask_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ask_wait.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/new_ask.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

constexpr std::int64_t kT = 1'700'000'000;

const WaitSettings kMin5{WaitChoice::of(WaitChoiceKind::Min5), OnTimeout::deny()};
const WaitSettings kHour1{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::deny()};
// From minute 330 an hour's wait runs out at 06:30 and is held until 07:00.
const WaitSettings kHour1Hold7{WaitChoice::of(WaitChoiceKind::Hour1), OnTimeout::hold_until_minute_of_day(420)};
const WaitSettings kForever{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};

constexpr AskStatus kClosed[] = {AskStatus::Approved, AskStatus::DeniedByUser, AskStatus::Killed,
                                 AskStatus::RefusedFlood, AskStatus::Superseded};

Ask make_ask(std::string id, AskStatus status, WaitSettings wait, std::string agent = "claude-code",
             std::int64_t surface_delay = 0) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = std::move(agent);
  a.action_hash = std::string(64, 'a');
  a.created_ts = kT;
  a.created_minute = 330;
  a.surface_at_ts = kT + surface_delay;
  a.wait = wait;
  a.status = status;
  return a;
}

AsksStore open_store(const TempDir& dir) {
  auto store = open_asks_db(dir / "asks.db");
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return std::move(*store);
}

// Saves the ask's row and puts it in the map, as the engine does.
void add(AsksStore& store, const Ask& ask) {
  ASSERT_TRUE(put_ask(store, ask));
  store.asks.insert_or_assign(ask.id, ask);
}

// The stored row's text.
std::string row_of(AsksStore& store, std::string_view id) {
  auto stmt = store.db.prepare("SELECT json FROM asks WHERE id=?1");
  EXPECT_TRUE(stmt && stmt->bind(1, id));
  EXPECT_TRUE(stmt->step().value_or(false));
  return stmt->column_text(0).value_or("");
}

TEST(AskMap, SweepAfterManyClosedAsksTimesOutTheOpenOnesAtTheirTime) {
  TempDir dir;
  std::vector<std::string> closed_rows;
  {
    AsksStore store = open_store(dir);
    // Closed asks whose waits ran out long ago: no sweep may touch them.
    for (int i = 0; i < 3000; ++i) {
      add(store, make_ask("C" + std::to_string(i), kClosed[i % 5], i % 2 ? kMin5 : kHour1Hold7));
    }
    add(store, make_ask("W1", AskStatus::Waiting, kMin5));
    add(store, make_ask("W2", AskStatus::Waiting, kHour1));
    add(store, make_ask("W3", AskStatus::Waiting, kMin5, "claude-code", 100'000));  // surfaces later
    add(store, make_ask("H1", AskStatus::Waiting, kHour1Hold7));
    add(store, make_ask("P1", AskStatus::ParkedForBrief, kMin5));
    add(store, make_ask("T1", AskStatus::TimedOut, kMin5));
    add(store, make_ask("U1", AskStatus::Waiting, kForever));
    for (int i = 0; i < 3000; i += 499) closed_rows.push_back(row_of(store, "C" + std::to_string(i)));

    struct Step {
      std::int64_t at;
      std::vector<std::pair<std::string, AskStatus>> expected;
    };
    const std::vector<Step> steps = {
        {kT + 299, {{"W1", AskStatus::Waiting}, {"W2", AskStatus::Waiting}, {"H1", AskStatus::Waiting}}},
        {kT + 300, {{"W1", AskStatus::TimedOut}, {"W2", AskStatus::Waiting}, {"H1", AskStatus::Waiting}}},
        {kT + 3600, {{"W2", AskStatus::TimedOut}, {"H1", AskStatus::Held}, {"W3", AskStatus::Waiting}}},
        // The caller's time stepping back: the held ask is in its wait again.
        {kT + 100, {{"H1", AskStatus::Waiting}, {"W2", AskStatus::TimedOut}}},
        {kT + 5399, {{"H1", AskStatus::Held}}},
        {kT + 5400, {{"H1", AskStatus::TimedOut}, {"P1", AskStatus::ParkedForBrief}, {"U1", AskStatus::Waiting}}},
    };
    for (const Step& step : steps) {
      ASSERT_TRUE(update_ask_timeouts(store, step.at));
      for (const auto& [id, status] : step.expected) {
        EXPECT_EQ(store.asks.at(id).status, status) << id << " at T+" << step.at - kT;
      }
    }
    EXPECT_EQ(store.asks.at("T1").status, AskStatus::TimedOut);
    for (int i = 0; i < 3000; ++i) {
      EXPECT_EQ(store.asks.at("C" + std::to_string(i)).status, kClosed[i % 5]) << i;
    }

    // An ask changed in place through at() is looked at by the next sweep.
    store.asks.at("C0").status = AskStatus::Waiting;
    ASSERT_TRUE(update_ask_timeouts(store, kT + 5400));
    EXPECT_EQ(store.asks.at("C0").status, AskStatus::TimedOut);
  }

  // Opened again from its rows, the store knows which asks are open.
  AsksStore reopened = open_store(dir);
  ASSERT_EQ(reopened.asks.size(), 3007u);
  EXPECT_EQ(reopened.asks.at("W3").status, AskStatus::Waiting);
  ASSERT_TRUE(update_ask_timeouts(reopened, kT + 100'299));
  EXPECT_EQ(reopened.asks.at("W3").status, AskStatus::Waiting);
  ASSERT_TRUE(update_ask_timeouts(reopened, kT + 100'300));
  EXPECT_EQ(reopened.asks.at("W3").status, AskStatus::TimedOut);
  // The closed asks' rows were never written again.
  for (std::size_t k = 0; k < closed_rows.size(); ++k) {
    const int i = static_cast<int>(k) * 499;
    if (i == 0) continue;  // changed on purpose above
    EXPECT_EQ(row_of(reopened, "C" + std::to_string(i)), closed_rows[k]) << i;
  }
}

TEST(AskMap, OpenCountsAndTwinsLeaveClosedAsksOut) {
  TempDir dir;
  AsksStore store = open_store(dir);
  store.per_agent_open_limit = 3;
  store.total_open_limit = 6;
  for (int i = 0; i < 500; ++i) store.asks.emplace("C" + std::to_string(i), make_ask("C" + std::to_string(i), kClosed[i % 5], kMin5, "a"));
  store.asks.emplace("A1", make_ask("A1", AskStatus::Waiting, kMin5, "a"));
  store.asks.emplace("A2", make_ask("A2", AskStatus::Held, kMin5, "a"));
  store.asks.emplace("A3", make_ask("A3", AskStatus::TimedOut, kMin5, "a"));
  store.asks.emplace("B1", make_ask("B1", AskStatus::ParkedForBrief, kMin5, "b"));
  store.asks.emplace("B2", make_ask("B2", AskStatus::Waiting, kMin5, "b"));
  EXPECT_EQ(store.asks.open_count(), 4u);
  EXPECT_EQ(store.asks.open_count_of("a"), 2u);
  EXPECT_EQ(store.asks.open_count_of("b"), 2u);
  EXPECT_FALSE(open_ask_limit_reached(store, "a"));

  // An emplace over a taken id changes nothing; a replacement does.
  EXPECT_FALSE(store.asks.emplace("A3", make_ask("A3", AskStatus::Waiting, kMin5, "a")).second);
  EXPECT_FALSE(open_ask_limit_reached(store, "a"));
  store.asks.insert_or_assign("A3", make_ask("A3", AskStatus::Waiting, kMin5, "a"));
  EXPECT_TRUE(open_ask_limit_reached(store, "a"));
  EXPECT_FALSE(open_ask_limit_reached(store, "b"));
  store.asks.insert_or_assign("A1", make_ask("A1", AskStatus::Approved, kMin5, "a"));
  EXPECT_FALSE(open_ask_limit_reached(store, "a"));
  // An ask moved to another agent counts for that agent only.
  store.asks.at("A2").request.agent_id = "b";
  EXPECT_EQ(store.asks.open_count_of("a"), 1u);
  EXPECT_TRUE(open_ask_limit_reached(store, "b"));
  for (int i = 0; i < 2; ++i) store.asks.emplace("D" + std::to_string(i), make_ask("D" + std::to_string(i), AskStatus::Waiting, kMin5, "d"));
  EXPECT_EQ(store.asks.open_count(), 6u);
  EXPECT_TRUE(open_ask_limit_reached(store, "z")) << "six open in all";

  // The twins of an ask are found among the asks that are not closed, in
  // id order; the closed ones with the same action are passed over.
  const Ask of = make_ask("X", AskStatus::Waiting, kMin5, "a");
  std::vector<std::string> twins;
  AskCursor cursor;
  while (auto twin = find_twin_open_ask(store, of, cursor)) twins.push_back(twin->id);
  EXPECT_EQ(twins, (std::vector<std::string>{"A3"}));
}

TEST(AskMap, ApprovedAsksAreFoundByWhatTheyWereAbout) {
  AskMap asks;
  Ask approved = make_ask("A1", AskStatus::Approved, kMin5, "a");
  approved.request.action = ActionKind::Send;
  approved.request.service = "mail";
  approved.request.destination = "";
  approved.request.params = {Param{"to", "x@example.com", true, {}}, Param{"subject", "hi", false, {}},
                             Param{"cc", "y@example.com", true, {}}};
  asks.insert_or_assign("A1", approved);
  for (int i = 0; i < 200; ++i) {
    Ask other = approved;
    other.status = kClosed[1 + i % 4];
    asks.insert_or_assign("C" + std::to_string(i), other);
  }

  Request same = approved.request;
  same.params[1].value = "another subject";  // not decisive
  EXPECT_TRUE(asks.has_approved_like(same));
  Request no_destination = approved.request;
  no_destination.destination.reset();
  EXPECT_FALSE(asks.has_approved_like(no_destination)) << "no destination is not an empty one";
  Request swapped = approved.request;
  std::swap(swapped.params[0], swapped.params[2]);
  EXPECT_FALSE(asks.has_approved_like(swapped)) << "the values' order counts";
  Request joined = approved.request;
  joined.params[0].value = "x@example.comy@example.com";
  joined.params[2].value = "";
  EXPECT_FALSE(asks.has_approved_like(joined));
  Request other_agent = approved.request;
  other_agent.agent_id = "b";
  EXPECT_FALSE(asks.has_approved_like(other_agent));
  Request other_target = approved.request;
  other_target.scope = approved.request.scope + "/other";
  EXPECT_FALSE(asks.has_approved_like(other_target)) << "another target is not the same thing";

  asks.at("A1").status = AskStatus::Superseded;
  EXPECT_FALSE(asks.has_approved_like(same));
  asks.insert_or_assign("A1", approved);
  EXPECT_TRUE(asks.has_approved_like(same));
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// A store opened from its file keeps only the asks that are not closed; the
// closed ones are read back from their rows by every way of reading the map.
TEST(AskMapOnDisk, ClosedAsksLeaveMemoryAndAreReadFromTheirRows) {
  TempDir dir;
  Ask approved = make_ask("A2", AskStatus::Approved, kMin5);
  approved.request.service = "mail";
  {
    AsksStore store = open_store(dir);
    add(store, make_ask("A1", AskStatus::Waiting, kMin5));
    add(store, approved);
    add(store, make_ask("A3", AskStatus::DeniedByUser, kMin5));
    add(store, make_ask("A4", AskStatus::TimedOut, kMin5));
    // A closed ask whose row says something else stays in memory, as the
    // map was told.
    add(store, make_ask("A5", AskStatus::Killed, kMin5));
    Ask unsaved = make_ask("A5", AskStatus::Superseded, kMin5);
    store.asks.insert_or_assign("A5", unsaved);

    std::vector<std::string> kept;
    for (const auto& [id, ask] : store.asks.kept()) kept.push_back(id);
    EXPECT_EQ(kept, (std::vector<std::string>{"A1", "A4", "A5"}));
    EXPECT_EQ(store.asks.size(), 5u);
    EXPECT_EQ(store.asks.at("A5").status, AskStatus::Superseded) << "memory wins over the row";
    ASSERT_NE(store.asks.find("A2"), nullptr);
    EXPECT_EQ(*store.asks.find("A2"), approved);
    EXPECT_EQ(store.asks.find("A9"), nullptr);
    EXPECT_TRUE(store.asks.has_approved_like(approved.request)) << "a retired approval still counts";
  }

  AsksStore store = open_store(dir);
  std::vector<std::string> kept;
  for (const auto& [id, ask] : store.asks.kept()) kept.push_back(id);
  EXPECT_EQ(kept, (std::vector<std::string>{"A1", "A4"}));
  EXPECT_EQ(store.asks.size(), 5u);
  EXPECT_EQ(store.asks.at("A2"), approved);
  EXPECT_EQ(store.asks.at("A5").status, AskStatus::Killed) << "the row, once the map is read again";
  EXPECT_TRUE(store.asks.has_approved_like(approved.request));
  EXPECT_EQ(store.asks.unclosed(), (std::set<std::string, std::less<>>{"A1", "A4"}));
  EXPECT_EQ(store.asks.open_count(), 1u);

  // Walks merge memory and rows in id order, from any point.
  std::vector<std::pair<std::string, AskStatus>> walked;
  store.asks.walk([&](const Ask& ask) {
    walked.emplace_back(ask.id, ask.status);
    return true;
  });
  EXPECT_EQ(walked, (std::vector<std::pair<std::string, AskStatus>>{{"A1", AskStatus::Waiting},
                                                                    {"A2", AskStatus::Approved},
                                                                    {"A3", AskStatus::DeniedByUser},
                                                                    {"A4", AskStatus::TimedOut},
                                                                    {"A5", AskStatus::Killed}}));
  AskCursor cursor{std::string("A1")};
  auto next = first_approved_ask(store, cursor);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "A2");
  EXPECT_FALSE(first_approved_ask(store, cursor));

  // A closed ask brought back for change is looked at again: reopened, it
  // is kept, swept and no longer counts as approved.
  store.asks.at("A2").status = AskStatus::Waiting;
  EXPECT_FALSE(store.asks.has_approved_like(approved.request));
  EXPECT_EQ(store.asks.open_count(), 2u);
  ASSERT_TRUE(update_ask_timeouts(store, kT + 301));
  EXPECT_EQ(store.asks.at("A2").status, AskStatus::TimedOut);
  EXPECT_TRUE(store.asks.kept().contains("A2"));

  // Closing an ask through the store takes it out of memory once its row
  // holds it; a new ask with the id of a closed one is not a new ask.
  Ask closed = store.asks.at("A1");
  closed.status = AskStatus::DeniedByUser;
  add(store, closed);
  EXPECT_FALSE(store.asks.kept().contains("A1"));
  EXPECT_EQ(store.asks.at("A1"), closed);
  EXPECT_FALSE(store.asks.emplace("A3", make_ask("A3", AskStatus::Waiting, kMin5)).second);
  EXPECT_EQ(store.asks.at("A3").status, AskStatus::DeniedByUser);
}

// Rows keyed by something else than their ask's id (written by hand) are
// found by the id, the last row of an ask counting.
TEST(AskMapOnDisk, AnAskIsReadFromItsLastRowWhateverItsKey) {
  TempDir dir;
  {
    AsksStore store = open_store(dir);
    const std::pair<std::string, Ask> rows[] = {{"A7", make_ask("A7", AskStatus::Approved, kMin5, "first")},
                                                {"row-2", make_ask("A7", AskStatus::Killed, kMin5, "second")},
                                                {"row-3", make_ask("A8", AskStatus::Killed, kMin5, "third")},
                                                {"A8", make_ask("A8", AskStatus::Approved, kMin5, "fourth")}};
    for (const auto& [key, ask] : rows) {
      auto stmt = store.db.prepare("INSERT INTO asks(id, json) VALUES(?1, ?2)");
      ASSERT_TRUE(stmt && stmt->bind(1, key) && stmt->bind(2, ask_json(ask)) && stmt->run());
    }
  }
  AsksStore store = open_store(dir);
  EXPECT_TRUE(store.asks.kept().empty());
  EXPECT_EQ(store.asks.at("A7").request.agent_id, "second");
  EXPECT_EQ(store.asks.at("A8").request.agent_id, "fourth");
  EXPECT_EQ(store.asks.size(), 2u);
  std::vector<std::string> agents;
  store.asks.walk([&](const Ask& ask) {
    agents.push_back(ask.request.agent_id);
    return true;
  });
  EXPECT_EQ(agents, (std::vector<std::string>{"fourth", "second"})) << "in the order of the rows' keys";
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// The asks a walk over every ask visits that fit `fits`, by id and status:
// the reference the indexed reads are held against.
std::vector<std::pair<std::string, AskStatus>> walked_where(const AskMap& asks,
                                                            const std::function<bool(const Ask&)>& fits) {
  std::vector<std::pair<std::string, AskStatus>> out;
  asks.walk([&](const Ask& ask) {
    if (fits(ask)) out.emplace_back(ask.id, ask.status);
    return true;
  });
  return out;
}

std::vector<std::pair<std::string, AskStatus>> sorted(std::vector<std::pair<std::string, AskStatus>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AskMapOnDisk, IndexedReadsFindWhatAWalkOverEveryAskFinds) {
  TempDir dir;
  {
    AsksStore store = open_store(dir);
    // Asks of two agents over a few seconds, closed in every way and open.
    for (int i = 0; i < 300; ++i) {
      Ask ask = make_ask("C" + std::to_string(i), kClosed[i % 5], kMin5, i % 3 == 0 ? "b" : "a");
      ask.created_ts = kT + i % 7;
      add(store, ask);
    }
    for (int i = 0; i < 4; ++i) {
      Ask open = make_ask("W" + std::to_string(i), AskStatus::Waiting, kForever, "a");
      open.created_ts = kT + i;
      add(store, open);
    }
    // Rows the store did not write: an ask whose last row is under another
    // key, a row that is not JSON, a row that is not text, and a row whose
    // record names another time than its twin.
    Ask moved = make_ask("M1", AskStatus::Approved, kMin5, "a");
    moved.created_ts = kT + 2;
    for (const auto& [key, json] : std::vector<std::pair<std::string, std::string>>{
             {"M1", ask_json(make_ask("M1", AskStatus::Killed, kMin5, "a"))},
             {"row-m1", ask_json(moved)},
             {"junk", "{not json"}}) {
      auto stmt = store.db.prepare("INSERT INTO asks(id,json) VALUES(?1,?2)");
      ASSERT_TRUE(stmt && stmt->bind(1, key) && stmt->bind(2, json) && stmt->run());
    }
    ASSERT_TRUE(store.db.exec("INSERT INTO asks(id,json) VALUES('blob', x'00ff')"));
  }

  AsksStore store = open_store(dir);
  // Memory holds a closed ask its row does not: memory wins, for the walk
  // and for the indexed reads.
  Ask unsaved = store.asks.at("C3");
  unsaved.created_ts = kT + 6;
  unsaved.status = AskStatus::Approved;
  store.asks.insert_or_assign("C3", unsaved);

  for (const std::set<std::int64_t>& times :
       std::vector<std::set<std::int64_t>>{{kT}, {kT + 2, kT + 6}, {kT + 100}, {}}) {
    std::vector<std::pair<std::string, AskStatus>> indexed;
    store.asks.walk_made_at(times, [&](const Ask& ask) { indexed.emplace_back(ask.id, ask.status); });
    EXPECT_EQ(sorted(indexed), sorted(walked_where(store.asks, [&](const Ask& ask) {
                return times.contains(ask.created_ts);
              }))) << times.size();
  }
  for (const auto& [agent, since] : std::vector<std::pair<std::string, std::int64_t>>{
           {"a", kT}, {"a", kT + 3}, {"b", kT + 1}, {"c", kT}, {"", kT}, {"a", kT + 7}}) {
    std::vector<std::pair<std::string, AskStatus>> indexed;
    store.asks.walk_approved_of(agent, since, [&](const Ask& ask) { indexed.emplace_back(ask.id, ask.status); });
    const auto reference = walked_where(store.asks, [&](const Ask& ask) {
      return ask.request.agent_id == agent && ask.status == AskStatus::Approved && ask.created_ts >= since;
    });
    EXPECT_EQ(sorted(indexed), sorted(reference)) << agent << " " << since;
    if (agent == "a" && since == kT) {
      EXPECT_GT(reference.size(), 40u);
    }
  }

  // The reads go through the indexes, not through every row.
  for (const char* query : {"SELECT id FROM asks WHERE (CASE WHEN typeof(json)='text' AND json_valid(json) THEN "
                            "json_extract(json,'$.created_ts') END) = 1"}) {
    auto plan = store.db.prepare(std::string("EXPLAIN QUERY PLAN ") + query);
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->step().value_or(false));
    EXPECT_NE(plan->column_text(3).value_or("").find("USING INDEX asks_by_time"), std::string::npos);
  }
}

}  // namespace
}  // namespace korva
