/*
 * Exercises accepting, dismissing and listing against a real engine opened on a temporary data
 * folder. The fixture writes proposals and observations straight to that folder, which works after
 * the engine is open because the tested functions load both on each call. Results are then checked
 * on two sides: the engine's rules, approvals and log in memory, and the files on disk. Times are
 * fixed offsets from one constant, so the expected days, window ends and ledger timestamps are
 * exact.
 */
#include "core/engine/learn_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/approvals_snapshot.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kNow = 1'700'000'000;

LearnItem tighten(ActionKind action) { return LearnItem{LearnItemKind::Tighten, action, std::nullopt, {}, 0, 0}; }

// The last argument is the replay count that learn_accept gathers into the signed snapshot, so the
// signature test gives each item a different one.
LearnItem always(ActionKind action, std::string service, std::vector<std::string> values, std::uint32_t would) {
  return LearnItem{LearnItemKind::Always, action, std::move(service), std::move(values), 3, would};
}

// Only the id, agent and items vary between tests, and they are the fields learn_accept itself
// reads. The rest is a fixed seven-day window ending at kNow.
Suggestion proposal(std::string id, std::string agent, std::vector<LearnItem> items) {
  Suggestion s;
  s.id = std::move(id);
  s.agent = std::move(agent);
  s.window_start = kNow - 7 * kDay;
  s.window_end = kNow;
  s.decisions = 40;
  s.days_seen = 5;
  s.enough_evidence = true;
  s.items = std::move(items);
  return s;
}

// Each test gets its own folder and engine, so nothing carries over from one test to the next.
class LearnAdmin : public ::testing::Test {
 protected:
  LearnAdmin() {
    build_data_folder(dir_.path());
    auto opened = engine_open(dir_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  // Merges into what is already stored: a proposal with a known id is replaced, the others stay. A
  // failed ASSERT here ends this helper but not the test that called it.
  void put(const std::vector<Suggestion>& proposals) {
    LearnProposals stored = load_learn_proposals(dir_.path());
    for (const Suggestion& s : proposals) stored.insert_or_assign(s.id, s);
    ASSERT_TRUE(save_learn_proposals(dir_.path(), stored));
  }

  // Replaces the agent's whole record and applies no checks of its own, so tests can store lengths
  // and starts that no ordinary watch would have.
  void observe(const std::string& agent, std::int64_t start, std::int64_t days, ObservationState state,
               std::optional<std::string> proposal_id = std::nullopt) {
    LearnState s = load_learn_state(dir_.path());
    s.insert_or_assign(agent, Observation{agent, start, days, state, std::move(proposal_id)});
    ASSERT_TRUE(save_learn_state(dir_.path(), s));
  }

  std::vector<LogEntry> entries(std::string_view kind) {
    std::vector<LogEntry> out;
    auto all = read_all_log_entries(engine_->log);
    // ASSERT macros return without a value and cannot be used in a function that returns one,
    // hence the EXPECT followed by an explicit return.
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const LogEntry& e : *all) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // Reads the live approvals in stored order, so comparing the list checks order and duplicates as
  // well as presence.
  std::vector<std::string> approval_ids() const {
    std::vector<std::string> ids;
    for (const Approval& a : engine_->asks.approvals) ids.push_back(a.id);
    return ids;
  }

  // Walks all layers instead of stopping at the first match, so a second layer of the same name
  // fails the test. The pointer refers into the engine's rules, so fetch it again after another
  // accept.
  const Layer* learned(std::string_view agent) const {
    const std::string name = std::string(kLearnedLayerPrefix) + std::string(agent);
    const Layer* found = nullptr;
    for (const Layer& l : engine_->rules.layers) {
      if (l.name == name) {
        EXPECT_EQ(found, nullptr) << "two learned layers";
        found = &l;
      }
    }
    return found;
  }

  // The raw text of the signed rules file, for checking that an operation left its content
  // unchanged.
  std::string rules_file() const { return read_file(dir_.path() / "rules.signed.json"); }

  // Members are destroyed in reverse order, so the engine goes before the folder it was opened on.
  // Keep dir_ declared first.
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

// The always item placed between the two tighten items must be skipped without disturbing their
// order.
TEST(LearnedLayer, OneAskRulePerTightenItemInOrder) {
  const Layer layer = learned_layer(proposal(
      "p1", "openclaw",
      {tighten(ActionKind::Delete), always(ActionKind::Read, "files", {"a"}, 1), tighten(ActionKind::Send)}));
  EXPECT_EQ(layer.kind, LayerKind::Agent);
  EXPECT_EQ(layer.name, "Learned: openclaw");
  // Rules are compared whole, so a field that learned_layer starts to set must be added here too.
  Rule expected;
  expected.id = "learn.openclaw.delete";
  expected.agent = "openclaw";
  expected.action = ActionKind::Delete;
  expected.mode = Mode::Ask;
  expected.on_exceed = OnExceed::Ask;
  expected.origin = Origin::answer();
  Rule send = expected;
  send.id = "learn.openclaw.send";
  send.action = ActionKind::Send;
  EXPECT_EQ(layer.rules, (std::vector<Rule>{expected, send}));
}

TEST_F(LearnAdmin, RefusalsBeforeAnythingChanges) {
  // The id "empty" belongs to a stored proposal without items, so it passes the lookup and stops
  // at the next check, unlike "missing".
  put({proposal("empty", "openclaw", {}), proposal("p1", "openclaw", {tighten(ActionKind::Delete)})});
  observe("openclaw", kNow - kDay, 7, ObservationState::Proposed, "p1");
  const std::string rules_before = rules_file();
  const std::string state_before = read_file(dir_.path() / kLearnFile);
  const std::size_t changes_before = entries("rule-change").size();

  EXPECT_EQ(learn_accept(*engine_, "missing", kNow).error(), "unknown proposal");
  EXPECT_EQ(learn_accept(*engine_, "", kNow).error(), "unknown proposal");
  EXPECT_EQ(learn_accept(*engine_, "empty", kNow).error(), "nothing to apply");
  // The key goes last because learn_accept checks it first: without it, each call above would
  // answer "no owner key". Since p1 could otherwise be accepted, the missing key is the sole cause
  // here.
  engine_->owner_key.reset();
  EXPECT_EQ(learn_accept(*engine_, "p1", kNow).error(), "no owner key");

  // Rules and learning state are compared as file text, and the ledger, approvals and layers
  // through the engine, so a change on either side would show.
  EXPECT_EQ(rules_file(), rules_before);
  EXPECT_EQ(read_file(dir_.path() / kLearnFile), state_before);
  EXPECT_EQ(entries("rule-change").size(), changes_before);
  EXPECT_TRUE(engine_->asks.approvals.empty());
  EXPECT_EQ(learned("openclaw"), nullptr);
}

TEST_F(LearnAdmin, OnlyAlwaysItemsLeaveTheRulesAlone) {
  put({proposal("p1", "openclaw",
                {always(ActionKind::Read, "files", {"notes.md"}, 4), always(ActionKind::Write, "files", {}, 2)})});
  // Both the file and the live rules are kept, since a save could alter one without the other.
  const std::string rules_before = rules_file();
  const RuleSet live_before = engine_->rules;

  auto accepted = learn_accept(*engine_, "p1", kNow);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->rules, 0u);
  EXPECT_EQ(accepted->approvals, 2u);
  EXPECT_EQ(rules_file(), rules_before);
  EXPECT_EQ(engine_->rules, live_before);
  // An approval id joins the proposal id and the action, here "learn-p1-read" for proposal p1 and
  // a read. The order is that of the proposal's items.
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"learn-p1-read", "learn-p1-write"}));
  EXPECT_EQ(engine_->asks.approvals[0].allowed_values, std::vector<std::string>{"notes.md"});
  EXPECT_EQ(engine_->asks.approvals[0].agent_id, "openclaw");
}

TEST_F(LearnAdmin, AcceptingTwiceRebuildsOneLayerAndReplacesApprovals) {
  put({proposal("p1", "openclaw",
                {tighten(ActionKind::Delete), always(ActionKind::Read, "files", {"a"}, 1),
                 tighten(ActionKind::Send)})});
  observe("openclaw", kNow - 8 * kDay, 7, ObservationState::Proposed, "p1");

  // The second round starts with the layer and approval of the first already in place. If the old
  // layer were not erased, learned() would find two of them.
  for (int round = 0; round < 2; ++round) {
    auto accepted = learn_accept(*engine_, "p1", kNow + round);
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(accepted->rules, 2u);
    EXPECT_EQ(accepted->approvals, 1u);
    const Layer* layer = learned("openclaw");
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->rules.size(), 2u);
    // The approval id is the same in both rounds, so storing it again must replace the first and
    // not add to it.
    EXPECT_EQ(approval_ids(), std::vector<std::string>{"learn-p1-read"});
    EXPECT_EQ(load_learn_state(dir_.path()).at("openclaw").state, ObservationState::Accepted);
  }
  // The saved rules hold the layer too: a new opening sees it once.
  auto reopened = engine_open(dir_.path());
  ASSERT_TRUE(reopened.has_value());
  const auto count = std::count_if(reopened->rules.layers.begin(), reopened->rules.layers.end(),
                                   [](const Layer& l) { return l.name == "Learned: openclaw"; });
  EXPECT_EQ(count, 1);
  // The approval is also read back from the folder, which shows that it was not kept in memory
  // alone.
  EXPECT_EQ(reopened->asks.approvals.size(), 1u);
}

TEST_F(LearnAdmin, LedgerSignatureCoversTheSnapshot) {
  // Kept in a variable because the snapshot is rebuilt from it further down. The tighten item sits
  // between the always items to show that it adds neither an approval nor a replay count.
  const Suggestion p = proposal("p1", "openclaw",
                                {always(ActionKind::Read, "files", {"a"}, 4), tighten(ActionKind::Delete),
                                 always(ActionKind::Write, "repo", {}, 9)});
  put({p});
  auto accepted = learn_accept(*engine_, "p1", kNow);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();

  const std::vector<LogEntry> changes = entries("rule-change");
  ASSERT_FALSE(changes.empty());
  // The acceptance entry is the last thing learn_accept appends, so back() finds it even if saving
  // the rules logged a rule-change of its own.
  const Json body = parse_json(changes.back().body).value();
  // Canonical JSON puts the keys in sorted order, though learn_accept sets event first. One
  // tighten item gives rules 1, and two always items give approvals 2.
  EXPECT_EQ(canonical_json(body), R"({"agent":"openclaw","approvals":2,"event":"learn-accepted","proposal":"p1",)"
                                  R"("rules":1,"sig":")" + accepted->sig + R"("})");
  EXPECT_EQ(changes.back().ts, kNow);

  // Anyone holding the owner's public key can check what was installed.
  ApprovalsSnapshot snapshot{"p1", {}, {4, 9}};
  std::size_t cursor = 0;
  while (auto a = next_always_item_approval(p, cursor)) snapshot.approvals.push_back(*a);
  // The text is built here from the proposal and only the signature comes from the ledger, so a
  // snapshot that differed in id, approvals, counts or order would not verify.
  const SignedDoc doc{canonical_json(approvals_snapshot_json(snapshot)), body.find("sig")->as_string(),
                      test_owner_key().public_key_hex()};
  EXPECT_TRUE(check_signed_doc(doc).has_value());
  // The check above concerns the signature over the text, and this one also ties that text to the
  // snapshot. No value means no failure.
  EXPECT_EQ(check_approvals_snapshot(doc, snapshot), std::nullopt);
  // A signature of 64 bytes, written as 128 lowercase hex digits.
  EXPECT_THAT(accepted->sig, ::testing::MatchesRegex("[0-9a-f]{128}"));
}

TEST_F(LearnAdmin, RulesSaveErrorStopsBeforeTheApprovals) {
  // Two tighten items for one action make two rules with one id.
  put({proposal("p1", "openclaw",
                {tighten(ActionKind::Delete), tighten(ActionKind::Delete),
                 always(ActionKind::Read, "files", {}, 1)})});
  observe("openclaw", kNow - kDay, 7, ObservationState::Proposed, "p1");
  const std::string rules_before = rules_file();
  // Both rules get the id "learn.openclaw.delete", so the rules save refuses the set and
  // learn_accept returns before its approval loop.
  EXPECT_EQ(learn_accept(*engine_, "p1", kNow).error(), R"(Duplicate("learn.openclaw.delete"))");
  EXPECT_EQ(rules_file(), rules_before);
  // The always item would have given one approval, so an empty list shows that the loop was not
  // reached.
  EXPECT_TRUE(engine_->asks.approvals.empty());
  EXPECT_EQ(load_learn_state(dir_.path()).at("openclaw").state, ObservationState::Proposed);
}

TEST_F(LearnAdmin, DismissMarksTheRecordAndAlwaysLogs) {
  observe("openclaw", kNow - kDay, 7, ObservationState::Proposed, "p1");
  const EngineView view{engine_->rules, dir_.path(), engine_->log, engine_->asks};
  learn_dismiss(view, "openclaw", kNow);
  // No record exists for this agent: the state is saved without a new entry, so the size below
  // stays 1, yet the dismissal is still logged.
  learn_dismiss(view, "nobody", kNow);
  const LearnState state = load_learn_state(dir_.path());
  EXPECT_EQ(state.size(), 1u);
  EXPECT_EQ(state.at("openclaw").state, ObservationState::Dismissed);
  // Dismissing changes the state field alone, and the record still points to its proposal.
  EXPECT_EQ(state.at("openclaw").proposal_id, std::optional<std::string>("p1"));
  std::vector<std::string> bodies;
  for (const LogEntry& e : entries("config-change")) bodies.push_back(e.body);
  // A superset match allows for other config-change entries in the ledger and does not depend on
  // order.
  EXPECT_THAT(bodies, ::testing::IsSupersetOf({R"({"agent":"openclaw","event":"learn-dismissed"})",
                                               R"({"agent":"nobody","event":"learn-dismissed"})"}));
}

TEST_F(LearnAdmin, ListShowsTheWindow) {
  // Each case gives the stored start and length, then the expected day, end and readiness at kNow.
  // A start 86,399 seconds back is still day 1, and one second more makes it day 2. After 30 days
  // the count is held at the window's 7. A length of 0 shows day 1 but ends at its start, so it is
  // ready at once.
  const struct {
    std::int64_t start;
    std::int64_t days;
    std::int64_t day;
    std::int64_t ends;
    bool ready;
  } cases[] = {
      {kNow, 7, 1, kNow + 7 * kDay, false},
      {kNow, 0, 1, kNow, true},
      {kNow - kDay + 1, 7, 1, kNow + 6 * kDay + 1, false},
      {kNow - kDay, 7, 2, kNow + 6 * kDay, false},
      {kNow - 7 * kDay, 7, 7, kNow, true},
      {kNow - 30 * kDay, 7, 7, kNow - 23 * kDay, true},
      // A start after now counts as the first day.
      {kNow + 5 * kDay, 3, 1, kNow + 8 * kDay, false},
      // Numbers read from an edited file neither wrap nor crash.
      {std::numeric_limits<std::int64_t>::min(), 90, 90, std::numeric_limits<std::int64_t>::min() + 90 * kDay, true},
      {kNow, std::numeric_limits<std::int64_t>::max(), 1, std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    // Writing the same agent again replaces its record, so the list has a single row and index 0
    // is the current case.
    observe("openclaw", c.start, c.days, ObservationState::Observing);
    const Json list = learn_list_json(dir_.path(), kNow);
    const Json& row = list.find("observations")->as_array().at(0);
    EXPECT_EQ(row.find("day")->as_int(), c.day) << c.start << " " << c.days;
    // Compared as printed text, so the values at the ends of the 64-bit range must come out digit
    // for digit.
    EXPECT_EQ(canonical_json(*row.find("ends")), std::to_string(c.ends)) << c.start << " " << c.days;
    EXPECT_EQ(row.find("ready")->as_bool(), c.ready) << c.start << " " << c.days;
  }
}

TEST_F(LearnAdmin, ListRowsCarryLabelsAndProposals) {
  const Suggestion p = proposal("p1", "openclaw", {tighten(ActionKind::Delete)});
  put({p});
  observe("openclaw", kNow, 7, ObservationState::Proposed, "p1");
  // No proposal is stored under "gone", while the record after it has no proposal id at all. The
  // two take different paths in observation_row, and both must give null.
  observe("claude-code", kNow, 7, ObservationState::Proposed, "gone");
  observe("mcp:zeta", kNow, 7, ObservationState::Observing);

  const Json list = learn_list_json(dir_.path(), kNow);
  const Json::Array& rows = list.find("observations")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> agents;
  for (const Json& r : rows) agents.push_back(r.find("agent")->as_string());
  // The records were written with openclaw first, so this order comes from the learning state's
  // keys and not from insertion.
  EXPECT_EQ(agents, (std::vector<std::string>{"claude-code", "mcp:zeta", "openclaw"}));
  EXPECT_TRUE(rows[0].find("proposal")->is_null());
  EXPECT_TRUE(rows[1].find("proposal")->is_null());
  EXPECT_EQ(*rows[2].find("proposal"), suggestion_serialize(p));
  EXPECT_EQ(rows[2].find("state")->as_string(), "proposed");
  EXPECT_EQ(rows[1].find("state")->as_string(), "observing");
  // The expected labels come from the registry itself, so the test holds when their wording
  // changes.
  const AgentLabel label = agent_label("mcp:zeta");
  EXPECT_EQ(rows[1].find("name_en")->as_string(), label.name_en);
  EXPECT_EQ(rows[1].find("name_ro")->as_string(), label.name_ro);
  EXPECT_EQ(rows[1].find("icon")->as_string(), label.icon);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].as_object()) keys.push_back(k);
  // Pins the exact set of keys in a row, so adding or dropping a field has to be reflected here.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "day", "days", "ends", "icon", "name_en", "name_ro", "proposal",
                                            "ready", "state"}));
}

}  // namespace
}  // namespace korva
