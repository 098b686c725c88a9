/*
 * Runs activity_feed_json against a ledger database in a temporary directory and checks which
 * entries become items, in what order and with which members. A test writes entries with add,
 * keeps the seq that comes back and finds the item again by its `receipt`. The helpers feed and
 * receipts reduce the result to a string or a list of seqs, while the tests of exact items call
 * activity_feed_json themselves. The limit tests depend on how far an entry lies from the newest
 * end, so the order and number of their add calls matter.
 */
#include "core/engine/activity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/ask_map.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/request.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;

Json parsed(std::string_view text) { return parse_json(text).value(); }

class ActivityFeed : public ::testing::Test {
 protected:
  ActivityFeed() : log_(std::move(open_log_db(dir_ / "log.db").value())) {}

  // Returns the entry's seq, or 0 after a failed write; EXPECT is used because ASSERT cannot leave
  // a function that returns a value. Entries written with the default time share it and are told
  // apart by seq.
  std::int64_t add(std::string_view kind, std::string_view body, std::int64_t ts = 1'700'000'000) {
    auto entry = append_log_entry(log_, kind, parsed(body), ts);
    EXPECT_TRUE(entry) << kind;
    return entry ? entry->seq : 0;
  }

  void add_many(std::string_view kind, int count) {
    for (int i = 0; i < count; ++i) add(kind, "{}");
  }

  // The writer cannot store a body that is not JSON, so the row is changed
  // after it was written.
  void break_body(std::int64_t seq) {
    auto stmt = log_.prepare("UPDATE log_entries SET body = 'not json {' WHERE seq = ?1");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, seq));
    ASSERT_TRUE(stmt->run());
  }

  std::string feed(std::uint64_t limit) { return canonical_json(activity_feed_json(log_, limit)); }

  std::vector<std::int64_t> receipts(std::uint64_t limit) {
    std::vector<std::int64_t> out;
    // The feed is held in a variable because the loop walks an array inside it; a temporary could
    // be gone before the first step.
    const Json feed = activity_feed_json(log_, limit);
    for (const Json& item : feed.find("items")->as_array()) out.push_back(item.find("receipt")->as_int());
    return out;
  }

  // Declared before log_, so the directory exists when the constructor opens the database in it
  // and outlives the open handle.
  TempDir dir_;
  SqliteDb log_;
};

TEST_F(ActivityFeed, EveryShownKindGivesItsItemNewestFirst) {
  struct Case {
    std::string_view ledger_kind;
    std::string_view body;
    std::string_view item;  // without receipt and ts
  };
  // Members outside the kind's list, such as "extra" or a pause's "until", are dropped, and listed
  // ones the body lacks come out as null. An outcome stored as the plain string "allow" has no
  // kind inside and gives null as well. A pause becomes "pause-ended" for the boolean true, not
  // for the text "true".
  const std::vector<Case> cases = {
      {"decision",
       R"({"agent":"claude-code","tool":"Bash","action":"send","service":"mail",)"
       R"("outcome":{"kind":"pending","ask_id":"a1"},"reason":"rule","tier":"high","extra":1})",
       R"("action":"send","agent":"claude-code","kind":"decision","outcome":"pending","reason":"rule",)"
       R"("service":"mail","tier":"high","tool":"Bash")"},
      {"decision", R"({"agent":"x","outcome":"allow"})",
       R"("action":null,"agent":"x","kind":"decision","outcome":null,"reason":null,"service":null,"tier":null,)"
       R"("tool":null)"},
      {"grant", R"({"verbs":["read","write"],"expires_at":1700003600,"agent":"a"})",
       R"("expires_at":1700003600,"kind":"grant","verbs":["read","write"])"},
      {"grant", R"({})", R"("expires_at":null,"kind":"grant","verbs":null)"},
      {"pause", R"({"until":5})", R"("kind":"pause")"},
      {"pause", R"({"ended":false})", R"("kind":"pause")"},
      {"pause", R"({"ended":"true"})", R"("kind":"pause")"},
      {"pause", R"({"ended":true})", R"("kind":"pause-ended")"},
      {"supervision-pause", R"({"until":1700000900})", R"("kind":"korva-paused","until":1700000900)"},
      {"supervision-pause", R"({"until":null})", R"("kind":"korva-paused","until":null)"},
      {"supervision-resume", R"({"by":"owner"})", R"("kind":"korva-resumed")"},
      {"rule-change", R"({"event":"promote","from":"a"})", R"("event":"promote","kind":"rule-change")"},
      {"config-change", R"({"event":"answer-undone","id":"r1"})", R"("event":"answer-undone","kind":"config-change")"},
      {"answer-rule", R"({"id":"r1"})", R"("kind":"answer-rule")"},
      {"answer",
       R"({"agent":"a","action":"send","answer":"yes","channel":"desktop","what":"mail","ask_id":"k","x":2})",
       R"("action":"send","agent":"a","answer":"yes","ask_id":"k","channel":"desktop","kind":"answer","tool":null,)"
       R"("what":"mail")"},
      {"answer", R"({"agent":"a","action":"delete","answer":"no","channel":"app","what":"rm x","ask_id":"j","tool":"Bash"})",
       R"("action":"delete","agent":"a","answer":"no","ask_id":"j","channel":"app","kind":"answer","tool":"Bash",)"
       R"("what":"rm x")"},
      {"spend-release", R"({"event":"released","agent":"a","cents":250})",
       R"("agent":"a","cents":250,"event":"released","kind":"spend-release")"},
  };
  std::vector<std::string> expected;
  std::int64_t ts = 1'700'000'000;
  for (const Case& c : cases) {
    const std::int64_t seq = add(c.ledger_kind, c.body, ts);
    // Kinds that never show are mixed in between.
    add("read-observed", "{}", ts);
    add("agent-mismatch", R"({"claimed":"x"})", ts);
    // Put in at the front, so the list runs newest first like the feed. receipt and ts are
    // appended at the end, and canonical_json moves them to their place.
    expected.insert(expected.begin(), canonical_json(parsed("{" + std::string(c.item) + ",\"receipt\":" +
                                                            std::to_string(seq) + ",\"ts\":" + std::to_string(ts) + "}")));
    ++ts;
  }
  add("second_key", "{}");
  add("stop-certificate", "{}");
  add("pass", "{}");
  add("phone", "{}");

  // The cases and the hidden entries make 55 rows; a limit of 100 reads up to 300, so none is cut
  // off.
  const Json feed = activity_feed_json(log_, 100);
  const Json& items = *feed.find("items");
  ASSERT_EQ(items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(canonical_json(items.as_array()[i]), expected[i]) << i;
    // The members are stored in byte order, not only written so, because
    // the phone link copies items as they are.
    EXPECT_EQ(json_compact(items.as_array()[i]), expected[i]) << i;
  }
}

TEST_F(ActivityFeed, ADecisionThatAskedNamesWhatTheAgentSentWhenItsAskIsKnown) {
  const auto request = [](std::string agent, ActionKind action, std::string service) {
    Request r;
    r.agent_id = std::move(agent);
    r.action = action;
    r.service = std::move(service);
    return r;
  };
  const auto ask = [](std::string id, const Request& r, std::int64_t created, std::string what) {
    Ask a;
    a.id = std::move(id);
    a.request = r;
    a.created_ts = created;
    a.shown.tool = "Bash";
    a.shown.what = std::move(what);
    return a;
  };
  // A1 and A2 below share the agent and the second, so the hash of the action is what tells these
  // two requests apart.
  const Request del = request("claude-code", ActionKind::Delete, "shell");
  const Request push = request("claude-code", ActionKind::Push, "shell");
  const Request twice = request("openclaw", ActionKind::Send, "mail");
  AskMap asks;
  asks.emplace("A1", ask("A1", del, 1'700'000'000, "rm -rf dist && npm publish --access public"));
  asks.emplace("A2", ask("A2", push, 1'700'000'000, "git push --force"));
  // Two asks of the same agent, second and action that sent different
  // texts: the decision cannot be told to be either.
  asks.emplace("A3", ask("A3", twice, 1'700'000'050, "send one"));
  // Whichever of the two asks is read first stores its text and the other one empties it again, so
  // this key ends with no text.
  asks.emplace("A4", ask("A4", twice, 1'700'000'050, "send two"));

  // The body holds what the lookup needs: agent, outcome kind and action_hash, made by the same
  // function that hashes the asks' requests. Equal requests therefore give equal hashes.
  const auto decision = [&](const Request& r, std::string_view outcome, std::int64_t ts) {
    Json body = Json::object();
    body.set("agent", r.agent_id);
    body.set("action", action_kind_name(r.action));
    body.set("outcome", Json(Json::Object{{"kind", Json(outcome)}}));
    body.set("action_hash", action_hash(r));
    return add("decision", canonical_json(body), ts);
  };
  struct Case {
    std::int64_t receipt;
    std::optional<std::string> what;
  };
  // The calls in a braced list run from left to right, so the first row is the oldest entry; the
  // check on back() below relies on that.
  const std::vector<Case> cases = {
      {decision(del, "ask", 1'700'000'000), "rm -rf dist && npm publish --access public"},
      {decision(push, "pending", 1'700'000'000), "git push --force"},
      // Another second, another agent or an answer that did not ask.
      {decision(del, "ask", 1'700'000'001), std::nullopt},
      {decision(request("openclaw", ActionKind::Delete, "shell"), "ask", 1'700'000'000), std::nullopt},
      {decision(del, "allow", 1'700'000'000), std::nullopt},
      {decision(del, "deny", 1'700'000'000), std::nullopt},
      {decision(twice, "ask", 1'700'000'050), std::nullopt},
      // The same agent and second about another action.
      {decision(request("claude-code", ActionKind::Delete, "files"), "ask", 1'700'000'000), std::nullopt},
  };
  const auto what_of = [&](const Json& feed, std::int64_t receipt) -> std::optional<std::string> {
    for (const Json& item : feed.find("items")->as_array()) {
      if (item.find("receipt")->as_int() != receipt) continue;
      const Json* what = item.find("what");
      return what != nullptr ? std::optional<std::string>(what->as_string()) : std::nullopt;
    }
    // Without this failure a missing item would look like an item without `what` and pass the rows
    // that expect none.
    ADD_FAILURE() << "no item " << receipt;
    return std::nullopt;
  };
  const Json feed = activity_feed_json(log_, 100, &asks);
  const Json plain = activity_feed_json(log_, 100);
  for (const Case& c : cases) {
    EXPECT_EQ(what_of(feed, c.receipt), c.what) << c.receipt;
    EXPECT_EQ(what_of(plain, c.receipt), std::nullopt) << c.receipt;
  }
  // The added member keeps the item's members in byte order (the oldest
  // item is the first decision, which has it).
  const Json& first = feed.find("items")->as_array().back();
  ASSERT_NE(first.find("what"), nullptr);
  EXPECT_EQ(json_compact(first), canonical_json(first));
}

TEST_F(ActivityFeed, ABodyThatIsNotJsonIsSkipped) {
  const std::int64_t first = add("decision", R"({"agent":"a"})");
  break_body(add("decision", R"({"agent":"b"})"));
  const std::int64_t third = add("grant", R"({"verbs":[]})");
  // The broken row lies between the two good ones, so the feed must go past it and not stop there.
  EXPECT_EQ(receipts(50), (std::vector<std::int64_t>{third, first}));
  EXPECT_EQ(receipts(1), (std::vector<std::int64_t>{third}));
}

TEST_F(ActivityFeed, LimitStopsTheFeedAndBoundsTheEntriesRead) {
  // From the oldest: a decision, then 100 entries that show nothing, a
  // decision 151st from the top, one 150th, 98 that show nothing, a
  // decision 51st from the top, one 50th, and 49 that show nothing.
  const std::int64_t oldest = add("decision", "{}");
  // The oldest decision ends up 252nd from the top and would need a limit of 84 to be reached, so
  // the table below leaves it out.
  add_many("read-observed", 100);
  const std::int64_t at151 = add("decision", "{}");
  const std::int64_t at150 = add("answer-rule", "{}");
  add_many("read-observed", 98);
  const std::int64_t at51 = add("grant", "{}");
  const std::int64_t at50 = add("rule-change", "{}");
  add_many("read-observed", 49);
  (void)oldest;

  struct Case {
    std::uint64_t limit;
    std::vector<std::int64_t> receipts;
  };
  // The feed reads max(3 * limit, 50) entries: 16 gives 48, raised to 50, and 17 gives 51, which
  // takes in at51. A limit of 49 reads 147 and misses the entry at 150. With limit 1 the feed
  // stops after the first item it finds, and with 0 it gives none.
  for (const Case& c : std::vector<Case>{
           {0, {}},
           {1, {at50}},
           {10, {at50}},  // reads 50 entries
           {16, {at50}},  // reads 50 entries
           {17, {at50, at51}},  // reads 51
           {49, {at50, at51}},  // reads 147
           {50, {at50, at51, at150}},  // reads 150
           {51, {at50, at51, at150, at151}},  // reads 153
       }) {
    EXPECT_EQ(receipts(c.limit), c.receipts) << "limit " << c.limit;
  }
  // A huge limit neither wraps nor reads less than the whole ledger.
  EXPECT_EQ(receipts(UINT64_MAX).size(), 5u);
}

TEST_F(ActivityFeed, OnlyHiddenKindsAtTheTopGiveAnEmptyFeed) {
  add("decision", "{}");
  // The decision is now 51st from the top and a limit of 10 reads 50 entries, so it stays out
  // although the feed has room.
  add_many("read-observed", 50);
  EXPECT_EQ(feed(10), R"({"items":[]})");
  EXPECT_EQ(feed(0), R"({"items":[]})");
}

TEST_F(ActivityFeed, AnUnreadableLedgerGivesNoItems) {
  add("decision", "{}");
  // The decision above makes sure that the empty feed comes from the failed read and not from an
  // empty ledger.
  auto stmt = log_.prepare("DROP TABLE log_entries");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->run());
  EXPECT_EQ(feed(50), R"({"items":[]})");
}

}  // namespace
}  // namespace korva
