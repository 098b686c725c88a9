#include "core/action/lineage_writer.hpp"

#include <utility>

#include "core/foundation/shared_helpers.hpp"

namespace korva {

std::uint64_t lineage_caller_key(std::string_view token) {
  // Trimmed exactly as agent tokens are before they are compared, so every
  // spelling that is accepted as one agent's token holds back that agent.
  token = trim_white_space(token);
  // FNV-1a: the key only groups requests, it protects nothing.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : token) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

LineageResult<std::shared_ptr<LineageWriter>> LineageWriter::start(const std::filesystem::path& data_dir,
                                                                   FailureReport report) {
  auto store = LineageStore::open(data_dir);
  if (!store) return std::unexpected(store.error());
  // The main thread's connection may be in the middle of a write of its
  // own (a store without a writer), so this one waits for it rather than
  // failing.
  if (auto ok = store->db().set_busy_timeout(5000); !ok) return std::unexpected(LineageError{ok.error().message});
  std::shared_ptr<LineageWriter> writer(new LineageWriter(std::move(*store), std::move(report)));
  writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  return writer;
}

LineageWriter::LineageWriter(LineageStore store, FailureReport report)
    : store_(std::move(store)), report_(std::move(report)) {}

LineageWriter::~LineageWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LineageWriter::submit(LineageJob job) {
  {
    std::lock_guard lock(mutex_);
    ++open_by_key_[job.key];
    ++open_jobs_;
    queued_bytes_ += job.text.size();
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
}

void LineageWriter::wait_for_key(std::uint64_t key) {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return !open_by_key_.contains(key); });
}

void LineageWriter::wait_for_room() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return queued_bytes_ <= kLineageQueuedBytesLimit; });
}

void LineageWriter::wait_idle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return open_jobs_ == 0; });
}

bool LineageWriter::busy() const {
  std::lock_guard lock(mutex_);
  return open_jobs_ != 0;
}

void LineageWriter::run() {
  while (true) {
    LineageJob job;
    {
      std::unique_lock lock(mutex_);
      // Whatever is queued when the service stops is still stored.
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= job.text.size();
    }
    auto stored = store_lineage(store_, job.text, job.origin, job.agent, job.session, job.ts, job.receipt);
    if (!stored && report_) report_(stored.error().text());
    {
      std::lock_guard lock(mutex_);
      auto open = open_by_key_.find(job.key);
      if (open != open_by_key_.end() && --open->second == 0) open_by_key_.erase(open);
      --open_jobs_;
    }
    done_.notify_all();
  }
}

LineageResult<void> record_lineage(LineageStore& store, const LineageSink& sink, std::string_view text,
                                   const LineageOrigin& origin, std::string_view agent, std::string_view session,
                                   std::int64_t ts, std::optional<std::int64_t> receipt) {
  if (sink.writer != nullptr) {
    sink.writer->submit(LineageJob{sink.key, std::string(text), origin, std::string(agent), std::string(session), ts,
                                   receipt});
    return {};
  }
  auto stored = store_lineage(store, text, origin, agent, session, ts, receipt);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace korva
