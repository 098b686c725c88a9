#pragma once
// The three info cards the owner's phone shows besides the asks: the status
// card (how the service runs, the agents, passes, held mail drafts,
// coverage and the latest proofs), the brief card (today's counts) and the
// activity card (the newest decisions as one line each).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/relay/phone_link.hpp"

namespace korva {

struct Engine;

// What the cards carry at most.
inline constexpr std::size_t kPhoneNotes = 10;
inline constexpr std::size_t kPhonePasses = 10;
inline constexpr std::size_t kPhoneDigestDrafts = 50;
inline constexpr std::uint64_t kPhoneActivityEntries = 10;

// The newest proof of a kind ("halvion.korva.proof-day", "-week" or
// "-month") in the proof folder, summarised against the owner's public key,
// with `doc` holding the signed document itself. None when there is no
// proof of that kind or the newest one does not read or hold.
std::optional<Json> latest_proof_card(const std::filesystem::path& proof_folder,
                                      std::optional<std::string_view> owner_pub, std::string_view kind);

// One line of the activity card for a decision item of the activity feed:
// {"text": "<agent> <verb> <action>", "when": "HH:MM"} in local time at
// `utc_offset` seconds east of UTC. None for items that are not decisions.
std::optional<Json> phone_activity_line(const Json& item, std::int64_t utc_offset);

// The status card's agents from the overview report's `agents`: each
// {"name", "name_ro", "watching", "count", "state"}, a count member that is
// absent or not a whole number counting 0.
Json phone_agent_rows(const Json& overview);

// {"id", "summary", "summary_ro"} of one pass of the pass list report.
Json phone_pass_card(const Json& pass);

// What the broker puts on the status card, read by the service, which
// holds the broker: the next drafts ready to send (at most
// kPhoneDigestDrafts; none while the broker is off) and the coverage rows
// of its connections and of the recent decisions.
struct PhoneBrokerParts {
  Json digest = Json::array();
  Json coverage = Json::array();
};

// The status, activity and brief cards at `now`. `broker` holds the
// broker's drafts and coverage for the status card. `passkey_set` is the
// link's word on whether the phone registered a passkey.
PhoneInfoCards phone_info_cards(Engine& engine, const PhoneBrokerParts& broker, bool passkey_set, std::int64_t now,
                                std::int64_t utc_offset);

}  // namespace korva
