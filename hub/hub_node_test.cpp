/*
 * Checks how a member's hub node is opened from its data folder and how a roster refresh changes
 * it, against a test hub and a test owner that signs rosters. A test builds a team, puts a roster
 * on the hub, opens the node and refreshes it, then looks at the held roster, the floor in memory
 * and on disk, and the opened Space keys. Order matters: team.json and the floor file are read
 * when the node opens, so they must be in place by then, while the hub's roster is fetched at
 * refresh and may change between refreshes.
 */
#include "hub/hub_node.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/hkdf.hpp"
#include "core/relay/relay_texts.hpp"
#include "testing/hub/test_hub.hpp"
#include "testing/hub/test_team_owner.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::HubReply;
using testing::TempDir;
using testing::TestHub;
using testing::TestTeamOwner;

// The text must be valid hex of at most 2 * N characters, as the decoded bytes are copied without
// a length check; 64 characters fill an array of 32. Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  const Bytes bytes = *hex_decode(hex);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a signed char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Gives a reference into the roster, so an edit through it lands in the text that is later signed
// and published. Spaces stand in the order they were added: 0 is ops, 1 is dev.
Json& space_at(Json& roster, std::size_t i) { return roster.find("spaces")->as_array().at(i); }
// Index 0 is the owner's own entry; the tests use it to change the owner's keys as the roster
// states them.
Json& person_at(Json& roster, std::size_t i) { return roster.find("people")->as_array().at(i); }

// A member "mia" of a team whose owner serves its roster from the test hub:
// "ops" (epoch 3) seats mia and ana, "dev" (epoch 1) seats mia, "hr"
// (epoch 2) seats only ana, so mia can open the keys of ops and dev.
struct Team {
  // Declared first and so destroyed last: the folder outlives the hub and the owner.
  TempDir dir;
  TestHub hub;
  TestTeamOwner owner;

  // The hub is already constructed here, so its address can go into team.json. That file takes the
  // keys as they stand now; a test that changes a seed afterwards has to write it again.
  Team() {
    owner.add_person("mia");
    owner.add_person("ana");
    owner.add_space("ops", 3, {{"mia", "approver"}, {"ana", "member"}});
    owner.add_space("dev", 1, {{"mia", "viewer"}});
    owner.add_space("hr", 2, {{"ana", "approver"}});
    owner.write_team_json(dir.path(), "mia", hub.address(), "ops");
  }

  std::filesystem::path floor_path() const { return dir / "team-roster-floor.json"; }
  // A failed ASSERT returns from this helper only, not from the test that called it, so the test
  // goes on after the failure is recorded.
  void write_floor(const std::string& text) const { ASSERT_TRUE(write_file_atomic(floor_path(), text)); }
  // A missing or unreadable file gives a marker text instead of a failure, so that "no floor was
  // written" can be checked with the same comparison as a real floor.
  std::string floor_text() const {
    auto text = read_file_text(floor_path());
    return text ? *text : std::string("<none>");
  }

  // Publishes the roster at this version and gives its payload text.
  std::string publish(std::uint64_t version) {
    // Rendered once and returned as sent, because the roster hash covers the exact bytes of the
    // payload; tests hash this very text.
    const std::string payload = json_compact(owner.roster_json(version));
    owner.publish_payload(hub, payload);
    return payload;
  }
  // For rosters a test has edited. The owner signs the edited text, so the signature holds and the
  // refresh gets as far as the payload and rule checks.
  std::string publish(const Json& roster) {
    const std::string payload = json_compact(roster);
    owner.publish_payload(hub, payload);
    return payload;
  }

  // Throws where a test would assert, since ASSERT macros need a function that returns void;
  // GoogleTest reports the exception as a failure. The node cannot be copied, hence the move out
  // of the optional.
  HubNode open() const {
    auto node = open_hub(dir.path());
    if (!node) throw std::runtime_error("no hub");
    return std::move(*node);
  }
};

// The exact text the node writes: hash before version and no blanks. Tests compare it with the
// file character by character, so a change of layout in the writer shows up here.
std::string floor_json(const std::string& payload, std::uint64_t version) {
  return R"({"hash":")" + sha256_hex(payload) + R"(","version":)" + std::to_string(version) + "}";
}

TEST(OpenHub, TeamFileDecidesWhetherThereIsAHub) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    bool hub;
  };
  const std::vector<Case> cases = {
      {"as the owner wrote it", [](Json&) {}, true},
      {"seeds in upper-case hex",
       [](Json& t) {
         // Upper case changes the text but not the 32 bytes it decodes to, so the node must still
         // open.
         t.set("sign_seed", upper(t.find("sign_seed")->as_string()));
         t.set("dh_seed", upper(t.find("dh_seed")->as_string()));
       },
       true},
      {"other members are ignored", [](Json& t) { t.set("extra", 5); }, true},
      {"sign_seed of 62 hex", [](Json& t) { t.set("sign_seed", std::string(62, 'a')); }, false},
      {"sign_seed of 66 hex", [](Json& t) { t.set("sign_seed", std::string(66, 'a')); }, false},
      {"sign_seed with a non-hex character", [](Json& t) { t.set("sign_seed", "g" + std::string(63, 'a')); }, false},
      {"dh_seed of 62 hex", [](Json& t) { t.set("dh_seed", std::string(62, 'a')); }, false},
      {"dh_seed with a blank", [](Json& t) { t.set("dh_seed", " " + std::string(63, 'a')); }, false},
      {"a member that is not text", [](Json& t) { t.set("space", 3); }, false},
      {"repeated member", [](Json& t) { t.as_object().emplace_back("id", Json("ana")); }, false},
  };
  // Leaves out one of the seven required members at a time, with the other six intact, so a
  // refusal can only come from the one that is gone.
  for (const std::string_view member : {"hub", "owner_pub", "space", "id", "name", "sign_seed", "dh_seed"}) {
    Team team;
    Json t = team.owner.team_json("mia", team.hub.address(), "ops");
    std::erase_if(t.as_object(), [&](const Json::Member& m) { return m.first == member; });
    // Replaces the complete team.json that the Team constructor wrote.
    ASSERT_TRUE(write_file_atomic(team.dir / "team.json", json_compact(t)));
    EXPECT_FALSE(open_hub(team.dir.path())) << "without " << member;
  }
  for (const Case& c : cases) {
    Team team;
    Json t = team.owner.team_json("mia", team.hub.address(), "ops");
    c.change(t);
    ASSERT_TRUE(write_file_atomic(team.dir / "team.json", json_compact(t)));
    EXPECT_EQ(open_hub(team.dir.path()).has_value(), c.hub) << c.name;
  }
  // The last text is an array of seven strings: right in number and type, but without names. It
  // must not be taken for the seven members by position.
  for (const std::string_view text : {"", "not json", "[]", R"(["a","b","c","d","e","f","g"])"}) {
    Team team;
    ASSERT_TRUE(write_file_atomic(team.dir / "team.json", text));
    EXPECT_FALSE(open_hub(team.dir.path())) << text;
  }
  // A folder with no team.json at all, the normal case of a member without a hub.
  TempDir empty;
  EXPECT_FALSE(open_hub(empty.path()));
}

TEST(OpenHub, NodeTakesTheMembersSettings) {
  Team team;
  HubNode node = team.open();
  EXPECT_EQ(node.member_id, "mia");
  EXPECT_EQ(node.space, "ops");
  EXPECT_EQ(node.owner_pub, team.owner.owner().sign_pub());
  EXPECT_EQ(node.client.hub(), team.hub.address());
  EXPECT_EQ(node.client.member_id(), "mia");
  EXPECT_EQ(node.client.sign_seed(), team.owner.person("mia").sign_seed);
  // team.json carries the key as 64 hex characters; the node holds the decoded 32 bytes.
  EXPECT_EQ(node.dh_key, team.owner.person("mia").dh_seed);
  EXPECT_EQ(node.data_dir, team.dir.path());
  EXPECT_FALSE(node.roster);
  EXPECT_FALSE(node.roster_hash);
  EXPECT_TRUE(node.space_keys.empty());
  EXPECT_EQ(node.floor_state, FloorState::Absent);
  // Nothing is sent before the first refresh.
  EXPECT_TRUE(team.hub.requests().empty());
}

TEST(OpenHub, FloorFileGivesOneOfThreeStates) {
  // Well-formed but the hash of no roster here: opening the node checks only the shape of the
  // floor, not what it refers to.
  const std::string hash(64, 'c');
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    FloorState state;
    RosterFloor floor;
  };
  // Only a missing file may count as Absent. Text that is damaged in any of these ways has to be
  // Unusable, because taking it as Absent would drop the roll-back guard and let an older roster
  // in.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, FloorState::Absent, {}},
      {"as written", R"({"hash":")" + hash + R"(","version":7})", FloorState::Present, {7, hash}},
      {"other order, spacing and members", "{ \"version\": 7, \"x\": [], \"hash\": \"" + hash + "\" }",
       FloorState::Present, {7, hash}},
      {"upper-case hash kept as stored", R"({"hash":")" + upper(hash) + R"(","version":7})", FloorState::Present,
       {7, upper(hash)}},
      {"not JSON", "version 7", FloorState::Unusable, {}},
      {"empty file", "", FloorState::Unusable, {}},
      {"hash of 63 characters", R"({"hash":")" + hash.substr(1) + R"(","version":7})", FloorState::Unusable, {}},
      {"hash that is not hex", R"({"hash":")" + std::string(64, 'x') + R"(","version":7})", FloorState::Unusable,
       {}},
      {"version as text", R"({"hash":")" + hash + R"(","version":"7"})", FloorState::Unusable, {}},
      {"negative version", R"({"hash":")" + hash + R"(","version":-7})", FloorState::Unusable, {}},
      {"fractional version", R"({"hash":")" + hash + R"(","version":7.5})", FloorState::Unusable, {}},
      {"no version", R"({"hash":")" + hash + R"("})", FloorState::Unusable, {}},
      {"repeated version", R"({"hash":")" + hash + R"(","version":7,"version":9})", FloorState::Unusable, {}},
  };
  for (const Case& c : cases) {
    Team team;
    // Has to come before the open, which is when the floor is read.
    if (c.text) team.write_floor(*c.text);
    HubNode node = team.open();
    EXPECT_EQ(node.floor_state, c.state) << c.name;
    // The floor's value means something only in the Present state, so the other states are checked
    // by state alone.
    if (c.state == FloorState::Present) {
      EXPECT_EQ(node.floor, c.floor) << c.name;
    }
  }
  // A floor "file" that cannot be read as a file.
  Team team;
  // A directory under the floor's name exists but gives no text, which must be told apart from a
  // file that is not there.
  std::filesystem::create_directory(team.floor_path());
  EXPECT_EQ(team.open().floor_state, FloorState::Unusable);
}

TEST(RefreshRoster, FirstRosterIsHeldWithItsFloorAndKeys) {
  Team team;
  const std::string payload = team.publish(5);
  HubNode node = team.open();
  auto refreshed = refresh_roster(node);
  ASSERT_TRUE(refreshed) << refreshed.error().detail();

  ASSERT_TRUE(node.roster);
  EXPECT_EQ(node.roster->version, 5u);
  EXPECT_EQ(node.roster_hash, sha256_hex(payload));
  EXPECT_EQ(node.floor_state, FloorState::Present);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(node.floor, (RosterFloor{5, sha256_hex(payload)}));
  EXPECT_EQ(team.floor_text(), floor_json(payload, 5));
  // No temporary sibling of the floor is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(team.dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("team-roster-floor.json.tmp")) << entry.path();
  }

  // hr is missing because it seats only ana, so it has no wrap for mia. The comparison is of the
  // whole map, so an additional key would fail it too.
  const SpaceKeys expected = {{{"dev", 1}, team.owner.space("dev").key}, {{"ops", 3}, team.owner.space("ops").key}};
  EXPECT_EQ(node.space_keys, expected);

  const auto requests = team.hub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /v1/roster HTTP/1.1");
  // The hub found the member's signature on the request good, which ties the sign_seed of
  // team.json to what is sent.
  EXPECT_TRUE(requests[0].sig_ok);
}

TEST(RefreshRoster, FloorRefusesOlderRostersAndRisesWithNewerOnes) {
  Team team;
  // Rendered before anything is published, so that the floor file can name the hash of a roster
  // the hub will serve only later.
  const std::string payload7 = json_compact(team.owner.roster_json(7));
  // Written by hand with other spacing, so a rewrite would show.
  const std::string floor7 = "{\"version\": 7, \"hash\": \"" + sha256_hex(payload7) + "\"}";
  team.write_floor(floor7);
  HubNode node = team.open();

  // 6 is below the floor's 7. The node holds no roster yet, so this refusal comes from the floor
  // file alone.
  team.publish(6);
  auto older = refresh_roster(node);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), RosterError::Kind::Rollback);
  EXPECT_FALSE(node.roster);
  EXPECT_TRUE(node.space_keys.empty());

  // Version 7 equals the floor, so it passes only because its hash is the one the floor names.
  team.owner.publish_payload(team.hub, payload7);
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.roster->version, 7u);
  // The version did not rise above 7, so the file keeps its hand-made spacing.
  EXPECT_EQ(team.floor_text(), floor7);

  const std::string payload8 = team.publish(8);
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.roster->version, 8u);
  EXPECT_EQ(team.floor_text(), floor_json(payload8, 8));
  EXPECT_EQ(node.floor, (RosterFloor{8, sha256_hex(payload8)}));

  // A version far ahead passes whatever the gap; the floor never goes back.
  const std::string payload100 = team.publish(100);
  ASSERT_TRUE(refresh_roster(node));
  // This roster was accepted a moment ago and its signature still holds; it is refused because 8
  // is now below the floor of 100.
  team.owner.publish_payload(team.hub, payload8);
  auto back = refresh_roster(node);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), RosterError::Kind::Rollback);
  EXPECT_EQ(node.roster->version, 100u);
  EXPECT_EQ(team.floor_text(), floor_json(payload100, 100));
}

// The floor's hash is compared as text with the lower-case hash of the payload. An upper-case
// floor at version 7 therefore differs even from its own roster, while version 8 passes by its
// higher number and brings a lower-case hash into the file.
TEST(RefreshRoster, UpperCaseFloorHashRefusesItsVersionButNotAHigherOne) {
  Team team;
  const std::string payload7 = json_compact(team.owner.roster_json(7));
  team.write_floor(R"({"hash":")" + upper(sha256_hex(payload7)) + R"(","version":7})");
  HubNode node = team.open();
  ASSERT_EQ(node.floor_state, FloorState::Present);

  team.owner.publish_payload(team.hub, payload7);
  auto same = refresh_roster(node);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), RosterError::Kind::Rollback);

  const std::string payload8 = team.publish(8);
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(team.floor_text(), floor_json(payload8, 8));
}

TEST(RefreshRoster, HeldVersionPassesOnlyWithTheSameBytes) {
  Team team;
  const Json roster = team.owner.roster_json(5);
  const std::string payload = team.publish(roster);
  HubNode node = team.open();
  ASSERT_TRUE(refresh_roster(node));

  // The same bytes again: accepted, and the keys are opened again.
  node.space_keys.clear();
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.space_keys.size(), 2u);
  EXPECT_EQ(node.roster_hash, sha256_hex(payload));

  // The same roster written with other spacing is other content.
  team.owner.publish_payload(team.hub, json_pretty(roster));
  auto respaced = refresh_roster(node);
  ASSERT_FALSE(respaced);
  EXPECT_EQ(respaced.error().kind(), RosterError::Kind::Rollback);
  EXPECT_EQ(node.roster_hash, sha256_hex(payload));

  team.publish(4);
  auto older = refresh_roster(node);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), RosterError::Kind::Rollback);
  EXPECT_EQ(team.floor_text(), floor_json(payload, 5));
}

TEST(RefreshRoster, HeldRosterGuardsAlsoWithoutADataFolder) {
  Team team;
  const std::string payload = team.publish(5);
  HubNode node = team.open();
  // Without a folder there is no floor file to write, so the floor lives in memory only and guards
  // for as long as the node does.
  node.data_dir.reset();
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.floor, (RosterFloor{5, sha256_hex(payload)}));
  EXPECT_EQ(team.floor_text(), "<none>");
  team.publish(3);
  // 3 is below the 5 held in memory, so it is refused with no file to consult.
  auto older = refresh_roster(node);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().kind(), RosterError::Kind::Rollback);
}

// One case for each kind of refusal that comes from what the hub answers. Whatever the reason, the
// node must look as it did before the first refresh, with no roster, no keys and no floor.
TEST(RefreshRoster, RefusedRostersLeaveTheNodeAndTheFloorFileAlone) {
  using Kind = RosterError::Kind;
  struct Case {
    std::string name;
    // Runs after a good roster 5 has been published and before the node opens, so it can replace
    // that roster or disturb the hub.
    std::function<void(Team&)> arrange;
    Kind kind;
    std::string detail;  // compared when not empty (a prefix for the reader's texts)
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [](Team& t) {
         // The signature itself is good, made with ana's key over a proper roster; only the pin on
         // the owner's key refuses it.
         const std::string payload = json_compact(t.owner.roster_json(5));
         t.hub.set_roster(TestTeamOwner::envelope_text(TestTeamOwner::sign_with(t.owner.person("ana").sign_seed, payload)),
                          t.owner.hub_members());
       },
       Kind::NotPinnedKey, ""},
      {"signed by another key that the roster names as the owner's",
       [](Team& t) {
         Json roster = t.owner.roster_json(5);
         // Makes the roster agree with its signer. The pin must come from team.json and not from
         // the roster, or a signer could name itself the owner.
         person_at(roster, 0).set("sign_pub", t.owner.person("ana").sign_pub());
         const std::string payload = json_compact(roster);
         t.hub.set_roster(TestTeamOwner::envelope_text(TestTeamOwner::sign_with(t.owner.person("ana").sign_seed, payload)),
                          t.owner.hub_members());
       },
       Kind::NotPinnedKey, ""},
      {"a key that is not a curve point",
       [](Team& t) {
         SignedDoc doc = t.owner.sign(json_compact(t.owner.roster_json(5)));
         // This key is not the pinned one either, yet the expected kind is BadSignature: the
         // envelope is checked before its key is compared with the pin.
         doc.pubkey = "0200000000000000000000000000000000000000000000000000000000000000";
         t.hub.set_roster(TestTeamOwner::envelope_text(doc), t.owner.hub_members());
       },
       Kind::BadSignature, "BadKey"},
      {"a signature that does not hold",
       [](Team& t) {
         SignedDoc doc = t.owner.sign(json_compact(t.owner.roster_json(5)));
         // The signature was made over version 5 and now sits on version 6. Both texts are proper
         // rosters, so nothing but the signature check can tell.
         doc.payload = json_compact(t.owner.roster_json(6));
         t.hub.set_roster(TestTeamOwner::envelope_text(doc), t.owner.hub_members());
       },
       Kind::BadSignature, "BadSignature"},
      {"a key that is not hex",
       [](Team& t) {
         SignedDoc doc = t.owner.sign(json_compact(t.owner.roster_json(5)));
         // Keeps the length at 64 characters, so that the fault is the characters and not the
         // size.
         doc.pubkey = "zz" + doc.pubkey.substr(2);
         t.hub.set_roster(TestTeamOwner::envelope_text(doc), t.owner.hub_members());
       },
       Kind::BadSignature, "BadHex"},
      {"a reply that is no envelope",
       [](Team& t) { t.hub.set_roster(R"({"payload":"x","sig":"y"})", t.owner.hub_members()); }, Kind::BadReply,
       "bad reply: missing field `pubkey`"},
      {"a reply that is not JSON", [](Team& t) { t.hub.set_roster("<html>", t.owner.hub_members()); }, Kind::BadReply,
       "bad reply: "},
      {"a payload that is no roster", [](Team& t) { t.owner.publish_payload(t.hub, R"({"kind":"x"})"); },
       Kind::BadPayload, "missing field"},
      {"a payload with an unknown role",
       [](Team& t) {
         Json roster = t.owner.roster_json(5);
         space_at(roster, 0).find("seats")->as_array().at(0).set("role", "admin");
         t.publish(roster);
       },
       Kind::BadPayload, "unknown variant `admin`"},
      {"a roster that breaks a rule",
       [](Team& t) {
         Json roster = t.owner.roster_json(5);
         // Reads well as a roster, since 0 is a number, and fails only when the rules are checked;
         // that separates Invalid from BadPayload.
         space_at(roster, 1).set("wait_secs", 0);
         t.publish(roster);
       },
       Kind::Invalid, "wait and expiry must be positive"},
      {"the hub's error", [](Team& t) { t.hub.set_next_reply(HubReply{500, R"({"error":"busy"})"}); }, Kind::Hub, ""},
      {"a hub that is down",
       [](Team& t) {
         t.publish(5);
         t.hub.go_down();
       },
       Kind::Hub, ""},
  };
  for (const Case& c : cases) {
    Team team;
    team.publish(5);
    c.arrange(team);
    HubNode node = team.open();
    auto refreshed = refresh_roster(node);
    ASSERT_FALSE(refreshed) << c.name;
    EXPECT_EQ(refreshed.error().kind(), c.kind) << c.name << ": " << refreshed.error().detail();
    if (!c.detail.empty()) {
      EXPECT_TRUE(refreshed.error().detail().starts_with(c.detail) ||
                  refreshed.error().detail().find(c.detail) != std::string::npos)
          << c.name << ": " << refreshed.error().detail();
    }
    EXPECT_FALSE(node.roster) << c.name;
    EXPECT_TRUE(node.space_keys.empty()) << c.name;
    EXPECT_EQ(node.floor_state, FloorState::Absent) << c.name;
    EXPECT_EQ(team.floor_text(), "<none>") << c.name;
  }
}

TEST(RefreshRoster, HubFailuresCarryTheHubError) {
  Team team;
  team.publish(5);
  // Stands for one reply only, so the second refresh below reaches the published roster.
  team.hub.set_next_reply(HubReply{503, R"({"error":"maintenance"})"});
  HubNode node = team.open();
  auto refreshed = refresh_roster(node);
  ASSERT_FALSE(refreshed);
  ASSERT_EQ(refreshed.error().kind(), RosterError::Kind::Hub);
  EXPECT_EQ(refreshed.error().hub_error(), (HubError{"maintenance", 503}));
  // The next cycle tries again and gets through.
  ASSERT_TRUE(refresh_roster(node));
}

TEST(RefreshRoster, UnusableFloorStopsEveryRefreshBeforeTheHub) {
  Team team;
  team.publish(5);
  team.write_floor("not json");
  HubNode node = team.open();
  // Twice, to show that the state holds after the first failure: a refresh does not reread or
  // reset an unusable floor.
  for (int i = 0; i < 2; ++i) {
    auto refreshed = refresh_roster(node);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), RosterError::Kind::FloorUnusable);
  }
  // The floor state is checked before any request goes out.
  EXPECT_TRUE(team.hub.requests().empty());
  // The damaged file is not overwritten, although a good roster was on offer.
  EXPECT_EQ(team.floor_text(), "not json");
}

TEST(RefreshRoster, FloorThatCannotBeWrittenKeepsTheHeldRosterButTheNewKeys) {
  Team team;
  const std::string payload5 = team.publish(5);
  HubNode node = team.open();
  ASSERT_TRUE(refresh_roster(node));
  // Copied before the owner's key is replaced below, to compare with the entry for epoch 3 later.
  const SpaceKey old_ops = team.owner.space("ops").key;

  // The floor cannot be written, as on a full disk.
  fail_writes_for_tests(team.floor_path(), ENOSPC);
  // Key and epoch change together, as in a key rotation. The map is keyed by Space and epoch, so
  // the new key becomes ("ops", 4) and does not replace ("ops", 3).
  team.owner.space("ops").key = from_hex<32>(std::string(64, '7'));
  team.owner.space("ops").epoch = 4;
  team.publish(6);
  auto refreshed = refresh_roster(node);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), RosterError::Kind::FloorUnusable);
  EXPECT_EQ(node.roster->version, 5u);
  EXPECT_EQ(node.roster_hash, sha256_hex(payload5));
  // The floor in memory must stay at 5 together with the file. Had it risen to 6 while the roster
  // stayed at 5, memory and disk would disagree about what is acceptable.
  EXPECT_EQ(node.floor, (RosterFloor{5, sha256_hex(payload5)}));
  EXPECT_EQ(team.floor_text(), floor_json(payload5, 5));
  // The key opened in the failed refresh stays beside the earlier ones.
  EXPECT_EQ(node.space_keys.at({"ops", 4}), team.owner.space("ops").key);
  EXPECT_EQ(node.space_keys.at({"ops", 3}), old_ops);

  // Once the floor can be written again the same roster goes through.
  fail_writes_for_tests(team.floor_path(), 0);
  // Version 6 is still above the floor of 5, so the retry is an ordinary rise.
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.roster->version, 6u);
}

TEST(RefreshRoster, FloorWriteFailureOnTheFirstRoster) {
  Team team;
  team.publish(5);
  fail_writes_for_tests(team.floor_path(), ENOSPC);
  HubNode node = team.open();
  auto refreshed = refresh_roster(node);
  // Lifted before the assertions, since a failed ASSERT leaves the test at once and would skip it.
  fail_writes_for_tests(team.floor_path(), 0);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), RosterError::Kind::FloorUnusable);
  EXPECT_FALSE(node.roster);
  EXPECT_EQ(node.floor_state, FloorState::Absent);
  // Keys are opened before the floor is written, so those of ops and dev are there although no
  // roster is held.
  EXPECT_EQ(node.space_keys.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(team.floor_path()));
}

// The Space key wrap vector: the owner's X25519 key is Alice's of RFC 7748
// section 6.1, the member's Bob's; Space "ops", epoch 3.
constexpr std::string_view kAlice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kBob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
// The key derived from the two keys above for "ops|3", in lower-case hex; it is what encrypts the
// Space key in the wrap.
constexpr std::string_view kKek = "007ea2f34524e0cc2bfa2e62ded634ca382220434cde86c73b00cc94bbfcd54d";
constexpr std::string_view kWrap = "AAECAwQFBgcICQoLwf_f7CPXq_DahC14LiONTrzmfX2s2QDyGpLEmrHJq-7bD3R5CK_I6Sop9LYPO4ds";

TEST(UnwrapSpaceKeys, WrapVector) {
  // The label goes into the key derivation, so changing it would make existing wraps impossible to
  // open.
  EXPECT_EQ(kSpaceWrapLabel.size(), 26u);
  // The member's side of the exchange: its own private key with the owner's public key. The owner
  // reaches the same secret from the opposite halves, which is why the wrap needs no shared
  // password.
  const auto shared = x25519::shared_secret(from_hex<32>(kBob), x25519::public_key(from_hex<32>(kAlice)));
  ASSERT_TRUE(shared);
  // Space id and epoch, joined by a bar, are part of the derivation, so a wrap opens only for the
  // Space and epoch it was made for.
  EXPECT_EQ(hex_lower(hkdf_sha256(*shared, as_bytes(kSpaceWrapLabel), as_bytes("ops|3"), 32)), kKek);

  Team team;
  team.owner.owner().dh_seed = from_hex<32>(kAlice);
  team.owner.person("mia").dh_seed = from_hex<32>(kBob);
  // Written again because the constructor's file still holds mia's earlier key, and the node takes
  // its key from the file.
  team.owner.write_team_json(team.dir.path(), "mia", team.hub.address(), "ops");
  std::array<std::uint8_t, 32> forty_twos{};
  forty_twos.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  // The bytes 0 to 11. A fixed nonce makes the wrap the same on each run, so its text can be
  // compared with the vector.
  for (std::uint8_t i = 0; i < 12; ++i) nonce[i] = i;
  EXPECT_EQ(team.owner.wrap_key(team.owner.person("mia"), "ops", 3, forty_twos, nonce), kWrap);

  // The member opens the vector's wrap inside a roster.
  Json roster = team.owner.roster_json(5);
  // Puts the vector in place of the wrap the owner made for ops. The key it holds is 32 bytes of
  // 0x42 and not the team's own ops key, so finding that value below proves that this wrap was
  // opened.
  space_at(roster, 0).find("wraps")->set("mia", kWrap);
  team.publish(roster);
  HubNode node = team.open();
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.space_keys.at({"ops", 3}), forty_twos);
  EXPECT_EQ(node.space_keys.at({"dev", 1}), team.owner.space("dev").key);
}

TEST(UnwrapSpaceKeys, WrapsThatDoNotOpenAreSkipped) {
  struct Case {
    std::string name;
    std::function<std::string(Team&)> ops_wrap;  // the wrap for mia in "ops"
    bool opens;
  };
  std::array<std::uint8_t, 12> nonce{};
  nonce.fill(9);
  // The first cases fail by form: 12 bytes leave nothing after the nonce, 20 leave 8. A wrong
  // epoch, Space or member leads to another derived key, for example from "ops|2" instead of
  // "ops|3", so the tag does not hold. Keys of 31 and 33 bytes decrypt correctly and are refused
  // for their size.
  const std::vector<Case> cases = {
      {"12 bytes", [](Team&) { return base64url_encode(Bytes(12, 1)); }, false},
      {"nonce and a short tag", [](Team&) { return base64url_encode(Bytes(20, 1)); }, false},
      {"not base64", [](Team&) { return std::string("!!!!"); }, false},
      {"empty", [](Team&) { return std::string(); }, false},
      {"a tag that fails",
       [nonce](Team& t) {
         Bytes wrap = *base64_decode_any(
             t.owner.wrap_key(t.owner.person("mia"), "ops", 3, t.owner.space("ops").key, nonce));
         // Flips one bit of the last byte, which belongs to the tag at the end of the wrap; nonce
         // and encrypted key stay intact.
         wrap.back() ^= 1;
         return base64url_encode(wrap);
       },
       false},
      {"wrapped for another epoch",
       [nonce](Team& t) { return t.owner.wrap_key(t.owner.person("mia"), "ops", 2, t.owner.space("ops").key, nonce); },
       false},
      {"wrapped for another Space",
       [nonce](Team& t) { return t.owner.wrap_key(t.owner.person("mia"), "dev", 3, t.owner.space("ops").key, nonce); },
       false},
      {"wrapped for another member",
       [nonce](Team& t) { return t.owner.wrap_key(t.owner.person("ana"), "ops", 3, t.owner.space("ops").key, nonce); },
       false},
      {"a key of 31 bytes",
       [nonce](Team& t) { return t.owner.wrap_key(t.owner.person("mia"), "ops", 3, Bytes(31, 5), nonce); }, false},
      {"a key of 33 bytes",
       [nonce](Team& t) { return t.owner.wrap_key(t.owner.person("mia"), "ops", 3, Bytes(33, 5), nonce); }, false},
      {"standard alphabet with padding",
       [nonce](Team& t) {
         const Bytes wrap = *base64_decode_any(
             t.owner.wrap_key(t.owner.person("mia"), "ops", 3, t.owner.space("ops").key, nonce));
         // The same bytes written in the other base64 alphabet, which the member must accept as
         // well.
         return base64_encode(wrap);
       },
       true},
  };
  for (const Case& c : cases) {
    Team team;
    Json roster = team.owner.roster_json(5);
    space_at(roster, 0).find("wraps")->set("mia", c.ops_wrap(team));
    team.publish(roster);
    HubNode node = team.open();
    auto refreshed = refresh_roster(node);
    // A wrap that does not open is no reason to refuse the roster: the refresh succeeds and only
    // that Space goes without its key.
    ASSERT_TRUE(refreshed) << c.name << ": " << refreshed.error().detail();
    EXPECT_EQ(node.space_keys.contains({"ops", 3}), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(node.space_keys.at({"ops", 3}), team.owner.space("ops").key) << c.name;
    }
    // The other Space still gets its key.
    EXPECT_EQ(node.space_keys.at({"dev", 1}), team.owner.space("dev").key) << c.name;
    EXPECT_EQ(node.roster->version, 5u) << c.name;
  }
}

TEST(UnwrapSpaceKeys, OwnerKeyThatIsNotThirtyTwoBytesOpensNothing) {
  // 62 hex characters are 31 bytes and 66 are 33; the third text has the right length but is not
  // hex.
  const std::vector<std::string> bad_keys = {std::string(62, 'a'), std::string(66, 'a'),
                                             "zz" + std::string(62, 'a'), std::string()};
  for (const std::string& dh_pub : bad_keys) {
    Team team;
    Json roster = team.owner.roster_json(5);
    // The owner's X25519 key is one half of the secret behind each wrap, so with a bad one neither
    // ops nor dev opens. The roster is still accepted and held.
    person_at(roster, 0).set("dh_pub", dh_pub);
    team.publish(roster);
    HubNode node = team.open();
    auto refreshed = refresh_roster(node);
    ASSERT_TRUE(refreshed) << dh_pub << ": " << refreshed.error().detail();
    EXPECT_TRUE(node.space_keys.empty()) << dh_pub;
    EXPECT_EQ(node.roster->version, 5u);
  }
  // Upper-case hex of the right length is still the owner's key.
  Team team;
  Json roster = team.owner.roster_json(5);
  // Unlike the floor's hash, which is compared as text, this key is decoded to bytes first, so the
  // case of its letters does not matter.
  person_at(roster, 0).set("dh_pub", upper(team.owner.owner().dh_pub()));
  team.publish(roster);
  HubNode node = team.open();
  ASSERT_TRUE(refresh_roster(node));
  EXPECT_EQ(node.space_keys.size(), 2u);
}

}  // namespace
}  // namespace korva
