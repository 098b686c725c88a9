#include "core/relay/phone_answer.hpp"

#include <algorithm>
#include <array>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/relay/passkey_check.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

constexpr std::array<std::string_view, 3> kPasskeyTiers = {"money_send", "irreversible_flagged", "origin_lock"};

// Fields as the phone's messages are read: anything but the expected type
// counts as absent.
std::int64_t ts_of(const Json& message) { return json_int64(message.find("ts")).value_or(0); }

// The assertion object, or null when the message carries none.
const Json* passkey_of(const Json& message) {
  const Json* passkey = message.find("passkey");
  return passkey != nullptr && passkey->is_object() ? passkey : nullptr;
}

// |now - ts| > window, without overflow for any ts a message can carry.
bool is_stale(std::int64_t ts, std::int64_t now) {
  const __int128 gap = static_cast<__int128>(now) - static_cast<__int128>(ts);
  return gap > kPhoneAnswerWindowSecs || gap < -kPhoneAnswerWindowSecs;
}

bool was_seen(const LinkPaired& link, const std::string& key) {
  return std::find(link.seen.begin(), link.seen.end(), key) != link.seen.end();
}

void remember(LinkPaired& link, std::string key) {
  link.seen.push_back(std::move(key));
  if (link.seen.size() > kSeenKeep) {
    link.seen.erase(link.seen.begin(), link.seen.end() - static_cast<std::ptrdiff_t>(kSeenKeep));
  }
}

bool device_signature_holds(const LinkPaired& link, const Json& message, std::string_view ask, std::string_view hash,
                            bool yes, std::string_view nonce, std::int64_t ts) {
  const std::optional<Bytes> key = hex_decode(*link.device_pub);
  const std::optional<Bytes> sig = hex_decode(json_str_ref(message, "sig"));
  if (!key || key->size() != std::tuple_size_v<ed25519::PublicKey> || !sig ||
      sig->size() != std::tuple_size_v<ed25519::Signature>) {
    return false;
  }
  return ed25519::verify(*key, *sig, as_bytes(answer_sign_message(ask, hash, yes, nonce, ts)));
}

}  // namespace

std::string answer_sign_message(std::string_view ask, std::string_view hash, bool yes, std::string_view nonce,
                                std::int64_t ts) {
  std::string text(kAnswerWord);
  text += '|';
  text += ask;
  text += '|';
  text += hash;
  text += yes ? "|1|" : "|0|";
  text += nonce;
  text += '|';
  text += std::to_string(ts);
  return text;
}

bool answer_yes(const Json& message) {
  const Json* yes = message.find("yes");
  return yes != nullptr && yes->is_bool() && yes->as_bool();
}

std::string replay_nonce(const Json& message) { return std::string(json_str_ref(message, "nonce")); }

bool is_passkey_tier(std::string_view tier) {
  return std::find(kPasskeyTiers.begin(), kPasskeyTiers.end(), tier) != kPasskeyTiers.end();
}

std::expected<void, PhoneReason> check_phone_answer(LinkPaired& link, const ShownAsk& ask, const Json& message,
                                                    std::int64_t now) {
  const std::string_view ask_id = json_str_ref(message, "ask");
  const std::string_view hash = json_str_ref(message, "hash");
  const bool yes = answer_yes(message);
  const std::int64_t ts = ts_of(message);
  const std::string nonce = replay_nonce(message);

  if (ask_id != ask.id) return std::unexpected(PhoneReason::WrongAsk);
  if (hash != ask.hash) return std::unexpected(PhoneReason::ActionChanged);
  if (is_stale(ts, now)) return std::unexpected(PhoneReason::Stale);
  std::string replay_key = std::string(ask_id) + "|" + nonce;
  if (was_seen(link, replay_key)) return std::unexpected(PhoneReason::Replay);

  std::optional<std::uint32_t> new_count;
  if (yes && is_passkey_tier(ask.tier)) {
    const Json* passkey = passkey_of(message);
    if (passkey == nullptr) return std::unexpected(PhoneReason::NeedsPasskey);
    const auto counter = check_passkey_assertion(link, *passkey, approve_challenge(ask.id, nonce, ts, ask.hash));
    if (!counter) return std::unexpected(counter.error());
    new_count = *counter;
  } else {
    if (!link.device_pub) return std::unexpected(PhoneReason::NoDevice);
    if (!device_signature_holds(link, message, ask_id, hash, yes, nonce, ts)) {
      return std::unexpected(PhoneReason::BadSignature);
    }
  }

  if (new_count) link.passkey->sign_count = *new_count;
  remember(link, std::move(replay_key));
  return {};
}

std::expected<void, PhoneReason> check_resume_all(LinkPaired& link, const Json& message, std::int64_t now) {
  const std::int64_t ts = ts_of(message);
  const std::string nonce = replay_nonce(message);

  if (is_stale(ts, now)) return std::unexpected(PhoneReason::Stale);
  std::string replay_key = std::string(kResumeAllAction) + "|" + nonce;
  if (was_seen(link, replay_key)) return std::unexpected(PhoneReason::Replay);
  // A resume after a stop undoes the person's strongest act, so the device
  // key alone never proves one.
  const Json* passkey = passkey_of(message);
  if (passkey == nullptr) return std::unexpected(PhoneReason::NeedsPasskey);
  const auto counter =
      check_passkey_assertion(link, *passkey, approve_challenge(kResumeAllAction, nonce, ts, kResumeAllAction));
  if (!counter) return std::unexpected(counter.error());

  link.passkey->sign_count = *counter;
  remember(link, std::move(replay_key));
  return {};
}

}  // namespace korva
