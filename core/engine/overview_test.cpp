/*
 * Checks the overview report end to end: each fixture test fills a ledger, an asks store, a rule
 * set or files in a temporary folder, asks for the report at a fixed time and compares parts of
 * the JSON. Times are constants, so day borders fall where the test puts them. The report sweeps
 * ask time-outs and so changes the fixture's store, which one test reads back afterwards. The base
 * rules' modes and their sentence are checked without the fixture, from rule sets built in place.
 */
#include "core/engine/overview.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/asks_store.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

Json parsed(std::string_view text) { return parse_json(text).value(); }

// The outcome object is written even without a kind. That way a test can tell a missing kind,
// which counts as stopped, from a missing agent, which counts under "unknown".
Json decision_body(std::optional<std::string> agent, std::optional<std::string> outcome) {
  Json body = Json::object();
  if (agent) body.set("agent", *agent);
  body.set("action", "read");
  body.set("service", "files");
  Json o = Json::object();
  if (outcome) o.set("kind", *outcome);
  body.set("outcome", std::move(o));
  return body;
}

// Waits until it is answered, so the time-out sweep that opens each report leaves its status
// alone. A test that wants an ask to expire replaces the wait and sets the surface time itself.
Ask open_ask(std::string id, std::string agent, AskStatus status = AskStatus::Waiting) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = std::move(agent);
  a.status = status;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  return a;
}

// Holds the stores and rules that a report reads. They start empty, and a test may change them
// between reports, since each call of report() looks at them afresh.
class Overview : public ::testing::Test {
 protected:
  Overview()
      : log_(std::move(open_log_db(dir_ / "log.db").value())),
        asks_(std::move(open_asks_db(dir_ / "asks.db").value())) {}

  // The report with or without the data folder.
  Json report(std::int64_t now, std::int64_t offset = 0, bool with_folder = true) {
    // An empty path makes the report skip the registry and the coverage list and find no
    // installations; the ledger and the asks are still read.
    const std::filesystem::path none;
    return overview_json(EngineView{rules_, with_folder ? dir_.path() : none, log_, asks_}, now, offset);
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded against the test.
  void decide(std::int64_t ts, const Json& body) { ASSERT_TRUE(append_log_entry(log_, "decision", body, ts)); }

  // A decision whose stored body is not JSON at all (the writer cannot make
  // one, so the row is changed after it was written).
  void decide_unreadable(std::int64_t ts) {
    // The row keeps its kind and time when the body is replaced, so the week still counts it while
    // today's counters pass it over.
    auto entry = append_log_entry(log_, "decision", Json::object(), ts);
    ASSERT_TRUE(entry);
    auto stmt = log_.prepare("UPDATE log_entries SET body = 'not json {' WHERE seq = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, entry->seq));
    ASSERT_TRUE(stmt->run());
  }

  // The folder name only keeps manifests apart; the agent's id comes from the manifest's own text.
  void manifest(const std::string& folder, std::string_view text) {
    std::filesystem::create_directories(dir_ / "backups" / folder);
    write_file(dir_ / "backups" / folder / "manifest.json", text);
  }

  // Puts the ask both in the database and in memory, because the report counts waiting asks from
  // the memory map alone.
  void add_ask(Ask a) {
    ASSERT_TRUE(put_ask(asks_, a));
    // The id is copied out first, since the call that needs it as the key also moves the ask away.
    std::string id = a.id;
    asks_.asks.insert_or_assign(std::move(id), std::move(a));
  }

  // The reference points into the report passed in, so that report must outlive it. An unknown id
  // fails the test and gives a null value instead.
  const Json& agent(const Json& r, std::string_view id) {
    for (const Json& a : r.find("agents")->as_array()) {
      if (json_str_ref(a, "id") == id) return a;
    }
    // Static, so the returned reference stays valid after the call.
    static const Json none;
    ADD_FAILURE() << "no agent " << id;
    return none;
  }

  // Declared before the stores, because members are built in this order: the folder must exist
  // before the databases open in it, and it goes away only after they are closed.
  TempDir dir_;
  SqliteDb log_;
  AsksStore asks_;
  RuleSet rules_;
};

// Pins the whole shape of the report, so a member added or renamed shows up here. Spaces is 1
// without any layer because the count starts at one, and every action kind lands under "never"
// because no rule covers it.
TEST_F(Overview, EmptyEverything) {
  EXPECT_EQ(canonical_json(report(1700000000, 0, false)),
            "{\"agents\":[],\"killed\":false,\"korva_paused\":null,\"now\":1700000000,\"paused_until\":null,"
            "\"practice_week\":[0,0,0,0,0,0,0],"
            "\"safe_start\":{\"allow\":[],\"ask\":[],\"never\":[\"read\",\"write\",\"send\",\"share\",\"delete\","
            "\"pay\",\"spend\",\"push\",\"secret\",\"trade\",\"withdraw\"]},\"spaces\":1,"
            "\"today\":{\"allowed\":0,\"asked\":0,\"stopped\":0,\"waiting\":0},"
            "\"week\":[0,0,0,0,0,0,0],\"week_total\":0}");
}

TEST(SafeStart, TheSentenceSaysWhatTheBaseRulesDo) {
  // Makes one base layer with a rule for each pair. The rules carry no agent, service or scope, so
  // nothing narrows them.
  const auto rules_of = [](std::initializer_list<std::pair<ActionKind, Mode>> modes) {
    Layer base;
    base.kind = LayerKind::Base;
    base.name = "Base";
    for (const auto& [action, mode] : modes) {
      Rule rule;
      rule.id = "r." + std::string(action_kind_name(action));
      rule.action = action;
      rule.mode = mode;
      base.rules.push_back(std::move(rule));
    }
    RuleSet rules;
    rules.layers.push_back(std::move(base));
    return rules;
  };
  // The first two cases fill all three groups. The last has only stopped actions, so no empty
  // group and no stray "; " may appear in its sentence.
  const struct {
    RuleSet rules;
    std::string_view sentence;
  } cases[] = {
      // Every kind a rule of its own, as a fresh data folder starts.
      {rules_of({{ActionKind::Read, Mode::Allow}, {ActionKind::Write, Mode::Ask}, {ActionKind::Send, Mode::Ask},
                 {ActionKind::Share, Mode::Ask}, {ActionKind::Delete, Mode::Ask}, {ActionKind::Pay, Mode::Ask},
                 {ActionKind::Spend, Mode::Ask}, {ActionKind::Push, Mode::Ask}, {ActionKind::Secret, Mode::Ask},
                 {ActionKind::Trade, Mode::Ask}, {ActionKind::Withdraw, Mode::Never}}),
       "Safe start: allowed without asking: reading; asks you first: changing files, sending, sharing, deleting, "
       "paying, spending, publishing, touching passwords or keys, trading; stopped: withdrawing."},
      // A kind no rule names is stopped.
      {rules_of({{ActionKind::Read, Mode::Allow}, {ActionKind::Write, Mode::Allow}, {ActionKind::Delete, Mode::Ask}}),
       "Safe start: allowed without asking: reading, changing files; asks you first: deleting; stopped: sending, "
       "sharing, paying, spending, publishing, touching passwords or keys, trading, withdrawing."},
      {RuleSet{},
       "Safe start: stopped: reading, changing files, sending, sharing, deleting, paying, spending, publishing, "
       "touching passwords or keys, trading, withdrawing."},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_start_sentence(c.rules), c.sentence);
}

// A pause holds while now is less than its end: at t - 1 it is reported, at t it is already over.
TEST_F(Overview, PausesEndExactlyAtTheirTime) {
  const std::int64_t t = 1700000000;
  // The two pauses are independent and reported under separate members; the expected texts are the
  // canonical JSON of each.
  struct Case {
    PausedUntil small;
    SupervisionPause whole;
    std::int64_t now;
    std::string paused_until;
    std::string korva_paused;
  };
  // An end time counts for nothing while the small pause is off. An open pause has no end, so its
  // 0 is ignored and it is reported as an object with a null "until", which differs from the plain
  // null of no pause.
  const std::vector<Case> cases = {
      {{true, t}, {}, t - 1, std::to_string(t), "null"},
      {{true, t}, {}, t, "null", "null"},
      {{false, t}, {}, t - 1, "null", "null"},
      {{}, {SupervisionPause::Kind::Until, t}, t - 1, "null", "{\"until\":" + std::to_string(t) + "}"},
      {{}, {SupervisionPause::Kind::Until, t}, t, "null", "null"},
      {{}, {SupervisionPause::Kind::Open, 0}, t + 999999, "null", "{\"until\":null}"},
  };
  for (const Case& c : cases) {
    // Both pauses are set in every round, so nothing carries over from the case before.
    asks_.paused_until = c.small;
    asks_.supervision_pause = c.whole;
    const Json r = report(c.now);
    EXPECT_EQ(canonical_json(*r.find("paused_until")), c.paused_until) << c.now;
    EXPECT_EQ(canonical_json(*r.find("korva_paused")), c.korva_paused) << c.now;
  }
}

// Runs through each way a body can be read: the known outcomes, a missing kind, a missing or
// wrongly typed agent, text that is not JSON, and JSON that is not an object.
TEST_F(Overview, CountsTodayByOutcomeAndAgent) {
  const std::int64_t day = 1700006400;  // a UTC midnight
  decide(day + 10, decision_body("claude-code", "allow"));
  decide(day + 20, decision_body("claude-code", "deny"));
  decide(day + 30, decision_body("claude-code", "ask"));
  decide(day + 40, decision_body("claude-code", "pending"));
  decide(day + 50, decision_body("claude-code", std::nullopt));  // no kind: stopped
  decide(day + 60, decision_body(std::nullopt, "allow"));        // no agent: "unknown"
  // An agent that is not a string is treated like a missing one, so this also goes to "unknown".
  Json numeric_agent = decision_body(std::nullopt, "allow");
  numeric_agent.set("agent", 5);
  decide(day + 70, numeric_agent);
  // Not a decision, so neither today's counters nor the week may include it, although it falls
  // within the day.
  ASSERT_TRUE(append_log_entry(log_, "pause", parsed("{\"until\":1}"), day + 80));
  // Yesterday's decision counts in the week only.
  decide(day - 5, decision_body("openclaw", "allow"));
  // Not JSON: skipped in today's counters; the week reads kinds only.
  decide_unreadable(day + 90);
  // JSON but not an object: counted under "unknown" as stopped.
  ASSERT_TRUE(append_log_entry(log_, "decision", Json("plain text"), day + 95));

  const Json r = report(day + 100);
  const Json& cc = agent(r, "claude-code");
  // The icon and names are taken from the report itself, so the comparison below fixes every other
  // member without repeating the label table.
  auto text = [&](std::string_view key) { return std::string(json_str_ref(cc, key)); };
  // Claude-code has one allow, two asked (ask and pending) and two stopped (deny and the missing
  // kind). The newest of these five is at day + 50.
  EXPECT_EQ(canonical_json(cc), "{\"allowed\":1,\"asked\":2,\"connected\":false,\"icon\":\"" + text("icon") +
                                    "\",\"id\":\"claude-code\",\"last_ts\":" + std::to_string(day + 50) +
                                    ",\"level\":\"watched\",\"name_en\":\"" + text("name_en") +
                                    "\",\"name_ro\":\"" + text("name_ro") +
                                    "\",\"stopped\":2,\"waiting\":0,\"watching\":false}");
  // Needed because the names above are compared with themselves and would match even when empty.
  EXPECT_FALSE(text("name_en").empty());
  const Json& unknown = agent(r, "unknown");
  EXPECT_EQ(unknown.find("allowed")->as_uint(), 2u);
  EXPECT_EQ(unknown.find("stopped")->as_uint(), 1u);
  EXPECT_EQ(unknown.find("last_ts")->as_int(), day + 95);
  EXPECT_EQ(r.find("agents")->size(), 2u);  // openclaw decided only yesterday
  // The totals add both agents: 1 + 2 allowed, 2 asked, 2 + 1 stopped.
  EXPECT_EQ(canonical_json(*r.find("today")), "{\"allowed\":3,\"asked\":2,\"stopped\":3,\"waiting\":0}");
  // Today's nine are the seven decisions up to day + 70, the unreadable one and the plain text.
  // Yesterday's single decision is in the slot before.
  EXPECT_EQ(canonical_json(*r.find("week")), "[0,0,0,0,0,1,9]");
  EXPECT_EQ(r.find("week_total")->as_uint(), 10u);
}

TEST_F(Overview, RepeatedReportsFollowABodyChangedInPlace) {
  // The same seq, time and hash with another body text each time: every
  // report must read the body as it is now, not as an earlier report saw it.
  const std::int64_t day = 1700006400;
  decide(day + 10, decision_body("claude-code", "allow"));
  decide(day + 20, decision_body("claude-code", "allow"));
  // Seq 2 is the second decision written above. Only its body changes; its kind and time stay.
  auto rewrite = [&](std::string_view body) {
    auto stmt = log_.prepare("UPDATE log_entries SET body = ?1 WHERE seq = 2");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, body));
    ASSERT_TRUE(stmt->run());
  };
  struct Step {
    std::string body;  // empty: leave the stored body as it is
    std::string today;
    std::vector<std::string> agents;
  };
  // The second step repeats the first with nothing changed, so it may be answered from kept facts.
  // Later steps change agent, then outcome, then readability, and the last goes back to a text
  // already seen.
  const std::vector<Step> steps = {
      {"", R"({"allowed":2,"asked":0,"stopped":0,"waiting":0})", {"claude-code"}},
      {"", R"({"allowed":2,"asked":0,"stopped":0,"waiting":0})", {"claude-code"}},
      {canonical_json(decision_body("openclaw", "deny")), R"({"allowed":1,"asked":0,"stopped":1,"waiting":0})",
       {"claude-code", "openclaw"}},
      {canonical_json(decision_body("openclaw", "ask")), R"({"allowed":1,"asked":1,"stopped":0,"waiting":0})",
       {"claude-code", "openclaw"}},
      {"not json {", R"({"allowed":1,"asked":0,"stopped":0,"waiting":0})", {"claude-code"}},
      {canonical_json(decision_body("claude-code", "allow")), R"({"allowed":2,"asked":0,"stopped":0,"waiting":0})",
       {"claude-code"}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].body.empty()) rewrite(steps[i].body);
    const Json r = report(day + 100);
    EXPECT_EQ(canonical_json(*r.find("today")), steps[i].today) << "step " << i;
    // Agents come out sorted by id, so the lists can be compared in order. Openclaw must vanish
    // once no readable body names it, which shows that counters are rebuilt for each report.
    std::vector<std::string> ids;
    for (const Json& a : r.find("agents")->as_array()) ids.emplace_back(json_str_ref(a, "id"));
    EXPECT_EQ(ids, steps[i].agents) << "step " << i;
    EXPECT_EQ(canonical_json(*r.find("week")), "[0,0,0,0,0,0,2]") << "the week reads kinds only";
  }
}

// The week runs from day - 6 * 86400, so decisions two days back belong in slot 4 and today's in
// slot 6.
TEST_F(Overview, ThePracticeAgentsDecisionsAreCountedApartByDay) {
  const std::int64_t day = 1700006400;
  const std::int64_t now = day + 3600;
  decide(day + 10, decision_body("demo", "ask"));
  decide(day - 2 * 86400, decision_body("demo", "deny"));
  decide(day - 2 * 86400 + 5, decision_body("demo", "allow"));
  // Recent enough for the tally to keep, which reaches two days before the week, so it has to be
  // left out when the days are counted.
  decide(day - 7 * 86400, decision_body("demo", "ask"));  // the day before the week
  decide(day + 20, decision_body("claude-code", "allow"));
  // Bodies that hold the practice agent's member only inside a value, or
  // name an agent that merely resembles it, are other agents' decisions.
  Json nested = decision_body("claude-code", "allow");
  // Replaces the outcome with one that has an "agent" member of its own. A search of the body's
  // text finds it, and only reading the body shows that the decision is claude-code's.
  nested.set("outcome", parsed(R"({"kind":"allow","agent":"demo"})"));
  decide(day + 30, nested);
  // In JSON the quotes inside this name are escaped, so the practice member's exact text does not
  // occur in the body.
  decide(day + 40, decision_body("say \"agent\":\"demo\"", "allow"));
  decide(day + 50, decision_body("mcp:demo", "ask"));
  decide(day + 60, decision_body("Demo", "ask"));
  // A body the reader cannot read is nobody's practice.
  decide_unreadable(day + 70);

  const Json r = report(now);
  // All seven of today's decisions are in the week, the practice one and the unreadable one
  // included; the practice counts are given beside it, not taken off.
  EXPECT_EQ(canonical_json(*r.find("week")), "[0,0,0,0,2,0,7]");
  EXPECT_EQ(r.find("week_total")->as_uint(), 9u);
  EXPECT_EQ(canonical_json(*r.find("practice_week")), "[0,0,0,0,2,0,1]");

  // A practice entry that cannot be read back leaves the week unknown, as
  // an unreadable day does: the chart would otherwise keep the practice.
  // Entries already counted are not read again (the ledger only grows), so
  // the damaged one is new since the last report.
  decide(day + 80, decision_body("demo", "ask"));
  // The highest seq is the decision written just above, so the earlier entries stay as they were.
  ASSERT_TRUE(log_.exec("UPDATE log_entries SET body = CAST(X'7B226167656E74223A2264656D6F22FF7D' AS TEXT) "
                        "WHERE seq = (SELECT max(seq) FROM log_entries)"));
  const Json damaged = report(now);
  EXPECT_EQ(canonical_json(*damaged.find("week")), "[0,0,0,0,0,0,0]");
  // The total is added up after the week has been cleared, so it drops to zero as well.
  EXPECT_EQ(damaged.find("week_total")->as_uint(), 0u);
  EXPECT_EQ(canonical_json(*damaged.find("practice_week")), "[0,0,0,0,0,0,0]");
}

// Decisions sit right on either side of each border: the start of the local day, the start of the
// week and the report time.
TEST_F(Overview, LocalDaysFollowTheOffset) {
  // With the clock at +7200 the local day starts at 22:00 UTC the day before.
  const std::int64_t utc_midnight = 1700006400;
  const std::int64_t offset = 7200;
  const std::int64_t local_day_start = utc_midnight - offset;
  // This is 03:00 local time, three hours into the local day.
  const std::int64_t now = utc_midnight + 3600;
  decide(local_day_start - 60, decision_body("claude-code", "allow"));  // local 23:59 yesterday
  // Exactly on the border and already today's, since a day includes its first second. Counted by
  // UTC days it would belong to yesterday.
  decide(local_day_start, decision_body("claude-code", "deny"));        // local 00:00 today
  decide(local_day_start - 6 * 86400, decision_body("claude-code", "allow"));      // oldest day of the week
  decide(local_day_start - 6 * 86400 - 1, decision_body("claude-code", "allow"));  // just before it
  decide(now + 1, decision_body("claude-code", "allow"));                          // after the report time

  const Json r = report(now, offset);
  // Three of the five are counted: the oldest day, yesterday and today. The week's last range ends
  // with now itself, so the decision at now + 1 is left out.
  EXPECT_EQ(canonical_json(*r.find("week")), "[1,0,0,0,0,1,1]");
  EXPECT_EQ(r.find("week_total")->as_uint(), 3u);
  const Json& cc = agent(r, "claude-code");
  // The decision after `now` is today's too: today's counters read the
  // newest entries without an upper bound.
  EXPECT_EQ(cc.find("allowed")->as_uint(), 1u);
  EXPECT_EQ(cc.find("stopped")->as_uint(), 1u);
  EXPECT_EQ(cc.find("last_ts")->as_int(), now + 1);
}

// No decisions are written here, so each agent listed comes from a manifest alone.
TEST_F(Overview, InstallationManifestsMakeConnectedAgents) {
  // Two installations of the same client make one agent, and one of them letting actions through
  // is enough for "bypass", whichever is read first.
  manifest("a", R"({"kind": "mcp", "client": "cursor", "fail_open": false})");
  manifest("b", R"({"kind": "mcp", "client": "cursor", "fail_open": true})");
  // A fail_open that is not a boolean does not count as true, so openclaw stays "watched".
  manifest("c", R"({"kind": "openclaw", "fail_open": "yes"})");
  manifest("d", R"({"kind": 7})");
  manifest("e", R"({"kind": "mcp"})");
  manifest("f", "not json");
  std::filesystem::create_directories(dir_ / "backups" / "g");  // no manifest
  write_file(dir_ / "backups" / "stray.txt", "x");

  const Json r = report(1700000000);
  std::vector<std::string> ids;
  for (const Json& a : r.find("agents")->as_array()) ids.emplace_back(json_str_ref(a, "id"));
  // A kind that is not a string comes out as claude-code, and an mcp manifest without a client as
  // mcp:unknown. The text that is not JSON, the empty folder and the stray file add nothing.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "mcp:cursor", "mcp:unknown", "openclaw"}));
  const Json& cursor = agent(r, "mcp:cursor");
  EXPECT_EQ(json_str_ref(cursor, "level"), "bypass");
  EXPECT_TRUE(cursor.find("connected")->as_bool());
  EXPECT_EQ(cursor.find("allowed")->as_uint(), 0u);
  // A connected agent without decisions today has zero counters and a last time of 0.
  EXPECT_EQ(cursor.find("last_ts")->as_int(), 0);
  EXPECT_EQ(json_str_ref(agent(r, "openclaw"), "level"), "watched");
  EXPECT_EQ(json_str_ref(agent(r, "claude-code"), "level"), "watched");
  EXPECT_EQ(canonical_json(*r.find("today")), "{\"allowed\":0,\"asked\":0,\"stopped\":0,\"waiting\":0}");

  // Without a data folder there is nothing to look at.
  EXPECT_EQ(report(1700000000, 0, false).find("agents")->size(), 0u);
}

TEST_F(Overview, WaitingCountsOpenAsksOnly) {
  const std::int64_t now = 1700000000;
  // Gives claude-code its row in the report, since an ask alone does not list an agent.
  decide(now - 10, decision_body("claude-code", "pending"));
  add_ask(open_ask("A1", "claude-code"));
  add_ask(open_ask("A2", "claude-code", AskStatus::Held));
  add_ask(open_ask("A3", "claude-code", AskStatus::Approved));
  add_ask(open_ask("A4", "openclaw", AskStatus::ParkedForBrief));  // no decision, no manifest
  Ask expiring = open_ask("A5", "claude-code");
  expiring.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Secs30), OnTimeout::deny()};
  expiring.surface_at_ts = now - 30;  // its wait runs out right now
  add_ask(expiring);

  const Json r = report(now);
  // A1, A2 and A4 are open. A3 has been answered, and the sweep times A5 out before anything is
  // counted.
  EXPECT_EQ(r.find("today")->find("waiting")->as_uint(), 3u);
  EXPECT_EQ(agent(r, "claude-code").find("waiting")->as_uint(), 2u);
  // Openclaw's parked ask is in the total above, yet the agent has no row because it has neither a
  // decision today nor a manifest.
  EXPECT_EQ(r.find("agents")->size(), 1u);
  // The sweep works on the fixture's own store, so the new status can be read here after the
  // report.
  EXPECT_EQ(asks_.asks.at("A5").status, AskStatus::TimedOut);
}

TEST_F(Overview, RegisteredAgentsAreNotWatching) {
  // The token member has sixty-four letters, the length of a SHA-256 written in hex.
  write_file(dir_ / "agents.json",
             R"({"agents": [{"id": "openclaw", "token_sha256": ")" + std::string(64, 'a') +
                 R"(", "made": 1, "announced": true}]})");
  // The "mcp:" prefix is dropped before the registry and the coverage list are searched, so both
  // ids are looked up as openclaw.
  decide(1700000000, decision_body("mcp:openclaw", "allow"));
  decide(1700000000, decision_body("openclaw", "allow"));
  const Json r = report(1700000001);
  EXPECT_FALSE(agent(r, "openclaw").find("watching")->as_bool());
  EXPECT_FALSE(agent(r, "mcp:openclaw").find("watching")->as_bool());
}

TEST_F(Overview, AnAgentWhoseHooksWereFoundSwitchedOffIsWatchingNotCovered) {
  write_file(dir_ / "agents.json",
             R"({"agents": [{"id": "claude-code", "token_sha256": ")" + std::string(64, 'a') +
                 R"(", "made": 1, "announced": true}, {"id": "cursor", "token_sha256": ")" + std::string(64, 'b') +
                 R"(", "made": 1, "announced": true}]})");
  std::filesystem::create_directories(dir_ / "backups/one");
  std::filesystem::create_directories(dir_ / "backups/two");
  // Cursor's manifest stays the same in all rounds, so its answer must not move with Claude
  // Code's.
  write_file(dir_ / "backups/two/manifest.json", R"({"kind": "mcp", "client": "cursor", "hooks_off": []})");
  const struct {
    std::string_view hooks_off;  // the member's JSON in Claude Code's manifest; empty for none
    bool watching;
  } cases[] = {
      {"", false},
      {R"([])", false},
      {R"(["/home/ann/src/cloned/.claude/settings.local.json"])", true},
      // A list that cannot be read says nothing for certain.
      {R"("yes")", true},
      {"null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hooks_off);
    // The same manifest is written over in each round, so the report has to read it again. An
    // empty text leaves the member out altogether, which is a different case from a null.
    write_file(dir_ / "backups/one/manifest.json",
               std::string(R"({"kind": "claude-code", "fail_open": false)") +
                   (c.hooks_off.empty() ? "" : ", \"hooks_off\": " + std::string(c.hooks_off)) + "}");
    const Json r = report(1700000000);
    // Connected rests on the manifest being there, so it stays true even when the hooks are off.
    EXPECT_TRUE(agent(r, "claude-code").find("connected")->as_bool());
    EXPECT_EQ(agent(r, "claude-code").find("watching")->as_bool(), c.watching);
    EXPECT_FALSE(agent(r, "mcp:cursor").find("watching")->as_bool());
    const std::vector<std::string> covered = covered_agent_ids(dir_.path());
    // Ties the report to the coverage list: the agent is missing from the list in exactly the
    // cases where it is shown as watching.
    EXPECT_EQ(std::find(covered.begin(), covered.end(), "claude-code") == covered.end(), c.watching);
  }
}

TEST_F(Overview, KilledAndSpacesComeFromTheLiveRules) {
  rules_.settings.kill_switch = true;
  // The two space layers add to the starting one and give 3; the environment layer is not counted.
  rules_.layers = {Layer{LayerKind::Space, "Family", {}}, Layer{LayerKind::Environment, "prod", {}},
                   Layer{LayerKind::Space, "Work", {}}};
  const Json r = report(1700000000);
  EXPECT_TRUE(r.find("killed")->as_bool());
  EXPECT_EQ(r.find("spaces")->as_uint(), 3u);
}

// Without an action the rule is a catch-all for every kind. The shared id does not matter to these
// tests.
Rule base_rule(std::optional<ActionKind> action, Mode mode) {
  Rule r;
  r.id = "r";
  r.action = action;
  r.mode = mode;
  return r;
}

TEST(BaseActionModes, LoosestBaseRuleForEveryAgentDecides) {
  struct Case {
    std::string name;
    std::vector<Layer> layers;
    std::string expected;
  };
  // Limited to one agent, so it says nothing about what every agent may do, and sending stays
  // under "never".
  Rule for_openclaw = base_rule(ActionKind::Send, Mode::Allow);
  for_openclaw.agent = "openclaw";
  // A catch-all limited to a service would loosen every kind at once if it counted; it must not.
  Rule scoped_catch_all = base_rule(std::nullopt, Mode::Allow);
  scoped_catch_all.service = "mail";
  // Unlike the catch-all, a rule that names its action counts even with a scope, so paying ends up
  // under "allow".
  Rule scoped_named = base_rule(ActionKind::Pay, Mode::Allow);
  scoped_named.scope = "shop";
  // In the first case reading has both its own allow and the catch-all's ask, and the looser one
  // wins. In the last, deleting is never in b1 and ask in b2, so it is reported as ask.
  const std::vector<Case> cases = {
      {"read allowed, the rest asked",
       {Layer{LayerKind::Base, "b", {base_rule(ActionKind::Read, Mode::Allow), base_rule(std::nullopt, Mode::Ask)}}},
       R"({"allow":["read"],"ask":["write","send","share","delete","pay","spend","push","secret","trade","withdraw"],"never":[]})"},
      {"an agent's rule, a scoped catch-all and other layers change nothing",
       {Layer{LayerKind::Base, "b", {for_openclaw, scoped_catch_all}},
        Layer{LayerKind::Space, "s", {base_rule(ActionKind::Write, Mode::Allow)}},
        Layer{LayerKind::Agent, "a", {base_rule(ActionKind::Share, Mode::Allow)}}},
       R"({"allow":[],"ask":[],"never":["read","write","send","share","delete","pay","spend","push","secret","trade","withdraw"]})"},
      {"a rule naming its action counts with a scope; loosest of two wins across base layers",
       {Layer{LayerKind::Base, "b1", {scoped_named, base_rule(ActionKind::Delete, Mode::Never)}},
        Layer{LayerKind::Base, "b2", {base_rule(ActionKind::Delete, Mode::Ask)}}},
       R"({"allow":["pay"],"ask":["delete"],"never":["read","write","send","share","spend","push","secret","trade","withdraw"]})"},
  };
  for (const Case& c : cases) {
    RuleSet rs;
    rs.layers = c.layers;
    EXPECT_EQ(json_compact(base_action_modes(rs)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korva
