#pragma once
// The checks of a phone's answer to an ask and of its resume after a stop.
// Every answer carries a nonce and a time stamp; an ordinary answer is
// signed with the phone's device key, while an approval of a consequential
// ask and every resume need a passkey assertion bound to the very action.
// The functions work on the link's paired record alone, on the link's own
// thread; they touch nothing else.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/relay/phone_link_state.hpp"
#include "core/relay/phone_reason.hpp"

namespace korva {

// How far a message's ts may lie from now, either way, in seconds.
inline constexpr std::int64_t kPhoneAnswerWindowSecs = 300;
// The action and hash that a resume's challenge names.
inline constexpr std::string_view kResumeAllAction = "resume_all";

// An ask as the phone was shown it: its id, action hash and tier name.
struct ShownAsk {
  std::string id;
  std::string hash;
  std::string tier;
};

// "<word>|<ask>|<hash>|<1 or 0>|<nonce>|<ts>", the word being the shared
// answer word: the text a device key or a hub member's key signs.
std::string answer_sign_message(std::string_view ask, std::string_view hash, bool yes, std::string_view nonce,
                                std::int64_t ts);

// The message's `yes`: true only when it is the JSON value true, so a text
// "true" or a number counts as a no.
bool answer_yes(const Json& message);

// The message's nonce when it is text, else the empty text.
std::string replay_nonce(const Json& message);

// True for the tiers whose approval needs a passkey: "money_send",
// "irreversible_flagged" and "origin_lock".
bool is_passkey_tier(std::string_view tier);

// Checks an "answer" message against the shown ask at `now` (Unix seconds).
// On acceptance the replay key is in `seen` (trimmed to the newest 1024) and,
// when a passkey proved it, the passkey's signCount is the new counter; a
// refusal changes nothing.
std::expected<void, PhoneReason> check_phone_answer(LinkPaired& link, const ShownAsk& ask, const Json& message,
                                                    std::int64_t now);

// Checks a "resume_all" message at `now`; a resume always needs a passkey.
// Same updates as check_phone_answer.
std::expected<void, PhoneReason> check_resume_all(LinkPaired& link, const Json& message, std::int64_t now);

}  // namespace korva
