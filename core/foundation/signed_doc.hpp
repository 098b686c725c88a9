#pragma once
// The signed envelope that carries every record which must not change behind
// the owner's back, the owner's signing key, and the envelope check.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

// The canonical text of a record, the Ed25519 signature over its bytes and
// the signer's public key, the last two in lower-case hex.
struct SignedDoc {
  std::string payload;
  std::string sig;
  std::string pubkey;

  friend bool operator==(const SignedDoc&, const SignedDoc&) = default;
};

// Why an envelope or a signed file did not check out.
class SignError {
 public:
  enum class Kind : std::uint8_t { BadHex, BadKey, BadSignature, BadPayload, BrokenChain, SlipMismatch };

  static SignError bad_hex() { return SignError(Kind::BadHex, 0); }
  static SignError bad_key() { return SignError(Kind::BadKey, 0); }
  static SignError bad_signature() { return SignError(Kind::BadSignature, 0); }
  static SignError bad_payload() { return SignError(Kind::BadPayload, 0); }
  // The chain of signed versions breaks at `position`.
  static SignError broken_chain(std::uint64_t position) { return SignError(Kind::BrokenChain, position); }
  static SignError slip_mismatch() { return SignError(Kind::SlipMismatch, 0); }

  Kind kind() const { return kind_; }
  // Where a chain broke; zero for every other kind.
  std::uint64_t position() const { return position_; }

  // The variant's name, with BrokenChain's position in parentheses:
  // "BadHex", "BrokenChain(5)".
  std::string text() const;

  friend bool operator==(const SignError&, const SignError&) = default;

 private:
  SignError(Kind kind, std::uint64_t position) : kind_(kind), position_(position) {}

  Kind kind_;
  std::uint64_t position_;
};

// The owner's Ed25519 key: the 32-byte seed and the public key derived from
// it. Built once and then shared read-only by every signer; the seed is wiped
// from memory when an instance goes away.
class OwnerKey {
 public:
  explicit OwnerKey(const ed25519::Seed& seed);
  OwnerKey(const OwnerKey&) = default;
  OwnerKey& operator=(const OwnerKey&) = default;
  ~OwnerKey();

  const ed25519::Seed& seed() const { return seed_; }
  const ed25519::PublicKey& public_key() const { return public_key_; }
  // The public key as 64 lower-case hex characters, as envelopes carry it.
  std::string public_key_hex() const;

 private:
  ed25519::Seed seed_;
  ed25519::PublicKey public_key_;
};

// Signs canonical JSON bytes into an envelope. The same key and bytes always
// give the same envelope. Bytes that are not UTF-8 cannot come from the
// canonical writer, so they stop the process as a broken invariant.
SignedDoc sign_canonical(const OwnerKey& key, std::string_view canonical_bytes);

// Checks an envelope against its own public key, in this order: `pubkey` hex
// (BadHex), 32 bytes forming a valid point (BadKey), `sig` hex (BadHex),
// 64 bytes (BadSignature), the signature over the payload (BadSignature).
// Hex of either case is accepted. Callers that trust one signer compare
// `pubkey` themselves.
std::expected<void, SignError> check_signed_doc(const SignedDoc& doc);

// Reads an envelope from a JSON value: an object with the three string
// members (others ignored) or the array [payload, sig, pubkey].
ReadResult<SignedDoc> signed_doc_from_json(const Json& value);

// Parses one envelope from text; only white space may follow it.
ReadResult<SignedDoc> signed_doc_from_str(std::string_view text);

// The envelope as a JSON object with the members in declared order. Inside a
// larger value written canonically it is sorted like everything else.
Json signed_doc_to_json(const SignedDoc& doc);

// {"payload":…,"sig":…,"pubkey":…} with no white space.
std::string signed_doc_write_compact(const SignedDoc& doc);

// Two-space indentation, one member per line in declared order, no line break
// at the end: the form of signed files on disk.
std::string signed_doc_write_pretty(const SignedDoc& doc);

}  // namespace korva
