#pragma once
// A phone for tests, written apart from the service: it reads the pairing
// link from the QR code, makes its own X25519 key and relay signing key,
// derives the link's keys with the shared labels, and posts its pairing
// candidate to the relay. Once paired it answers asks and resumes after a
// stop, signing with its Ed25519 device key or with a P-256 passkey
// assertion. Every text it builds (the proof text, the signed relay text,
// the signed answer, the challenge, clientDataJSON, authenticatorData) and
// every crypto step is its own code over OpenSSL, so a fault in the
// service's side cannot hide behind the same fault here.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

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

// An ask card as the phone reads it: the ask's id, action hash and tier.
struct PhoneCard {
  std::string id;
  std::string hash;
  std::string tier;
};

// The card's fields from its JSON text; the error says what was missing.
std::expected<PhoneCard, std::string> read_phone_card(std::string_view card_json);

// Ways one answer or resume can be broken; each knob breaks exactly one
// thing and the defaults make a good message.
struct AnswerKnobs {
  // Which proof the message carries: the one the card's tier asks for, or
  // a forced one.
  enum class Proof { ByTier, Device, Passkey };
  Proof proof = Proof::ByTier;

  // The message.
  std::int64_t ts_offset = 0;          // seconds added to the phone's clock
  bool reuse_nonce = false;            // the nonce of the previous message
  std::optional<std::string> hash;     // another hash than the card's
  bool yes_as_text = false;            // "yes":"true" in place of true
  bool bad_device_signature = false;   // one bit of `sig` flipped

  // The passkey assertion.
  std::optional<std::uint8_t> flags;       // default 0x05: user present and verified
  std::optional<std::uint32_t> counter;    // default the authenticator's next count
  std::optional<std::string> origin;       // clientDataJSON's origin
  std::optional<std::string> rp_id;        // hashed into authenticatorData
  std::optional<std::string> type;         // clientDataJSON's type
  enum class ChallengeFor { ThisAction, OtherAsk, OtherNonce, OtherTs };
  ChallengeFor challenge_for = ChallengeFor::ThisAction;
  bool challenge_padded = false;             // base64url with its "=" kept
  std::optional<std::string> credential_id;  // another credential's id
  bool other_key = false;                    // signed by another P-256 key
  bool broken_der = false;                   // the signature's DER tag broken
  bool short_authenticator_data = false;     // 36 bytes
  bool client_data_not_base64 = false;
  bool client_data_not_json = false;
};

// What the phone took in through the mailbox, filed as the phone app
// files it.
struct PhoneInbox {
  std::map<std::string, std::string> cards;           // "ask" cards by id, as opened
  std::array<std::optional<std::string>, 3> info;     // the last "status", "activity" and "brief" card
  std::vector<std::string> done;                      // ids of "ask_done" notes, in order
  std::vector<std::string> replies;                   // every other message, as opened, in order
  std::vector<std::int64_t> seqs;                     // the seq of every envelope opened, in order
  int refused = 0;                                    // envelopes that did not open or were out of time
};

// Ways one envelope from the phone can be made; the defaults make a good
// one with the phone's next seq.
struct EnvelopeKnobs {
  std::optional<std::int64_t> seq;      // in place of the next one (the phone's count does not move)
  std::int64_t lifetime = 60;           // exp = the phone's now + this
  std::optional<std::int64_t> exp;      // exp itself
  std::optional<std::string> mb;        // sealed for this mailbox instead
  std::optional<std::string> dir;       // written as this dir after sealing under "p2d"
  bool as_array = false;                // the array form [dir, seq, exp, nonce, ct]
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

  // The phone's own clock for the ts of its messages (Unix seconds); the
  // system clock until a test sets one.
  void set_clock(std::function<std::int64_t()> now) { now_ = std::move(now); }
  // The rp id and origin of the site its passkey belongs to; take_link sets
  // them from the pairing page's address.
  void set_site(std::string rp_id, std::string origin);
  // Fixed device key and passkey, for vectors; both are fresh otherwise.
  void set_device_seed(const PhoneKey& seed) { device_seed_ = seed; }
  // The passkey's private key as PEM (PKCS #8); throws when it is not P-256.
  void set_passkey_pem(std::string_view pem);
  void set_credential_id(std::string id) { credential_id_ = std::move(id); }

  // {"type":"hello","devPub":<device key hex>}.
  std::string hello() const;
  // {"type":"passkey_register","id":<credential id>,"publicKeySpki":<base64 SPKI>}.
  std::string passkey_register() const;

  // The answer to an ask card, as the phone posts it: signed with the device
  // key, or with a passkey assertion when yes and the card's tier asks for
  // one. Nonces run "n-1", "n-2", ...; each assertion counts up from 1.
  std::string answer(const PhoneCard& card, bool yes, const AnswerKnobs& knobs = {});
  // A "resume_all" with a passkey assertion.
  std::string resume_all(const AnswerKnobs& knobs = {});

  // Seals a message as the phone's envelope, with the phone's own AAD text
  // and AES-GCM code, and gives its JSON text (members in the phone's own
  // order, which is not the service's).
  std::string seal(std::string_view plain, const EnvelopeKnobs& knobs = {});
  // Seals and posts a message to the mailbox, signed with the phone's key.
  std::expected<void, std::string> send(std::string_view plain, const EnvelopeKnobs& knobs = {});
  // Fetches the service's envelopes after the last one it took, opens those
  // in time with its own code and files them in the inbox. Gives how many
  // opened.
  std::expected<int, std::string> fetch();
  const PhoneInbox& inbox() const { return inbox_; }
  PhoneInbox& inbox() { return inbox_; }
  // The card of an ask as the phone holds it.
  std::expected<PhoneCard, std::string> card(const std::string& ask_id) const;

  std::string device_pub_hex() const;
  std::string passkey_spki_base64() const;
  const std::string& credential_id() const { return credential_id_; }
  const std::string& last_nonce() const { return nonce_; }
  const std::string& rp_id() const { return rp_id_; }
  const std::string& origin() const { return origin_; }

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

  // The signing side.
  void init_signing();
  void set_site_from_base(std::string_view base);
  std::string next_nonce(bool reuse);
  std::string passkey_object(std::string_view action, std::string_view hash, std::string_view nonce, std::int64_t ts,
                             const AnswerKnobs& knobs);
  std::function<std::int64_t()> now_;
  std::string rp_id_;
  std::string origin_;
  PhoneKey device_seed_{};
  std::shared_ptr<EVP_PKEY> passkey_;
  std::shared_ptr<EVP_PKEY> other_passkey_;
  std::string credential_id_;
  std::string nonce_;
  std::uint64_t nonces_ = 0;
  std::uint32_t counter_ = 0;

  // The mailbox side.
  void file(const std::string& plain);
  std::int64_t send_seq_ = 0;
  std::int64_t recv_last_ = 0;
  PhoneInbox inbox_;
};

// Lower-case hex of bytes, the phone's own.
std::string phone_hex(const std::uint8_t* data, std::size_t size);
// Base64url of bytes, unpadded unless asked, the phone's own.
std::string phone_base64url(const std::uint8_t* data, std::size_t size, bool padded = false);

}  // namespace korva::testing
