/*
 * A one-shot reply channel between two ends that share one PairChannelState through shared
 * pointers. Its mutex guards the answer and the two gone flags, and each end sets its own flag
 * when it goes, so neither end depends on the other's lifetime.
 */
#include "core/relay/phone_link.hpp"

#include <utility>

namespace korva {

PairReplySender::~PairReplySender() { close(); }

PairReplySender& PairReplySender::operator=(PairReplySender&& other) noexcept {
  if (this != &other) {
    // The old channel is closed first, so a receiver waiting on it wakes now instead of sitting
    // out its time.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PairReplySender::close() {
  // A moved-from or already closed end holds no state and has nothing to announce.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool PairReplySender::send(PairAnswer answer) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->answer) return false;
    state_->answer = std::move(answer);
  }
  state_->changed.notify_all();
  return true;
}

PairReplyReceiver::~PairReplyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  // An answer that came after the wait ended is dropped with the channel.
  state_->answer.reset();
}

std::optional<PairAnswer> PairReplyReceiver::wait_for(std::chrono::milliseconds wait) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, wait, [&] { return state_->answer.has_value() || state_->sender_gone; });
  // The answer is looked at before the sender's flag matters, so one sent just before the sender
  // was dropped is still delivered.
  if (!state_->answer) return std::nullopt;
  std::optional<PairAnswer> answer = std::move(state_->answer);
  state_->answer.reset();
  return answer;
}

PairChannel make_pair_channel() {
  auto state = std::make_shared<detail::PairChannelState>();
  return PairChannel{PairReplySender(state), PairReplyReceiver(state)};
}

}  // namespace korva
