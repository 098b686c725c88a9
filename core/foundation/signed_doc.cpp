/*
 * Signs canonical text into an envelope, checks such an envelope, and moves it to and from JSON.
 * Signing stores the payload exactly as it was signed, and checking runs over those stored bytes
 * without parsing them, so a payload need not be JSON to pass. The readers test only the shape,
 * three strings; hex, lengths and the signature are left to check_signed_doc, which a caller has
 * to run on whatever it has read.
 */
#include "core/foundation/signed_doc.hpp"

#include <openssl/crypto.h>

#include "core/foundation/codec.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {

std::string SignError::text() const {
  switch (kind_) {
    case Kind::BadHex:
      return "BadHex";
    case Kind::BadKey:
      return "BadKey";
    case Kind::BadSignature:
      return "BadSignature";
    case Kind::BadPayload:
      return "BadPayload";
    case Kind::BrokenChain:
      return "BrokenChain(" + std::to_string(position_) + ")";
    case Kind::SlipMismatch:
      return "SlipMismatch";
  }
  // Reached only when kind_ holds no named enumerator, since each case above returns.
  return "SignError";
}

OwnerKey::OwnerKey(const ed25519::Seed& seed)
    : seed_(seed), public_key_(ed25519::public_key_from_seed(seed)) {}

// The compiler may drop a plain memset on an object about to die, but not OPENSSL_cleanse. Copies
// hold their own seed and wipe it themselves.
OwnerKey::~OwnerKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::string OwnerKey::public_key_hex() const { return hex_lower(public_key_); }

SignedDoc sign_canonical(const OwnerKey& key, std::string_view canonical_bytes) {
  if (!is_valid_utf8(canonical_bytes)) fatal("canonical json is utf-8");
  const ed25519::Signature sig = ed25519::sign(key.seed(), as_bytes(canonical_bytes));
  return SignedDoc{std::string(canonical_bytes), hex_lower(sig), key.public_key_hex()};
}

std::expected<void, SignError> check_signed_doc(const SignedDoc& doc) {
  const auto key = hex_decode(doc.pubkey);
  if (!key) return std::unexpected(SignError::bad_hex());
  // The size comes first, so the point test sees exactly 32 bytes. An empty pubkey decodes to zero
  // bytes and is therefore BadKey, not BadHex.
  if (key->size() != 32 || !ed25519::is_valid_public_key(*key)) {
    return std::unexpected(SignError::bad_key());
  }
  const auto sig = hex_decode(doc.sig);
  if (!sig) return std::unexpected(SignError::bad_hex());
  if (sig->size() != 64) return std::unexpected(SignError::bad_signature());
  if (!ed25519::verify(*key, *sig, as_bytes(doc.payload))) {
    return std::unexpected(SignError::bad_signature());
  }
  return {};
}

ReadResult<SignedDoc> signed_doc_from_json(const Json& value) {
  SignedDoc doc;
  if (auto error = read_record(value, "struct SignedDoc",
                               {
                                   required("payload", doc.payload, read_string),
                                   required("sig", doc.sig, read_string),
                                   required("pubkey", doc.pubkey, read_string),
                               })) {
    return std::unexpected(std::move(*error));
  }
  return doc;
}

ReadResult<SignedDoc> signed_doc_from_str(std::string_view text) {
  return read_from_text<SignedDoc>(text, signed_doc_from_json);
}

Json signed_doc_to_json(const SignedDoc& doc) {
  return Json(Json::Object{
      {"payload", Json(doc.payload)},
      {"sig", Json(doc.sig)},
      {"pubkey", Json(doc.pubkey)},
  });
}

std::string signed_doc_write_compact(const SignedDoc& doc) { return json_compact(signed_doc_to_json(doc)); }

std::string signed_doc_write_pretty(const SignedDoc& doc) { return json_pretty(signed_doc_to_json(doc)); }

}  // namespace korva
