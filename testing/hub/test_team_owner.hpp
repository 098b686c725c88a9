#pragma once
// A team's owner for tests, playing the owner's tools that live outside the
// service: it makes people's keys, builds roster JSON (which a test may then
// change or break in any field), signs it into an envelope, wraps each
// Space key for each seated member and writes a member's team.json. Every
// text it forms (the key derivation's info, the additional data, the signed
// text) is built here by its own code from the formats the members rely on;
// only the shared label is taken from the service.

#include <array>
#include <cstdint>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/x25519.hpp"
#include "testing/hub/test_hub.hpp"

namespace korva::testing {

struct TeamPerson {
  std::string id;
  std::string name;
  ed25519::Seed sign_seed{};
  x25519::PrivateKey dh_seed{};
  bool active = true;

  std::string sign_pub() const;  // lower-case hex
  std::string dh_pub() const;    // lower-case hex
};

struct TeamSeat {
  std::string member;
  std::string role;  // "approver", "member", "viewer" (or anything a test wants)
};

struct TeamSpace {
  std::string id;
  std::uint32_t epoch = 1;
  std::vector<TeamSeat> seats;
  std::array<std::uint8_t, 32> key{};  // the Space key of the current epoch
  // Written as the Space's two_person_rule; none leaves the member out.
  std::optional<bool> two_person_rule = false;
};

class TestTeamOwner {
 public:
  // The owner is the person "owner" with new keys.
  TestTeamOwner();

  TeamPerson& owner() { return people_.front(); }
  // Adds a person with new keys; active.
  TeamPerson& add_person(const std::string& id);
  TeamPerson& person(const std::string& id);
  // Adds a Space with a new random key.
  TeamSpace& add_space(const std::string& id, std::uint32_t epoch, std::vector<TeamSeat> seats);
  TeamSpace& space(const std::string& id);

  // The roster as a JSON object with the members in the format's order:
  // every person, every Space with its seats and a wrap of its key for the
  // owner and for each seated member.
  Json roster_json(std::uint64_t version) const;

  // Wraps a Space key for one person under the owner's X25519 key: the
  // nonce, then the AES-256-GCM ciphertext and tag, in unpadded base64url.
  std::string wrap_key(const TeamPerson& member, const std::string& space_id, std::uint32_t epoch,
                       std::span<const std::uint8_t> key, const std::array<std::uint8_t, 12>& nonce) const;

  // Signs payload bytes as they are with the owner's key, or another seed.
  SignedDoc sign(const std::string& payload) const;
  static SignedDoc sign_with(const ed25519::Seed& seed, const std::string& payload);
  // The envelope as the hub hands it out.
  static std::string envelope_text(const SignedDoc& doc);

  // Opens a sealed ask the way a member's application does: the blob's
  // nonce, then the ciphertext and tag, under the Space key with the content
  // label, the Space id, the epoch and the hub ask id as additional data.
  // None when it does not open.
  std::optional<std::string> open_ask_blob(const std::string& space_id, std::uint32_t epoch,
                                           const std::string& hub_ask_id, const std::string& blob);

  // An answer as a member's application hands it to the hub: the AnswerRec
  // object {by, yes, nonce, ts, sig}, signed with that person's key over the
  // hub ask id and the action hash.
  Json answer_json(const std::string& person_id, const std::string& hub_ask_id, const std::string& hash, bool yes,
                   const std::string& nonce, std::int64_t ts);
  // The signature such an answer carries, as hex.
  std::string answer_sig(const std::string& person_id, const std::string& hub_ask_id, const std::string& hash,
                         bool yes, const std::string& nonce, std::int64_t ts);

  // What the hub needs to accept each person's requests.
  std::vector<HubMemberKey> hub_members() const;
  // Signs the roster's compact text and has the hub serve it.
  void publish(TestHub& hub, std::uint64_t version) const;
  void publish_payload(TestHub& hub, const std::string& payload) const;

  // Writes team.json for a member into the folder.
  void write_team_json(const std::filesystem::path& folder, const std::string& member_id, const std::string& hub,
                       const std::string& space) const;
  // The team.json object itself, for tests that change a member.
  Json team_json(const std::string& member_id, const std::string& hub, const std::string& space) const;

 private:
  std::deque<TeamPerson> people_;
  std::deque<TeamSpace> spaces_;
};

// A person with new random keys.
TeamPerson make_team_person(const std::string& id);

}  // namespace korva::testing
