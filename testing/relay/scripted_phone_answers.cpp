// The signing side of the scripted phone: its device key, its passkey and
// the answers and resumes it builds with them.

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>
#include <vector>

#include "core/relay/relay_texts.hpp"
#include "testing/relay/scripted_phone.hpp"

namespace korva::testing {
namespace {

using Json = nlohmann::ordered_json;
using Octets = std::vector<unsigned char>;

// Failures of the crypto library end the script as exceptions; a card that cannot be read comes
// back as an error value from read_phone_card() instead.
[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string("scripted phone: ") + what); }

// Bits 0x01 and 0x04 together; used for the authenticator data unless the knobs give other flags.
constexpr std::uint8_t kDefaultFlags = 0x05;  // user present, user verified

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The shared pointer takes PkeyFree along, because the library's key must go back through
// EVP_PKEY_free and not through delete.
std::shared_ptr<EVP_PKEY> new_p256_key() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) broken("P-256 key");
  return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
}

Octets bytes_of(std::string_view text) { return Octets(text.begin(), text.end()); }

Octets sha256_of(const Octets& data) {
  Octets out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string base64url(const Octets& data, bool padded = false) {
  return phone_base64url(data.data(), data.size(), padded);
}

std::string base64_standard(const Octets& data) {
  // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra 1. For 16 bytes that is 4 * 6 + 1 = 25; the call returns 24 and the
  // resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                     static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Signs with SHA-256 and returns the DER form. The first EVP_DigestSign, with no output buffer,
// yields the largest possible length; the second writes the signature and sets the real length,
// which varies from one signature to the next, so the buffer is cut to it.
Octets ecdsa_sign(EVP_PKEY* key, const Octets& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) {
    broken("ecdsa sign");
  }
  Octets out(length);
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1) broken("ecdsa sign");
  out.resize(length);
  return out;
}

// Ed25519 does its own hashing, so the digest stays null and the whole text goes in with one call.
// The signature has a fixed 64 bytes, so no length query is needed as in ecdsa_sign().
Octets ed25519_sign(const PhoneKey& seed, std::string_view text) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Octets out(64);
  std::size_t length = out.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    broken("ed25519 sign");
  }
  return out;
}

// The tiers whose yes needs a passkey under Proof::ByTier; any other tier text, unknown ones
// included, falls to the device signature.
bool tier_wants_passkey(std::string_view tier) {
  return tier == "money_send" || tier == "irreversible_flagged" || tier == "origin_lock";
}

}  // namespace

// Encodes 3 bytes as 4 characters and handles the last 1 or 2 bytes apart, with "=" only on
// request. The bytes 0x4D 0x61 split into the six-bit values 19, 22 and 4, which gives "TWE", or
// "TWE=" when padded. Empty input gives an empty text.
std::string phone_base64url(const std::uint8_t* data, std::size_t size, bool padded) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than 3 bytes.
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += "=";
  }
  return out;
}

std::expected<PhoneCard, std::string> read_phone_card(std::string_view card_json) {
  // With exceptions switched off a parse failure gives a discarded value, which is no object
  // either, so the next check covers both cases.
  const Json card = Json::parse(card_json, nullptr, false);
  if (!card.is_object()) return std::unexpected("the card is not a JSON object");
  PhoneCard out;
  // The members are checked in this order and the first one that is absent or no text is named in
  // the error. Other members of the card are ignored.
  for (auto [key, field] : {std::pair{"id", &out.id}, std::pair{"hash", &out.hash}, std::pair{"tier", &out.tier}}) {
    const auto member = card.find(key);
    if (member == card.end() || !member->is_string()) {
      return std::unexpected(std::string("the card has no text ") + key);
    }
    *field = member->get<std::string>();
  }
  return out;
}

// Has to run before anything is signed: it sets the clock, the device seed, both passkeys and the
// credential id. The second passkey serves answers that carry a well-formed signature by the wrong
// key. The 16 random id bytes become 22 characters without padding.
void ScriptedPhone::init_signing() {
  now_ = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  if (RAND_bytes(device_seed_.data(), static_cast<int>(device_seed_.size())) != 1) broken("random");
  passkey_ = new_p256_key();
  other_passkey_ = new_p256_key();
  unsigned char id[16];
  if (RAND_bytes(id, sizeof id) != 1) broken("random");
  credential_id_ = base64url(Octets(id, id + sizeof id));
}

void ScriptedPhone::set_site(std::string rp_id, std::string origin) {
  rp_id_ = std::move(rp_id);
  origin_ = std::move(origin);
}

// The origin is the page's scheme, host and port; the rp id is its host.
void ScriptedPhone::set_site_from_base(std::string_view base) {
  const std::size_t scheme_end = base.find("://");
  const std::size_t host_at = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The search starts at the host, or the slashes of "://" would be taken for the start of the
  // path.
  const std::size_t path_at = base.find('/', host_at);
  const std::string_view authority =
      base.substr(host_at, path_at == std::string_view::npos ? base.npos : path_at - host_at);
  // Without a path path_at is npos, and substr then keeps the whole base.
  origin_ = std::string(base.substr(0, path_at));
  rp_id_ = std::string(authority.substr(0, authority.find(':')));
}

void ScriptedPhone::set_passkey_pem(std::string_view pem) {
  // The BIO reads straight from the caller's text without copying it, so the text has to stay
  // alive until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) broken("passkey PEM");
  // Ownership is taken before the type check, so the key is freed even when that check throws; by
  // then the former passkey has already been replaced.
  passkey_ = std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) broken("passkey is not an EC key");
}

// Derives the public half from the seed at each call, so the seed is the one piece of device key
// state to keep.
std::string ScriptedPhone::device_pub_hex() const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, device_seed_.data(), device_seed_.size()));
  PhoneKey pub{};
  std::size_t length = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1) broken("ed25519 public");
  return phone_hex(pub.data(), pub.size());
}

std::string ScriptedPhone::passkey_spki_base64() const {
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself; the bytes are copied
  // out and the buffer is returned with OPENSSL_free.
  const int length = i2d_PUBKEY(passkey_.get(), &der);
  if (length <= 0) broken("passkey SPKI");
  const Octets out(der, der + length);
  OPENSSL_free(der);
  return base64_standard(out);
}

std::string ScriptedPhone::hello() const { return Json{{"type", "hello"}, {"devPub", device_pub_hex()}}.dump(); }

std::string ScriptedPhone::passkey_register() const {
  return Json{{"type", "passkey_register"}, {"id", credential_id_}, {"publicKeySpki", passkey_spki_base64()}}.dump();
}

// Counts "n-1", "n-2" and so on, so a run is repeatable. A reuse returns the last nonce unchanged,
// but on the very first call there is none and a new one is made anyway.
std::string ScriptedPhone::next_nonce(bool reuse) {
  if (!reuse || nonce_.empty()) nonce_ = "n-" + std::to_string(++nonces_);
  return nonce_;
}

// Builds a WebAuthn-style assertion: the hashed challenge goes into the client data, then the
// authenticator data and the hash of the client data are signed together. Most knobs bend a value
// before the signature is made, so the signature still fits the bent bytes and a checker has to
// notice that one value.
std::string ScriptedPhone::passkey_object(std::string_view action, std::string_view hash, std::string_view nonce,
                                          std::int64_t ts, const AnswerKnobs& knobs) {
  std::string challenge_action(action);
  std::string challenge_nonce(nonce);
  std::int64_t challenge_ts = ts;
  // Only the challenge is changed; the message keeps the real values. With OtherTs and ts 100 the
  // challenge is made for 101 while the message says 100.
  switch (knobs.challenge_for) {
    case AnswerKnobs::ChallengeFor::ThisAction: break;
    case AnswerKnobs::ChallengeFor::OtherAsk: challenge_action += "-other"; break;
    case AnswerKnobs::ChallengeFor::OtherNonce: challenge_nonce += "-other"; break;
    case AnswerKnobs::ChallengeFor::OtherTs: challenge_ts += 1; break;
  }
  // The checker must rebuild this text byte for byte. The field before the hash is a constant 1,
  // not taken from the answer's yes.
  const std::string challenge_text = std::string(kApproveChallengeLabel) + "|" + challenge_action + "|" +
                                     challenge_nonce + "|" + std::to_string(challenge_ts) + "|1|" + std::string(hash);
  const Octets challenge = sha256_of(bytes_of(challenge_text));

  const Json client{{"type", knobs.type.value_or("webauthn.get")},
                    {"challenge", base64url(challenge, knobs.challenge_padded)},
                    {"origin", knobs.origin.value_or(origin_)}};
  const std::string client_text = knobs.client_data_not_json ? std::string("{\"type\":") : client.dump();
  const Octets client_bytes = bytes_of(client_text);

  // Layout: 32 bytes of rp id hash, 1 byte of flags and 4 bytes of counter, 37 in all.
  Octets auth = sha256_of(bytes_of(knobs.rp_id.value_or(rp_id_)));
  auth.push_back(knobs.flags.value_or(kDefaultFlags));
  // A counter from the knobs leaves counter_ as it is, so the next plain call goes on from the
  // earlier count.
  const std::uint32_t counter = knobs.counter ? *knobs.counter : ++counter_;
  // Highest byte first: a counter of 258 is written as 0, 0, 1, 2.
  for (int shift : {24, 16, 8, 0}) auth.push_back(static_cast<unsigned char>((counter >> shift) & 0xff));
  // Cut before signing, so the signature holds for the 36 bytes and only the length is wrong.
  if (knobs.short_authenticator_data) auth.pop_back();

  Octets signed_bytes = auth;
  const Octets client_hash = sha256_of(client_bytes);
  signed_bytes.insert(signed_bytes.end(), client_hash.begin(), client_hash.end());
  Octets signature = ecdsa_sign(knobs.other_key ? other_passkey_.get() : passkey_.get(), signed_bytes);
  // Done after signing; the bytes no longer parse as a DER signature although the rest of them is
  // intact.
  if (knobs.broken_der) signature[0] = 0x31;  // a SET where the SEQUENCE belongs

  return Json{{"id", knobs.credential_id.value_or(credential_id_)},
              {"clientDataJSON", knobs.client_data_not_base64 ? std::string("*not base64*") : base64url(client_bytes)},
              {"authenticatorData", base64url(auth)},
              {"signature", base64url(signature)}}
      .dump();
}

// Each answer draws its nonce and time first and uses the same pair in the message and in its
// proof. A hash from the knobs also goes into both, so the proof agrees with the message and only
// the card disagrees.
std::string ScriptedPhone::answer(const PhoneCard& card, bool yes, const AnswerKnobs& knobs) {
  const std::string nonce = next_nonce(knobs.reuse_nonce);
  const std::int64_t ts = now_() + knobs.ts_offset;
  const std::string hash = knobs.hash.value_or(card.hash);
  // Under ByTier a no is signed by the device even for a passkey tier; Proof::Passkey forces the
  // passkey for either answer.
  const bool by_passkey = knobs.proof == AnswerKnobs::Proof::Passkey ||
                          (knobs.proof == AnswerKnobs::Proof::ByTier && yes && tier_wants_passkey(card.tier));
  Json message{{"type", "answer"}, {"ask", card.id}, {"hash", hash}};
  // Changes only the JSON type; the signed text still uses 1 or 0.
  message["yes"] = knobs.yes_as_text ? Json(yes ? "true" : "false") : Json(yes);
  message["ts"] = ts;
  message["nonce"] = nonce;
  if (by_passkey) {
    // Parsed back so that the assertion is nested as an object and not as a quoted text.
    message["passkey"] = Json::parse(passkey_object(card.id, hash, nonce, ts, knobs));
  } else {
    const std::string text = std::string(kAnswerWord) + "|" + card.id + "|" + hash + "|" + (yes ? "1" : "0") + "|" +
                             nonce + "|" + std::to_string(ts);
    Octets sig = ed25519_sign(device_seed_, text);
    // One flipped bit keeps the length and the hex form right, so only the verification itself can
    // fail.
    if (knobs.bad_device_signature) sig[10] ^= 0x01;
    message["sig"] = phone_hex(sig.data(), sig.size());
  }
  return message.dump();
}

// There is no card here, so the word "resume_all" takes the place of both the action and the hash
// in the challenge. Every proof setting but Device adds a passkey; Device sends the message with
// no proof at all.
std::string ScriptedPhone::resume_all(const AnswerKnobs& knobs) {
  const std::string nonce = next_nonce(knobs.reuse_nonce);
  const std::int64_t ts = now_() + knobs.ts_offset;
  Json message{{"type", "resume_all"}, {"ts", ts}, {"nonce", nonce}};
  if (knobs.proof != AnswerKnobs::Proof::Device) {
    message["passkey"] = Json::parse(passkey_object("resume_all", "resume_all", nonce, ts, knobs));
  }
  return message.dump();
}

}  // namespace korva::testing
