/*
 * Drives the hub worker against a test hub and a team owner that signs rosters and answers. Team
 * builds and publishes the roster, and Rig opens a node on it, keeps the main loop's ends of both
 * channels and runs cycles by hand. A case must set up the roster before publishing it, and can
 * stage the hub's view only after a cycle has posted the ask, because the hub id is not known
 * earlier. Results are then read from the outcomes channel, the worker's skips and the hub's count
 * of polls.
 */
#include "hub/hub_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/hub/test_hub.hpp"
#include "testing/hub/test_team_owner.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::HubReply;
using testing::HubStoredAsk;
using testing::TempDir;
using testing::TestHub;
using testing::TestTeamOwner;
using Kind = HubOutcome::Kind;

constexpr std::string_view kHash = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
const std::string kContent = R"({"agent":"coder-1","cwd":"/home/ann/proj","tool":"Bash","what":"git push"})";

// Bytes 0, 1, 2, ... of any length: what a fixed random source gives.
Bytes counting_bytes(std::size_t n) {
  // For 12 bytes this gives 00 to 0b, which fixes both the hub ask id and the nonce to the values
  // used in the seal vector.
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// Returns a reference into the roster itself, so a case edits the JSON in place. An index past the
// last Space throws.
Json& space_at(Json& roster, std::size_t i) { return roster.find("spaces")->as_array().at(i); }

// Also returns a reference for editing in place; an unknown id throws, so a mistyped name cannot
// pass unnoticed.
Json& person_named(Json& roster, std::string_view id) {
  for (Json& person : roster.find("people")->as_array()) {
    if (person.find("id")->as_string() == id) return person;
  }
  throw std::out_of_range("no person");
}

// A team whose owner serves its roster from the test hub. The member whose
// service runs the worker is "mia" unless a case says otherwise. Space "ops"
// (epoch 3) seats mia and ana as approvers, max as a member and vic as a
// viewer; "out" is an active person without a seat there; "ina" is in the
// team but not active.
struct Team {
  TempDir dir;
  TestHub hub;
  TestTeamOwner owner;
  // Edits the roster's JSON just before it is published. This lets a case serve content that the
  // owner's own helpers would not produce, such as a malformed key, in a roster the worker still
  // accepts.
  std::function<void(Json&)> change_roster = [](Json&) {};

  Team() {
    owner.add_person("mia");
    owner.add_person("ana");
    owner.add_person("max");
    owner.add_person("vic");
    owner.add_person("out");
    // She has no seat either, but the check for an active person comes first and refuses her
    // before seats are looked at.
    owner.add_person("ina").active = false;
    owner.add_space("ops", 3, {{"mia", "approver"}, {"ana", "approver"}, {"max", "member"}, {"vic", "viewer"}});
  }

  // Builds the roster anew from the owner's present state, so changes to people, seats, keys or
  // rules must be made before this call.
  void publish(std::uint64_t version = 1) {
    Json roster = owner.roster_json(version);
    change_roster(roster);
    owner.publish_payload(hub, json_compact(roster));
  }

  std::size_t requests_to(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }
  // Read from the log of requests and not from the stored asks, so that attempts the hub turned
  // down can be examined as well.
  std::vector<std::string> post_bodies() const {
    std::vector<std::string> bodies;
    for (const auto& r : hub.requests()) {
      if (r.method == "POST" && r.path == "/v1/asks") bodies.push_back(r.body);
    }
    return bodies;
  }
};

// The worker over a team, with the main loop's ends of both channels, driven
// one cycle at a time without waiting.
struct Rig {
  // Held by reference, so the Team must be declared before its Rig and outlive it.
  Team& team;
  // The ends are optionals because they are filled only after the channels are made, and because
  // resetting one closes it, as a main loop that has gone would.
  std::optional<ChannelSender<HubAsk>> asks;
  std::optional<ChannelReceiver<HubOutcome>> outcomes;
  std::unique_ptr<HubWorker> worker;

  // The team file has to be written before open_hub reads the directory. A failure throws because
  // the fatal assertions of GoogleTest cannot be used in a constructor.
  explicit Rig(Team& t, const std::string& member = "mia", const std::string& space = "ops") : team(t) {
    team.owner.write_team_json(team.dir.path(), member, team.hub.address(), space);
    auto node = open_hub(team.dir.path());
    if (!node) throw std::runtime_error("no hub");
    auto to_hub = make_channel<HubAsk>();
    auto from_hub = make_channel<HubOutcome>();
    // The worker gets the receiving end for asks and the sending end for outcomes; the rig keeps
    // the opposite two.
    worker = std::make_unique<HubWorker>(std::move(*node), std::move(to_hub.receiver), std::move(from_hub.sender));
    asks.emplace(std::move(to_hub.sender));
    outcomes.emplace(std::move(from_hub.receiver));
  }

  // With no wait a cycle sees only what is already in the channel, so a test must send before it
  // runs the cycle.
  bool cycle() { return worker->run_cycle(0ms); }
  void send(std::string id, std::string hash = std::string(kHash)) {
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(asks->send(HubAsk{std::move(id), std::move(hash), kContent}));
  }
  // Empties the channel without blocking, so each call gives only the outcomes that arrived since
  // the one before.
  std::vector<HubOutcome> taken() {
    std::vector<HubOutcome> out;
    while (auto o = outcomes->try_recv()) out.push_back(std::move(*o));
    return out;
  }
  // Gives an empty string for an ask that was never posted and for one already concluded.
  std::string hub_id(const std::string& local) const {
    const auto found = worker->posted().find(local);
    return found == worker->posted().end() ? std::string() : found->second;
  }
};

// Fixes the sealed format byte for byte with a set key and nonce, then shows that the blob is
// bound to its ask id and epoch.
TEST(HubAskSeal, MatchesTheVectorAndOpensOnlyForItsOwnAsk) {
  SpaceKey key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hub_ask_content("coder-1", "/home/ann/proj", "Bash", "git push"), kContent);
  // The blob must begin with AAECAwQFBgcICQoL: the 12 nonce bytes 0 to 11 are exactly 16
  // characters of base64url.
  const std::string blob = seal_hub_ask(key, "ops", 3, "ask-000102030405060708090a0b", nonce, kContent);
  EXPECT_EQ(blob,
            "AAECAwQFBgcICQoLfvzwutRChimnJCd8tbgpFgO_4kjDPobLKbsPT_V52NA11eeNAUJNk8hZJGdg7rlOU8xWa8mhFmNJs9Og5HuTorIC0iM"
            "u7yQ9eF4gNfIJvaEV3C9H3ggW8Xmv");

  // The owner's side opens it, and only under the ask, Space and epoch it
  // was sealed for.
  TestTeamOwner owner;
  // The owner's side gets the same key by hand. The Space needs no seats, since opening a blob
  // here involves no member.
  owner.add_space("ops", 3, {}).key = key;
  EXPECT_EQ(owner.open_ask_blob("ops", 3, "ask-000102030405060708090a0b", blob), kContent);
  // Only the last digit of the id differs, b against c, which changes the additional data and
  // makes the tag check fail. The next line does the same with the epoch.
  EXPECT_EQ(owner.open_ask_blob("ops", 3, "ask-000102030405060708090a0c", blob), std::nullopt);
  EXPECT_EQ(owner.open_ask_blob("ops", 4, "ask-000102030405060708090a0b", blob), std::nullopt);

  EXPECT_EQ(hub_post_body("B", 3, "h", "ask-1", "ops"),
            R"({"blob":"B","epoch":3,"hash":"h","id":"ask-1","space":"ops","tier":"low"})");
}

TEST(HubWorker, PostsTheSealedAskWithAFreshIdAndNonceAndTheMemberAsAsker) {
  Team team;
  // The key must be set before publishing, because the roster carries the wraps through which the
  // member's node gets it.
  team.owner.space("ops").key.fill(0x42);
  team.publish();
  Rig rig(team);
  // The source is replaced before the first cycle, since the id and the nonce are drawn while
  // posting.
  rig.worker->random = counting_bytes;
  rig.send("A1");
  ASSERT_TRUE(rig.cycle());

  const std::vector<HubStoredAsk> stored = team.hub.asks();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "ask-000102030405060708090a0b");
  // The posted body names no asker, so this shows that the hub knows the member from the request
  // itself.
  EXPECT_EQ(stored[0].asker, "mia");
  EXPECT_EQ(rig.hub_id("A1"), stored[0].id);
  // With the vector's key, id and nonce the post carries the vector's blob.
  EXPECT_EQ(team.post_bodies().at(0),
            R"({"blob":"AAECAwQFBgcICQoLfvzwutRChimnJCd8tbgpFgO_4kjDPobLKbsPT_V52NA11eeNAUJNk8hZJGdg7rlOU8xWa8mhFmNJs9)"
            R"(Og5HuTorIC0iMu7yQ9eF4gNfIJvaEV3C9H3ggW8Xmv","epoch":3,"hash":")" +
                std::string(kHash) + R"(","id":"ask-000102030405060708090a0b","space":"ops","tier":"low"})");
  EXPECT_TRUE(rig.worker->queued_ids().empty());
}

TEST(HubWorker, TheSameLocalIdSentTwiceIsPostedOnce) {
  Team team;
  team.publish();
  Rig rig(team);
  rig.send("A1");
  rig.send("A1");
  // This cycle takes and posts the first copy only; the second is still in the channel, because a
  // cycle receives one ask at most.
  ASSERT_TRUE(rig.cycle());
  ASSERT_TRUE(rig.cycle());  // takes the second copy, already posted
  rig.send("A1");            // and once more after it was posted
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(team.post_bodies().size(), 1u);
  EXPECT_EQ(rig.worker->posted().size(), 1u);

  // Two copies that arrive before the first is posted: the second is
  // dropped from the queue too.
  Team down;
  // The roster refresh fails, so B1 stays in the queue and the second copy has to be found there,
  // not among the posted asks.
  Rig queued(down);  // no roster published yet: nothing can be posted
  queued.send("B1");
  queued.send("B1");
  ASSERT_TRUE(queued.cycle());
  ASSERT_TRUE(queued.cycle());
  EXPECT_EQ(queued.worker->queued_ids(), std::vector<std::string>{"B1"});
}

// Whatever keeps an ask from being posted leaves it queued, in order, for
// the next cycle, which fetches the roster again first; a post tried again
// uses a new hub ask id and a new nonce.
TEST(HubWorker, WhatKeepsAnAskFromBeingPostedLeavesItQueued) {
  // The first three cases stop before a post is made, for want of a Space or a key. The others
  // reach the hub and get a reply that does not count as success, 201 and 204 included.
  struct Case {
    std::string name;
    std::string space = "ops";                       // the member's configured Space
    std::function<void(Team&)> before_each_cycle;    // e.g. the hub refusing the post
    std::function<void(Json&)> change_roster;
  };
  const std::vector<Case> cases = {
      {"the configured Space is not in the roster", "sales", [](Team&) {}, {}},
      {"no key for the Space's epoch",
       "ops",
       [](Team&) {},
       [](Json& r) { space_at(r, 0).find("wraps")->as_object().clear(); }},
      {"a wrap for another epoch", "ops", [](Team&) {}, [](Json& r) { space_at(r, 0).set("epoch", 4); }},
      {"post answered 500", "ops",
       [](Team& t) { t.hub.set_post_reply(HubReply{.status = 500, .body = R"({"error":"down"})"}); }, {}},
      {"post answered 201", "ops", [](Team& t) { t.hub.set_post_reply(HubReply{.status = 201, .body = "{}"}); },
       {}},
      {"post answered 204", "ops", [](Team& t) { t.hub.set_post_reply(HubReply{.status = 204, .body = ""}); },
       {}},
      {"post without a reply", "ops",
       [](Team& t) { t.hub.set_post_reply(HubReply{.close_without_reply = true}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    if (c.change_roster) team.change_roster = c.change_roster;
    team.publish();
    Rig rig(team, "mia", c.space);
    rig.send("A1");
    rig.send("A2");
    // The first cycle takes A1 and the second A2. Where the hub turns posts down, the worker thus
    // tries 1 + 2 + 2 = 5 posts over the three cycles.
    for (int i = 1; i <= 3; ++i) {
      c.before_each_cycle(team);
      ASSERT_TRUE(rig.cycle());
      // One fetch per cycle is the one made before posting. Polling would fetch the roster too,
      // but nothing is posted here.
      EXPECT_EQ(team.requests_to("GET", "/v1/roster"), static_cast<std::size_t>(i));
      EXPECT_TRUE(rig.worker->posted().empty());
      EXPECT_TRUE(team.hub.asks().empty());
    }
    EXPECT_EQ(rig.worker->queued_ids(), (std::vector<std::string>{"A1", "A2"}));

    // Every attempt that reached the hub had its own id and nonce.
    const std::vector<std::string> bodies = team.post_bodies();
    // Sets drop repeated values, so their sizes equal the number of bodies only if no id and no
    // nonce was used twice.
    std::set<std::string> ids;
    std::set<std::string> nonces;
    for (const std::string& body : bodies) {
      const auto parsed = parse_json(body);
      ASSERT_TRUE(parsed.has_value());
      const std::string id = parsed->find("id")->as_string();
      EXPECT_TRUE(id.starts_with("ask-") && id.size() == 28 && hex_decode(id.substr(4))) << id;
      ids.insert(id);
      // The first 16 characters of the blob are the 12 bytes of the nonce.
      nonces.insert(parsed->find("blob")->as_string().substr(0, 16));
    }
    EXPECT_EQ(ids.size(), bodies.size());
    EXPECT_EQ(nonces.size(), bodies.size());
  }
}

// The second roster has a newer version and the right content but is signed by ana instead of the
// owner, so the signature alone must make the worker reject it.
TEST(HubWorker, ARosterThatDoesNotRefreshStopsPostingAndPolling) {
  Team team;
  team.publish();
  Rig rig(team);
  rig.send("A1");
  ASSERT_TRUE(rig.cycle());
  ASSERT_EQ(rig.worker->posted().size(), 1u);
  const std::size_t polls = team.hub.polls_of(rig.hub_id("A1"));  // polled once, right after the post
  // A roster signed by someone else: no post, and the posted ask is not
  // polled while the roster does not check out.
  team.hub.set_roster(TestTeamOwner::envelope_text(TestTeamOwner::sign_with(
                          team.owner.person("ana").sign_seed, json_compact(team.owner.roster_json(2)))),
                      team.owner.hub_members());
  rig.send("A2");
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(rig.worker->queued_ids(), std::vector<std::string>{"A2"});
  EXPECT_EQ(team.hub.polls_of(rig.hub_id("A1")), polls);
  // A failed refresh is silent: poll_one gives up before it asks the hub, without recording a
  // skip.
  EXPECT_TRUE(rig.worker->last_skips().empty());
}

// One posted ask, the hub's view of it as a case stages it, and what one
// cycle of polling makes of it.
struct PollCase {
  std::string name;
  // Changes to the rule or to a key belong here, since the worker learns of them only through the
  // roster.
  std::function<void(Team&)> team_setup;  // before the roster is published
  std::string member = "mia";
  // Stages the view of the posted ask (its hub id and hash given).
  std::function<void(Team&, const std::string&, const std::string&)> stage;
  // Left empty when the ask must stay posted, with or without a skip.
  std::optional<HubOutcome> outcome;
  std::string skip;  // the skip's text; "" for none
};

void nothing(Team&) {}

// Stages an answer properly signed by the named person. The hub id and hash are passed in at
// staging time, as the table of cases is built before any ask is posted.
std::function<void(Team&, const std::string&, const std::string&)> answered_by(std::string by, bool yes) {
  return [by, yes](Team& t, const std::string& id, const std::string& hash) {
    t.hub.set_ask_state(id, "answered", t.owner.answer_json(by, id, hash, yes, "n-1", 1'700'000'000));
  };
}

// An empty optional stands for a roster without the rule, which is a different case from one that
// sets it to false.
std::function<void(Team&)> rule(std::optional<bool> on) {
  return [on](Team& t) { t.owner.space("ops").two_person_rule = on; };
}

// Only the published JSON gets the new key; the owner's record of the person is unchanged, so the
// answer can still be signed as usual.
std::function<void(Team&)> roster_key(std::string person, std::string key) {
  return [person, key](Team& t) {
    t.change_roster = [person, key](Json& r) { person_named(r, person).set("sign_pub", key); };
  };
}

// 32 bytes that decode as hex but name no point on the curve ("" if none
// is found).
std::string not_a_point() {
  // Starts at 2 because 0 and 1 encode real points of small order, whose refusal would not show
  // that a value off the curve is refused.
  for (int b = 2; b < 256; ++b) {
    Bytes candidate(32, 0);
    candidate[0] = static_cast<std::uint8_t>(b);
    if (!ed25519::is_valid_public_key(candidate)) return hex_lower(candidate);
  }
  return "";
}

// Posts two asks, stages the hub's view of the first, runs one cycle and checks the outcome or the
// skip. A further cycle then shows whether the ask is still polled.
void run_poll_case(const PollCase& c) {
  Team team;
  c.team_setup(team);
  team.publish();
  Rig rig(team, c.member);
  rig.send("A1");
  ASSERT_TRUE(rig.cycle());
  // The second ask has another hash and stays open. It gives the hub a different ask whose view a
  // case can serve in place of the first one's.
  rig.send("A2", std::string(64, 'd'));
  ASSERT_TRUE(rig.cycle());
  const std::string id = rig.hub_id("A1");
  ASSERT_FALSE(id.empty());
  c.stage(team, id, std::string(kHash));

  // Earlier cycles have already polled A1, so the checks count from here and not from zero.
  const std::size_t polls = team.hub.polls_of(id);
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(team.hub.polls_of(id), polls + 1);
  const std::vector<HubOutcome> got = rig.taken();
  std::vector<HubSkip> skips;
  for (const HubSkip& s : rig.worker->last_skips()) {
    if (s.ask_id == "A1") skips.push_back(s);
  }
  if (c.outcome) {
    // Comparing the whole list also shows that the ask gave one outcome and not several.
    EXPECT_EQ(got, std::vector<HubOutcome>{*c.outcome});
    EXPECT_FALSE(rig.worker->posted().contains("A1"));
    EXPECT_TRUE(skips.empty());
    // A concluded ask is polled no more.
    ASSERT_TRUE(rig.cycle());
    EXPECT_EQ(team.hub.polls_of(id), polls + 1);
    return;
  }
  EXPECT_TRUE(got.empty());
  if (c.skip.empty()) {
    EXPECT_TRUE(skips.empty());
  } else {
    ASSERT_EQ(skips.size(), 1u);
    // The reader's own words after this prefix are not all fixed by the cases, so only the start
    // is compared, and the next check wants some text to follow it.
    if (c.skip.starts_with("bad reply: ")) {
      EXPECT_TRUE(skips[0].message.starts_with(c.skip)) << skips[0].message;
      EXPECT_GT(skips[0].message.size(), std::string_view("bad reply: ").size());
    } else {
      EXPECT_EQ(skips[0].message, c.skip);
    }
  }
  // Skipped or still open, the ask stays posted and is polled again.
  EXPECT_EQ(rig.hub_id("A1"), id);
  ASSERT_TRUE(rig.cycle());
  EXPECT_EQ(team.hub.polls_of(id), polls + 2);
}

void run_poll_cases(const std::vector<PollCase>& cases) {
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.name);
    run_poll_case(c);
    // A fatal failure returns only from run_poll_case, so the loop has to look for it, or it would
    // go on with the remaining cases.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Covers who may answer: the owner without a seat and approvers pass, while other roles, people
// without a seat and inactive or unknown people are skipped. The two-person rule stops the asker's
// own yes only when it is on; an absent rule acts as off, and the owner is bound like anyone else.
TEST(HubWorker, WhatAPollMakesOfTheHubsViewOfWhoAnswered) {
  run_poll_cases({
      {"open", nothing, "mia", [](Team& t, const std::string& id, const std::string&) { t.hub.set_ask_state(id, "open"); },
       std::nullopt, ""},
      {"expired", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) { t.hub.set_ask_state(id, "expired"); },
       HubOutcome{Kind::Expired, "A1", ""}, ""},
      {"an approver's yes", nothing, "mia", answered_by("ana", true), HubOutcome{Kind::Approved, "A1", "ana"}, ""},
      {"an approver's no", nothing, "mia", answered_by("ana", false), HubOutcome{Kind::Denied, "A1", ""}, ""},
      {"the owner, who has no seat", nothing, "mia", answered_by("owner", true),
       HubOutcome{Kind::Approved, "A1", "owner"}, ""},
      {"a member", nothing, "mia", answered_by("max", true), std::nullopt, "signer cannot approve"},
      {"a viewer", nothing, "mia", answered_by("vic", true), std::nullopt, "signer cannot approve"},
      {"an active person without a seat", nothing, "mia", answered_by("out", true), std::nullopt,
       "signer is not in the Space"},
      {"an inactive person", nothing, "mia", answered_by("ina", true), std::nullopt, "signer is not in the Space"},
      {"someone the roster does not name", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // Signed as ana and then renamed. The signature no longer fits zed, yet the expected skip
         // is about the Space, because membership is checked before the signature.
         Json answer = t.owner.answer_json("ana", id, hash, true, "n-1", 1);
         answer.set("by", "zed");
         t.hub.set_ask_state(id, "answered", answer);
       },
       std::nullopt, "signer is not in the Space"},
      {"the asker itself, rule on", rule(true), "mia", answered_by("mia", true), std::nullopt,
       "two-person rule: the asker cannot approve their own ask"},
      {"the asker itself, rule off", rule(false), "mia", answered_by("mia", true),
       HubOutcome{Kind::Approved, "A1", "mia"}, ""},
      {"the asker itself, rule absent", rule(std::nullopt), "mia", answered_by("mia", true),
       HubOutcome{Kind::Approved, "A1", "mia"}, ""},
      {"the asker itself, rule off, a no", rule(false), "mia", answered_by("mia", false),
       HubOutcome{Kind::Denied, "A1", ""}, ""},
      {"the owner as the asker, rule on", rule(true), "owner", answered_by("owner", true), std::nullopt,
       "two-person rule: the asker cannot approve their own ask"},
      {"the owner as the asker, rule off", rule(false), "owner", answered_by("owner", true),
       HubOutcome{Kind::Approved, "A1", "owner"}, ""},
  });
}

TEST(HubWorker, WhatAPollMakesOfAnAnswerThatDoesNotCheck) {
  const std::string bad_point = not_a_point();
  // Stops the test if no such value was found, since the case would otherwise put an empty key in
  // the roster.
  ASSERT_FALSE(bad_point.empty());
  run_poll_cases({
      {"signed over another action hash", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) {
         // The hub still shows the right ask. Only the signed hash differs, and the check uses the
         // hash recorded at posting, so the signature fails.
         t.hub.set_ask_state(id, "answered", t.owner.answer_json("ana", id, std::string(64, 'b'), true, "n-1", 1));
       },
       std::nullopt, "answer signature does not verify"},
      {"signed for another hub ask", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // The extra digit makes the signed message name an ask other than the one that was
         // polled.
         t.hub.set_ask_state(id, "answered", t.owner.answer_json("ana", id + "0", hash, true, "n-1", 1));
       },
       std::nullopt, "answer signature does not verify"},
      {"a no presented as a yes", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // The answer is signed as a no and changed afterwards. As yes is part of the signed
         // message, the change breaks the signature.
         Json answer = t.owner.answer_json("ana", id, hash, false, "n-1", 1);
         answer.set("yes", true);
         t.hub.set_ask_state(id, "answered", answer);
       },
       std::nullopt, "answer signature does not verify"},
      {"a sign_pub that is no valid point", roster_key("ana", bad_point), "mia", answered_by("ana", true),
       std::nullopt, "bad key"},
      {"a sign_pub of 31 bytes", roster_key("ana", std::string(62, 'a')), "mia", answered_by("ana", true),
       std::nullopt, "bad key"},
      {"a sig of 63 bytes", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // 126 hex digits decode to 63 bytes, one short of a signature, so this fails on size and
         // not on the decoding.
         Json answer = t.owner.answer_json("ana", id, hash, true, "n-1", 1);
         answer.set("sig", answer.find("sig")->as_string().substr(0, 126));
         t.hub.set_ask_state(id, "answered", answer);
       },
       std::nullopt, "bad signature"},
      {"a sig that is not hex", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // The text has the right length of 128, so only the characters can be the reason for the
         // refusal.
         Json answer = t.owner.answer_json("ana", id, hash, true, "n-1", 1);
         answer.set("sig", std::string(128, 'z'));
         t.hub.set_ask_state(id, "answered", answer);
       },
       std::nullopt, "bad signature"},
      {"answered without an answer", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) { t.hub.set_ask_state(id, "answered"); },
       std::nullopt, "answered without an answer"},
      {"an unknown state", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) { t.hub.set_ask_state(id, "Open"); }, std::nullopt,
       "unknown state"},
  });
}

TEST(HubWorker, WhatAPollMakesOfAViewThatIsNotTheAsks) {
  run_poll_cases({
      {"another ask's view", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) {
         // Index 1 is A2, the second ask posted. Its view is readable and well formed, but its id
         // and hash are not those of A1.
         t.hub.serve_view_of(id, t.hub.asks().at(1).id);
       },
       std::nullopt, "the hub returned a different ask"},
      {"its own id with another hash", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) {
         // The state is "expired" on purpose: without the comparison of hashes this view would
         // conclude the ask instead of being skipped. The body leaves out stage, which the reader
         // allows.
         t.hub.serve_view_body(id, R"({"id":")" + id + R"(","space":"ops","epoch":3,"hash":")" +
                                       std::string(64, 'c') +
                                       R"(","tier":"low","asker":"mia","blob":"","created":1,"state":"expired"})");
       },
       std::nullopt, "the hub returned a different ask"},
      {"its own id in another Space", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // Here the id and hash are right and only the Space differs, so this case fails if the
         // Space is dropped from the comparison.
         t.hub.serve_view_body(id, R"({"id":")" + id + R"(","space":"dev","epoch":3,"hash":")" + hash +
                                       R"(","tier":"low","asker":"mia","blob":"","created":1,"state":"expired"})");
       },
       std::nullopt, "the hub returned a different ask"},
      {"a view without its state", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         t.hub.serve_view_body(id, R"({"id":")" + id + R"(","space":"ops","epoch":3,"hash":")" + hash +
                                       R"(","tier":"low","asker":"mia","blob":"","created":1})");
       },
       std::nullopt, "bad reply: missing field `state`"},
      {"a view with its state twice", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // A reader that kept the last of two values would take this as expired, and one that kept
         // the first as open; neither may happen.
         t.hub.serve_view_body(id, R"({"id":")" + id + R"(","space":"ops","epoch":3,"hash":")" + hash +
                                       R"(","tier":"low","asker":"mia","blob":"","created":1,"state":"open",)"
                                       R"("state":"expired"})");
       },
       std::nullopt, "bad reply: duplicate field `state`"},
      {"an answer whose ts is text", nothing, "mia",
       [](Team& t, const std::string& id, const std::string& hash) {
         // Changing ts would also break the signature, but the view is refused while it is being
         // read, before any signature is checked.
         Json answer = t.owner.answer_json("ana", id, hash, true, "n-1", 1);
         answer.set("ts", "1");
         t.hub.set_ask_state(id, "answered", answer);
       },
       std::nullopt, "bad reply: "},
      {"a view that is not JSON", nothing, "mia",
       [](Team& t, const std::string& id, const std::string&) { t.hub.serve_view_body(id, "not json"); },
       std::nullopt, "bad reply: "},
  });
}

TEST(HubWorker, OutcomesOfOneCycleGoOutInLocalIdOrder) {
  Team team;
  team.publish();
  Rig rig(team);
  for (const char* id : {"A2", "A10", "A1"}) {
    // The hash repeats the id's second character 64 times: '2' for A2 and '1' for both A10 and A1.
    // The answers below are signed over the same hashes.
    rig.send(id, std::string(64, id[1]));
    // One cycle per ask, because each cycle takes a single ask from the channel.
    ASSERT_TRUE(rig.cycle());
  }
  team.hub.set_ask_state(rig.hub_id("A2"), "expired");
  team.hub.set_ask_state(rig.hub_id("A10"), "answered",
                         team.owner.answer_json("ana", rig.hub_id("A10"), std::string(64, '1'), false, "n", 5));
  team.hub.set_ask_state(rig.hub_id("A1"), "answered",
                         team.owner.answer_json("owner", rig.hub_id("A1"), std::string(64, '1'), true, "n", 5));
  ASSERT_TRUE(rig.cycle());
  // The order is that of the strings, A1, A10, A2, which is neither the order of sending (A2, A10,
  // A1) nor that of the numbers.
  EXPECT_EQ(rig.taken(), (std::vector<HubOutcome>{{Kind::Approved, "A1", "owner"},
                                                  {Kind::Denied, "A10", ""},
                                                  {Kind::Expired, "A2", ""}}));
}

TEST(HubWorker, TheThreadEndsWhenTheMainLoopDropsItsEnds) {
  struct Case {
    std::string name;
    bool drop_asks;
    bool drop_outcomes;
  };
  // Dropping only the outcomes' receiver is not a case here: the worker notices that only when it
  // sends an outcome, and this ask never gets one. The end of the test covers it with an expired
  // ask.
  const std::vector<Case> cases = {
      {"both ends", true, true},
      {"the asks' sender", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Team team;
    team.publish();
    team.owner.write_team_json(team.dir.path(), "mia", team.hub.address(), "ops");
    auto node = open_hub(team.dir.path());
    ASSERT_TRUE(node.has_value());
    auto to_hub = make_channel<HubAsk>();
    auto from_hub = make_channel<HubOutcome>();
    std::optional<ChannelSender<HubAsk>> asks(std::move(to_hub.sender));
    std::optional<ChannelReceiver<HubOutcome>> outcomes(std::move(from_hub.receiver));
    std::thread thread(run_hub_worker, std::move(*node), std::move(to_hub.receiver), std::move(from_hub.sender));
    // The ask may still be in the channel when the sender is dropped. The worker takes it first
    // and ends in a later cycle, when nothing is left to receive.
    ASSERT_TRUE(asks->send(HubAsk{"A1", std::string(kHash), kContent}));
    if (c.drop_outcomes) outcomes.reset();
    if (c.drop_asks) asks.reset();
    // Returns once the thread has seen the closed channel; a thread that
    // kept running would hang the test here.
    thread.join();
  }

  // The outcomes' receiver gone: the next send of an outcome ends the
  // cycle's thread.
  Team team;
  team.publish();
  Rig rig(team);
  rig.send("A1");
  ASSERT_TRUE(rig.cycle());
  // The expiry gives the next cycle an outcome to send, and that failed send is what makes
  // run_cycle return false.
  team.hub.set_ask_state(rig.hub_id("A1"), "expired");
  rig.outcomes.reset();
  EXPECT_FALSE(rig.cycle());
}

}  // namespace
}  // namespace korva
