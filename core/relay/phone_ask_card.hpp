#pragma once
// The card a phone shows for one waiting ask, in English and Romanian: who
// asks, what it wants to do with which values, why the engine advises as it
// does, and the tier whose proof an answer needs. The owner's phone and the
// second-key holders' phones show the same card.

#include <string_view>

#include "core/engine/ask.hpp"
#include "core/model/action_kind.hpp"
#include "core/relay/phone_link.hpp"

namespace korva {

// Shown after the action phrase, before the ask's decisive values.
inline constexpr std::string_view kPhoneValuesArrow = " \u2192 ";
// The phone's tier for an ask whose advice rests on where a value came from.
inline constexpr std::string_view kOriginLockTier = "origin_lock";
// How much of a script the card carries.
inline constexpr std::size_t kPhoneScriptLines = 20;
inline constexpr std::size_t kPhoneScriptHashChars = 12;

struct PhoneTexts {
  std::string_view en;
  std::string_view ro;
};

// "change a file" / "modifice un fișier", and so on for every kind.
PhoneTexts phone_action_phrase(ActionKind kind);

// Why the engine advises as it does, by its reason.
PhoneTexts phone_why_text(RecommendationReason reason);

// "origin_lock" when the advice rests on an untrusted or unknown value,
// else the ask's tier as "money_send", "irreversible_flagged" or "low".
std::string_view phone_ask_tier(const Ask& ask);

// The ask's entry of the asks list: its id, action hash, phone tier and
// card {type "ask", id, agent, agent_ro, what, what_ro, why, why_ro, tier,
// hash, suggest}, with `summary` added when the ask names what goes where
// and `script` added for an agent-written script.
AskSummary phone_ask_summary(const Ask& ask);

}  // namespace korva
