/*
 * Turns roster JSON into plain structs, then checks the rules that field types alone cannot
 * express. Each record has its own reader, which passes read_record a list of field bindings, and
 * the readers nest from roster to Space to seat, so an error at any depth fails the whole read.
 * Reading never applies the roster rules; callers run validate_roster on the result afterwards.
 * The lookup functions return pointers into the caller's vectors, and validation uses one of them
 * itself.
 */
#include "hub/roster.hpp"

#include <array>
#include <set>

namespace korva {
namespace {

// Must stay in the order of SeatRole, because read_seat_role casts the index straight to the enum:
// "approver" is index 1, which is SeatRole::Approver.
constexpr std::array<std::string_view, 4> kSeatRoleNames = {"owner", "approver", "member", "viewer"};

// The longest person id in bytes.
constexpr std::size_t kMaxPersonIdBytes = 40;

ReadResult<SeatRole> read_seat_role(const Json& v) {
  auto index = read_enum(v, std::span<const std::string_view>(kSeatRoleNames), "string or map");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<SeatRole>(*index);
}

ReadResult<Person> read_person(const Json& v) {
  Person person;
  // The order of this list is also the order of the array form, so swapping two string fields
  // would silently swap their values there.
  if (auto err = read_record(v, "struct Person",
                             {required("id", person.id, read_string), required("name", person.name, read_string),
                              required("sign_pub", person.sign_pub, read_string),
                              required("dh_pub", person.dh_pub, read_string),
                              required("active", person.active, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  return person;
}

ReadResult<Seat> read_seat(const Json& v) {
  Seat seat;
  // A missing backup_rank stays empty, which differs from rank 0. The u8 reader limits it to 0 to
  // 255.
  if (auto err = read_record(v, "struct Seat",
                             {required("member", seat.member, read_string), required("role", seat.role, read_seat_role),
                              optional("backup_rank", seat.backup_rank, read_u8)})) {
    return std::unexpected(std::move(*err));
  }
  return seat;
}

ReadResult<Space> read_space(const Json& v) {
  Space space;
  auto read_seats = [](const Json& list) { return read_list<Seat>(list, read_seat); };
  auto read_wraps = [](const Json& map) { return read_map<std::string>(map, read_string); };
  // An absent two_person_rule keeps false, but wraps must be present even when it is empty.
  if (auto err = read_record(v, "struct Space",
                             {required("id", space.id, read_string), required("name", space.name, read_string),
                              required("epoch", space.epoch, read_u32),
                              required("wait_secs", space.wait_secs, read_i64),
                              required("expire_secs", space.expire_secs, read_i64),
                              required("seats", space.seats, read_seats),
                              defaulted("two_person_rule", space.two_person_rule, read_bool),
                              required("wraps", space.wraps, read_wraps)})) {
    return std::unexpected(std::move(*err));
  }
  return space;
}

}  // namespace

// The pointer refers into wraps and is good only while that vector is unchanged. A linear scan
// returns the first match.
const std::string* Space::wrap_for(std::string_view person_id) const {
  for (const auto& [id, wrap] : wraps) {
    if (id == person_id) return &wrap;
  }
  return nullptr;
}

ReadResult<Roster> roster_from_json(const Json& value) {
  Roster roster;
  auto read_people = [](const Json& list) { return read_list<Person>(list, read_person); };
  auto read_spaces = [](const Json& list) { return read_list<Space>(list, read_space); };
  if (auto err = read_record(value, "struct Roster",
                             {required("kind", roster.kind, read_string), required("version", roster.version, read_u64),
                              optional("prev_hash", roster.prev_hash, read_string),
                              required("team", roster.team, read_string), required("owner", roster.owner, read_string),
                              required("hub_pub", roster.hub_pub, read_string),
                              required("people", roster.people, read_people),
                              required("spaces", roster.spaces, read_spaces)})) {
    return std::unexpected(std::move(*err));
  }
  return roster;
}

ReadResult<Roster> roster_from_str(std::string_view text) { return read_from_text<Roster>(text, roster_from_json); }

// Inactive entries are skipped, not stopped at, so an inactive person does not hide a later active
// one with the same id.
const Person* find_active_person(const std::vector<Person>& people, std::string_view id) {
  for (const Person& person : people) {
    if (person.active && person.id == id) return &person;
  }
  return nullptr;
}

const Space* find_space(const std::vector<Space>& spaces, std::string_view id) {
  for (const Space& space : spaces) {
    if (space.id == id) return &space;
  }
  return nullptr;
}

std::expected<void, std::string> validate_roster(const Roster& roster, std::string_view pinned_owner_key) {
  if (roster.kind != kRosterKind) return std::unexpected(std::string("kind"));
  // This runs before ids are known to be unique; the loop below then proves that no other entry
  // shares the owner's id.
  const Person* owner = find_active_person(roster.people, roster.owner);
  if (owner == nullptr) return std::unexpected(std::string("owner must be an active person"));

  // Inactive people count too: an id must never name two people, or an
  // answer signed by one could be taken for the other's.
  std::set<std::string_view> person_ids;
  for (const Person& person : roster.people) {
    // The length is in bytes: 40 passes, 41 fails. The set holds views into the roster's strings,
    // so nothing is copied.
    if (person.id.empty() || person.id.size() > kMaxPersonIdBytes || !person_ids.insert(person.id).second) {
      return std::unexpected(std::string("person ids must be unique and short"));
    }
  }

  std::set<std::string_view> space_ids;
  for (const Space& space : roster.spaces) {
    if (space.id.empty() || !space_ids.insert(space.id).second) {
      return std::unexpected(std::string("space ids must be unique"));
    }
    if (space.wait_secs <= 0 || space.expire_secs <= 0) {
      return std::unexpected(std::string("wait and expiry must be positive"));
    }
    // A new set for each Space lets one person sit in several Spaces but only once in each.
    std::set<std::string_view> seated;
    for (const Seat& seat : space.seats) {
      // read_seat_role accepts "owner" as a valid name, so it has to be refused here.
      if (seat.role == SeatRole::Owner) {
        return std::unexpected(std::string("the owner is implicit; no seat has the owner role"));
      }
      if (find_active_person(roster.people, seat.member) == nullptr) {
        return std::unexpected(std::string("a seat names someone who is not an active person"));
      }
      if (!seated.insert(seat.member).second) return std::unexpected(std::string("one seat per person per Space"));
      // Tests whether a rank is present, not its value, so a viewer with rank 0 fails too.
      if (seat.backup_rank && seat.role != SeatRole::Approver) {
        return std::unexpected(std::string("only approvers can be backups"));
      }
    }
  }

  // Compares exact text, so the same hex in another letter case fails.
  if (owner->sign_pub != pinned_owner_key) {
    return std::unexpected(std::string("the owner's device key must be the pinned owner key"));
  }
  return {};
}

}  // namespace korva
