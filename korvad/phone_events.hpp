#pragma once
// The main loop's share of the owner's phone link: what the phone asked for
// (answers, more time, stop, resume, a pass revoked, held mail drafts kept
// or discarded) is applied to the engine, and while the link is paired it
// is fed the open asks every second and the info cards every five seconds.
// The link decides what actually travels to the phone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/broker/copies/held_drafts.hpp"
#include "core/foundation/channel.hpp"
#include "core/relay/phone_cards.hpp"
#include "core/relay/phone_link.hpp"
#include "core/relay/phone_timers.hpp"

namespace korva {

struct BrokerState;
struct Engine;

// The mail service's drafts are deleted by short-lived worker threads, one
// per "discard" from the phone, so a slow or silent mail service never
// holds the main thread (and with it every agent's hook). Each worker
// reports once when it is done; the loop then refreshes the cards.
class PhoneDigestWorkers {
 public:
  PhoneDigestWorkers();

  // Starts a worker that deletes the drafts in order at the mail service
  // and marks each one discarded as its delete succeeds. False when no
  // thread could be started: the drafts then stay ready.
  bool start(std::shared_ptr<BrokerState> broker, std::vector<ReadyDraft> drafts);

  // How many workers reported since the last call, without waiting.
  std::size_t take_finished();

  // Waits up to `wait` for the next report; true when one came. The report
  // still counts for the next take_finished. For tests, which must know
  // when the mail service was asked.
  bool wait_finished(std::chrono::milliseconds wait);

 private:
  explicit PhoneDigestWorkers(Channel<bool> channel);

  ChannelSender<bool> done_sender_;
  ChannelReceiver<bool> done_;
  // Reports wait_finished took, handed on by the next take_finished.
  std::size_t waited_ = 0;
};

// What the broker puts on the phone's status card at `now`; `broker` is
// null while the broker is off.
PhoneBrokerParts phone_broker_parts(Engine& engine, BrokerState* broker, std::int64_t now);

// What the phone step keeps between passes of the loop.
struct PhoneEventsState {
  PhoneTimers timers;
  PhoneDigestWorkers digests;
};

// Deletes the drafts at the mail service through the broker's upstream
// client, in order, and marks each one discarded (dropping it from the
// owned set) when the service answers 200 to 299 or 404. A draft whose
// connection or stored key is missing, or whose delete fails or is
// refused, stays ready. Blocks for the requests; the workers run it.
void discard_ready_drafts(BrokerState& broker, const std::vector<ReadyDraft>& drafts);

// One pass of the phone step: every event the link queued, in order, then
// the pairing check and the refreshes that are due. `instant` is the
// monotonic clock, `now` Unix seconds and `utc_offset` the local zone's
// offset; `broker` is the running broker's state (null while it is off).
// Never fails: every error is dropped, and the phone learns the outcome
// from the next asks list and cards.
void handle_phone_events(Engine& engine, PhoneLink& link, PhoneEventsState& state,
                         std::chrono::steady_clock::time_point instant, std::int64_t now, std::int64_t utc_offset,
                         const std::shared_ptr<BrokerState>& broker);

}  // namespace korva
