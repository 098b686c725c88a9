#include "korvad/owner_reads.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace korva {

namespace {

// For the tests: while the file that KORVA_TEST_HOLD_OWNER_READ names is
// there, a read waits before it starts, so a test can show that agents'
// calls are judged meanwhile. Nothing changes without the variable.
void test_hold() {
  const char* hold = std::getenv("KORVA_TEST_HOLD_OWNER_READ");
  if (hold == nullptr || *hold == '\0') return;
  const std::filesystem::path path(hold);
  std::error_code ec;
  while (std::filesystem::exists(path, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

OwnerReads::OwnerReads() : thread_([this] { run(); }) {}

OwnerReads::~OwnerReads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void OwnerReads::submit(Read read, Done done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(read), std::move(done)});
  }
  work_.notify_one();
}

void OwnerReads::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    test_hold();
    job.done(wire_reply(job.read()));
    lock.lock();
  }
  // Dropped unread: the HTTP side answers them with its default.
  std::deque<Job> left = std::move(jobs_);
  lock.unlock();
  for (Job& job : left) job.done(std::nullopt);
}

ApiReply read_elsewhere(ServiceContext& context, OwnerReads::Read read) {
  if (context.long_read == nullptr) return read();
  *context.long_read = std::move(read);
  return ApiReply{};
}

}  // namespace korva
