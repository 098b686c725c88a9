#include "korvad/ledger_writer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace korva {

LedgerWriter::LedgerWriter(SqliteDb log, LogStoreSteps steps) : log_(std::move(log)), steps_(std::move(steps)) {
  thread_ = std::thread([this] { run(); });
}

LedgerWriter::~LedgerWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void LedgerWriter::hand_over(std::uint64_t first, std::vector<LogEntry> entries, Release release) {
  {
    std::lock_guard lock(mutex_);
    waiting_entries_.fetch_add(entries.size(), std::memory_order_relaxed);
    waiting_.push_back(Batch{first, std::move(entries), std::move(release)});
  }
  work_.notify_one();
}

bool LedgerWriter::settle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !writing_; });
  return !failed_;
}

std::size_t LedgerWriter::waiting_entries() const { return waiting_entries_.load(std::memory_order_relaxed); }

bool LedgerWriter::busy() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty() || writing_;
}

bool LedgerWriter::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

LedgerWriter::Failure LedgerWriter::clear_failure() {
  std::lock_guard lock(mutex_);
  Failure out = std::move(failure_);
  failure_ = Failure{};
  failed_ = false;
  return out;
}

void LedgerWriter::run() {
  for (;;) {
    std::deque<Batch> batches;
    bool refused = false;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
      if (waiting_.empty()) return;
      batches.swap(waiting_);
      writing_ = true;
      refused = failed_;
    }
    // Entries handed over after a refusal chain on the refused one and are
    // never stored.
    std::vector<std::uint64_t> ends;
    std::size_t taken = 0;
    for (const Batch& batch : batches) {
      ends.push_back(batch.first + batch.entries.size());
      taken += batch.entries.size();
    }
    std::optional<std::uint64_t> refused_at;
    std::string error;
    if (!refused) {
      std::vector<LogEntry> entries;
      for (Batch& batch : batches) {
        for (LogEntry& entry : batch.entries) entries.push_back(std::move(entry));
      }
      const LogStoreResult stored = store_log_entries(log_, entries, steps_);
      if (stored.error) {
        // Append numbers run on across the batches taken together.
        refused_at = batches.front().first + stored.stored;
        error = stored.error->text();
      }
    }
    std::uint64_t refused_from = 0;
    {
      std::lock_guard lock(mutex_);
      waiting_entries_.fetch_sub(taken, std::memory_order_relaxed);
      if (refused_at) {
        failed_ = true;
        refused_from_ = *refused_at;
        failure_.error = std::move(error);
      }
      refused_from = refused_from_;
    }
    std::size_t unanswered = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i].release) continue;
      // Stored whole; or stored up to the refused entry; or handed over
      // after a refusal, when none of the batch is stored.
      const std::uint64_t durable_end = !refused && !refused_at ? ends[i]
                                        : refused_at            ? *refused_at
                                                                : std::min(refused_from, batches[i].first);
      unanswered += batches[i].release(durable_end);
    }
    refused = refused || refused_at.has_value();
    std::lock_guard lock(mutex_);
    if (refused) failure_.unanswered += unanswered;
    writing_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
}

}  // namespace korva
