#pragma once
// A queue between threads with any number of sending ends and one receiving
// end. Each side learns when the other has gone: a send fails once the
// receiver was dropped (the value is then dropped too), and the receiver
// sees when the last sender was dropped, so a thread that only receives can
// tell an idle channel from a dead one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace korva {

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ~ChannelSender() { close(); }
  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) *this = ChannelSender(other);
    return *this;
  }
  ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }

  // Queues the value; false (the value dropped) when the receiver has gone.
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->changed.notify_all();
    return true;
  }

 private:
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->changed.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  // Values still queued are dropped with the receiver, and later sends fail.
  ~ChannelReceiver() { close(); }
  ChannelReceiver(ChannelReceiver&& other) noexcept : core_(std::move(other.core_)) {}
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;

  // The oldest queued value, without waiting; none when the queue is empty.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    return take_front();
  }

  // The oldest value, waiting up to `wait` for one; none when the time ran
  // out or every sender has gone with the queue empty.
  std::optional<T> recv_for(std::chrono::milliseconds wait) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_for(lock, wait, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take_front();
  }

  // True once every sending end has been dropped; queued values can still be
  // taken.
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

 private:
  std::optional<T> take_front() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return value;
  }

  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_gone = true;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
struct Channel {
  ChannelSender<T> sender;
  ChannelReceiver<T> receiver;
};

// A new unbounded channel with one sending end (copy it for more senders)
// and its receiving end.
template <class T>
Channel<T> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return Channel<T>{ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace korva
