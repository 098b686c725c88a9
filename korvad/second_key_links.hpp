#pragma once
// The second-key holders' phones on the main loop: one phone link per
// listed holder, each in a folder of its own under "second-key" in the data
// folder; the holders' answers, their leaving the relay and their stopping;
// and what their phones are fed: the asks that wait for a second key every
// second and the holder's cards every five seconds. The file
// second-key-stopped.json remembers the holders who stopped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/ask.hpp"
#include "core/engine/ask_map.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/relay/phone_link.hpp"
#include "korvad/background.hpp"

namespace korva {

struct Engine;

inline constexpr std::string_view kSecondKeyDir = "second-key";
inline constexpr std::string_view kSecondKeyStoppedFile = "second-key-stopped.json";

// How often a paired holder's phone gets the waiting list and the cards.
inline constexpr std::int64_t kHolderAsksEverySecs = 1;
inline constexpr std::int64_t kHolderCardsEverySecs = 5;

// The ledger texts of the holders' steps.
inline constexpr std::string_view kHolderStoppedReason = "second key holder stopped";

// The path of `name` inside the folder "second-key" of the data folder.
std::filesystem::path second_key_dir_file(const std::filesystem::path& data_dir, std::string_view name);

// The holder ids in second-key-stopped.json; empty when the file is
// missing, does not read, or is not an array of texts.
std::vector<std::string> load_second_key_stopped(const std::filesystem::path& data_dir);
// Deletes the file; a failure is ignored.
void remove_second_key_stopped(const std::filesystem::path& data_dir);
// Appends the id to the list (also when it is there already) and writes the
// file compact and atomically; a failure is ignored.
void append_second_key_stopped(const std::filesystem::path& data_dir, const std::string& holder_id);

// The ledger body of a change of settings: {"step": "settings", version,
// holders (their number), rules, wait_minutes}.
Json second_key_settings_log_body(const Settings& settings);

// Starts sending the data folder's queue of relay unpairs, through the
// links' own starter when a test gave one.
void start_holder_unpair_worker(const HolderLinks& links, const std::filesystem::path& data_dir);

// Brings the holders' links in line with the second-key settings in force:
// a holder no longer listed has its mailbox queued for unpairing at the
// relay, its link told to unpair and dropped, and its folder removed; a
// listed holder without a link gets its folder (mode 0700) and a link. It
// does nothing while the settings are as at the last call, unless
// `links.synced` asks for it.
void sync_second_key_links(HolderLinks& links, const Engine& engine, const std::filesystem::path& data_dir);

// This computer's display name, read once and kept for the life of the
// process.
const std::string& cached_device_name(const std::filesystem::path& data_dir);

// True when `since` is unset or at least `secs` whole seconds lie between
// it and `now`.
bool interval_elapsed(const std::optional<std::chrono::steady_clock::time_point>& since, std::int64_t secs,
                      std::chrono::steady_clock::time_point now);

// Makes the phone's card of one ask: its id, action hash, tier and card.
using AskCardBuilder = std::function<AskSummary(const Ask&)>;

// One step over the pending second-key entries in ask-id order: the
// holder's card of the first entry after `after` (from the start when none)
// whose ask the store still holds, with `after` moved to it; none at the
// end. The card is the owner's card of the ask without `script`, with
// `second_key` {rule, first_key_in, device, deadline}.
std::optional<AskSummary> next_waiting_second_key_ask(const SecondKeyState& state, const AskMap& asks,
                                                      std::optional<std::string>& after,
                                                      const AskCardBuilder& card, const std::string& device);

// The whole waiting list, as a holder's phone is sent it.
std::vector<AskSummary> waiting_second_key_asks(const SecondKeyState& state, const AskMap& asks,
                                                const AskCardBuilder& card, const std::string& device);

// The main loop's second-key step at `now` (Unix seconds) and `instant`
// (monotonic): the links brought in line with the settings; the second-key
// clock advanced, expired entries logged and answered no, entries whose ask
// closed dropped; then for each holder link in id order its events (a
// holder's answer, its mailbox gone at the relay, its stopping) and, while
// it is paired, the waiting list every second and the cards every five;
// last, the holders who stopped are taken out of the settings, and when
// none remains every waiting ask is closed and answered no. Without a card
// builder no waiting list is sent. Never throws for a failed file or
// ledger write: those are dropped.
void second_key_step(Engine& engine, HolderLinks& links, const std::filesystem::path& data_dir, std::int64_t now,
                     std::chrono::steady_clock::time_point instant, const AskCardBuilder& card);

// The second key's waiting actions at `now`: the second-key clock moves
// forward to now, every entry whose deadline passed is logged "expired" and
// its ask answered no, entries whose ask is no longer open are dropped, and
// the state is saved when anything went. Nothing runs while nothing waits.
void expire_second_key_asks(Engine& engine, std::int64_t now);

}  // namespace korva
