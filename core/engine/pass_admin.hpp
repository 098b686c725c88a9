#pragma once
// What the owner's pass routes do with the engine's pass store: turning a
// sentence into a signed pass, and turning the autonomy dial. Revoking and
// listing are the store's and the cards' own functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/pass_cards.hpp"

namespace korva {

struct Engine;

// The longest sentence a pass is made from, in bytes.
inline constexpr std::size_t kPassSentenceMaxBytes = 500;
// How long a pass lasts: by default, for "today", and for "a week".
inline constexpr std::int64_t kPassDefaultSecs = 14'400;
inline constexpr std::int64_t kPassDaySecs = 28'800;
inline constexpr std::int64_t kPassWeekSecs = 604'800;
inline constexpr std::uint32_t kPassMaxUses = 20;

// The duration the folded words ask for: a week when any word is "week" or
// starts with "saptam"; otherwise a working day when any word is "today",
// "azi" or "astazi"; otherwise the default four hours.
std::int64_t pass_duration_secs(std::span<const std::string> words);

struct PassCreateRequest {
  // Empty means the default agent.
  std::string_view agent_id;
  // Empty means the pack is chosen by the sentence's words.
  std::string_view pack;
  std::string_view sentence;
  bool preview = false;
};

// The pass as the person sees it; `id` is empty for a preview.
struct PassCreated {
  std::string id;
  PassCard card_en;
  PassCard card_ro;
};

// Builds a pass from the person's sentence and, unless it is a preview,
// signs and stores it. Every check runs before the ledger entry is written,
// so a refused pass leaves no "pass.created" entry; a ledger that does not
// take the entry stores nothing. A pass whose file cannot be written is
// taken back out of memory, so it never acts while the person is told it
// failed. Errors: "no_owner_key", "bad_sentence", "unknown", "no_pack",
// "expiry_invalid", "log_failed", "io".
std::expected<PassCreated, std::string> create_pass(Engine& engine, const PassCreateRequest& request,
                                                    std::int64_t now, std::int64_t utc_offset);

// Sets the dial named exactly (byte for byte) by one of its four wire
// names. Errors: "no_owner_key", "bad_dial", "log_failed" (nothing
// changed), "io" (the change is kept in memory; the ledger already has it).
std::expected<void, std::string> set_dial_by_name(Engine& engine, std::string_view name, std::int64_t now);

// The create route's reply body for a created pass or a preview.
Json pass_created_json(const PassCreated& created, bool preview);

}  // namespace korva
