#pragma once
// How a paired link learns the phone's keys over the paired channel: the
// device key from the phone's "hello" and the passkey from its
// "passkey_register". Both are first come, first kept: a later message can
// never swap a key that answers are checked against.

#include "core/foundation/json.hpp"
#include "core/relay/phone_link_state.hpp"

namespace korva {

// A "hello": when the link knows no device key yet, the text `devPub`
// becomes it (the empty text when it is absent or not text). Gives the
// status's device flag: whether the stored key equals this hello's `devPub`.
// The caller saves the link state.
bool take_device_key(LinkPaired& link, const Json& message);

// A "passkey_register": while the link has no passkey, stores one with the
// message's `id` and `publicKeySpki` and a signCount of 0, and gives true
// (the caller sets the status's passkey flag and saves). A link that has a
// passkey, or a message without both texts, is left alone and gives false.
bool register_passkey(LinkPaired& link, const Json& message);

}  // namespace korva
