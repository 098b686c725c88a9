/*
 * Drives the learning functions against a temporary folder with SQLite databases for the ledger
 * and the asks, and checks returned values, stored files and ledger entries. A fixture plants
 * observations, decisions and asks at fixed times, after which a test calls learn_propose with a
 * later `now` of its own choosing. Much of the expected JSON, and one id, are written out in full,
 * so a change to member names, key order or hashing makes tests fail. The last test needs no
 * folder and steps through a proposal built by hand.
 */
#include "core/engine/learning.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::read_file;
using korva::testing::write_file;

constexpr std::int64_t kDay = 86400;
// Lying exactly on a day boundary makes the day sums easy: kStart + n * kDay + 100 is on UTC day
// 1000 + n, while kStart - 1 is still on day 999.
constexpr std::int64_t kStart = 1000 * kDay;  // a UTC midnight

// Builds a ledger body with the members decisions_in_window looks up, the outcome being an object
// with its own "kind".
Json decision(std::string_view agent, std::string_view action, std::string_view service, std::string_view outcome) {
  Json body = Json::object();
  body.set("agent", agent);
  body.set("action", action);
  body.set("service", service);
  Json o = Json::object();
  o.set("kind", outcome);
  body.set("outcome", std::move(o));
  return body;
}

Rule base_rule(ActionKind action, Mode mode) {
  Rule r;
  r.id = std::string(action_kind_name(action));
  r.action = action;
  r.mode = mode;
  return r;
}

class Learning : public ::testing::Test {
 protected:
  Learning()
      : log_(std::move(open_log_db(dir_ / "log.db").value())),
        asks_(std::move(open_asks_db(dir_ / "asks.db").value())) {
    // Read, write and send are allowed and pay asks first. Of these four only an unused write or
    // send can give a tighten item, since read is skipped and pay isn't on Allow.
    rules_.layers.push_back(Layer{LayerKind::Base,
                                  "Home",
                                  {base_rule(ActionKind::Read, Mode::Allow), base_rule(ActionKind::Write, Mode::Allow),
                                   base_rule(ActionKind::Send, Mode::Allow), base_rule(ActionKind::Pay, Mode::Ask)}});
  }

  // Made anew for each call, so a test that first changes `rules_`, as
  // propose_from_repeated_approvals does, has its change seen.
  EngineView engine() { return EngineView{rules_, dir_.path(), log_, asks_}; }

  // Adds to the stored observations instead of replacing them, so one test can watch several
  // agents. A failing assertion ends only this helper; the calling test goes on.
  void observe(std::string agent, std::int64_t start, ObservationState state = ObservationState::Observing) {
    LearnState s = load_learn_state(dir_.path());
    s[agent] = Observation{agent, start, 7, state, std::nullopt};
    ASSERT_TRUE(save_learn_state(dir_.path(), s));
  }

  void decide(std::int64_t ts, const Json& body) { ASSERT_TRUE(append_log_entry(log_, "decision", body, ts)); }

  // `n` decisions of the agent, spread evenly over `days` UTC days from the
  // window start, alternating read and write on "files", all allowed.
  void decide_spread(std::string_view agent, int n, int days) {
    // With n = 21 and days = 3 each day gets seven decisions; i = 4, for example, is a read on the
    // second day at second 104.
    for (int i = 0; i < n; ++i) {
      decide(kStart + (i % days) * kDay + 100 + i, decision(agent, i % 2 == 0 ? "read" : "write", "files", "allow"));
    }
  }

  // Stores an ask that is approved unless `status` says otherwise. Each of the `values` becomes a
  // decisive parameter, in the order given.
  void approved_ask(std::string id, ActionKind action, std::string service, std::vector<std::string> values,
                    std::int64_t created, AskStatus status = AskStatus::Approved, std::string agent = "claude-code") {
    Ask a;
    a.id = std::move(id);
    a.request.agent_id = std::move(agent);
    a.request.action = action;
    a.request.service = std::move(service);
    for (std::string& v : values) a.request.params.push_back(Param{"p", std::move(v), true, Origin::user()});
    // This parameter isn't decisive and must not show up in an item's values, which the exact JSON
    // checks would catch.
    a.request.params.push_back(Param{"other", "not decisive", false, Origin::user()});
    a.created_ts = created;
    a.status = status;
    // Saved as the engine saves them, a closed ask leaves memory and is
    // read back from its row.
    if (save_asks_) {
      ASSERT_TRUE(put_ask(asks_, a));
    }
    asks_.asks.insert_or_assign(a.id, a);
  }

  // The asks and decisions of the proposal below, and its check.
  void propose_from_repeated_approvals();

  // Filters by kind because the decisions a test plants sit in the same ledger.
  std::vector<LogEntry> config_changes() {
    std::vector<LogEntry> out;
    std::vector<LogEntry> all = read_all_log_entries(log_).value();
    for (LogEntry& e : all) {
      if (e.kind == "config-change") out.push_back(std::move(e));
    }
    return out;
  }

  // Members are initialised in the order they are declared here: `dir_` must stay ahead of `log_`
  // and `asks_`, whose files are opened inside it.
  TempDir dir_;
  SqliteDb log_;
  AsksStore asks_;
  RuleSet rules_;
  // Off by default, so asks are only put into the in-memory store. The test that reads them back
  // from rows switches it on before adding the first one.
  bool save_asks_ = false;
};

TEST_F(Learning, NoObservationNoProposal) {
  // The missing observation is noticed before anything is written, so neither a proposals file nor
  // a ledger entry may appear.
  auto r = learn_propose(engine(), "claude-code", kStart);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "not observing this assistant");
  EXPECT_FALSE(std::filesystem::exists(dir_ / kLearnProposalsFile));
  EXPECT_TRUE(config_changes().empty());
}

TEST_F(Learning, EmptyWindowGivesTheExactId) {
  // A window without decisions still gives a proposal, with zero counts and no items, and it is
  // stored and logged like a strong one.
  observe("claude-code", 1000);
  auto s = learn_propose(engine(), "claude-code", 2000);
  ASSERT_TRUE(s);
  // SHA-256 of {"agent":"claude-code","end":2000,"items":[],"start":1000}.
  EXPECT_EQ(s->id, "7482c3314d12");
  EXPECT_EQ(canonical_json(suggestion_serialize(*s)),
            R"({"agent":"claude-code","asked":0,"days_seen":0,"decisions":0,"enough_evidence":false,)"
            R"("id":"7482c3314d12","items":[],"stopped":0,"window_end":2000,"window_start":1000})");

  const LearnProposals stored = load_learn_proposals(dir_.path());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("7482c3314d12"), *s);
  const Observation o = load_learn_state(dir_.path()).at("claude-code");
  EXPECT_EQ(o.state, ObservationState::Proposed);
  EXPECT_EQ(o.proposal_id, "7482c3314d12");

  const std::vector<LogEntry> logged = config_changes();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, R"({"agent":"claude-code","enough":false,"event":"learn-proposal","items":0})");
  EXPECT_EQ(logged[0].ts, 2000);
}

TEST_F(Learning, CountsTheAgentsDecisionsInTheWindow) {
  observe("claude-code", kStart);
  decide(kStart - 1, decision("claude-code", "read", "files", "allow"));  // before the window
  // Lies exactly on the window's start and counts, while the decision one second earlier doesn't.
  decide(kStart, decision("claude-code", "read", "files", "ask"));
  decide(kStart + kDay, decision("claude-code", "send", "mail", "pending"));
  decide(kStart + 2 * kDay, decision("claude-code", "send", "mail", "deny"));
  decide(kStart + 2 * kDay + 1, decision("openclaw", "send", "mail", "deny"));  // another agent
  // An agent given as a number matches no name. Had it counted, day 1003 would raise days_seen to
  // 4.
  Json numeric = decision("claude-code", "read", "files", "allow");
  numeric.set("agent", 7);
  decide(kStart + 3 * kDay, numeric);
  // The body alone would qualify, so this shows that the entry's kind is tested as well.
  ASSERT_TRUE(append_log_entry(log_, "pause", decision("claude-code", "read", "files", "allow"), kStart + 10));
  decide(kStart + 5 * kDay + 1, decision("claude-code", "read", "files", "allow"));  // after `now`

  auto s = learn_propose(engine(), "claude-code", kStart + 5 * kDay);
  ASSERT_TRUE(s);
  // What remains is the ask on day 1000, the pending on day 1001 and the deny on day 1002. Three
  // days would suffice, but three decisions are far below twenty.
  EXPECT_EQ(s->decisions, 3u);
  EXPECT_EQ(s->asked, 2u);
  EXPECT_EQ(s->stopped, 1u);
  EXPECT_EQ(s->days_seen, 3u);
  EXPECT_FALSE(s->enough_evidence);
}

TEST_F(Learning, EvidenceThresholds) {
  struct Case {
    std::string name;
    int decisions;
    int days;
    std::int64_t offset;  // added to every decision's time
    bool enough;
  };
  // 20 decisions within one UTC day that spans two local days at +2h.
  const std::vector<Case> cases = {
      {"19 decisions over 5 days", 19, 5, 0, false},
      {"20 decisions over 3 days", 20, 3, 0, true},
      {"20 decisions over 2 days", 20, 2, 0, false},
      {"20 decisions on one UTC day", 20, 1, 22 * 3600 - 200, false},
  };
  // Each case gets its own agent name and a window starting 20 days further on. The windows last
  // 10 days, so they don't overlap and one case can't add to the count of another.
  std::int64_t shift = 0;
  for (const Case& c : cases) {
    const std::string agent = "agent-" + std::to_string(shift);
    const std::int64_t start = kStart + shift;
    observe(agent, start);
    for (int i = 0; i < c.decisions; ++i) {
      // The last case has the offset 79000, so its decisions run from second 79100 to second 79480
      // of one UTC day. Second 79200 is 22:00 UTC and midnight at +2h, so counting local days
      // would find two days there instead of one.
      decide(start + c.offset + (i % c.days) * kDay + 100 + i * 20, decision(agent, "read", "files", "allow"));
    }
    auto s = learn_propose(engine(), agent, start + 10 * kDay);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->decisions, static_cast<std::uint32_t>(c.decisions)) << c.name;
    EXPECT_EQ(s->days_seen, static_cast<std::uint32_t>(c.days)) << c.name;
    EXPECT_EQ(s->enough_evidence, c.enough) << c.name;
    if (!c.enough) {
      EXPECT_TRUE(s->items.empty()) << c.name;
    }
    shift += 20 * kDay;
  }
  // Every proposal was stored and logged, the weak ones too.
  EXPECT_EQ(load_learn_proposals(dir_.path()).size(), cases.size());
  const std::vector<LogEntry> logged = config_changes();
  ASSERT_EQ(logged.size(), cases.size());
  EXPECT_EQ(logged[0].body, R"({"agent":"agent-0","enough":false,"event":"learn-proposal","items":0})");
}

TEST_F(Learning, TightenWhatTheAgentNeverDid) {
  observe("claude-code", kStart);
  // Reads and writes are both used, which leaves send as the one allowed action without a use. The
  // item's evidence is the agent's total of 21 decisions.
  decide_spread("claude-code", 21, 3);
  auto s = learn_propose(engine(), "claude-code", kStart + 5 * kDay);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->enough_evidence);
  ASSERT_EQ(s->items.size(), 1u);
  EXPECT_EQ(canonical_json(learn_item_serialize(s->items[0])),
            R"({"action":"send","evidence":21,"kind":"tighten","service":null,"values":[],"would_change":0})");

  // Read never gives a tighten item, even when the agent never read.
  observe("openclaw", kStart);
  // Only writes this time, so read is allowed and unused too, yet send must remain the single
  // item.
  for (int i = 0; i < 21; ++i) decide(kStart + (i % 3) * kDay + i, decision("openclaw", "write", "files", "allow"));
  auto o = learn_propose(engine(), "openclaw", kStart + 5 * kDay);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->items.size(), 1u);
  EXPECT_EQ(o->items[0].action, ActionKind::Send);
}

// Shared by two tests, one with the asks in memory and one with them stored as rows, so both
// sources must lead to the same two items.
void Learning::propose_from_repeated_approvals() {
  observe("claude-code", kStart);
  rules_.layers[0].rules.clear();  // no tighten items to mix in
  // Twenty decisions over four days already pass both minimums; the four added below are there for
  // the would-change counts.
  decide_spread("claude-code", 20, 4);
  // Only the two asks for write on "files" end up in would_change. The pending one has another
  // outcome and the last one another service.
  decide(kStart + 10, decision("claude-code", "write", "files", "ask"));
  decide(kStart + 11, decision("claude-code", "write", "files", "ask"));
  decide(kStart + 12, decision("claude-code", "write", "files", "pending"));
  decide(kStart + 13, decision("claude-code", "write", "mail", "ask"));

  // Four approved writes with the same value on three UTC days.
  approved_ask("A1", ActionKind::Write, "files", {"notes.txt"}, kStart + 50);
  // A2 and A3 share a day, so the four asks cover exactly the three days needed and give an
  // evidence of 4.
  approved_ask("A2", ActionKind::Write, "files", {"notes.txt"}, kStart + kDay + 50);
  approved_ask("A3", ActionKind::Write, "files", {"notes.txt"}, kStart + kDay + 60);
  approved_ask("A4", ActionKind::Write, "files", {"notes.txt"}, kStart + 2 * kDay + 50);
  // The same over two days only: no item.
  approved_ask("B1", ActionKind::Read, "files", {"x"}, kStart + 50);
  // Three asks are enough in number, but days 1000 and 1001 are one day short.
  approved_ask("B2", ActionKind::Read, "files", {"x"}, kStart + kDay + 50);
  approved_ask("B3", ActionKind::Read, "files", {"x"}, kStart + kDay + 60);
  // Sends never qualify.
  approved_ask("C1", ActionKind::Send, "mail", {"a@b.c"}, kStart + 50);
  // Three sends on three days would pass both limits, so the action alone keeps them out.
  approved_ask("C2", ActionKind::Send, "mail", {"a@b.c"}, kStart + kDay + 50);
  approved_ask("C3", ActionKind::Send, "mail", {"a@b.c"}, kStart + 2 * kDay + 50);
  // Two values in any order are one group; a read group sorts before write.
  approved_ask("D1", ActionKind::Read, "files", {"b", "a"}, kStart + 50);
  approved_ask("D2", ActionKind::Read, "files", {"a", "b"}, kStart + kDay + 50);
  approved_ask("D3", ActionKind::Read, "files", {"a", "b"}, kStart + 2 * kDay + 50);
  // Not approved, another agent, or before the window: left out.
  approved_ask("E1", ActionKind::Write, "files", {"notes.txt"}, kStart + 3 * kDay, AskStatus::DeniedByUser);
  // Each E ask fails a single condition and otherwise matches the A group, so one slipping through
  // would raise the write evidence above 4.
  approved_ask("E2", ActionKind::Write, "files", {"notes.txt"}, kStart + 3 * kDay, AskStatus::Approved, "openclaw");
  approved_ask("E3", ActionKind::Write, "files", {"notes.txt"}, kStart - 1);

  auto s = learn_propose(engine(), "claude-code", kStart + 5 * kDay);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(canonical_json(learn_item_serialize(s->items[0])),
            R"({"action":"read","evidence":3,"kind":"always","service":"files","values":["a","b"],"would_change":0})");
  EXPECT_EQ(canonical_json(learn_item_serialize(s->items[1])),
            R"({"action":"write","evidence":4,"kind":"always","service":"files","values":["notes.txt"],"would_change":2})");
  // The id covers the items.
  EXPECT_EQ(s->id, learn_proposal_id("claude-code", kStart, kStart + 5 * kDay, s->items));
  EXPECT_NE(s->id, learn_proposal_id("claude-code", kStart, kStart + 5 * kDay, {}));
}

TEST_F(Learning, AlwaysItemsFromRepeatedApprovals) { propose_from_repeated_approvals(); }

TEST_F(Learning, AlwaysItemsFromApprovalsReadBackFromTheirRows) {
  save_asks_ = true;
  // A long history of other asks around the window: other agents, other
  // outcomes, and approvals from before the window.
  for (int i = 0; i < 2000; ++i) {
    // One ask in four is approved but created before the window, the nearest, i = 0, just one
    // second before kStart. The others lie inside it, denied where i % 4 is 2 and killed where i
    // is odd. They all share the service and value of the A group, so letting in a wrong one for
    // this agent would change the evidence.
    const std::int64_t created = i % 4 == 0 ? kStart - 1 - i : kStart + (i % 5) * kDay + i;
    const AskStatus status = i % 4 == 0 ? AskStatus::Approved : i % 2 == 0 ? AskStatus::DeniedByUser : AskStatus::Killed;
    approved_ask("H" + std::to_string(i), ActionKind::Write, "files", {"notes.txt"}, created, status,
                 i % 3 == 0 ? "claude-code" : "openclaw");
  }
  // Approved and inside the window, so only the agent keeps these out of the group.
  for (int i = 0; i < 500; ++i) {
    approved_ask("G" + std::to_string(i), ActionKind::Write, "files", {"notes.txt"}, kStart + (i % 5) * kDay,
                 AskStatus::Approved, "openclaw");
  }
  // Guards the test itself: if the closed asks had stayed in memory, the check below could pass
  // without a single row being read.
  ASSERT_LT(asks_.asks.kept().size(), 10u) << "the closed asks are read from their rows";
  propose_from_repeated_approvals();
}

TEST_F(Learning, LaterProposalsAreKeptBesideEarlierOnes) {
  // Begins as Dismissed to show that this state doesn't stop a new proposal and is overwritten by
  // it.
  observe("claude-code", kStart, ObservationState::Dismissed);
  auto first = learn_propose(engine(), "claude-code", kStart + 100);
  // The items are equally empty, but the window ends 60 seconds later, and that alone must give
  // another id.
  auto second = learn_propose(engine(), "claude-code", kStart + 160);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  const LearnProposals stored = load_learn_proposals(dir_.path());
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored.contains(first->id));
  const Observation o = load_learn_state(dir_.path()).at("claude-code");
  EXPECT_EQ(o.state, ObservationState::Proposed);
  EXPECT_EQ(o.proposal_id, second->id);
  // Proposing doesn't move the start, so a later window begins at the same point and only grows.
  EXPECT_EQ(o.start_ts, kStart);
}

TEST_F(Learning, FilesReadAndWriteWhole) {
  LearnState state;
  // "b" is inserted before "a" but expected after it in the file, because the map sorts by key. A
  // negative start and a window of 0 days must survive the round trip as well.
  state["b"] = Observation{"b", -5, 90, ObservationState::Accepted, "abcdef012345"};
  state["a"] = Observation{"a", 7, 0, ObservationState::Observing, std::nullopt};
  ASSERT_TRUE(save_learn_state(dir_.path(), state));
  EXPECT_EQ(read_file(dir_ / kLearnFile),
            "{\n"
            "  \"a\": {\n    \"agent\": \"a\",\n    \"start_ts\": 7,\n    \"days\": 0,\n"
            "    \"state\": \"observing\",\n    \"proposal_id\": null\n  },\n"
            "  \"b\": {\n    \"agent\": \"b\",\n    \"start_ts\": -5,\n    \"days\": 90,\n"
            "    \"state\": \"accepted\",\n    \"proposal_id\": \"abcdef012345\"\n  }\n"
            "}");
  EXPECT_EQ(load_learn_state(dir_.path()), state);

  // A missing proposal_id or item service reads as none; anything else
  // missing or wrong spoils the whole file.
  write_file(dir_ / kLearnFile, R"({"a": {"agent": "a", "start_ts": 1, "days": 7, "state": "observing"}})");
  EXPECT_EQ(load_learn_state(dir_.path()).at("a").proposal_id, std::nullopt);
  // The record for "a" is correct, but "sleeping" is no known state, and this one error leaves the
  // whole map empty.
  write_file(dir_ / kLearnFile,
             R"({"a": {"agent": "a", "start_ts": 1, "days": 7, "state": "observing"},)"
             R"( "b": {"agent": "b", "start_ts": 1, "days": 7, "state": "sleeping"}})");
  EXPECT_TRUE(load_learn_state(dir_.path()).empty());

  Suggestion s;
  s.id = "0123456789ab";
  s.agent = "a";
  // One item has a service and the other none, so both a text and a null must come back as they
  // were.
  s.items.push_back(LearnItem{LearnItemKind::Always, ActionKind::Write, "files", {"x"}, 3, 1});
  s.items.push_back(LearnItem{LearnItemKind::Tighten, ActionKind::Send, std::nullopt, {}, 20, 0});
  ASSERT_TRUE(save_learn_proposals(dir_.path(), {{s.id, s}}));
  EXPECT_EQ(load_learn_proposals(dir_.path()).at(s.id), s);

  // Without a data folder nothing is read or written.
  const std::filesystem::path none;
  // `state` holds two observations, yet the save reports success with nowhere to put them, and the
  // load that follows gives nothing.
  EXPECT_TRUE(save_learn_state(none, state));
  EXPECT_TRUE(load_learn_state(none).empty());
}

TEST_F(Learning, AFileThatDoesNotReadIsSetAsideBeforeItIsReplaced) {
  // The text breaks off in the middle of a record, so it loads as an empty map and the save inside
  // learn_propose has to move it aside.
  const std::string garbage = "{\"7482c3314d12\": {\"id\": 5";
  write_file(dir_ / kLearnProposalsFile, garbage);
  observe("claude-code", 1000);
  ASSERT_TRUE(learn_propose(engine(), "claude-code", 2000));

  // The name is derived from the content's hash, so the test can work it out without searching the
  // folder.
  const std::filesystem::path aside =
      dir_ / (std::string(kLearnProposalsFile) + ".corrupt-" + sha256_hex(garbage).substr(0, 8));
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(read_file(aside), garbage);
  EXPECT_EQ(load_learn_proposals(dir_.path()).size(), 1u);

  // A file that reads is simply replaced; nothing more is set aside.
  ASSERT_TRUE(learn_propose(engine(), "claude-code", 2001));
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// Takes over the fixture unchanged and only gives these tests a suite name of their own.
class LearningStart : public Learning {};

TEST_F(LearningStart, FirstMeetingStartsAWeekOnce) {
  EXPECT_TRUE(learn_observe_new_agent(engine(), "claude-code", 500));
  // The second meeting must not move the start from 500 to 900, which the comparison of the whole
  // record below would show.
  EXPECT_FALSE(learn_observe_new_agent(engine(), "claude-code", 900));
  EXPECT_FALSE(learn_observe_new_agent(engine(), "demo", 900));
  const LearnState s = load_learn_state(dir_.path());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at("claude-code"), (Observation{"claude-code", 500, 7, ObservationState::Observing, std::nullopt}));
  const std::vector<LogEntry> logged = config_changes();
  // Three calls leave one entry: the repeated meeting and the demo agent log nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, R"({"agent":"claude-code","days":7,"event":"learn-start"})");
}

TEST_F(LearningStart, StartingByHandReplacesTheObservation) {
  // Planted as Proposed with an early start, so the checks also show that the state and the start
  // time are reset.
  observe("claude-code", 100, ObservationState::Proposed);
  struct Case {
    std::optional<std::int64_t> days;
    std::int64_t stored;
    // The ledger keeps what the person asked for, not the clamped window.
    std::int64_t logged;
  };
  // The cases are no value, one below the range, one inside it, the first one above it and one far
  // above it.
  for (const Case& c : {Case{std::nullopt, 7, 7}, Case{-3, 0, -3}, Case{30, 30, 30}, Case{91, 90, 91},
                        Case{365, 90, 365}}) {
    // Each round replaces the observation of the round before and adds a ledger entry, which is
    // why the newest entry is the one compared.
    ASSERT_TRUE(learn_start(engine(), "claude-code", c.days, 2000));
    EXPECT_EQ(load_learn_state(dir_.path()).at("claude-code"),
              (Observation{"claude-code", 2000, c.stored, ObservationState::Observing, std::nullopt}));
    EXPECT_EQ(config_changes().back().body,
              R"({"agent":"claude-code","days":)" + std::to_string(c.logged) + R"(,"event":"learn-start"})");
  }
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// Accepting a proposal walks its items with three iterator steps: the saved
// answers it installs, their would-change counts, and the rules to tighten.
TEST(LearningAccept, IteratorStepsYieldItemsOfTheirKindInOrder) {
  Suggestion p;
  p.id = "p1";
  p.agent = "claude-code";
  // The kinds alternate, so each walk has to skip items. always_items wouldn't produce one for
  // send, but the steps look only at the item's kind and must yield it all the same.
  p.items = {
      LearnItem{LearnItemKind::Tighten, ActionKind::Delete, std::nullopt, {}, 0, 0},
      LearnItem{LearnItemKind::Always, ActionKind::Send, std::string("mail"), {"a@x.ro", "b@x.ro"}, 9, 4},
      LearnItem{LearnItemKind::Tighten, ActionKind::Pay, std::nullopt, {}, 0, 0},
      LearnItem{LearnItemKind::Always, ActionKind::Write, std::nullopt, {}, 12, 0},
  };

  std::size_t cursor = 0;
  // The first call skips index 0, returns index 1 and leaves the cursor at 2. The second skips
  // index 2, returns index 3 and leaves it at 4, the end, so the third gives nothing and stops the
  // loop.
  std::vector<Approval> approvals;
  while (auto a = next_always_item_approval(p, cursor)) approvals.push_back(*a);
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].id, "learn-p1-send");
  EXPECT_EQ(approvals[0].kind, ApprovalKind::Answer);
  EXPECT_EQ(approvals[0].agent_id, "claude-code");
  EXPECT_EQ(approvals[0].action, ActionKind::Send);
  EXPECT_EQ(approvals[0].service, std::optional<std::string>("mail"));
  EXPECT_EQ(approvals[0].allowed_values, (std::vector<std::string>{"a@x.ro", "b@x.ro"}));
  // Every other limit stays absent, so the saved answer is no wider or
  // narrower than the item the person accepted.
  EXPECT_FALSE(approvals[0].scope_prefix || approvals[0].max_amount || approvals[0].destinations ||
               approvals[0].expires_at || approvals[0].action_hash || approvals[0].price_band ||
               approvals[0].max_uses || approvals[0].command_sha256);
  EXPECT_EQ(approvals[1].id, "learn-p1-write");
  // An item without a service gives an answer without one, not one with an empty name.
  EXPECT_EQ(approvals[1].service, std::nullopt);

  // The cursor still stands at 4 after the first walk; without this reset the next one would find
  // nothing.
  cursor = 0;
  std::vector<std::uint32_t> changes;
  while (auto n = next_always_would_change(p, cursor)) changes.push_back(*n);
  // The loop tests whether a value is present, not whether it is zero, so the final 0 is collected
  // instead of being taken for the end.
  EXPECT_EQ(changes, (std::vector<std::uint32_t>{4, 0}));

  cursor = 0;
  std::vector<ActionKind> tighten;
  while (const LearnItem* item = next_tighten_item(p, cursor)) tighten.push_back(item->action);
  EXPECT_EQ(tighten, (std::vector<ActionKind>{ActionKind::Delete, ActionKind::Pay}));

  Suggestion empty;
  // With no items the first call already reports the end, one step by an empty optional and the
  // other by a null pointer.
  cursor = 0;
  EXPECT_FALSE(next_always_item_approval(empty, cursor));
  EXPECT_EQ(next_tighten_item(empty, cursor), nullptr);
}

}  // namespace
}  // namespace korva
