#pragma once
// What the service sees of a phone link: the link runs on a thread of its own
// and is reached only through its command channel and a status record under
// its own lock. The routes and the housekeeping hold a `PhoneLink`; the link
// itself, its pairing and the relay mailbox live behind it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

// The link's status as the person's screens show it. The default is the
// status of a link that has not said anything yet.
struct PhoneStatus {
  std::optional<std::int64_t> refused_limit;
  // "none" until a phone was ever paired: the page tells a person with no
  // phone how to connect one only when it reads exactly that word.
  std::string state = "none";
  std::optional<std::string> link;
  std::optional<std::string> svg;
  std::optional<std::string> terminal;
  std::optional<std::string> error;
  std::int64_t expires = 0;  // Unix seconds
  bool device = false;
  bool passkey = false;
  bool gone_at_relay = false;

  friend bool operator==(const PhoneStatus&, const PhoneStatus&) = default;
};

// A new pairing's details, shown to the person as a QR code.
struct PairOffer {
  std::string link;
  std::string svg;
  std::string terminal;
  std::int64_t expires = 0;  // Unix seconds

  friend bool operator==(const PairOffer&, const PairOffer&) = default;
};

// The link's answer to a pair command: the offer, or a failure text.
using PairAnswer = std::variant<PairOffer, std::string>;

namespace detail {
struct PairChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<PairAnswer> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of a one-shot reply channel. It answers at most once; an
// end dropped without an answer tells the waiting side that none will come.
class PairReplySender {
 public:
  explicit PairReplySender(std::shared_ptr<detail::PairChannelState> state) : state_(std::move(state)) {}
  ~PairReplySender();
  PairReplySender(PairReplySender&& other) noexcept = default;
  PairReplySender& operator=(PairReplySender&& other) noexcept;
  PairReplySender(const PairReplySender&) = delete;
  PairReplySender& operator=(const PairReplySender&) = delete;

  // Hands over the answer. False when the receiving end has stopped waiting
  // (the answer is then lost) or an answer was sent already.
  bool send(PairAnswer answer);

 private:
  void close();
  std::shared_ptr<detail::PairChannelState> state_;
};

// The receiving end, kept by the route that waits.
class PairReplyReceiver {
 public:
  explicit PairReplyReceiver(std::shared_ptr<detail::PairChannelState> state) : state_(std::move(state)) {}
  // Stops waiting for good: a later answer finds no one and is dropped.
  ~PairReplyReceiver();
  PairReplyReceiver(PairReplyReceiver&&) noexcept = default;
  PairReplyReceiver& operator=(PairReplyReceiver&&) noexcept = delete;
  PairReplyReceiver(const PairReplyReceiver&) = delete;
  PairReplyReceiver& operator=(const PairReplyReceiver&) = delete;

  // The answer when it arrives within `wait`; none when the time runs out
  // or the sending end was dropped without one.
  std::optional<PairAnswer> wait_for(std::chrono::milliseconds wait);

 private:
  std::shared_ptr<detail::PairChannelState> state_;
};

struct PairChannel {
  PairReplySender sender;
  PairReplyReceiver receiver;
};

// A new one-shot channel.
PairChannel make_pair_channel();

// One ask that waits for the person, as the link shows it on the phone.
struct AskSummary {
  std::string ask_id;
  std::string action_hash;
  std::string tier;
  Json card;

  friend bool operator==(const AskSummary&, const AskSummary&) = default;
};

// The info cards, always in this slot order. Only a second-key holder's
// link is given the fourth, its greeting naming this computer; the owner's
// link has three.
struct PhoneInfoCards {
  Json status;
  Json activity;
  Json brief;
  std::optional<Json> hello;

  friend bool operator==(const PhoneInfoCards&, const PhoneInfoCards&) = default;
};

// What a link hands to the main loop, one event per accepted message from
// the phone, in the order the messages were handled.
namespace phone_event {
struct Answer {
  std::string ask;
  bool yes = false;
  std::optional<std::string> device;  // the first 8 characters of the device key
};
struct Wait {
  std::string id;
  std::string wait;  // exactly as received
};
struct Stop {};
struct KorvaResume {};
struct ResumeAll {};
struct GoneAtRelay {};
struct ApproverStopped {};
struct PassRevoke {
  std::string id;
};
struct Digest {
  bool discard = false;
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> ids;
};
}  // namespace phone_event

using PhoneEvent = std::variant<phone_event::Answer, phone_event::Wait, phone_event::Stop, phone_event::KorvaResume,
                                phone_event::ResumeAll, phone_event::GoneAtRelay, phone_event::ApproverStopped,
                                phone_event::PassRevoke, phone_event::Digest>;

// The handle of one phone link thread. Sending fails only when the link's
// thread has ended.
class PhoneLink {
 public:
  virtual ~PhoneLink() = default;

  // Asks the link to start a new pairing through `relay`, for the host the
  // request named (none passes none on). The link answers on `reply`, maybe
  // late, maybe never.
  virtual bool send_pair(std::string relay, std::optional<std::string> host, PairReplySender reply) = 0;
  // Asks the link to forget its pairing; it gives no answer.
  virtual bool send_unpair() = 0;
  // Hands the link the info cards; a link that is not paired ignores them.
  virtual bool send_info(PhoneInfoCards cards) = 0;
  // Hands the link the asks that now wait, in ask-id order.
  virtual bool send_asks(std::vector<AskSummary> asks) = 0;
  // The oldest event the link sent that was not taken yet, without waiting.
  virtual std::optional<PhoneEvent> try_recv_event() = 0;
  // A copy of the status, taken under the status lock and held only for
  // the copy. A link that cannot vouch for its record gives the default.
  virtual PhoneStatus clone_status() const = 0;
};

// The phone link of one link folder: its command sender, event receiver and
// shared status, all behind the PhoneLink face.
struct PhoneLinkHandle {
  std::shared_ptr<PhoneLink> link;
};

}  // namespace korva
