/*
 * Plays the phone's half of pairing over OpenSSL. A pairing link is split and checked, its X25519
 * key is combined with the phone's private key, and HKDF salted with the link's code turns the
 * shared secret into the link's three keys. The candidate then carries the phone's public keys and
 * an HMAC proof under the pair key, and later requests are signed with the Ed25519 seed. take_link
 * or take_keys has to run before a proof or candidate is built, since both read the mailbox id and
 * pair key they store. Bad links and relay replies come back as error texts, while a failure in
 * the phone's own crypto steps throws.
 */
#include "testing/relay/scripted_phone.hpp"

#include <httplib.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "core/relay/relay_texts.hpp"

namespace korva::testing {
namespace {

// The version marker is part of the search text, so a link with another version fails as having no
// pairing page path.
constexpr std::string_view kPagePath = "/korva/app/pair/#v1.";

[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string("scripted phone: ") + what); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the service writes
}

// Wants exactly two digits per byte, high digit first: "1f" gives 1 * 16 + 15 = 31. On a bad digit
// the bytes before it are already written, so `out` counts only when this returns true.
bool lower_hex_to(std::string_view text, std::uint8_t* out, std::size_t size) {
  if (text.size() != size * 2) return false;
  for (std::size_t i = 0; i < size; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// 22 unpadded base64url characters carry exactly 16 bytes.
std::optional<std::array<std::uint8_t, 16>> code_bytes(std::string_view code) {
  if (code.size() != 22) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t at = 0;
  for (char c : code) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // `bits` gathers 6 bits per character and a byte leaves once 8 are waiting. For "AQ" the
    // values 0 and 16 make 12 bits, and 16 >> 4 gives the first byte 0x01 with 4 bits kept for the
    // next. Older bits shifted off the top have already been written out. Over 22 characters that
    // is 132 bits: 16 bytes, and 4 bits left unused.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      if (at < out.size()) out[at++] = static_cast<std::uint8_t>((bits >> count) & 0xff);
    }
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

PhoneKey x25519_public(const PhoneKey& priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PhoneKey out{};
  std::size_t length = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) broken("x25519 public");
  return out;
}

// The peer key comes from the link, so a failure here is returned for take_link to report rather
// than thrown. OpenSSL also fails the derivation when the shared secret would be all zero.
std::optional<PhoneKey> x25519_shared(const PhoneKey& priv, const PhoneKey& peer) {
  Pkey ours(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!ours || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(ours.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  PhoneKey out{};
  std::size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
    return std::nullopt;
  }
  return out;
}

// Runs HKDF-SHA256, extract then expand, to one 32-byte key. The label goes in as the info, so one
// secret and salt give a different key for each label.
PhoneKey hkdf(const PhoneKey& ikm, const std::array<std::uint8_t, 16>& salt, std::string_view label) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  PhoneKey out{};
  std::size_t length = out.size();
  // The chain stops at the first failure, and its order matters: the context must be initialised
  // before it takes the digest, salt, key and info, and derive comes last.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()),
                                  static_cast<int>(label.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
    broken("hkdf");
  }
  return out;
}

PhoneKey random_key() {
  PhoneKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) broken("random");
  return key;
}

}  // namespace

std::string phone_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

std::expected<PhonePairLink, std::string> read_phone_pair_link(std::string_view link) {
  const std::size_t page = link.find(kPagePath);
  if (page == std::string_view::npos) return std::unexpected("no pairing page path");
  PhonePairLink out;
  out.base = std::string(link.substr(0, page));
  std::string_view rest = link.substr(page + kPagePath.size());
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = rest.find('.');
    // The first three parts must be followed by a dot and the fourth must not. "a.b.c" fails at
    // the third part, where no dot is left, and "a.b.c.d.e" fails at the fourth, where one still
    // is.
    if ((i < 3) == (dot == std::string_view::npos)) return std::unexpected("not four parts after v1");
    parts[i] = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  std::array<std::uint8_t, 16> mb{};
  if (!lower_hex_to(parts[0], mb.data(), mb.size())) return std::unexpected("mailbox id is not 32 hex");
  out.mb = std::string(parts[0]);
  // Decoded only as a check; the text is what is kept, and take_link decodes it again for the
  // salt.
  if (!code_bytes(parts[1])) return std::unexpected("code is not 22 base64url characters");
  out.code = std::string(parts[1]);
  if (!lower_hex_to(parts[2], out.service_dh.data(), 32)) return std::unexpected("X25519 key is not 64 hex");
  if (!lower_hex_to(parts[3], out.service_sig.data(), 32)) return std::unexpected("Ed25519 key is not 64 hex");
  return out;
}

ScriptedPhone::ScriptedPhone(ScriptedPhoneKnobs knobs)
    : knobs_(knobs), dh_private_(random_key()), sig_seed_(random_key()) {
  init_signing();
}

ScriptedPhone::ScriptedPhone(const PhoneKey& dh_private, const PhoneKey& sig_seed, ScriptedPhoneKnobs knobs)
    : knobs_(knobs), dh_private_(dh_private), sig_seed_(sig_seed) {
  init_signing();
}

// Members are set only after the link has been read and the secret derived, so a refused link
// leaves the phone's earlier relay, mailbox and keys in place.
std::expected<void, std::string> ScriptedPhone::take_link(std::string_view link) {
  auto read = read_phone_pair_link(link);
  if (!read) return std::unexpected(read.error());
  // Dereferenced below without a check, because read_phone_pair_link has already decoded this same
  // code.
  const auto salt = code_bytes(read->code);
  const std::optional<PhoneKey> shared = x25519_shared(dh_private_, read->service_dh);
  if (!shared) return std::unexpected("no shared secret");
  relay_ = read->base;
  mb_ = read->mb;
  set_site_from_base(read->base);
  d2p_ = hkdf(*shared, *salt, kLinkLabelD2p);
  p2d_ = hkdf(*shared, *salt, kLinkLabelP2d);
  pair_ = hkdf(*shared, *salt, kLinkLabelPair);
  return {};
}

// Leaves the rp id and origin alone, unlike take_link, so a test that needs them calls set_site as
// well.
void ScriptedPhone::take_keys(std::string relay, std::string mb, const PhoneKey& d2p, const PhoneKey& p2d,
                              const PhoneKey& pair) {
  relay_ = std::move(relay);
  mb_ = std::move(mb);
  d2p_ = d2p;
  p2d_ = p2d;
  pair_ = pair;
}

// zero_dh wins when both knobs are set. short_dh cuts the key to 31 bytes, 62 digits. proof_hex
// covers this same text, so the proof still matches the misshapen key.
std::string ScriptedPhone::phone_dh_hex() const {
  if (knobs_.zero_dh) return std::string(64, '0');
  const PhoneKey pub = x25519_public(dh_private_);
  return phone_hex(pub.data(), knobs_.short_dh ? 31 : pub.size());
}

std::string ScriptedPhone::phone_sig_hex() const {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sig_seed_.data(), sig_seed_.size()));
  PhoneKey pub{};
  std::size_t length = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &length) != 1) broken("ed25519 public");
  return phone_hex(pub.data(), pub.size());
}

std::string ScriptedPhone::proof_hex(std::string_view phone_sig) const {
  const std::string text = "pair|" + mb_ + "|" + phone_dh_hex() + "|" + std::string(phone_sig);
  PhoneKey key = pair_;
  // The text stays right and the key is a real one of the same link, so only the choice of key
  // makes the proof wrong.
  if (knobs_.wrong_proof) key = d2p_;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), out, &length) == nullptr) {
    broken("hmac");
  }
  return phone_hex(out, length);
}

std::string ScriptedPhone::candidate_body() const {
  const std::string sig = phone_sig_hex();
  return "{\"phoneDh\":\"" + phone_dh_hex() + "\",\"phoneSig\":\"" + sig + "\",\"proof\":\"" + proof_hex(sig) +
         "\"}";
}

std::expected<void, std::string> ScriptedPhone::pair(std::string_view link, std::optional<std::string> relay) {
  if (auto taken = take_link(link); !taken) return taken;
  // Must follow take_link, which sets relay_ to the link's base. The site and keys still come from
  // the link.
  if (relay) relay_ = *relay;
  httplib::Client client(relay_);
  const auto reply = client.Post(("/r/" + mb_ + "/pair").c_str(), candidate_body(), "application/json");
  if (!reply) return std::unexpected("the relay did not answer");
  if (reply->status != 201) return std::unexpected("the relay answered " + std::to_string(reply->status));
  return {};
}

std::string ScriptedPhone::relay_sig(std::string_view method, std::string_view path, std::string_view body,
                                     std::int64_t ts) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  const std::string text = std::string(method) + "|" + std::string(path) + "|" + std::to_string(ts) + "|" +
                           phone_hex(digest, sizeof digest);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sig_seed_.data(), sig_seed_.size()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 does its own hashing, so no digest is named and the whole text is signed in one call.
  // The 64-byte signature becomes 128 hex digits.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    broken("ed25519 sign");
  }
  return "phone." + std::to_string(ts) + "." + phone_hex(signature, length);
}

}  // namespace korva::testing
