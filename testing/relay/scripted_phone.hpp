#pragma once
// A phone for tests, written apart from the service: it reads the pairing
// link from the QR code, makes its own X25519 key and relay signing key,
// derives the link's keys with the shared labels, and posts its pairing
// candidate to the relay. Every text it builds (the proof text, the signed
// relay text) and every crypto step is its own code over OpenSSL, so a
// fault in the service's side cannot hide behind the same fault here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korva::testing {

using PhoneKey = std::array<std::uint8_t, 32>;

// What a well-formed pairing link carries.
struct PhonePairLink {
  std::string base;  // before "/korva/app/pair/"
  std::string mb;
  std::string code;
  PhoneKey service_dh{};
  PhoneKey service_sig{};
};

// The link read strictly: "<base>/korva/app/pair/#v1." then 32 lower-case
// hex, 22 base64url characters, 64 and 64 lower-case hex, joined by ".".
std::expected<PhonePairLink, std::string> read_phone_pair_link(std::string_view link);

// Ways the phone can misbehave.
struct ScriptedPhoneKnobs {
  bool wrong_proof = false;  // the proof is made under another key
  bool short_dh = false;     // phoneDh of 31 bytes
  bool zero_dh = false;      // phoneDh the all-zero X25519 key
};

class ScriptedPhone {
 public:
  // Fresh keys from OpenSSL's random source.
  explicit ScriptedPhone(ScriptedPhoneKnobs knobs = {});
  // Fixed keys, for vectors and for links a test prepared.
  ScriptedPhone(const PhoneKey& dh_private, const PhoneKey& sig_seed, ScriptedPhoneKnobs knobs = {});

  // Reads the link and derives the keys; the error says what was wrong.
  std::expected<void, std::string> take_link(std::string_view link);

  // Takes up a paired link from its keys, as written into a relay.json.
  void take_keys(std::string relay, std::string mb, const PhoneKey& d2p, const PhoneKey& p2d, const PhoneKey& pair);

  // The candidate {"phoneDh","phoneSig","proof"} as the phone posts it.
  std::string candidate_body() const;

  // Takes the link and posts the candidate to the relay at `relay` (the
  // link's base when none is given). The error names what failed.
  std::expected<void, std::string> pair(std::string_view link, std::optional<std::string> relay = std::nullopt);

  // The x-korva-sig value of a request the phone sends: "phone.<ts>.<hex>"
  // over "<method>|<path>|<ts>|<sha256 hex of the body>".
  std::string relay_sig(std::string_view method, std::string_view path, std::string_view body,
                        std::int64_t ts) const;

  // The proof over the phone's candidate, for a given phoneSig text.
  std::string proof_hex(std::string_view phone_sig) const;

  std::string phone_dh_hex() const;   // as the candidate carries it
  std::string phone_sig_hex() const;  // the Ed25519 public key in hex
  const std::string& mb() const { return mb_; }
  const std::string& relay() const { return relay_; }
  const PhoneKey& d2p() const { return d2p_; }
  const PhoneKey& p2d() const { return p2d_; }
  const PhoneKey& pair_key() const { return pair_; }

 private:
  ScriptedPhoneKnobs knobs_;
  PhoneKey dh_private_{};
  PhoneKey sig_seed_{};
  std::string relay_;
  std::string mb_;
  PhoneKey d2p_{};
  PhoneKey p2d_{};
  PhoneKey pair_{};
};

// Lower-case hex of bytes, the phone's own.
std::string phone_hex(const std::uint8_t* data, std::size_t size);

}  // namespace korva::testing
