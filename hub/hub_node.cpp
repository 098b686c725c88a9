/*
 * Opens a member's hub state from a data folder and keeps its roster current. open_hub reads the
 * team file, decodes the two seeds and loads the roster floor, the version and hash below which no
 * roster is accepted. refresh_roster then fetches the signed roster, checks it against the pinned
 * owner key, the floor and the roster already held, unwraps the Space keys and raises the floor
 * before adopting it. HubNode carries the floor, roster and keys between refreshes, and secrets
 * are wiped as soon as their copies are no longer needed.
 */
#include "hub/hub_node.hpp"

#include <openssl/crypto.h>

#include <system_error>

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/hkdf.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/data_dir.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

// Wipes a text that held a secret before it is freed.
void wipe(std::string& text) {
  // The wipe must come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite. OPENSSL_cleanse is used because a plain memset on memory about to be freed may be
  // optimised away.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(Bytes& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

// Runs on every way out of the functions that hold a config, so early returns need no wiping of
// their own for the two hex seeds.
TeamConfig::~TeamConfig() {
  wipe(sign_seed);
  wipe(dh_seed);
}

// An unreadable file, broken JSON, a value that is not an object and a record that fails to read
// all give the same empty result; the caller cannot tell them apart.
std::optional<TeamConfig> read_team_config(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  // Done before the parse result is looked at, so text that fails to parse is wiped too.
  wipe(*text);
  if (!value || !value->is_object()) return std::nullopt;
  TeamConfig config;
  const auto err = read_record(*value, "struct TeamConfig",
                               {required("hub", config.hub, read_string),
                                required("owner_pub", config.owner_pub, read_string),
                                required("space", config.space, read_string), required("id", config.id, read_string),
                                required("name", config.name, read_string),
                                required("sign_seed", config.sign_seed, read_string),
                                required("dh_seed", config.dh_seed, read_string)});
  // The parsed value still holds the seeds' texts.
  for (auto& [key, member] : value->as_object()) {
    // Covers every top-level string, not just the seeds, and runs before err is checked so that a
    // rejected record is wiped as well.
    if (member.is_string()) wipe(member.as_string());
  }
  if (err) return std::nullopt;
  return config;
}

namespace {

// Exactly 32 bytes of hex (either case), or none.
std::optional<std::array<std::uint8_t, 32>> decode_seed(std::string_view hex) {
  auto bytes = hex_decode(hex);
  // 64 hex digits make 32 bytes; 62 digits decode to 31 and are refused. Those 31 bytes may be
  // most of a real seed, so they are wiped as well.
  if (!bytes || bytes->size() != 32) {
    if (bytes) wipe(*bytes);
    return std::nullopt;
  }
  std::array<std::uint8_t, 32> seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  wipe(*bytes);
  return seed;
}

// The floor has meaning only when the state is Present; the other two states come with an empty
// one.
struct FloorRead {
  FloorState state = FloorState::Absent;
  RosterFloor floor;
};

// The floor file: absent when it does not exist; unusable when it cannot be
// read, is not JSON, or its version or hash is not of the floor's form.
FloorRead read_floor(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) {
    // Only a missing file counts as Absent, which lets refresh_roster take a first roster of any
    // version. Other read errors, such as denied permission, must not have that effect, or an
    // existing floor would be ignored.
    if (text.error().code() == std::errc::no_such_file_or_directory) return {FloorState::Absent, {}};
    return {FloorState::Unusable, {}};
  }
  auto value = parse_json(*text);
  if (!value) return {FloorState::Unusable, {}};
  RosterFloor floor;
  const auto err = read_record(*value, "struct RosterFloor",
                               {required("hash", floor.hash, read_string), required("version", floor.version, read_u64)});
  // A SHA-256 in hex has 64 characters; the length is checked apart from the decoding because
  // shorter hex would decode too.
  if (err || floor.hash.size() != 64 || !hex_decode(floor.hash)) return {FloorState::Unusable, {}};
  return {FloorState::Present, std::move(floor)};
}

// {"hash":"…","version":N}, compact, in this order.
std::string floor_text(const RosterFloor& floor) {
  Json value = Json::object();
  value.set("hash", floor.hash);
  value.set("version", floor.version);
  return json_compact(value);
}

// "<Space id>|<epoch>", which both the key derivation and the additional
// data name.
std::string space_epoch_text(const Space& space) { return space.id + "|" + std::to_string(space.epoch); }

// The Space key wrapped for this member under the key-encryption key, or
// none when the wrap does not open to exactly 32 bytes.
std::optional<SpaceKey> open_wrap(const Bytes& kek, const Space& space, std::string_view wrap) {
  auto wrap_bytes = base64_decode_any(wrap);
  // The wrap is the nonce followed by the sealed key. At least one byte must follow the nonce, so
  // the copy and the subspan below stay in range.
  if (!wrap_bytes || wrap_bytes->size() < kAesGcmNonceSize + 1) return std::nullopt;
  std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
  std::copy_n(wrap_bytes->begin(), kAesGcmNonceSize, nonce.begin());
  // For Space "s1" at epoch 3 this is the label followed by "|s1|3". A wrap made for another Space
  // or epoch therefore fails to open, even under the same key.
  const std::string aad = std::string(kSpaceWrapLabel) + "|" + space_epoch_text(space);
  // The fixed-size span reads kAesGcmKeySize bytes from kek without checking its length;
  // unwrap_space_keys derives exactly that many.
  auto plain = aes256gcm_open(std::span<const std::uint8_t, kAesGcmKeySize>(kek.data(), kAesGcmKeySize), nonce,
                              as_bytes(aad), std::span<const std::uint8_t>(*wrap_bytes).subspan(kAesGcmNonceSize));
  if (!plain) return std::nullopt;
  if (plain->size() != 32) {
    wipe(*plain);
    return std::nullopt;
  }
  SpaceKey key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  wipe(*plain);
  return key;
}

}  // namespace

// member_id is copied out of client_in before client_in is moved from. Members are initialised in
// the order they are declared, so member_id has to stay declared ahead of client.
HubNode::HubNode(HubClient client_in, std::string space_in, std::string owner_pub_in,
                 const x25519::PrivateKey& dh_key_in)
    : member_id(client_in.member_id()),
      space(std::move(space_in)),
      owner_pub(std::move(owner_pub_in)),
      client(std::move(client_in)),
      dh_key(dh_key_in) {}

// The signing seed is not wiped here because the client's own destructor does it.
HubNode::~HubNode() {
  OPENSSL_cleanse(dh_key.data(), dh_key.size());
  for (auto& [where, key] : space_keys) OPENSSL_cleanse(key.data(), key.size());
}

// Gives none for an unusable team file or seed. An unusable floor does not stop the node from
// opening: it is kept in floor_state, and refresh_roster refuses on it.
std::optional<HubNode> open_hub(const std::filesystem::path& data_dir) {
  auto config = read_team_config(data_dir / kTeamFileName);
  if (!config) return std::nullopt;
  auto sign_seed = decode_seed(config->sign_seed);
  auto dh_seed = decode_seed(config->dh_seed);
  if (!sign_seed || !dh_seed) {
    // Both seeds are decoded before either is checked, so one may hold a good value while the
    // other failed.
    if (sign_seed) OPENSSL_cleanse(sign_seed->data(), sign_seed->size());
    if (dh_seed) OPENSSL_cleanse(dh_seed->data(), dh_seed->size());
    return std::nullopt;
  }
  HubNode node(HubClient(config->hub, config->id, *sign_seed), config->space, config->owner_pub, *dh_seed);
  OPENSSL_cleanse(sign_seed->data(), sign_seed->size());
  OPENSSL_cleanse(dh_seed->data(), dh_seed->size());

  // With a folder set, refresh_roster saves each raised floor there; without one the floor lives
  // only in memory.
  node.data_dir = data_dir;
  // team.json was just read from the folder, so this only matters when it
  // vanished since; a failure shows up as a floor that cannot be written.
  (void)create_private_dir(data_dir);
  const FloorRead floor = read_floor(data_dir / kRosterFloorFileName);
  node.floor_state = floor.state;
  node.floor = floor.floor;
  return node;
}

// Stores the key of each Space that has a wrap for this member. A wrap that cannot be opened is
// skipped without an error, so one bad entry does not cost the member the other Spaces.
void unwrap_space_keys(HubNode& node, const Roster& roster) {
  const Person* owner = find_active_person(roster.people, roster.owner);
  if (owner == nullptr) return;
  const std::optional<Bytes> owner_dh = hex_decode(owner->dh_pub);
  for (const Space& space : roster.spaces) {
    const std::string* wrap = space.wrap_for(node.member_id);
    if (wrap == nullptr) continue;
    if (!owner_dh || owner_dh->size() != 32) continue;
    auto shared = x25519::shared_secret(node.dh_key, *owner_dh);
    if (!shared) continue;
    const std::string info = space_epoch_text(space);
    // The shared secret is the same for every Space, as it comes from the same two keys. The Space
    // id and epoch in info are what give each wrap its own key-encryption key.
    Bytes kek = hkdf_sha256(*shared, as_bytes(kSpaceWrapLabel), as_bytes(info), kAesGcmKeySize);
    OPENSSL_cleanse(shared->data(), shared->size());
    auto key = open_wrap(kek, space, *wrap);
    wipe(kek);
    if (!key) continue;
    // Keyed by id and epoch: a key for epoch 4 is stored beside the one for epoch 3, while the
    // same pair read again is overwritten.
    SpaceKey& slot = node.space_keys[{space.id, space.epoch}];
    slot = *key;
    OPENSSL_cleanse(key->data(), key->size());
  }
}

// The checks run from the outside in: floor usable, reply received, signature, pinned key,
// content, rollback. Any failure leaves the held roster, its hash and the floor as they were.
std::expected<void, RosterError> refresh_roster(HubNode& node) {
  if (node.floor_state == FloorState::Unusable) return std::unexpected(RosterError::floor_unusable());

  auto reply = hub_request(node.client, "GET", "/v1/roster", "");
  if (!reply) return std::unexpected(RosterError::hub(std::move(reply.error())));

  auto doc = signed_doc_from_json(*reply);
  if (!doc) return std::unexpected(RosterError::bad_reply("bad reply: " + doc.error().text()));
  if (auto checked = check_signed_doc(*doc); !checked) {
    return std::unexpected(RosterError::bad_signature(checked.error().text()));
  }
  // The signature check only shows that the document matches the key it names itself. This
  // comparison ties that key to the owner in the team file, and it comes before the payload is
  // parsed.
  if (doc->pubkey != node.owner_pub) return std::unexpected(RosterError::not_pinned_key());

  auto roster = roster_from_str(doc->payload);
  if (!roster) return std::unexpected(RosterError::bad_payload(roster.error().text()));
  if (auto valid = validate_roster(*roster, node.owner_pub); !valid) {
    return std::unexpected(RosterError::invalid(std::move(valid.error())));
  }

  // The hash covers the exact bytes that were signed, so a re-serialised
  // copy of a held version does not pass as the same roster.
  const std::string hash = sha256_hex(doc->payload);
  const std::uint64_t version = roster->version;
  // With a floor at version 7, version 6 is refused, 7 passes only with the same hash, and 8
  // passes.
  if (node.floor_state == FloorState::Present &&
      (version < node.floor.version || (version == node.floor.version && hash != node.floor.hash))) {
    return std::unexpected(RosterError::rollback());
  }
  // The same rule against the roster in memory. roster_hash is set together with roster below, so
  // it has a value whenever roster does.
  if (node.roster && (version < node.roster->version || (version == node.roster->version && hash != *node.roster_hash))) {
    return std::unexpected(RosterError::rollback());
  }

  unwrap_space_keys(node, *roster);

  if (node.floor_state == FloorState::Absent || version > node.floor.version) {
    RosterFloor raised{version, hash};
    if (node.data_dir) {
      // The file is written before the floor and roster in memory change. A roster is thus adopted
      // only once its version is on disk, and a restarted node still refuses older ones; after a
      // failed write the next refresh tries again.
      if (!write_file_atomic(*node.data_dir / kRosterFloorFileName, floor_text(raised))) {
        return std::unexpected(RosterError::floor_unusable());
      }
    }
    node.floor_state = FloorState::Present;
    node.floor = std::move(raised);
  }

  node.roster_hash = hash;
  node.roster = std::move(*roster);
  return {};
}

}  // namespace korva
