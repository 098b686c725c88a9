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
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/channel.hpp"
#include "core/foundation/codec.hpp"
#include "core/relay/phone_link.hpp"
#include "core/relay/phone_link_state.hpp"
#include "core/relay/phone_status.hpp"
#include "core/relay/relay_client.hpp"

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

// The mailbox's timings. Lifetimes set an envelope's `exp` from now.
inline constexpr std::int64_t kCardLifetimeSecs = 120;  // ask cards, "ask_done" notes, replies
inline constexpr std::int64_t kInfoLifetimeSecs = 30;   // info cards, the keepalive
inline constexpr std::int64_t kEnvelopeLateSecs = 15;    // an envelope opens up to this long after its exp
inline constexpr std::int64_t kEnvelopeAheadSecs = 240;  // and with an exp at most this far ahead
inline constexpr std::int64_t kMailboxLossSecs = 600;    // "no_mailbox" this long resets the link
inline constexpr std::int64_t kKeepaliveIdleSecs = 86400;
inline constexpr std::chrono::seconds kKeepaliveRetry{3600};
inline constexpr std::chrono::seconds kCardRefresh{90};
inline constexpr std::chrono::seconds kInfoFastRefresh{6};
inline constexpr std::chrono::seconds kInfoSlowRefresh{60};
inline constexpr std::size_t kInfoBudget = 24;  // info cards in flight at once
// Status, activity, brief and, on a holder's link, the greeting.
inline constexpr std::size_t kInfoSlots = 4;

using MonoTime = std::chrono::steady_clock::time_point;

// What the link takes from its surroundings; tests put their own in.
struct PhoneLinkEnv {
  std::function<std::int64_t()> now;         // Unix seconds
  std::function<MonoTime()> mono;            // for the link's own intervals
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

// One signed request to a mailbox of the relay, stamped with the link's clock.
std::expected<RelayReply, std::string> relay_mailbox_request(const PhoneLinkEnv& env, const std::string& relay,
                                                             const ed25519::Seed& seed, std::string_view method,
                                                             const std::string& path, const std::string& body);

// Seals the message (its canonical text) as the link's next envelope to the
// phone, with exp = now + lifetime, and posts it to the mailbox. send_seq
// grows even when the post fails, so a number is never used twice;
// last_post becomes now when the relay takes the envelope. The error is the
// relay client's text or "send status <n>". The caller saves the link.
std::expected<void, std::string> send_phone_message(LinkPaired& link, const Json& message, std::int64_t lifetime,
                                                    const PhoneLinkEnv& env);
// The same with the lifetime of ask cards and replies.
std::expected<void, std::string> send_phone_card(LinkPaired& link, const Json& message, const PhoneLinkEnv& env);

// An ask card that reached the phone, and when it last went out (none once
// a refused answer asked for it to go again).
struct ShownAskCard {
  std::string hash;
  std::string tier;
  Json card;
  std::optional<MonoTime> sent;
};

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
  const std::map<std::string, ShownAskCard>& shown_asks() const { return shown_asks_; }
  const std::array<std::optional<Json>, kInfoSlots>& info_slots() const { return info_slots_; }

 private:
  void handle(phone_command::Info& command);
  void handle(phone_command::Pair& command);
  void handle(phone_command::Unpair& command);
  void handle(phone_command::Asks& command);
  std::optional<std::string> offer_pairing(phone_command::Pair& command);
  void pairing_pass();
  void clear_shown();

  // The mailbox traffic of a paired link.
  void mailbox_pass();
  std::optional<std::int64_t> open_envelopes(LinkPaired& link, const Json& body, std::int64_t now);
  void refresh_ask_cards(LinkPaired& link);
  void reset_for_mailbox_loss();
  void drop_refused_link(std::int64_t limit);
  // Every send marks the link for saving: send_seq moved, whatever came of it.
  std::expected<void, std::string> send(LinkPaired& link, const Json& message, std::int64_t lifetime);
  void send_event(PhoneEvent event);

  // The phone's messages. Gives the device limit of a refusal, which ends
  // the handling of the rest.
  std::optional<std::int64_t> handle_message(LinkPaired& link, const Json& message, std::int64_t now);
  void handle_answer(LinkPaired& link, const Json& message, std::int64_t now);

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
  std::map<std::string, ShownAskCard> shown_asks_;
  std::array<std::optional<Json>, kInfoSlots> info_slots_;
  int fast_refreshes_ = kFastRefreshes;
  std::optional<MonoTime> last_info_refresh_;
  std::optional<MonoTime> last_keepalive_;
  // Set by whatever changed the paired state in memory since the last save.
  bool dirty_ = false;
};

// The handle and the runner of a link, joined by fresh channels and a new
// status, with no thread: the caller runs the passes.
struct PhoneLinkParts {
  PhoneLinkHandle handle;
  std::unique_ptr<PhoneLinkRunner> runner;
};
PhoneLinkParts make_phone_link(const std::filesystem::path& folder, PhoneLinkEnv env);

// Runs a started link for ever: pass after pass, sleeping after each idle
// one.
[[noreturn]] void run_phone_link(PhoneLinkRunner& runner);

// Starts the link of the folder: loads its saved state on the calling
// thread, then runs it on a detached thread that lives as long as the
// process.
PhoneLinkHandle start_phone_link(const std::filesystem::path& folder);

}  // namespace korva
