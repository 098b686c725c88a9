#pragma once
// The WebAuthn passkey assertions by which a paired phone proves that the
// person approved one named action on the phone itself: the challenge that
// names the action, and the check of an assertion against the link's
// registered passkey.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/relay/phone_link_state.hpp"
#include "core/relay/phone_reason.hpp"

namespace korva {

using Challenge = std::array<std::uint8_t, 32>;

// SHA-256 of "<label>|<action>|<nonce>|<ts>|1|<hash>", the label being the
// shared approval label. The "1" is the yes: only approvals are proved by
// passkey, so a challenge can never stand for a denial.
Challenge approve_challenge(std::string_view action, std::string_view nonce, std::int64_t ts, std::string_view hash);

// Checks an assertion object {id, clientDataJSON, authenticatorData,
// signature} against the link's passkey, its rp id and origin, for the
// expected challenge. Gives the authenticator's new signature counter, or
// the first check that failed (a reason from UnknownPasskey to
// CounterNotRising). Changes nothing: the caller stores the counter once
// the whole message is accepted.
std::expected<std::uint32_t, PhoneReason> check_passkey_assertion(const LinkPaired& link, const Json& assertion,
                                                                  const Challenge& challenge);

}  // namespace korva
