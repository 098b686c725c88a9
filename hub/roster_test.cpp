/*
 * Tests reading, lookup and validation of rosters, mostly by changing one valid roster. A fixture
 * builds a small team and hands out its roster as JSON; helpers then edit that JSON in place by
 * index, and read_back sends it through text into the reader. The table tests keep the two stages
 * apart: broken shapes must fail to read, while broken rules must read well and then fail in
 * validate_roster with an exact message. Lookups are tested on hand-built vectors, since they need
 * no valid roster.
 */
#include "hub/roster.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/json_read.hpp"
#include "testing/hub/test_team_owner.hpp"

namespace korva {
namespace {

using testing::TestTeamOwner;

// A team with the owner, two members and an inactive person; "ops" seats
// both members, "dev" seats one of them.
struct RosterFixture {
  TestTeamOwner owner;

  // The order of these calls matters, because the cases address entries by index. People are owner
  // 0, mia 1, ana 2 and gone 3; Spaces are ops 0 and dev 1; in ops, mia holds seat 0 and ana seat
  // 1.
  RosterFixture() {
    owner.add_person("mia");
    owner.add_person("ana");
    owner.add_person("gone").active = false;
    owner.add_space("ops", 3, {{"mia", "approver"}, {"ana", "member"}});
    owner.add_space("dev", 1, {{"mia", "viewer"}});
  }

  Json roster() const { return owner.roster_json(5); }
  std::string pinned() { return owner.owner().sign_pub(); }
};

// Returns a reference into the document, so a change through it edits the roster itself. The
// result of find is used without a null check, so "people" must still be there when a case calls
// this.
Json& person_at(Json& roster, std::size_t i) { return roster.find("people")->as_array().at(i); }
Json& space_at(Json& roster, std::size_t i) { return roster.find("spaces")->as_array().at(i); }
Json& seat_at(Json& roster, std::size_t space, std::size_t i) {
  return space_at(roster, space).find("seats")->as_array().at(i);
}

// Removes each member with this key and does nothing if there is none, so a misspelled key would
// leave the roster valid.
void erase_member(Json& object, std::string_view key) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const Json::Member& m) { return m.first == key; });
}

Json seat(std::string_view member, std::string_view role) {
  Json s = Json::object();
  s.set("member", member);
  s.set("role", role);
  return s;
}

// Goes through compact text rather than calling roster_from_json directly, so the text parser is
// exercised too.
ReadResult<Roster> read_back(const Json& value) { return roster_from_str(json_compact(value)); }

TEST(RosterRead, TheOwnersRosterReadsWithEveryField) {
  RosterFixture f;
  auto roster = read_back(f.roster());
  ASSERT_TRUE(roster) << roster.error().text();
  EXPECT_EQ(roster->kind, "halvion.korva.team-roster");
  EXPECT_EQ(roster->version, 5u);
  EXPECT_FALSE(roster->prev_hash);
  EXPECT_EQ(roster->owner, "owner");
  // Four people, because the owner has an entry of their own beside the three the fixture adds.
  ASSERT_EQ(roster->people.size(), 4u);
  EXPECT_EQ(roster->people[1].id, "mia");
  EXPECT_EQ(roster->people[1].sign_pub, f.owner.person("mia").sign_pub());
  EXPECT_FALSE(roster->people[3].active);
  ASSERT_EQ(roster->spaces.size(), 2u);
  const Space& ops = roster->spaces[0];
  EXPECT_EQ(ops.epoch, 3u);
  EXPECT_EQ(ops.wait_secs, 600);
  EXPECT_EQ(ops.expire_secs, 3600);
  ASSERT_EQ(ops.seats.size(), 2u);
  EXPECT_EQ(ops.seats[0].role, SeatRole::Approver);
  EXPECT_EQ(ops.seats[1].role, SeatRole::Member);
  EXPECT_FALSE(ops.seats[0].backup_rank);
  EXPECT_NE(ops.wrap_for("mia"), nullptr);
  // The owner holds no seat in ops but still has a wrap there, while the inactive person has none.
  EXPECT_NE(ops.wrap_for("owner"), nullptr);
  EXPECT_EQ(ops.wrap_for("gone"), nullptr);
  EXPECT_TRUE(validate_roster(*roster, f.pinned()));
}

// In array form an optional field still takes its place: "ab" is prev_hash, third in the roster,
// and 7 is backup_rank, third in the seat. The Space gives epoch 3, wait 10 and expiry 20. Mia's
// short keys "00" and "11" pass because validation compares only the owner's signing key.
TEST(RosterRead, ArrayFormsOfEveryRecordRead) {
  RosterFixture f;
  const std::string pub = f.owner.owner().sign_pub();
  const std::string dh = f.owner.owner().dh_pub();
  // Every record as the array of its fields in declared order.
  const std::string text = R"(["halvion.korva.team-roster",9,"ab","T","owner","hp",)"
                           R"([["owner","O",")" + pub + R"(",")" + dh + R"(",true],["mia","M","00","11",true]],)"
                           R"([["ops","Ops",3,10,20,[["mia","approver",7]],true,{"mia":"AAAA"}]]])";
  auto roster = roster_from_str(text);
  ASSERT_TRUE(roster) << roster.error().text();
  EXPECT_EQ(roster->version, 9u);
  EXPECT_EQ(roster->prev_hash, "ab");
  ASSERT_EQ(roster->spaces.size(), 1u);
  const Space& ops = roster->spaces[0];
  EXPECT_TRUE(ops.two_person_rule);
  ASSERT_EQ(ops.seats.size(), 1u);
  EXPECT_EQ(ops.seats[0].backup_rank, 7);
  ASSERT_NE(ops.wrap_for("mia"), nullptr);
  EXPECT_EQ(*ops.wrap_for("mia"), "AAAA");
  EXPECT_TRUE(validate_roster(*roster, pub));
}

TEST(RosterRead, OptionalMembersTakeTheirDefaults) {
  RosterFixture f;
  Json value = f.roster();
  erase_member(value, "prev_hash");
  erase_member(space_at(value, 0), "two_person_rule");
  // An empty map is accepted; leaving the member out is not, as the "Space without wraps" case
  // below shows.
  space_at(value, 1).set("wraps", Json::object());
  space_at(value, 0).set("note", "members the format does not name are skipped");
  auto roster = read_back(value);
  ASSERT_TRUE(roster) << roster.error().text();
  EXPECT_FALSE(roster->prev_hash);
  EXPECT_FALSE(roster->spaces[0].two_person_rule);
  EXPECT_TRUE(roster->spaces[1].wraps.empty());
  EXPECT_TRUE(validate_roster(*roster, f.pinned()));
}

TEST(RosterRead, BrokenRostersDoNotRead) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
  };
  // Each change breaks the shape or type of one value. The numeric cases sit just outside the
  // range: 256 for a u8 rank and 2 to the power 32 for a u32 epoch. The repeated members are
  // appended with emplace_back, because set replaces a member that already exists and would leave
  // no duplicate.
  const std::vector<Case> cases = {
      {"backup_rank 256", [](Json& r) { seat_at(r, 0, 0).set("backup_rank", 256); }},
      {"backup_rank -1", [](Json& r) { seat_at(r, 0, 0).set("backup_rank", -1); }},
      {"Space without wraps", [](Json& r) { erase_member(space_at(r, 0), "wraps"); }},
      {"role admin", [](Json& r) { seat_at(r, 0, 0).set("role", "admin"); }},
      {"role in upper case", [](Json& r) { seat_at(r, 0, 0).set("role", "Approver"); }},
      {"person without sign_pub", [](Json& r) { erase_member(person_at(r, 1), "sign_pub"); }},
      {"roster without owner", [](Json& r) { erase_member(r, "owner"); }},
      {"seat without role", [](Json& r) { erase_member(seat_at(r, 0, 0), "role"); }},
      {"version as text", [](Json& r) { r.set("version", "5"); }},
      {"negative version", [](Json& r) { r.set("version", -5); }},
      {"epoch above 32 bits", [](Json& r) { space_at(r, 0).set("epoch", std::uint64_t{1} << 32); }},
      {"wait_secs as float", [](Json& r) { space_at(r, 0).set("wait_secs", 1.5); }},
      {"active as number", [](Json& r) { person_at(r, 1).set("active", 1); }},
      {"two_person_rule null", [](Json& r) { space_at(r, 0).set("two_person_rule", nullptr); }},
      {"wrap that is not text", [](Json& r) { space_at(r, 0).find("wraps")->set("mia", 5); }},
      {"people as object", [](Json& r) { r.set("people", Json::object()); }},
      {"repeated person member",
       [](Json& r) { person_at(r, 1).as_object().emplace_back("id", Json("mia")); }},
      {"repeated roster member", [](Json& r) { r.as_object().emplace_back("version", Json(6u)); }},
      {"short person array", [](Json& r) { person_at(r, 1) = Json(Json::Array{Json("mia"), Json("M")}); }},
  };
  RosterFixture f;
  for (const Case& c : cases) {
    // A fresh roster for each case, so that changes do not add up and a failure belongs to the
    // named case alone.
    Json value = f.roster();
    c.change(value);
    EXPECT_FALSE(read_back(value)) << c.name;
  }
  EXPECT_FALSE(roster_from_str("not json"));
  // This is valid JSON and could be a roster in array form, but it lacks the required fields.
  EXPECT_FALSE(roster_from_str("[]"));
}

TEST(RosterRead, RepeatedMemberInTheTextIsRefused) {
  // The repeated key as it arrives in a payload, not as built in memory.
  RosterFixture f;
  std::string text = json_compact(f.roster());
  // Position 1 is just after the opening brace, so the text starts with this "team" and the
  // roster's own "team" comes later as the repeat.
  text.insert(1, R"("team":"first",)");
  auto roster = roster_from_str(text);
  ASSERT_FALSE(roster);
  EXPECT_NE(roster.error().message.find("duplicate field `team`"), std::string::npos) << roster.error().text();
}

TEST(RosterLookup, FindsTheFirstActivePersonAndTheFirstSpace) {
  // Two people share the id "a" and the first is inactive, so finding "second" proves that the
  // search goes on past an inactive match.
  std::vector<Person> people = {{"a", "first", "", "", false}, {"a", "second", "", "", true}, {"b", "b", "", "", true}};
  ASSERT_NE(find_active_person(people, "a"), nullptr);
  EXPECT_EQ(find_active_person(people, "a")->name, "second");
  EXPECT_EQ(find_active_person(people, "A"), nullptr);
  EXPECT_EQ(find_active_person(people, "a "), nullptr);
  // Now both entries named "a" are inactive, so the lookup must give null although the id is
  // present.
  people[1].active = false;
  EXPECT_EQ(find_active_person(people, "a"), nullptr);

  // Duplicate ids, which validation would refuse, are used here on purpose to pin down that the
  // first match wins.
  std::vector<Space> spaces(3);
  spaces[0].id = "ops";
  spaces[0].name = "first";
  spaces[1].id = "ops";
  spaces[1].name = "second";
  spaces[2].id = "dev";
  ASSERT_NE(find_space(spaces, "ops"), nullptr);
  EXPECT_EQ(find_space(spaces, "ops")->name, "first");
  EXPECT_EQ(find_space(spaces, "OPS"), nullptr);
  EXPECT_EQ(find_space(spaces, ""), nullptr);
}

// Each case holds one change to a valid roster; an empty message means the
// roster still passes.
TEST(RosterValidate, EachRuleGivesItsMessageAndEdgesPass) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::string kIds = "person ids must be unique and short";
  const std::string kSpaces = "space ids must be unique";
  const std::string kTimes = "wait and expiry must be positive";
  const std::string kOwnerSeat = "the owner is implicit; no seat has the owner role";
  const std::string kSeatPerson = "a seat names someone who is not an active person";
  const std::string kBackup = "only approvers can be backups";
  // Most cases break a single rule, so the message can come from nowhere else. The id cases edit
  // person 3, who holds no seat, so that no seat is left naming an unknown person. Cases that
  // break two rules at once pin the order of the checks.
  const std::vector<Case> cases = {
      {"kind with a letter more", [](Json& r) { r.set("kind", "halvion.korva.team-rosterX"); }, "kind"},
      {"owner inactive", [](Json& r) { person_at(r, 0).set("active", false); }, "owner must be an active person"},
      {"owner unknown", [](Json& r) { r.set("owner", "nobody"); }, "owner must be an active person"},
      {"two people with one id, one inactive", [](Json& r) { person_at(r, 3).set("id", "mia"); }, kIds},
      {"empty person id", [](Json& r) { person_at(r, 3).set("id", ""); }, kIds},
      {"41-byte person id", [](Json& r) { person_at(r, 3).set("id", std::string(41, 'x')); }, kIds},
      {"two Spaces with one id", [](Json& r) { space_at(r, 1).set("id", "ops"); }, kSpaces},
      {"empty Space id", [](Json& r) { space_at(r, 1).set("id", ""); }, kSpaces},
      {"wait_secs 0", [](Json& r) { space_at(r, 0).set("wait_secs", 0); }, kTimes},
      {"wait_secs 1, expire_secs -5",
       [](Json& r) {
         // A wait of 1 is the smallest allowed value, so the failure must come from the expiry.
         space_at(r, 0).set("wait_secs", 1);
         space_at(r, 0).set("expire_secs", -5);
       },
       kTimes},
      {"times checked before the seats",
       [](Json& r) {
         // Both the wait and a seat are wrong here; getting the times message shows that a Space's
         // times are checked before its seats.
         space_at(r, 0).set("wait_secs", -1);
         seat_at(r, 0, 0).set("role", "owner");
       },
       kTimes},
      {"seat with the owner role", [](Json& r) { seat_at(r, 0, 1).set("role", "owner"); }, kOwnerSeat},
      {"the owner seated as owner",
       [](Json& r) { space_at(r, 0).find("seats")->push_back(seat("owner", "owner")); }, kOwnerSeat},
      {"seat naming an inactive person",
       [](Json& r) { space_at(r, 0).find("seats")->push_back(seat("gone", "member")); }, kSeatPerson},
      {"seat naming an unknown person", [](Json& r) { seat_at(r, 1, 0).set("member", "MIA"); }, kSeatPerson},
      {"one person seated twice",
       [](Json& r) { space_at(r, 0).find("seats")->push_back(seat("mia", "viewer")); },
       "one seat per person per Space"},
      {"viewer with backup_rank 0", [](Json& r) { seat_at(r, 1, 0).set("backup_rank", 0); }, kBackup},
      {"member with backup_rank 3", [](Json& r) { seat_at(r, 0, 1).set("backup_rank", 3); }, kBackup},
      {"owner's sign_pub in upper case",
       [](Json& r) {
         // Upper case keeps the hex value and changes only the text, provided the key has at least
         // one letter from a to f.
         std::string pub = person_at(r, 0).find("sign_pub")->as_string();
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF, and char may be signed.
         for (char& c : pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         person_at(r, 0).set("sign_pub", pub);
       },
       "the owner's device key must be the pinned owner key"},
      {"kind checked before everything",
       [](Json& r) {
         // The inactive owner would fail the next rule, so the "kind" message proves that the kind
         // is checked first.
         r.set("kind", "other");
         person_at(r, 0).set("active", false);
       },
       "kind"},
      {"40-byte person id",
       [](Json& r) {
         // Ana sits in seat 1 of ops, so her seat must be renamed with her; otherwise the seat
         // rule would fail instead of the 40-byte limit being tested.
         person_at(r, 2).set("id", std::string(40, 'a'));
         seat_at(r, 0, 1).set("member", std::string(40, 'a'));
       },
       ""},
      {"approver with backup_rank 255", [](Json& r) { seat_at(r, 0, 0).set("backup_rank", 255); }, ""},
      {"approver with backup_rank 0", [](Json& r) { seat_at(r, 0, 0).set("backup_rank", 0); }, ""},
      {"one person in several Spaces",
       [](Json& r) { space_at(r, 1).find("seats")->push_back(seat("ana", "approver")); }, ""},
      {"a Space without seats", [](Json& r) { space_at(r, 1).set("seats", Json::array()); }, ""},
      {"no Spaces at all", [](Json& r) { r.set("spaces", Json::array()); }, ""},
  };
  RosterFixture f;
  for (const Case& c : cases) {
    Json value = f.roster();
    c.change(value);
    auto roster = read_back(value);
    // The changed roster must still read, or the case would be testing the reader and not the
    // rule.
    ASSERT_TRUE(roster) << c.name << ": " << roster.error().text();
    auto valid = validate_roster(*roster, f.pinned());
    if (c.message.empty()) {
      EXPECT_TRUE(valid) << c.name << ": " << (valid ? "" : valid.error());
    } else {
      // Must be an ASSERT, since calling error() on an expected that holds a value is undefined.
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error(), c.message) << c.name;
    }
  }
}

TEST(RosterValidate, PinnedKeyIsComparedAsExactText) {
  RosterFixture f;
  auto roster = read_back(f.roster());
  ASSERT_TRUE(roster);
  std::string upper = f.pinned();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(validate_roster(*roster, upper));
  EXPECT_FALSE(validate_roster(*roster, f.pinned() + " "));
  // A real key of an active team member is still refused, because only the owner's key may match
  // the pinned one.
  EXPECT_FALSE(validate_roster(*roster, f.owner.person("mia").sign_pub()));
}

}  // namespace
}  // namespace korva
