/*
 * Plays a team's owner for tests with working keys and encryption: people and Spaces gather in two
 * lists, are turned into roster JSON, signed into an envelope and handed to a TestHub. The person
 * the constructor adds stays first in its list, and that person's seeds sign the published roster
 * and take part in each key wrap. Add people and Spaces before publishing, because the roster and
 * the hub's member keys are taken from the lists at that moment. Other methods play a member's
 * side by opening asks, signing answers and writing team.json.
 */
#include "testing/hub/test_team_owner.hpp"

#include <stdexcept>

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/hkdf.hpp"
#include "core/platform/random.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva::testing {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  // The copy turns a buffer of run-time length into the fixed-size array that seeds, Space keys
  // and nonces need; out has room for exactly N bytes.
  const Bytes bytes = random_bytes(N);
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

std::string TeamPerson::sign_pub() const { return hex_lower(ed25519::public_key_from_seed(sign_seed)); }

std::string TeamPerson::dh_pub() const { return hex_lower(x25519::public_key(dh_seed)); }

TeamPerson make_team_person(const std::string& id) {
  TeamPerson person;
  person.id = id;
  person.name = "Person " + id;
  person.sign_seed = random_array<32>();
  person.dh_seed = random_array<32>();
  return person;
}

TestTeamOwner::TestTeamOwner() { people_.push_back(make_team_person("owner")); }

// The returned reference stays valid while more people are added, since push_back on a deque does
// not move its elements. A change made through it, such as clearing active, shows in the next
// roster built.
TeamPerson& TestTeamOwner::add_person(const std::string& id) {
  people_.push_back(make_team_person(id));
  return people_.back();
}

TeamPerson& TestTeamOwner::person(const std::string& id) {
  for (TeamPerson& p : people_) {
    if (p.id == id) return p;
  }
  throw std::out_of_range("no person " + id);
}

TeamSpace& TestTeamOwner::add_space(const std::string& id, std::uint32_t epoch, std::vector<TeamSeat> seats) {
  // The braces fill the first four fields in declaration order, so two_person_rule keeps its
  // default of false and the roster states it until a test changes it.
  spaces_.push_back(TeamSpace{id, epoch, std::move(seats), random_array<32>()});
  return spaces_.back();
}

TeamSpace& TestTeamOwner::space(const std::string& id) {
  for (TeamSpace& s : spaces_) {
    if (s.id == id) return s;
  }
  throw std::out_of_range("no space " + id);
}

std::string TestTeamOwner::wrap_key(const TeamPerson& member, const std::string& space_id, std::uint32_t epoch,
                                    std::span<const std::uint8_t> key,
                                    const std::array<std::uint8_t, 12>& nonce) const {
  // The owner's side of the agreement: its private key with the member's
  // public key gives the secret the member derives from the other side.
  const x25519::PublicKey member_pub = x25519::public_key(member.dh_seed);
  const auto shared = x25519::shared_secret(people_.front().dh_seed, member_pub);
  if (!shared) throw std::runtime_error("the member's key has small order");
  const std::string label(kSpaceWrapLabel);
  // Space id and epoch enter both the key derivation and the additional data, so a wrap made for
  // one Space or epoch does not open as another's. For Space "s1" at epoch 2, info is "s1|2" and
  // aad is the label followed by "|s1|2".
  const std::string info = space_id + "|" + std::to_string(epoch);
  const std::string aad = label + "|" + space_id + "|" + std::to_string(epoch);
  const Bytes kek = hkdf_sha256(*shared, as_bytes(label), as_bytes(info), 32);
  // The fixed-size span over kek relies on the 32 bytes requested from HKDF just above; asking for
  // fewer would make it read past the buffer.
  const auto sealed = aes256gcm_seal(std::span<const std::uint8_t, 32>(kek.data(), 32), nonce, as_bytes(aad), key);
  if (!sealed) throw std::runtime_error("sealing failed");
  // The nonce goes in front so that the reader can split it off by length. A 32-byte Space key
  // gives 12 + 32 + 16 = 60 bytes, which is 80 base64url characters.
  Bytes wrap(nonce.begin(), nonce.end());
  wrap.insert(wrap.end(), sealed->begin(), sealed->end());
  return base64url_encode(wrap);
}

Json TestTeamOwner::roster_json(std::uint64_t version) const {
  Json roster = Json::object();
  roster.set("kind", "halvion.korva.team-roster");
  roster.set("version", version);
  roster.set("prev_hash", nullptr);
  roster.set("team", "Test team");
  roster.set("owner", people_.front().id);
  roster.set("hub_pub", std::string(64, 'a'));
  Json people = Json::array();
  for (const TeamPerson& p : people_) {
    Json person = Json::object();
    person.set("id", p.id);
    person.set("name", p.name);
    person.set("sign_pub", p.sign_pub());
    person.set("dh_pub", p.dh_pub());
    person.set("active", p.active);
    people.push_back(std::move(person));
  }
  roster.set("people", std::move(people));
  Json spaces = Json::array();
  for (const TeamSpace& s : spaces_) {
    Json space = Json::object();
    space.set("id", s.id);
    space.set("name", "Space " + s.id);
    space.set("epoch", s.epoch);
    space.set("wait_secs", 600);
    space.set("expire_secs", 3600);
    Json seats = Json::array();
    Json wraps = Json::object();
    // The owner gets a wrap without needing a seat. Each wrap draws a fresh nonce, so two calls
    // with the same version give different text; keep the returned value when a test needs the
    // same bytes twice.
    wraps.set(people_.front().id, wrap_key(people_.front(), s.id, s.epoch, s.key, random_array<12>()));
    for (const TeamSeat& seat : s.seats) {
      Json one = Json::object();
      one.set("member", seat.member);
      one.set("role", seat.role);
      seats.push_back(std::move(one));
      for (const TeamPerson& p : people_) {
        // A seat naming someone who is not in people_ still appears under seats but gets no wrap.
        // The active flag is not looked at here, so a deactivated person with a seat gets one too.
        if (p.id == seat.member) wraps.set(p.id, wrap_key(p, s.id, s.epoch, s.key, random_array<12>()));
      }
    }
    space.set("seats", std::move(seats));
    if (s.two_person_rule) space.set("two_person_rule", *s.two_person_rule);
    space.set("wraps", std::move(wraps));
    spaces.push_back(std::move(space));
  }
  roster.set("spaces", std::move(spaces));
  return roster;
}

std::optional<std::string> TestTeamOwner::open_ask_blob(const std::string& space_id, std::uint32_t epoch,
                                                        const std::string& hub_ask_id, const std::string& blob) {
  const auto bytes = base64_decode_any(blob);
  // A blob must hold at least the 12-byte nonce and the 16-byte tag; one of exactly 28 bytes
  // carries an empty text.
  if (!bytes || bytes->size() < 12 + 16) return std::nullopt;
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(bytes->begin(), 12, nonce.begin());
  const std::string aad =
      std::string(kHubAskContentLabel) + "|" + space_id + "|" + std::to_string(epoch) + "|" + hub_ask_id;
  // The key is the one the Space holds now, while epoch only enters the additional data, so a
  // wrong epoch or ask id fails the tag check and gives none. An unknown Space id throws from
  // space() instead.
  const auto plain = aes256gcm_open(space(space_id).key, nonce, as_bytes(aad),
                                    std::span<const std::uint8_t>(*bytes).subspan(12));
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

std::string TestTeamOwner::answer_sig(const std::string& person_id, const std::string& hub_ask_id,
                                      const std::string& hash, bool yes, const std::string& nonce, std::int64_t ts) {
  // The order and separators are part of what is signed: a yes at time 1000 ends in "|1|", the
  // nonce and "|1000", a no has "0" in place of the "1".
  const std::string text = std::string(kAnswerWord) + "|" + hub_ask_id + "|" + hash + "|" + (yes ? "1" : "0") + "|" +
                           nonce + "|" + std::to_string(ts);
  return hex_lower(ed25519::sign(person(person_id).sign_seed, as_bytes(text)));
}

Json TestTeamOwner::answer_json(const std::string& person_id, const std::string& hub_ask_id, const std::string& hash,
                                bool yes, const std::string& nonce, std::int64_t ts) {
  Json answer = Json::object();
  answer.set("by", person_id);
  answer.set("yes", yes);
  answer.set("nonce", nonce);
  answer.set("ts", ts);
  answer.set("sig", answer_sig(person_id, hub_ask_id, hash, yes, nonce, ts));
  return answer;
}

SignedDoc TestTeamOwner::sign(const std::string& payload) const {
  return sign_with(people_.front().sign_seed, payload);
}

SignedDoc TestTeamOwner::sign_with(const ed25519::Seed& seed, const std::string& payload) {
  SignedDoc doc;
  doc.payload = payload;
  doc.sig = hex_lower(ed25519::sign(seed, as_bytes(payload)));
  // The public key comes from the same seed, so a document signed with another seed still agrees
  // with itself and differs only in whose key it names.
  doc.pubkey = hex_lower(ed25519::public_key_from_seed(seed));
  return doc;
}

std::string TestTeamOwner::envelope_text(const SignedDoc& doc) {
  Json envelope = Json::object();
  // The payload goes in as a JSON string, not as a nested object, so parsing the envelope gives
  // back the exact bytes that were signed.
  envelope.set("payload", doc.payload);
  envelope.set("sig", doc.sig);
  envelope.set("pubkey", doc.pubkey);
  return json_compact(envelope);
}

std::vector<HubMemberKey> TestTeamOwner::hub_members() const {
  std::vector<HubMemberKey> members;
  for (const TeamPerson& p : people_) members.push_back({p.id, p.sign_pub()});
  return members;
}

void TestTeamOwner::publish(TestHub& hub, std::uint64_t version) const {
  publish_payload(hub, json_compact(roster_json(version)));
}

void TestTeamOwner::publish_payload(TestHub& hub, const std::string& payload) const {
  // Roster and member keys are replaced together, so the hub accepts a person added later only
  // after the next publish, even when the payload was altered by the test.
  hub.set_roster(envelope_text(sign(payload)), hub_members());
}

Json TestTeamOwner::team_json(const std::string& member_id, const std::string& hub, const std::string& space) const {
  const TeamPerson* member = nullptr;
  for (const TeamPerson& p : people_) {
    if (p.id == member_id) member = &p;
  }
  if (member == nullptr) throw std::out_of_range("no person " + member_id);
  Json team = Json::object();
  team.set("hub", hub);
  team.set("owner_pub", people_.front().sign_pub());
  team.set("space", space);
  team.set("id", member->id);
  team.set("name", member->name);
  team.set("sign_seed", hex_lower(member->sign_seed));
  team.set("dh_seed", hex_lower(member->dh_seed));
  return team;
}

void TestTeamOwner::write_team_json(const std::filesystem::path& folder, const std::string& member_id,
                                    const std::string& hub, const std::string& space) const {
  // The file holds the member's private seeds, hence the secret-file writer. A failed write
  // becomes an exception, so a test does not go on without its team.json.
  const auto written = write_secret_file_atomic(folder / "team.json", json_pretty(team_json(member_id, hub, space)));
  if (!written) throw std::runtime_error("team.json: " + written.error().text());
}

}  // namespace korva::testing
