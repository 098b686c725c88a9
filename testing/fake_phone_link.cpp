#include "testing/fake_phone_link.hpp"

#include <utility>

namespace korva::testing {

bool FakePhoneLink::send_pair(std::string relay, std::optional<std::string> host, PairReplySender reply) {
  std::lock_guard lock(mutex_);
  if (!running) return false;
  pairs_.push_back(PairCommand{std::move(relay), std::move(host)});
  switch (behaviour) {
    case PairBehaviour::Answer:
      reply.send(answer);
      break;
    case PairBehaviour::Drop:
      break;
    case PairBehaviour::Keep:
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
  if (!kept_) return false;
  const bool delivered = kept_->send(std::move(late));
  kept_.reset();
  return delivered;
}

}  // namespace korva::testing
