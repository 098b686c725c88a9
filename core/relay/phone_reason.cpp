#include "core/relay/phone_reason.hpp"

#include <array>

namespace korva {
namespace {

constexpr std::array<std::string_view, kPhoneReasonCount> kNames = {
    "wrong_ask",       "action_changed", "stale",
    "replay",          "needs_passkey",  "no_device",
    "bad_signature",   "unknown_passkey", "bad_type",
    "challenge_is_not_this_action", "bad_origin", "bad_rp",
    "no_user_verification", "bad_passkey_signature", "bad_assertion",
    "counter_not_rising",
};

}  // namespace

std::string_view phone_reason_name(PhoneReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  // Every enumerator has a name; a value outside them is a programming error
  // that must still not read past the table.
  return index < kNames.size() ? kNames[index] : std::string_view("bad_assertion");
}

}  // namespace korva
