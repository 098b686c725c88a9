#pragma once
// The member's hub state: team.json turned into a node at start-up, the
// roster refresh with its checks (signature, pinned owner key, rules,
// roll-back floor) and the Space keys the owner wrapped for this member.
// Only the hub thread uses a node; nothing here takes a lock or logs.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/x25519.hpp"
#include "hub/hub_client.hpp"
#include "hub/roster.hpp"

namespace korva {

inline constexpr std::string_view kTeamFileName = "team.json";
inline constexpr std::string_view kRosterFloorFileName = "team-roster-floor.json";

// team.json, the member's settings as the team's owner hands them out. It is
// only ever read; the seeds are wiped when the record goes away.
struct TeamConfig {
  std::string hub;        // host and port of the hub, also its Host header
  std::string owner_pub;  // the pinned owner key
  std::string space;      // the Space this member's asks are posted into
  std::string id;         // this member's person id
  std::string name;
  std::string sign_seed;  // 64 hex: the member's Ed25519 seed
  std::string dh_seed;    // 64 hex: the member's X25519 private key

  TeamConfig() = default;
  TeamConfig(const TeamConfig&) = delete;
  TeamConfig& operator=(const TeamConfig&) = delete;
  TeamConfig(TeamConfig&&) = default;
  TeamConfig& operator=(TeamConfig&&) = default;
  ~TeamConfig();
};

// Reads team.json: a JSON object whose seven members are all required
// strings (other members ignored); none for a missing or unreadable file,
// text that is no such object, or a missing or repeated member.
std::optional<TeamConfig> read_team_config(const std::filesystem::path& path);

// The lowest roster the member accepts.
struct RosterFloor {
  std::uint64_t version = 0;
  std::string hash;  // lower-case hex SHA-256 of that roster's payload text, as stored

  friend bool operator==(const RosterFloor&, const RosterFloor&) = default;
};

enum class FloorState : std::uint8_t {
  Absent,    // no floor known yet
  Present,   // `RosterFloor` holds it
  Unusable,  // a floor file exists that does not read as a floor
};

using SpaceKey = std::array<std::uint8_t, 32>;
// (Space id, epoch) to the Space key, gathered over the run.
using SpaceKeys = std::map<std::pair<std::string, std::uint32_t>, SpaceKey>;

struct HubNode {
  HubNode(HubClient client, std::string space, std::string owner_pub, const x25519::PrivateKey& dh_key);
  HubNode(const HubNode&) = delete;
  HubNode& operator=(const HubNode&) = delete;
  HubNode(HubNode&&) = default;
  HubNode& operator=(HubNode&&) = default;
  // Wipes the private key and the Space keys.
  ~HubNode();

  std::string member_id;
  std::string space;      // the Space this member's asks are posted into
  std::string owner_pub;  // the pinned owner key, as team.json gives it
  HubClient client;
  x25519::PrivateKey dh_key;
  std::optional<Roster> roster;
  std::optional<std::string> roster_hash;
  std::optional<std::filesystem::path> data_dir;
  FloorState floor_state = FloorState::Absent;
  RosterFloor floor;  // meaningful when Present
  SpaceKeys space_keys;
};

class RosterError {
 public:
  enum class Kind : std::uint8_t {
    Hub,            // the request failed
    BadReply,       // the reply is no signed envelope
    BadSignature,   // the envelope does not check
    NotPinnedKey,   // signed by another key than the pinned owner key
    BadPayload,     // the payload is no roster
    Invalid,        // a roster rule failed
    Rollback,       // older than the floor or the held roster, or the same version with other content
    FloorUnusable,  // the floor file was unusable at start, or could not be written
  };

  static RosterError hub(HubError error) { return RosterError(Kind::Hub, std::move(error), {}); }
  static RosterError bad_reply(std::string text) { return RosterError(Kind::BadReply, {}, std::move(text)); }
  static RosterError bad_signature(std::string fault) { return RosterError(Kind::BadSignature, {}, std::move(fault)); }
  static RosterError not_pinned_key() { return RosterError(Kind::NotPinnedKey, {}, {}); }
  static RosterError bad_payload(std::string text) { return RosterError(Kind::BadPayload, {}, std::move(text)); }
  static RosterError invalid(std::string message) { return RosterError(Kind::Invalid, {}, std::move(message)); }
  static RosterError rollback() { return RosterError(Kind::Rollback, {}, {}); }
  static RosterError floor_unusable() { return RosterError(Kind::FloorUnusable, {}, {}); }

  Kind kind() const { return kind_; }
  // The hub's error for Hub.
  const HubError& hub_error() const { return hub_; }
  // What the variant carries as text: "bad reply: …", the fault the
  // envelope check names, the reader's error, the rule's message; empty
  // for the variants that carry nothing.
  const std::string& detail() const { return detail_; }

 private:
  RosterError(Kind kind, HubError hub, std::string detail)
      : kind_(kind), hub_(std::move(hub)), detail_(std::move(detail)) {}

  Kind kind_;
  HubError hub_;
  std::string detail_;
};

// The member's node from team.json in the data folder, with the floor read
// from team-roster-floor.json; none when team.json is missing, does not read
// or holds a seed that is not 32 bytes of hex. The service then runs without
// a hub; nothing is logged.
std::optional<HubNode> open_hub(const std::filesystem::path& data_dir);

// Fetches the roster from the hub and, when every check passes, holds it,
// raises the floor (writing the floor file when its version rises) and opens
// the Space keys wrapped for this member. A failed refresh leaves the node
// as it was, except that keys opened before the floor write failed stay.
std::expected<void, RosterError> refresh_roster(HubNode& node);

// Opens the current epoch's Space key of every Space that wraps one for this
// member; a Space whose wrap does not open is skipped.
void unwrap_space_keys(HubNode& node, const Roster& roster);

}  // namespace korva
