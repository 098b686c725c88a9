// The mailbox side of the scripted phone: it seals its messages and opens
// the service's with its own AES-GCM calls, its own text of the additional
// data and its own time window, so a fault in the service's envelope code
// shows up as an envelope the phone cannot open.

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "testing/relay/scripted_phone.hpp"

namespace korva::testing {
namespace {

using Json = nlohmann::ordered_json;
using Octets = std::vector<unsigned char>;

// The phone takes the service's envelopes up to 30 s after their exp, and
// none that claims to live longer than 5 minutes from now.
constexpr std::int64_t kPhoneLateSecs = 30;
constexpr std::int64_t kPhoneAheadSecs = 300;

[[noreturn]] void broken(const char* what) { throw std::runtime_error(std::string("scripted phone: ") + what); }

// Gathers 6 bits per character and puts out a byte whenever 8 are there. "TWE" brings 18 bits: two
// bytes come out and the last 2 bits are dropped unchecked. Padding, "+" and "/" are refused like
// any other foreign character; empty text gives an empty result.
std::optional<Octets> base64url_decode(std::string_view text) {
  Octets out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    if (v < 0) return std::nullopt;
    // Bits already put out are pushed off the top of the unsigned value, so long inputs do no
    // harm: at most 12 bits are pending at a time.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// For mailbox "abc" this gives for example "v1|abc|p2d|4|1000". Both sides must build the same
// bytes, because the tag covers them and any difference in mailbox, direction, seq or exp makes
// opening fail.
std::string additional_data(const std::string& mb, const std::string& dir, std::int64_t seq, std::int64_t exp) {
  return "v1|" + mb + "|" + dir + "|" + std::to_string(seq) + "|" + std::to_string(exp);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Returns the ciphertext with the 16-byte tag behind it, so 20 bytes of plain text give 36. The
// nonce must hold 12 bytes, the default length for GCM, since no length is passed to the cipher.
Octets gcm_seal(const PhoneKey& key, const Octets& nonce, const std::string& aad, std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Octets out(plain.size() + 16);
  int length = 0;
  int total = 0;
  // The update with a null output feeds the additional data and has to come before the one that
  // encrypts the text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    broken("gcm seal");
  }
  total = length;
  // GCM adds no bytes here, but the tag can be read only after this call.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &length) != 1) broken("gcm seal");
  total += length;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1) broken("gcm tag");
  out.resize(static_cast<std::size_t>(total) + 16);
  return out;
}

// The reverse of gcm_seal(). It returns nullopt instead of throwing, because an envelope that does
// not open is a result the phone counts, not a breakdown of the script.
std::optional<std::string> gcm_open(const PhoneKey& key, const Octets& nonce, const std::string& aad,
                                    Octets sealed) {
  // The cipher reads 12 nonce bytes without being told the size, and a text shorter than the tag
  // would make the subtraction below wrap. Exactly 16 bytes are allowed and stand for an empty
  // message.
  if (nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  Octets tag(sealed.end() - 16, sealed.end());
  sealed.resize(sealed.size() - 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(sealed.size(), '\0');
  int length = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, sealed.data(),
                        static_cast<int>(sealed.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1) {
    return std::nullopt;
  }
  int last = 0;
  // The tag is compared here; until it matches, the decrypted text in out is unproven and must not
  // be returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + length, &last) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Makes one envelope as JSON text without sending it. A seq from the knobs does not move
// send_seq_, so a later plain call continues the normal count.
std::string ScriptedPhone::seal(std::string_view plain, const EnvelopeKnobs& knobs) {
  const std::int64_t seq = knobs.seq ? *knobs.seq : ++send_seq_;
  const std::int64_t exp = knobs.exp ? *knobs.exp : now_() + knobs.lifetime;
  Octets nonce(12);
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) broken("random");
  // The knobs bend one side only: mb changes the sealed additional data but no visible field,
  // while dir changes the visible field and the sealed data keeps "p2d". Either way what is sealed
  // and what the receiver expects no longer agree.
  const Octets sealed = gcm_seal(p2d_, nonce, additional_data(knobs.mb.value_or(mb_), "p2d", seq, exp), plain);
  const std::string dir = knobs.dir.value_or("p2d");
  const std::string nonce_text = phone_base64url(nonce.data(), nonce.size());
  const std::string ct_text = phone_base64url(sealed.data(), sealed.size());
  // The same five values as a bare list, in the order dir, seq, exp, nonce, ct.
  if (knobs.as_array) return Json::array({dir, seq, exp, nonce_text, ct_text}).dump();
  return Json{{"ct", ct_text}, {"nonce", nonce_text}, {"exp", exp}, {"seq", seq}, {"dir", dir}}.dump();
}

std::expected<void, std::string> ScriptedPhone::send(std::string_view plain, const EnvelopeKnobs& knobs) {
  // Sealed once and kept, because a second seal() would draw another nonce and the request
  // signature has to cover the very bytes that are posted.
  const std::string body = seal(plain, knobs);
  const std::string path = "/r/" + mb_ + "/msg";
  httplib::Client client(relay_);
  const httplib::Headers headers{{"x-korva-sig", relay_sig("POST", path, body, now_())}};
  const auto reply = client.Post(path.c_str(), headers, body, "application/json");
  // An empty result means that the transport failed; an HTTP error status still counts as a reply
  // and is reported apart.
  if (!reply) return std::unexpected("the relay did not answer");
  if (reply->status != 201) return std::unexpected("the relay answered " + std::to_string(reply->status));
  return {};
}

// Asks for what lies beyond the last opened seq and returns how many envelopes were opened. Bad
// envelopes are counted in inbox_.refused and skipped, so one of them does not stop those behind
// it.
std::expected<int, std::string> ScriptedPhone::fetch() {
  const std::string path = "/r/" + mb_ + "/msg?dir=d2p&after=" + std::to_string(recv_last_);
  httplib::Client client(relay_);
  // The signed target includes the query, and the body is signed as empty.
  const httplib::Headers headers{{"x-korva-sig", relay_sig("GET", path, "", now_())}};
  const auto reply = client.Get(path.c_str(), headers);
  if (!reply) return std::unexpected("the relay did not answer");
  if (reply->status != 200) return std::unexpected("the relay answered " + std::to_string(reply->status));
  const Json body = Json::parse(reply->body, nullptr, false);
  if (!body.is_object() || !body.contains("envelopes") || !body["envelopes"].is_array()) {
    return std::unexpected("no envelopes in the reply");
  }
  int opened = 0;
  for (const Json& envelope : body["envelopes"]) {
    // The phone reads only the service's own form: an object, exactly.
    if (!envelope.is_object() || !envelope.contains("seq") || !envelope["seq"].is_number_integer() ||
        !envelope.contains("exp") || !envelope["exp"].is_number_integer() || !envelope.contains("nonce") ||
        !envelope["nonce"].is_string() || !envelope.contains("ct") || !envelope["ct"].is_string() ||
        envelope.value("dir", "") != "d2p") {
      ++inbox_.refused;
      continue;
    }
    const std::int64_t seq = envelope["seq"].get<std::int64_t>();
    const std::int64_t exp = envelope["exp"].get<std::int64_t>();
    const std::int64_t now = now_();
    const auto nonce = base64url_decode(envelope["nonce"].get<std::string>());
    const auto sealed = base64url_decode(envelope["ct"].get<std::string>());
    // With now at 1000, an exp from 970 to 1300 passes, while 969 and 1301 are refused. The seq
    // test turns away repeats and envelopes out of order, also within one reply.
    if (seq <= recv_last_ || now > exp + kPhoneLateSecs || exp > now + kPhoneAheadSecs || !nonce || !sealed) {
      ++inbox_.refused;
      continue;
    }
    // Uses the seq and exp the envelope claims, so a changed number fails at the tag even if it
    // passed the checks above.
    const auto plain = gcm_open(d2p_, *nonce, additional_data(mb_, "d2p", seq, exp), *sealed);
    if (!plain) {
      ++inbox_.refused;
      continue;
    }
    // Moved only after the envelope has opened; otherwise a bogus one with a high seq would shut
    // out the genuine ones after it.
    recv_last_ = seq;
    inbox_.seqs.push_back(seq);
    file(*plain);
    ++opened;
  }
  return opened;
}

// Sorts an opened message into the inbox by its type and keeps the original text, so tests can see
// exactly what arrived. A second ask with the same id replaces the first card.
void ScriptedPhone::file(const std::string& plain) {
  const Json message = Json::parse(plain, nullptr, false);
  const std::string type = message.is_object() ? message.value("type", "") : "";
  if (type == "ask" && message.contains("id") && message["id"].is_string()) {
    inbox_.cards[message["id"].get<std::string>()] = plain;
  } else if (type == "status" || type == "activity" || type == "brief") {
    // One slot each for status, activity and brief, in that order; a newer message overwrites the
    // older one.
    inbox_.info[type == "status" ? 0 : type == "activity" ? 1 : 2] = plain;
  } else if (type == "ask_done" && message.contains("id") && message["id"].is_string()) {
    const std::string id = message["id"].get<std::string>();
    // Erasing an id that is not held does nothing, and the id is noted as done all the same.
    inbox_.cards.erase(id);
    inbox_.done.push_back(id);
  } else {
    // Everything else lands here, including text that is no JSON object and an ask without a text
    // id.
    inbox_.replies.push_back(plain);
  }
}

std::expected<PhoneCard, std::string> ScriptedPhone::card(const std::string& ask_id) const {
  // The card is parsed from its stored text at each call, and it is gone once an ask_done for it
  // has been filed.
  const auto it = inbox_.cards.find(ask_id);
  if (it == inbox_.cards.end()) return std::unexpected("the phone holds no card " + ask_id);
  return read_phone_card(it->second);
}

}  // namespace korva::testing
