/*
 * Seals plain text into an envelope, opens it again, and converts envelopes to and from JSON.
 * Sealing and opening build the additional data with the same function, so both ends agree on it
 * byte for byte. The mailbox is not a member of the envelope: the opener supplies it, and a
 * different one makes the tag fail. Reading checks only the shape; the expiry and the order of
 * numbers are not examined here.
 */
#include "core/relay/envelope.hpp"

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

std::string envelope_aad(std::string_view mb, std::string_view dir, std::int64_t seq, std::int64_t exp) {
  std::string aad = "v1|";
  aad += mb;
  aad += '|';
  aad += dir;
  aad += '|';
  aad += std::to_string(seq);
  aad += '|';
  aad += std::to_string(exp);
  return aad;
}

Json envelope_json(const Envelope& envelope) {
  Json out = Json::object();
  out.set("dir", envelope.dir);
  out.set("seq", envelope.seq);
  out.set("exp", envelope.exp);
  out.set("nonce", envelope.nonce);
  out.set("ct", envelope.ct);
  return out;
}

std::string envelope_text(const Envelope& envelope) { return json_compact(envelope_json(envelope)); }

std::optional<Envelope> read_envelope(const Json& value) {
  Envelope envelope;
  // The order of this list is also the order of the values in the array form, so moving an entry
  // changes which arrays are accepted.
  const auto error = read_record(value, "struct Envelope",
                                 {required("dir", envelope.dir, read_string), required("seq", envelope.seq, read_i64),
                                  required("exp", envelope.exp, read_i64),
                                  required("nonce", envelope.nonce, read_string),
                                  required("ct", envelope.ct, read_string)});
  if (error) return std::nullopt;
  return envelope;
}

std::optional<Envelope> seal_envelope(const Key32& key, std::span<const std::uint8_t, 12> nonce, std::string_view mb,
                                      std::string_view dir, std::int64_t seq, std::int64_t exp,
                                      std::string_view plain) {
  const std::string aad = envelope_aad(mb, dir, seq, exp);
  // GCM needs a nonce that never repeats under one key; this function uses the nonce it is handed,
  // so that duty lies with the caller.
  const std::optional<Bytes> sealed = aes256gcm_seal(key, nonce, as_bytes(aad), as_bytes(plain));
  if (!sealed) return std::nullopt;
  return Envelope{.dir = std::string(dir),
                  .seq = seq,
                  .exp = exp,
                  .nonce = base64url_encode(nonce),
                  .ct = base64url_encode(*sealed)};
}

std::optional<std::string> open_envelope(const Key32& key, std::string_view mb, const Envelope& envelope) {
  const std::optional<Bytes> nonce = base64_decode_any(envelope.nonce);
  const std::optional<Bytes> sealed = base64_decode_any(envelope.ct);
  // The span below takes its bytes from the pointer without looking at the vector's size, so a
  // short nonce has to be refused first.
  if (!nonce || nonce->size() != kAesGcmNonceSize || !sealed) return std::nullopt;
  const std::string aad = envelope_aad(mb, envelope.dir, envelope.seq, envelope.exp);
  const std::optional<Bytes> plain =
      aes256gcm_open(key, std::span<const std::uint8_t, kAesGcmNonceSize>(nonce->data(), kAesGcmNonceSize),
                     as_bytes(aad), *sealed);
  if (!plain) return std::nullopt;
  // An empty message gives an empty string, which differs from none.
  return std::string(plain->begin(), plain->end());
}

}  // namespace korva
