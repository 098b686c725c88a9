#pragma once
// The team roster: the people of a team with their public keys and the
// Spaces with their seats and wrapped keys, as the owner signs it, and the
// rules a member checks before believing it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

inline constexpr std::string_view kRosterKind = "halvion.korva.team-roster";

struct Person {
  std::string id;
  std::string name;
  std::string sign_pub;  // hex of the Ed25519 key that tests this person's answers
  std::string dh_pub;    // hex of the X25519 key
  bool active = false;
};

enum class SeatRole : std::uint8_t { Owner, Approver, Member, Viewer };

struct Seat {
  std::string member;
  SeatRole role = SeatRole::Member;
  std::optional<std::uint8_t> backup_rank;
};

struct Space {
  std::string id;
  std::string name;
  std::uint32_t epoch = 0;
  std::int64_t wait_secs = 0;
  std::int64_t expire_secs = 0;
  std::vector<Seat> seats;
  bool two_person_rule = false;
  // Person id to the Space key of the current epoch wrapped for that person,
  // in document order.
  std::vector<std::pair<std::string, std::string>> wraps;

  // The wrap for this person, or none.
  const std::string* wrap_for(std::string_view person_id) const;
};

struct Roster {
  std::string kind;
  std::uint64_t version = 0;
  std::optional<std::string> prev_hash;
  std::string team;
  std::string owner;
  std::string hub_pub;
  std::vector<Person> people;
  std::vector<Space> spaces;
};

// Reads a roster strictly: each record as an object (unknown members
// skipped) or as the array of its fields in order; a missing required
// member, a repeated one or a value of the wrong JSON type fails the whole
// roster with the reader's text.
ReadResult<Roster> roster_from_json(const Json& value);
ReadResult<Roster> roster_from_str(std::string_view text);

// The first active person with exactly this id, or null.
const Person* find_active_person(const std::vector<Person>& people, std::string_view id);

// The first Space with exactly this id, or null.
const Space* find_space(const std::vector<Space>& spaces, std::string_view id);

// Checks the roster's rules in their fixed order against the owner key
// pinned in team.json; the failure is the first broken rule's message.
std::expected<void, std::string> validate_roster(const Roster& roster, std::string_view pinned_owner_key);

}  // namespace korva
