#pragma once
// The thread of one phone link: it owns the link folder's relay.json, takes
// the service's commands one per pass, and between commands polls the relay
// (a pairing waiting for its phone, or, once paired, the mailbox). The
// service reaches it only through a PhoneLink handle.
//
// The loop is a PhoneLinkRunner driven pass by pass, so tests run the
// passes themselves with their own clock and random source and no thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/channel.hpp"
#include "core/foundation/codec.hpp"
#include "core/relay/phone_link.hpp"
#include "core/relay/phone_link_state.hpp"
#include "core/relay/phone_status.hpp"

namespace korva {

// What the service sends to a link's thread.
namespace phone_command {
struct Info {
  PhoneInfoCards cards;
};
struct Pair {
  std::string relay;
  std::optional<std::string> host;
  PairReplySender reply;
};
struct Unpair {};
struct Asks {
  std::vector<AskSummary> asks;
};
}  // namespace phone_command

using PhoneCommand = std::variant<phone_command::Info, phone_command::Pair, phone_command::Unpair, phone_command::Asks>;

// How long the thread sleeps after an idle pass.
inline constexpr std::chrono::milliseconds kPhoneLinkIdleSleep{700};
// How long an offered pairing stays open, in seconds.
inline constexpr std::int64_t kPairingOpenSecs = 300;
// The value fast_refreshes is set to at start, after a pairing offer, an
// unpair and every reset.
inline constexpr int kFastRefreshes = 8;

// What the link takes from its surroundings; tests put their own in.
struct PhoneLinkEnv {
  std::function<std::int64_t()> now;         // Unix seconds
  std::function<Bytes(std::size_t)> random;  // a failing source is fatal
  // Starts sending the unpair queue of a data folder.
  std::function<void(const std::filesystem::path&)> start_unpair_worker;
};

// The service's own: unix_now, the system's random source and a detached
// unpair worker.
PhoneLinkEnv system_phone_link_env();

// The data folder of a link folder: the folder itself, or, for a folder
// inside "second-key", the folder two levels up.
std::filesystem::path link_data_folder(const std::filesystem::path& link_folder);

// Queues the unpair of a dropped mailbox in the data folder's queue with
// `since` = now, and starts a worker for it.
void queue_link_unpair(const std::filesystem::path& link_folder, const std::string& relay, const std::string& mb,
                       const ed25519::Seed& sig_seed, const PhoneLinkEnv& env);

class PhoneLinkRunner {
 public:
  PhoneLinkRunner(std::filesystem::path folder, ChannelReceiver<PhoneCommand> commands,
                  ChannelSender<PhoneEvent> events, std::shared_ptr<PhoneStatusCell> status, PhoneLinkEnv env);

  // The start of the thread: loads relay.json and sets the status from it.
  void start();

  // One pass of the loop: handles one waiting command and gives true, or,
  // with none waiting, runs the idle pass of the current state and gives
  // false (the thread then sleeps before the next pass).
  bool pass();

  const PhoneLinkState& state() const { return state_; }
  // The pairing page's base address of the open pairing; empty otherwise.
  const std::string& base() const { return base_; }
  int fast_refreshes() const { return fast_refreshes_; }
  const std::map<std::string, std::pair<std::string, std::string>>& current_asks() const { return current_asks_; }

 private:
  void handle(phone_command::Info& command);
  void handle(phone_command::Pair& command);
  void handle(phone_command::Unpair& command);
  void handle(phone_command::Asks& command);
  std::optional<std::string> offer_pairing(phone_command::Pair& command);
  void pairing_pass();
  void clear_shown();

  std::filesystem::path folder_;
  ChannelReceiver<PhoneCommand> commands_;
  ChannelSender<PhoneEvent> events_;
  std::shared_ptr<PhoneStatusCell> status_;
  PhoneLinkEnv env_;
  PhoneLinkState state_ = LinkUnpaired{};
  std::string base_;
  // Working memory of the mailbox traffic: ask id -> (action hash, tier);
  // the cards shown on the phone; the last info card of each slot.
  std::map<std::string, std::pair<std::string, std::string>> current_asks_;
  std::map<std::string, Json> shown_asks_;
  std::array<std::optional<Json>, 3> info_slots_;
  int fast_refreshes_ = kFastRefreshes;
};

// The handle and the runner of a link, joined by fresh channels and a new
// status, with no thread: the caller runs the passes.
struct PhoneLinkParts {
  PhoneLinkHandle handle;
  std::unique_ptr<PhoneLinkRunner> runner;
};
PhoneLinkParts make_phone_link(const std::filesystem::path& folder, PhoneLinkEnv env);

// Runs the link for ever: start, then pass after pass, sleeping after each
// idle one.
[[noreturn]] void run_phone_link(PhoneLinkRunner& runner);

// Starts the link of the folder on a detached thread that lives as long as
// the process.
PhoneLinkHandle start_phone_link(const std::filesystem::path& folder);

}  // namespace korva
