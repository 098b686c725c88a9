/*
 * Decides whether a passkey assertion from the phone approves one particular action. The action is
 * hashed into a challenge, and the check requires that the signed client data carry that challenge
 * along with the link's own origin. It goes from the passkey id through the client data and the
 * authenticator data to the signature and the counter, and stops at the first failure with its
 * reason. Nothing is stored here: on success the caller gets the new counter.
 */
#include "core/relay/passkey_check.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/json_repeated.hpp"
#include "core/foundation/p256_verify.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

constexpr std::string_view kAssertionType = "webauthn.get";
// rp id hash (32), flags (1), signature counter (4).
constexpr std::size_t kAuthenticatorDataMin = 37;
constexpr std::size_t kFlagsAt = 32;
constexpr std::size_t kCounterAt = 33;
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;

// The text member of the object; none when it is absent or not text.
const std::string* text_member(const Json& object, std::string_view key) {
  const Json* member = object.is_object() ? object.find(key) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

bool member_equals(const Json& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

}  // namespace

// Hashes label|action|nonce|ts|1|hash, so a change to any of these parts gives another challenge
// and an assertion made for one action does not fit another.
Challenge approve_challenge(std::string_view action, std::string_view nonce, std::int64_t ts, std::string_view hash) {
  std::string text(kApproveChallengeLabel);
  text += '|';
  text += action;
  text += '|';
  text += nonce;
  text += '|';
  text += std::to_string(ts);
  text += "|1|";
  text += hash;
  return sha256(as_bytes(text));
}

std::expected<std::uint32_t, PhoneReason> check_passkey_assertion(const LinkPaired& link, const Json& assertion,
                                                                  const Challenge& challenge) {
  const auto refuse = [](PhoneReason reason) { return std::unexpected(reason); };

  // This also establishes that the link has a passkey, which the lines below dereference without
  // asking again.
  if (!link.passkey || json_str_ref(assertion, "id") != link.passkey->id) return refuse(PhoneReason::UnknownPasskey);

  const std::optional<Bytes> client_data = base64_decode_any(json_str_ref(assertion, "clientDataJSON"));
  if (!client_data) return refuse(PhoneReason::BadAssertion);
  const std::string_view client_text(reinterpret_cast<const char*>(client_data->data()), client_data->size());
  const ReadResult<Json> client = parse_json(client_text);
  // With a repeated member, two readers could each pick a different value, so such client data is
  // refused before any member is read.
  if (!client || has_repeated_member(*client)) return refuse(PhoneReason::BadAssertion);

  if (!member_equals(*client, "type", kAssertionType)) return refuse(PhoneReason::BadType);
  // The comparison is between texts, so the challenge must arrive in exactly the spelling that
  // base64url_encode produces.
  if (!member_equals(*client, "challenge", base64url_encode(challenge))) {
    return refuse(PhoneReason::ChallengeIsNotThisAction);
  }
  if (!member_equals(*client, "origin", link.origin)) return refuse(PhoneReason::BadOrigin);

  const std::optional<Bytes> auth_data = base64_decode_any(json_str_ref(assertion, "authenticatorData"));
  // The length is checked before the hash, flags and counter are read at their fixed offsets.
  if (!auth_data || auth_data->size() < kAuthenticatorDataMin) return refuse(PhoneReason::BadAssertion);
  const auto rp_hash = sha256(as_bytes(link.rp_id));
  if (!std::equal(rp_hash.begin(), rp_hash.end(), auth_data->begin())) return refuse(PhoneReason::BadRp);
  const std::uint8_t flags = (*auth_data)[kFlagsAt];
  // Both bits are needed: flags of 0x05 pass, while 0x01, presence without verification, is
  // refused.
  if ((flags & kUserPresent) == 0 || (flags & kUserVerified) == 0) return refuse(PhoneReason::NoUserVerification);

  const std::optional<Bytes> spki = base64_decode_any(link.passkey->public_key_spki);
  if (!spki) return refuse(PhoneReason::BadAssertion);
  const std::optional<p256::PublicKey> key = p256::public_key_from_spki(*spki);
  if (!key) return refuse(PhoneReason::BadAssertion);

  const std::optional<Bytes> signature = base64_decode_any(json_str_ref(assertion, "signature"));
  if (!signature) return refuse(PhoneReason::BadAssertion);
  if (!p256::is_der_signature(*signature)) return refuse(PhoneReason::BadPasskeySignature);
  // The signature covers the authenticator data followed by the SHA-256 of the client data. The
  // hash is taken over the decoded bytes as received, since JSON written out anew could differ
  // from what was signed.
  Bytes signed_bytes = *auth_data;
  const auto client_hash = sha256(*client_data);
  signed_bytes.insert(signed_bytes.end(), client_hash.begin(), client_hash.end());
  if (!p256::verify_sha256(*key, *signature, signed_bytes)) return refuse(PhoneReason::BadPasskeySignature);

  // The counter is big-endian: bytes 00 00 01 02 give 258. Widening each byte before the shift
  // keeps the top one from being shifted into the sign bit of an int.
  const std::uint32_t counter = (std::uint32_t{(*auth_data)[kCounterAt]} << 24) |
                                (std::uint32_t{(*auth_data)[kCounterAt + 1]} << 16) |
                                (std::uint32_t{(*auth_data)[kCounterAt + 2]} << 8) |
                                std::uint32_t{(*auth_data)[kCounterAt + 3]};
  // Authenticators without a counter report 0 every time; that is allowed
  // only while no counter was ever stored, or a cloned key could go unseen.
  const std::uint32_t stored = link.passkey->sign_count;
  // With 5 stored, 6 passes while 5 and 0 are refused; with 0 stored, any counter passes. The rule
  // only works if the caller saves the returned value as the new sign_count.
  if (counter > stored || (counter == 0 && stored == 0)) return counter;
  return refuse(PhoneReason::CounterNotRising);
}

}  // namespace korva
