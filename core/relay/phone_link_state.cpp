/*
 * Turns a link's state into the text of relay.json and back. Saving picks the `state_json`
 * overload for the variant's current type, and the `state` member it writes tells the loader
 * whether `pairing_from` or `paired_from` rebuilds it. Loading is lenient with plain members,
 * which fall back to empty or 0, but strict with keys: one missing or malformed key makes the
 * whole state unpaired. The functions keep nothing between calls, so the folder's file is the only
 * thing they share.
 */
#include "core/relay/phone_link_state.hpp"

#include <algorithm>
#include <cstddef>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kStateFile = "relay.json";

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_array(const Json* value) {
  // Absent, not text, not hex and the wrong length all end as none, so a short key is never padded
  // with zeros. For N = 32 a text of 62 hex characters decodes to 31 bytes and is refused.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::optional<Bytes> bytes = hex_decode(value->as_string());
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string text_member(const Json& object, std::string_view key) { return std::string(json_str_ref(object, key)); }

std::int64_t whole_member(const Json& object, std::string_view key) {
  return json_int64(object.find(key)).value_or(0);
}

// All three members must read. A passkey that does not is dropped by itself, and the pairing
// around it stays usable.
std::optional<Passkey> read_passkey(const Json* value) {
  if (value == nullptr) return std::nullopt;
  Passkey passkey;
  const auto error = read_record(*value, "struct Passkey",
                                 {required("id", passkey.id, read_string),
                                  required("publicKeySpki", passkey.public_key_spki, read_string),
                                  required("signCount", passkey.sign_count, read_u32)});
  if (error) return std::nullopt;
  return passkey;
}

PhoneLinkState pairing_from(const Json& object) {
  const std::optional<Key32> dh_secret = json_hex32(object.find("dh_secret"));
  const std::optional<Key32> sig_seed = json_hex32(object.find("sig_seed"));
  // Without both secrets the offer can't be completed, so no half-filled pairing is returned.
  if (!dh_secret || !sig_seed) return LinkUnpaired{};
  LinkPairing pairing;
  pairing.relay = text_member(object, "relay");
  pairing.mb = text_member(object, "mb");
  pairing.code = text_member(object, "code");
  pairing.dh_secret = *dh_secret;
  pairing.sig_seed = *sig_seed;
  pairing.started = whole_member(object, "started");
  if (const Json* base = object.find("base"); base != nullptr && base->is_string()) pairing.base = base->as_string();
  return pairing;
}

PhoneLinkState paired_from(const Json& object) {
  const std::optional<Key32> d2p = json_hex32(object.find("d2p"));
  const std::optional<Key32> p2d = json_hex32(object.find("p2d"));
  const std::optional<Key32> pair = json_hex32(object.find("pair"));
  const std::optional<Key32> sig_seed = json_hex32(object.find("sig_seed"));
  // The two direction keys, the pairing proof and the signing seed stand or fall together; a link
  // with only some of them would count as paired without being able to work.
  if (!d2p || !p2d || !pair || !sig_seed) return LinkUnpaired{};
  LinkPaired paired;
  paired.relay = text_member(object, "relay");
  paired.mb = text_member(object, "mb");
  paired.d2p = *d2p;
  paired.p2d = *p2d;
  paired.pair = *pair;
  paired.sig_seed = *sig_seed;
  paired.send_seq = whole_member(object, "send_seq");
  paired.recv_last = whole_member(object, "recv_last");
  paired.rp_id = text_member(object, "rp_id");
  paired.origin = text_member(object, "origin");
  // The writer stores a missing device key as null, which is not text and so reads back as none.
  // An empty text, however, is kept as a known key, and `take_device_key` then won't replace it.
  if (const Json* device = object.find("device_pub"); device != nullptr && device->is_string()) {
    paired.device_pub = device->as_string();
  }
  paired.passkey = read_passkey(object.find("passkey"));
  if (const Json* seen = object.find("seen"); seen != nullptr && seen->is_array()) {
    for (const Json& element : seen->as_array()) {
      if (element.is_string()) paired.seen.push_back(element.as_string());
    }
    // Oldest first: the newest entries are the ones at the end.
    if (paired.seen.size() > kSeenKeep) {
      // With 1030 stored entries the first 6 are erased and the newest 1024 remain.
      paired.seen.erase(paired.seen.begin(), paired.seen.end() - static_cast<std::ptrdiff_t>(kSeenKeep));
    }
  }
  if (const Json* info = object.find("info_exp"); info != nullptr && info->is_array()) {
    for (const Json& element : info->as_array()) {
      // Elements that aren't whole numbers are skipped one by one; the rest keep their order.
      if (auto number = json_int64(&element)) paired.info_exp.push_back(*number);
    }
  }
  paired.last_post = whole_member(object, "last_post");
  // Stays optional instead of falling back to 0, so that "not gone" differs from a time of 0.
  paired.gone_since = json_int64(object.find("gone_since"));
  return paired;
}

// Members are added in the byte order of their keys, so the pretty writer,
// which keeps stored order, writes them sorted.
Json state_json(const LinkUnpaired&) {
  Json out = Json::object();
  out.set("state", "none");
  return out;
}

Json state_json(const LinkPairing& pairing) {
  Json out = Json::object();
  // An absent base is left out of the file, unlike the paired state's optional members, which are
  // written as null. Both forms read back as none.
  if (pairing.base) out.set("base", *pairing.base);
  out.set("code", pairing.code);
  out.set("dh_secret", hex_lower(pairing.dh_secret));
  out.set("mb", pairing.mb);
  out.set("relay", pairing.relay);
  out.set("sig_seed", hex_lower(pairing.sig_seed));
  out.set("started", pairing.started);
  out.set("state", "pairing");
  return out;
}

Json state_json(const LinkPaired& paired) {
  Json out = Json::object();
  out.set("d2p", hex_lower(paired.d2p));
  out.set("device_pub", paired.device_pub ? Json(*paired.device_pub) : Json());
  out.set("gone_since", paired.gone_since ? Json(*paired.gone_since) : Json());
  Json info = Json::array();
  for (std::int64_t when : paired.info_exp) info.push_back(when);
  out.set("info_exp", std::move(info));
  out.set("last_post", paired.last_post);
  out.set("mb", paired.mb);
  out.set("origin", paired.origin);
  // Digits sort before letters in byte order, so `p2d` comes before `pair`, just as `d2p` comes
  // before `device_pub`. A new member has to be added at its sorted place, because nothing sorts
  // later.
  out.set("p2d", hex_lower(paired.p2d));
  out.set("pair", hex_lower(paired.pair));
  if (paired.passkey) {
    Json passkey = Json::object();
    passkey.set("id", paired.passkey->id);
    passkey.set("publicKeySpki", paired.passkey->public_key_spki);
    passkey.set("signCount", paired.passkey->sign_count);
    out.set("passkey", std::move(passkey));
  } else {
    out.set("passkey", Json());
  }
  out.set("recv_last", paired.recv_last);
  out.set("relay", paired.relay);
  out.set("rp_id", paired.rp_id);
  Json seen = Json::array();
  for (const std::string& key : paired.seen) seen.push_back(key);
  out.set("seen", std::move(seen));
  out.set("send_seq", paired.send_seq);
  out.set("sig_seed", hex_lower(paired.sig_seed));
  out.set("state", "paired");
  return out;
}

}  // namespace

std::filesystem::path phone_link_state_path(const std::filesystem::path& folder) { return folder / kStateFile; }

std::optional<Key32> json_hex32(const Json* value) { return hex_array<32>(value); }

std::string phone_link_state_text(const PhoneLinkState& state) {
  // The visitor is generic, so a new alternative in the variant won't compile until it has a
  // `state_json` overload.
  return json_pretty(std::visit([](const auto& s) { return state_json(s); }, state));
}

void save_phone_link_state(const std::filesystem::path& folder, const PhoneLinkState& state) {
  (void)write_secret_file_atomic(phone_link_state_path(folder), phone_link_state_text(state));
}

PhoneLinkState phone_link_state_from_text(std::string_view text) {
  const auto value = parse_json(text);
  if (!value || !value->is_object()) return LinkUnpaired{};
  const std::string_view state = json_str_ref(*value, "state");
  if (state == "pairing") return pairing_from(*value);
  if (state == "paired") return paired_from(*value);
  // An unknown or missing `state` ends here, together with the written "none".
  return LinkUnpaired{};
}

PhoneLinkState load_phone_link_state(const std::filesystem::path& folder) {
  const auto text = read_private_file(phone_link_state_path(folder));
  if (!text) return LinkUnpaired{};
  return phone_link_state_from_text(*text);
}

// Reads the raw member because none of the state types carries it; text written by
// `phone_link_state_text` has no such member and gives false. Only a real JSON true counts: the
// text "true" or the number 1 gives false, as does a file that can't be read or parsed.
bool phone_link_gone_flag(const std::filesystem::path& folder) {
  const auto text = read_private_file(phone_link_state_path(folder));
  if (!text) return false;
  const auto value = parse_json(*text);
  if (!value || !value->is_object()) return false;
  const Json* gone = value->find("gone_at_relay");
  return gone != nullptr && gone->is_bool() && gone->as_bool();
}

}  // namespace korva
