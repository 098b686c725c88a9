#pragma once
// The saved state of one phone link, kept in relay.json of its link folder:
// no pairing, a pairing offered and waiting for a phone, or a paired phone.
// The file holds the link's keys and seeds, so it is written readable by the
// user alone; it is read once, when the link's thread starts.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/x25519.hpp"

namespace korva {

using Key32 = std::array<std::uint8_t, 32>;

// A passkey registered by the paired phone.
struct Passkey {
  std::string id;
  std::string public_key_spki;  // base64 of the DER SubjectPublicKeyInfo
  std::uint32_t sign_count = 0;

  friend bool operator==(const Passkey&, const Passkey&) = default;
};

struct LinkUnpaired {
  friend bool operator==(const LinkUnpaired&, const LinkUnpaired&) = default;
};

struct LinkPairing {
  std::string relay;  // without a trailing "/"
  std::string mb;     // 32 lower-case hex characters
  std::string code;   // unpadded base64url of 16 bytes
  x25519::PrivateKey dh_secret{};
  ed25519::Seed sig_seed{};
  std::int64_t started = 0;  // Unix seconds
  // The pairing page's base address, so that a pairing that completes after
  // a restart still records the right passkey origin. Older files lack it.
  std::optional<std::string> base;

  friend bool operator==(const LinkPairing&, const LinkPairing&) = default;
};

struct LinkPaired {
  std::string relay;
  std::string mb;
  Key32 d2p{};   // service to phone
  Key32 p2d{};   // phone to service
  Key32 pair{};  // pairing proof
  ed25519::Seed sig_seed{};
  std::int64_t send_seq = 0;
  std::int64_t recv_last = 0;
  std::string rp_id;
  std::string origin;
  std::optional<std::string> device_pub;
  std::optional<Passkey> passkey;
  std::vector<std::string> seen;  // oldest first, at most kSeenKeep
  std::vector<std::int64_t> info_exp;
  std::int64_t last_post = 0;
  std::optional<std::int64_t> gone_since;

  friend bool operator==(const LinkPaired&, const LinkPaired&) = default;
};

using PhoneLinkState = std::variant<LinkUnpaired, LinkPairing, LinkPaired>;

// How many replay keys a paired link keeps.
inline constexpr std::size_t kSeenKeep = 1024;

std::filesystem::path phone_link_state_path(const std::filesystem::path& folder);

// Exactly 32 bytes from a text of 64 hex characters (either case); none for
// any other value.
std::optional<Key32> json_hex32(const Json* value);

// The state as the file holds it: keys sorted, two-space indentation.
std::string phone_link_state_text(const PhoneLinkState& state);

// Writes relay.json through a ".tmp" sibling, mode 0600 from the first byte.
// A failure is ignored: the link goes on with its state in memory.
void save_phone_link_state(const std::filesystem::path& folder, const PhoneLinkState& state);

// The state of the text: none for anything that is not a whole pairing or
// paired state.
PhoneLinkState phone_link_state_from_text(std::string_view text);

// Reads relay.json of the folder; a missing or unreadable file is none.
PhoneLinkState load_phone_link_state(const std::filesystem::path& folder);

// True when relay.json of the folder is an object whose gone_at_relay is
// true: the relay lost the last mailbox.
bool phone_link_gone_flag(const std::filesystem::path& folder);

}  // namespace korva
