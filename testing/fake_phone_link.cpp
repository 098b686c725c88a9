/*
 * Each send returns false and records nothing while `running` is false; otherwise it appends to
 * its list or count, and the readers hand back copies. Events go the other way, from push_event()
 * to try_recv_event(), first in, first out. One mutex covers all of it, so a test may look while
 * another thread sends.
 */
#include "testing/fake_phone_link.hpp"

#include <utility>

namespace korva::testing {

bool FakePhoneLink::send_pair(std::string relay, std::optional<std::string> host, PairReplySender reply) {
  std::lock_guard lock(mutex_);
  if (!running) return false;
  pairs_.push_back(PairCommand{std::move(relay), std::move(host)});
  // The command is recorded and true returned whatever the behaviour; with Drop, `reply` dies
  // unanswered once the call is over.
  switch (behaviour) {
    case PairBehaviour::Answer:
      reply.send(answer);
      break;
    case PairBehaviour::Drop:
      break;
    case PairBehaviour::Keep:
      // A second kept command replaces the channel of the first, which is then destroyed
      // unanswered.
      kept_.emplace(std::move(reply));
      break;
  }
  return true;
}

bool FakePhoneLink::send_unpair() {
  std::lock_guard lock(mutex_);
  if (!running) return false;
  ++unpairs_;
  return true;
}

bool FakePhoneLink::send_info(PhoneInfoCards cards) {
  std::lock_guard lock(mutex_);
  if (!running) return false;
  infos_.push_back(std::move(cards));
  return true;
}

bool FakePhoneLink::send_asks(std::vector<AskSummary> asks) {
  std::lock_guard lock(mutex_);
  if (!running) return false;
  asks_.push_back(std::move(asks));
  return true;
}

std::optional<PhoneEvent> FakePhoneLink::try_recv_event() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  PhoneEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void FakePhoneLink::push_event(PhoneEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<PhoneInfoCards> FakePhoneLink::infos() const {
  std::lock_guard lock(mutex_);
  return infos_;
}

std::vector<std::vector<AskSummary>> FakePhoneLink::asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

PhoneStatus FakePhoneLink::clone_status() const {
  std::lock_guard lock(mutex_);
  return status;
}

std::vector<FakePhoneLink::PairCommand> FakePhoneLink::pairs() const {
  std::lock_guard lock(mutex_);
  return pairs_;
}

int FakePhoneLink::unpairs() const {
  std::lock_guard lock(mutex_);
  return unpairs_;
}

bool FakePhoneLink::answer_kept(PairAnswer late) {
  std::lock_guard lock(mutex_);
  // False means either that no channel is kept or that the send failed. A channel is used once:
  // after the reset, false comes back until another pair command is kept.
  if (!kept_) return false;
  const bool delivered = kept_->send(std::move(late));
  kept_.reset();
  return delivered;
}

}  // namespace korva::testing
