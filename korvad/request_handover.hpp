#pragma once
// The hand-over between the HTTP server's connection side and the threads
// that answer: the queue finished requests wait in for the main thread, and
// the way back for their replies. The main thread never touches a socket;
// the connection loop never waits for the main thread.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "korvad/http_server.hpp"

namespace korva {

// The one way a queued request is answered: the first call wins, and
// dropping the request unanswered counts as a call without a reply.
struct PendingRequest::Slot {
  explicit Slot(std::function<void(std::optional<WireReply>)> done) : done_(std::move(done)) {}

  void finish(std::optional<WireReply> reply) {
    if (fired_.exchange(true)) return;
    done_(std::move(reply));
  }

 private:
  std::function<void(std::optional<WireReply>)> done_;
  std::atomic<bool> fired_{false};
};

// The hand-over between the connection side and the main thread.
class RequestQueue {
 public:
  // Queues the request; `slot` is finished unanswered at once when the
  // service no longer serves.
  void submit(IncomingRequest request, std::shared_ptr<PendingRequest::Slot> slot) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        items_.emplace_back(std::move(request), std::move(slot));
        slot = nullptr;
      }
    }
    if (slot) {
      slot->finish(std::nullopt);
      return;
    }
    ready_.notify_one();
  }

  HttpServer::Next wait_next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [this] { return !items_.empty() || ended_; });
    if (items_.empty()) return HttpServer::Next{ended_, std::nullopt};
    auto [request, slot] = std::move(items_.front());
    items_.pop_front();
    return HttpServer::Next{false, PendingRequest(std::move(request), std::move(slot))};
  }

  std::vector<PendingRequest> take_waiting() {
    std::vector<PendingRequest> out;
    std::lock_guard lock(mutex_);
    out.reserve(items_.size());
    for (auto& [request, slot] : items_) out.emplace_back(std::move(request), std::move(slot));
    items_.clear();
    return out;
  }

  // The server stopped accepting: what is queued is still served.
  void mark_ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ready_.notify_all();
  }

  // Nothing more will be served: what waits is dropped unanswered.
  void close() {
    std::deque<std::pair<IncomingRequest, std::shared_ptr<PendingRequest::Slot>>> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ended_ = true;
      dropped.swap(items_);
    }
    for (auto& item : dropped) item.second->finish(std::nullopt);
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<IncomingRequest, std::shared_ptr<PendingRequest::Slot>>> items_;
  bool ended_ = false;
  bool closed_ = false;
};

// Replies on their way back to the connections. They come from whichever
// thread answers (the main thread, the ledger's writer), which wakes the
// connection loop through an event descriptor. It is shared with every
// queued request, so a reply given after the server is gone goes nowhere.
class Replies {
 public:
  Replies() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Replies() {
    if (wake_ >= 0) ::close(wake_);
  }
  Replies(const Replies&) = delete;
  Replies& operator=(const Replies&) = delete;

  int wake_fd() const { return wake_; }

  void push(std::uint64_t connection, std::optional<WireReply> reply) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      items_.emplace_back(connection, std::move(reply));
    }
    wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  std::vector<std::pair<std::uint64_t, std::optional<WireReply>>> take() {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::pair<std::uint64_t, std::optional<WireReply>>> out;
    std::lock_guard lock(mutex_);
    out.swap(items_);
    return out;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  int wake_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::optional<WireReply>>> items_;
  bool closed_ = false;
};

}  // namespace korva
