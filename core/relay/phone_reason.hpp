#pragma once
// Why the service refused a phone's answer or its resume after a stop. The
// phone is told the reason by its name, so the names are part of what the
// phone application speaks.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korva {

enum class PhoneReason : std::uint8_t {
  WrongAsk = 0,                  // the answer names another ask than the one examined
  ActionChanged = 1,             // the answer's hash is not the shown ask's
  Stale = 2,                     // ts more than 300 s away from now
  Replay = 3,                    // the replay key was accepted before
  NeedsPasskey = 4,              // a passkey tier approval or a resume without an assertion
  NoDevice = 5,                  // a device-signed answer while no device key is known
  BadSignature = 6,              // the device key or signature does not decode or hold
  UnknownPasskey = 7,            // no passkey registered, or another credential
  BadType = 8,                   // clientDataJSON's type is not "webauthn.get"
  ChallengeIsNotThisAction = 9,  // clientDataJSON's challenge is not the expected one
  BadOrigin = 10,                // clientDataJSON's origin is not the link's
  BadRp = 11,                    // the authenticator data names another rp id
  NoUserVerification = 12,       // user present or user verified flag clear
  BadPasskeySignature = 13,      // the ECDSA signature does not parse or hold
  BadAssertion = 14,             // a field does not decode, or the stored key is unusable
  CounterNotRising = 15,         // the signature counter did not rise
};

inline constexpr std::size_t kPhoneReasonCount = 16;

// The reason's name as the phone receives it, e.g. "challenge_is_not_this_action".
std::string_view phone_reason_name(PhoneReason reason);

}  // namespace korva
