/*
 * Builds the texts and keys on which the service and the phone must agree when they pair. Each
 * function works from its arguments alone and keeps no state. The pairing code enters twice: as
 * text in the link, and as bytes that salt the key derivation. One of the derived keys, the pair
 * key, then signs the proof text.
 */
#include "core/relay/pairing.hpp"

#include <algorithm>

#include "core/foundation/codec.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/hkdf.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

// The copy is bounded only by the length of the derived bytes, so the 32 asked for must stay equal
// to the size of Key32.
Key32 expand(const x25519::SharedSecret& secret, std::span<const std::uint8_t> salt, std::string_view label) {
  const Bytes out = hkdf_sha256(secret, salt, as_bytes(label), 32);
  Key32 key{};
  std::copy(out.begin(), out.end(), key.begin());
  return key;
}

// Where the host begins: after the first "://", or at the start.
std::size_t host_start(std::string_view base) {
  const std::size_t scheme = base.find("://");
  return scheme == std::string_view::npos ? 0 : scheme + 3;
}

}  // namespace

std::string pairing_link(std::string_view base, std::string_view mb, std::string_view code,
                         const x25519::PublicKey& dh_public, const ed25519::PublicKey& sig_public) {
  std::string link(base);
  // Browsers do not send what follows the "#" to the server, so the code and the public keys stay
  // out of the page request.
  link.append(kPairPagePath).append("#v1.").append(mb).append(".").append(code).append(".");
  link += hex_lower(dh_public);
  link += ".";
  link += hex_lower(sig_public);
  return link;
}

LinkKeys derive_link_keys(const x25519::SharedSecret& secret, std::span<const std::uint8_t> code_bytes) {
  LinkKeys keys;
  // Secret and salt are the same for all three; the label alone makes the keys differ.
  keys.d2p = expand(secret, code_bytes, kLinkLabelD2p);
  keys.p2d = expand(secret, code_bytes, kLinkLabelP2d);
  keys.pair = expand(secret, code_bytes, kLinkLabelPair);
  return keys;
}

std::string pair_proof_text(std::string_view mb, std::string_view phone_dh, std::string_view phone_sig) {
  // The phone's keys go in as the text received, so another spelling of the same key, such as
  // upper-case hex, gives another proof.
  std::string text = "pair|";
  text.append(mb).append("|").append(phone_dh).append("|").append(phone_sig);
  return text;
}

Key32 pair_proof(const Key32& pair_key, std::string_view mb, std::string_view phone_dh, std::string_view phone_sig) {
  const auto mac = hmac_bytes("sha256", pair_key, as_bytes(pair_proof_text(mb, phone_dh, phone_sig)));
  // "sha256" is always known, so an error here is a broken library.
  if (!mac || mac->size() != 32) fatal("pairing proof");
  Key32 proof{};
  std::copy(mac->begin(), mac->end(), proof.begin());
  return proof;
}

std::string pair_rp_id(std::string_view base) {
  const std::size_t start = host_start(base);
  const std::size_t end = base.find_first_of(":/", start);
  return std::string(base.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string pair_origin(std::string_view base) {
  // Without a path the search yields npos, and substr then keeps the whole base.
  const std::size_t path = base.find('/', host_start(base));
  return std::string(base.substr(0, path));
}

}  // namespace korva
