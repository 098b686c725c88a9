#pragma once
// How a paired link reads the phone's messages. Fields are read leniently,
// as the phone application may leave them out: a text field that is absent
// or not text is the empty text, `yes` is true only as the JSON value true,
// and whole numbers are signed 64-bit (absent: 0).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/relay/phone_link.hpp"

namespace korva {

// The text of the phone's refusal of a link for its device limit.
inline constexpr std::string_view kRefusedType = "refused";
inline constexpr std::string_view kRefusedWhyLimit = "limit";

// For a {"type":"refused","why":"limit"} message, the device limit it
// reports: `allowed` when it is a whole number, raised to 1 and lowered to
// 99; 1 when it is absent or not a whole number. None for any other message.
std::optional<std::int64_t> limit_refusal(const Json& message);

// The `digest` event of a "digest_keep" or "digest_discard" message: `id`
// when it is text, `ids` as the text elements of an array. None when `id`
// is not text and `all` is not true, or for another type.
std::optional<phone_event::Digest> digest_event(const Json& message);

// The first 8 characters of a device key, as an answer event names the
// device (whole characters, even should the key not be hex).
std::string device_tag(std::string_view device_key);

}  // namespace korva
