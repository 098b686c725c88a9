#include "core/proof/period_summary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

Json json(std::string_view text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

std::string member(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value == nullptr ? "<absent>" : canonical_json(*value);
}

class PeriodSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_log_db(dir_ / "log.db");
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  LogEntry add(std::string_view kind, std::string_view body, std::int64_t ts) {
    auto entry = append_log_entry(db_, kind, json(body), ts);
    EXPECT_TRUE(entry) << (entry ? "" : entry.error().text());
    return entry ? *entry : LogEntry{};
  }

  void exec(const std::string& sql) {
    auto ok = db_.exec(sql);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  Json summary(std::int64_t from, std::int64_t to) {
    auto result = day_summary(db_, from, to);
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    // The form over entries read beforehand, as closing a month uses it,
    // must sign the very same summary.
    auto entries = read_log_entries_between(db_, from, to);
    EXPECT_TRUE(entries);
    if (result && entries) {
      auto again = day_summary(db_, *entries, to);
      EXPECT_TRUE(again);
      if (again) EXPECT_EQ(canonical_json(*again), canonical_json(*result));
    }
    return result ? *result : Json();
  }

  Json month(std::int64_t from, std::int64_t to, AgentCounts counts = {}) {
    auto result = month_parts(db_, from, to, counts);
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    return result ? *result : Json();
  }

  TempDir dir_;
  SqliteDb db_;
};

TEST_F(PeriodSummaryTest, AnEmptyPeriodCountsNothingAndKeepsTheHeadBeforeIt) {
  const std::string zeros =
      R"({"answers":{"always":0,"no":0,"yes":0},"assistants":[],"log":{"entries":0,"first_seq":null,"head":)";
  const std::string rest =
      R"(,"last_seq":null},"money_actions":{"asked":0,"let_through":0,"refused":0},)"
      R"("passes":{"calls_allowed":0,"calls_asked":0,"calls_refused":0,"cancelled":0,"created":0,"used":0},)"
      R"("stopped_by":{},"stops":{"at":[],"count":0},"totals":{"allowed":0,"asked":0,"stopped":0}})";
  EXPECT_EQ(canonical_json(summary(0, 1000)), zeros + R"({"hash":"","seq":0})" + rest);

  add("decision", R"({"agent":"claude-code","outcome":"allow"})", 100);
  const LogEntry second = add("answer", R"({"answer":"yes"})", 200);
  add("answer", R"({"answer":"yes"})", 900);
  // The head is the newest entry before the period's end, here before its
  // start; an entry at the end itself is not in it.
  EXPECT_EQ(canonical_json(summary(300, 900)),
            zeros + R"({"hash":")" + second.hash + R"(","seq":2})" + rest);
}

TEST_F(PeriodSummaryTest, AMixedPeriodFollowsEveryCountingRule) {
  add("decision", R"({"agent":"claude-code","outcome":"allow"})", 500);  // before the period
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"decision", R"({"agent":"claude-code","outcome":{"kind":"allow"},"action":"pay","pass":"p1"})"},
      {"decision", R"({"agent":"claude-code","outcome":"allow"})"},
      {"decision", R"({"agent":"openclaw","outcome":"pending","action":"spend"})"},
      {"decision", R"({"agent":"openclaw","outcome":"deny","reason":"rule_never","action":"Pay","pass":"p1"})"},
      {"decision", R"({"outcome":7,"reason":"Rule_never"})"},
      {"decision", R"({"agent":"openclaw","outcome":{"kind":"ask"},"reason":"rule_never","action":"withdraw ","pass":"p2"})"},
      {"decision", R"({"agent":"mcp:files","outcome":{"kind":5},"action":"trade"})"},
      {"answer", R"({"answer":"yes"})"},
      {"answer", R"({"answer":"always"})"},
      {"answer", R"({"answer":"no"})"},
      {"answer", R"({"answer":"first_key","channel":"first_key"})"},
      {"answer", R"({"answer":1})"},
      {"pass", R"({"event":"pass.created"})"},
      {"pass", R"({"event":"pass.revoked"})"},
      {"pass", R"({"event":"pass.uses"})"},
      {"config-change", R"({"event":"kill"})"},
      {"config-change", R"({"event":"resume"})"},
      {"grant", R"({"event":"kill","outcome":"allow"})"},
      {"decision", R"({"agent":"claude-code","outcome":"allow"})"},  // its body is spoilt below
  };
  std::int64_t ts = 1000;
  LogEntry last;
  for (const auto& [kind, body] : entries) last = add(kind, body, ts++);
  add("decision", R"({"agent":"claude-code","outcome":"allow"})", 3000);  // after the period
  exec("UPDATE log_entries SET body='not json' WHERE seq=" + std::to_string(last.seq));

  const Json s = summary(1000, 2000);
  EXPECT_EQ(member(s, "log"),
            R"({"entries":19,"first_seq":2,"head":{"hash":")" + last.hash + R"(","seq":20},"last_seq":20})");
  EXPECT_EQ(member(s, "totals"), R"({"allowed":2,"asked":2,"stopped":3})");
  EXPECT_EQ(member(s, "answers"), R"({"always":1,"no":1,"yes":1})");
  EXPECT_EQ(member(s, "money_actions"), R"({"asked":1,"let_through":1,"refused":1})");
  EXPECT_EQ(member(s, "assistants"),
            R"([{"allowed":2,"asked":0,"id":"claude-code","name_en":")" + agent_label("claude-code").name_en +
                R"(","stopped":0},)"
                R"j({"allowed":0,"asked":0,"id":"mcp:files","name_en":"An assistant (Files)","stopped":1},)j"
                R"({"allowed":0,"asked":2,"id":"openclaw","name_en":")" + agent_label("openclaw").name_en +
                R"(","stopped":1},)"
                R"j({"allowed":0,"asked":0,"id":"unknown","name_en":"An assistant (Unknown)","stopped":1}])j");
  EXPECT_EQ(member(s, "stopped_by"), R"({"rule_never":1})");
  EXPECT_EQ(member(s, "passes"),
            R"({"calls_allowed":1,"calls_asked":1,"calls_refused":1,"cancelled":1,"created":1,"used":2})");
  EXPECT_EQ(member(s, "stops"), R"({"at":[1015],"count":1})");
  // A day or week summary carries none of the month's parts.
  EXPECT_EQ(s.size(), 8u);
  for (const char* key : {"deciders", "agents", "chain"}) EXPECT_EQ(s.find(key), nullptr) << key;
}

TEST_F(PeriodSummaryTest, OutcomeForms) {
  const struct {
    const char* body;
    const char* totals;
  } cases[] = {
      {R"({"outcome":{"kind":"allow"}})", R"({"allowed":1,"asked":0,"stopped":0})"},
      {R"({"outcome":"allow"})", R"({"allowed":1,"asked":0,"stopped":0})"},
      {R"({"outcome":"ask"})", R"({"allowed":0,"asked":1,"stopped":0})"},
      {R"({"outcome":{"kind":"pending","until":5}})", R"({"allowed":0,"asked":1,"stopped":0})"},
      {R"({"outcome":"pending"})", R"({"allowed":0,"asked":1,"stopped":0})"},
      {R"({"outcome":"deny"})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":"Allow"})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":"allow "})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":1})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":null})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":{"kind":true}})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":{"allow":"allow"}})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({"outcome":["allow"]})", R"({"allowed":0,"asked":0,"stopped":1})"},
      {R"({})", R"({"allowed":0,"asked":0,"stopped":1})"},
  };
  std::int64_t ts = 1000;
  for (const auto& c : cases) {
    add("decision", c.body, ts);
    const Json s = summary(ts, ts + 1);
    EXPECT_EQ(member(s, "totals"), c.totals) << c.body;
    // The agent-less decision is listed under "unknown" with the same class.
    const Json* agents = s.find("assistants");
    ASSERT_TRUE(agents != nullptr && agents->size() == 1) << c.body;
    EXPECT_EQ(json_str_ref(agents->as_array()[0], "id"), "unknown");
    ++ts;
  }
}

TEST_F(PeriodSummaryTest, OnlyPlainLowerCaseReasonsAreListed) {
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'a');
  for (const std::string& reason : {std::string("\"rule_never\""), "\"" + forty + "\"", "\"" + forty_one + "\"",
                                    std::string("\"Rule_never\""), std::string("\"rule-never\""),
                                    std::string("\"rule1\""), std::string("\"\""), std::string("\"rule never\""),
                                    std::string("\"r\\u00e8gle\""), std::string("5"), std::string("null")}) {
    add("decision", R"({"agent":"openclaw","outcome":"deny","reason":)" + reason + "}", 1000);
  }
  // A reason of an allowed or asked decision is never a stop reason.
  add("decision", R"({"agent":"openclaw","outcome":"ask","reason":"rule_never"})", 1000);
  const Json s = summary(1000, 1001);
  EXPECT_EQ(member(s, "stopped_by"), R"({")" + forty + R"(":1,"rule_never":1})");
  EXPECT_EQ(member(s, "totals"), R"({"allowed":0,"asked":1,"stopped":11})");
}

TEST_F(PeriodSummaryTest, MoneyActionsByExactTextAndPassesCountedOnce) {
  for (const char* action : {"pay", "spend", "trade", "withdraw", "Pay", "pay ", "payment", "send"}) {
    add("decision", std::string(R"({"outcome":"deny","pass":"p-1","action":")") + action + "\"}", 1000);
  }
  add("decision", R"({"outcome":"allow","pass":"p-1","action":"pay"})", 1000);
  add("decision", R"({"outcome":"ask","pass":"p-2","action":7})", 1000);
  add("decision", R"({"outcome":"ask","pass":7})", 1000);
  // A payment the person was asked about and answered No to is refused; a
  // No to anything else, or a yes, is not.
  add("decision", R"({"outcome":"ask","action":"pay"})", 1000);
  add("answer", R"({"answer":"no","action":"pay"})", 1000);
  add("answer", R"({"answer":"no","action":"send"})", 1000);
  add("answer", R"({"answer":"yes","action":"withdraw"})", 1000);
  const Json s = summary(1000, 1001);
  EXPECT_EQ(member(s, "money_actions"), R"({"asked":1,"let_through":1,"refused":5})");
  EXPECT_EQ(member(s, "passes"),
            R"({"calls_allowed":1,"calls_asked":1,"calls_refused":8,"cancelled":0,"created":0,"used":2})");
}

TEST_F(PeriodSummaryTest, OnlyTheFirstTwentyStopsAreListedAndCounted) {
  for (int i = 0; i < 25; ++i) add("config-change", R"({"event":"kill"})", 1000 + i);
  const Json s = summary(1000, 2000);
  std::string at;
  for (int i = 0; i < 20; ++i) at += (i == 0 ? "" : ",") + std::to_string(1000 + i);
  EXPECT_EQ(member(s, "stops"), R"({"at":[)" + at + R"(],"count":20})");
}

TEST_F(PeriodSummaryTest, AFailedLedgerReadIsAnErrorNotAnEmptyPeriod) {
  add("decision", R"({"outcome":"allow"})", 1000);
  exec("DROP TABLE log_entries");
  EXPECT_FALSE(day_summary(db_, 0, 2000).has_value());
  EXPECT_FALSE(month_parts(db_, 0, 2000, AgentCounts{}).has_value());
}

TEST_F(PeriodSummaryTest, AnUnreadableHeadIsAnErrorToo) {
  // A head row of the wrong shape would otherwise be signed as {0, ""}.
  add("decision", R"({"outcome":"allow"})", 1000);
  exec("UPDATE log_entries SET hash=x'6162' WHERE seq=1");
  EXPECT_FALSE(day_summary(db_, 2000, 3000).has_value());
  EXPECT_FALSE(day_summary(db_, std::span<const LogEntry>(), 3000).has_value());
}

TEST_F(PeriodSummaryTest, DecidersCountAnswersByChannelAndDevice) {
  const char* bodies[] = {
      R"({"answer":"first_key","channel":"first_key"})",
      R"({"answer":"always","channel":"cli"})",
      R"({"answer":"yes","channel":"app"})",
      R"({"answer":"no","channel":"notice"})",
      R"({"answer":"no","channel":"phone","device":"0a1b2c3d"})",
      R"({"answer":"yes","channel":"phone","device":"0a1b2c3d"})",
      R"({"answer":"no","channel":"phone","device":"0A1B2C3D"})",
      R"({"answer":"yes","channel":"phone"})",
      R"({"answer":"yes","channel":"phone","device":"0a1b2c3"})",
      R"({"answer":"yes","channel":"phone","device":5})",
      R"({"answer":"maybe","channel":"phone","device":"deadbeef"})",
      R"({"channel":"phone","device":"feedf00d"})",
      R"({"answer":"yes","channel":"email"})",
      R"({"answer":"yes","channel":"APP"})",
      R"({"answer":"yes"})",
      R"({"answer":"yes","channel":1})",
  };
  for (const char* body : bodies) add("answer", body, 1000);
  for (const char* step : {"asked", "asked", "given", "refused", "expired", "Asked", "later"}) {
    add("second_key", std::string(R"({"step":")") + step + "\"}", 1000);
  }
  add("second_key", R"({"holder":"x"})", 1000);
  const Json parts = month(1000, 1001, AgentCounts{3, 2});
  EXPECT_EQ(member(parts, "deciders"),
            R"({"phones":[{"device":"0a1b2c3d","no":1,"yes":1},{"device":"phone","no":1,"yes":3}],)"
            R"("second_key":{"expired":1,"given":1,"needed":2,"refused":1},"this_device":{"no":1,"yes":3}})");
  EXPECT_EQ(member(parts, "agents"), R"({"covered":3,"watching":2})");
  // "first_key" approves as a decider but is no answer of its own.
  EXPECT_EQ(member(summary(1000, 1001), "answers"), R"({"always":1,"no":3,"yes":9})");
}

TEST_F(PeriodSummaryTest, TheMonthChainIsCheckedFromItsFirstEntrysOwnLink) {
  EXPECT_EQ(member(month(0, 100), "chain"), R"({"from_seq":null,"to_seq":null,"unbroken":true})");
  for (int i = 0; i < 6; ++i) add("decision", R"({"outcome":"allow"})", 100 * (i + 1));
  EXPECT_EQ(member(month(250, 700), "chain"), R"({"from_seq":3,"to_seq":6,"unbroken":true})");

  // The month before no longer links to this month's first entry: outside
  // the month's own check.
  exec("UPDATE log_entries SET hash='" + std::string(64, 'f') + "' WHERE seq=2");
  EXPECT_EQ(member(month(250, 700), "chain"), R"({"from_seq":3,"to_seq":6,"unbroken":true})");

  // A broken second link inside the month is found.
  exec("UPDATE log_entries SET prev_hash='" + std::string(64, 'e') + "' WHERE seq=4");
  EXPECT_EQ(member(month(250, 700), "chain"), R"({"from_seq":3,"to_seq":6,"unbroken":false})");
  // So is an edited body.
  EXPECT_EQ(member(month(450, 700), "chain"), R"({"from_seq":5,"to_seq":6,"unbroken":true})");
  exec("UPDATE log_entries SET body='{}' WHERE seq=6");
  EXPECT_EQ(member(month(450, 700), "chain"), R"({"from_seq":5,"to_seq":6,"unbroken":false})");
}

TEST(MonthPartsTest, AFirstSeqWithNoPredecessorIsNoChain) {
  LogEntry entry{std::numeric_limits<std::int64_t>::min(), 5, "decision", "{}", std::string(64, '0'), ""};
  entry.hash = log_entry_hash(entry.seq, entry.ts, entry.kind, entry.body, entry.prev_hash);
  const std::vector<LogEntry> entries{entry};
  EXPECT_EQ(member(month_parts(entries, AgentCounts{}), "chain"),
            R"({"from_seq":-9223372036854775808,"to_seq":-9223372036854775808,"unbroken":false})");
}

TEST(AgentCoverageTest, CoveredIsTheDistinctIdsAndWatchingTheRest) {
  const struct {
    std::optional<std::string> file;
    AgentCounts counts;
  } cases[] = {
      {std::nullopt, {0, 0}},
      {"{", {0, 0}},
      {R"({"agents": []})", {0, 0}},
      {R"({"agents": [{"id": "a", "token_sha256": "d", "made": 1}, {"id": "b", "token_sha256": "e", "made": 2}]})",
       {2, 0}},
      {R"({"agents": [{"id": "a", "token_sha256": "d", "made": 1}, {"id": "a", "token_sha256": "e", "made": 2},)"
       R"( {"id": "b", "token_sha256": "f", "made": 3}]})",
       {2, 1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) write_file(agents_json_path(dir.path()), *c.file);
    EXPECT_EQ(agent_coverage_counts(dir.path()), c.counts) << c.file.value_or("<none>");
  }
}

}  // namespace
}  // namespace korva
