#pragma once
// Storing what agents read without holding up their decisions. A read of a
// million characters can hold tens of thousands of values; mining them and
// writing their rows takes longer than any decision may wait. The service
// therefore hands each read to a thread of its own, which mines and stores
// it over a second connection to lineage.db, while the main thread goes on
// deciding and only reads the file. lineage.db runs in write-ahead mode, so
// those reads never wait for the writer.
//
// Ordering. A read is queued under its caller's key (a hash of the token it
// came with) before the caller hears its answer. Until every read queued
// under a key is stored, the service holds that caller's next request
// before it reaches the main thread (wait_for_key): an agent can never have
// a value judged before the read that brought it in is on file, and other
// agents are never held up by it. Reports of further reads by the same
// caller only wait while the queue as a whole is over its size bound
// (wait_for_room), so a caller cannot make the queue grow without end.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/action/lineage.hpp"

namespace korva {

// How much read text may wait to be stored before further reads wait for
// room.
inline constexpr std::size_t kLineageQueuedBytesLimit = 64u << 20;

// One read to store, with everything store_lineage takes.
struct LineageJob {
  std::uint64_t key = 0;  // lineage_caller_key of the request's token
  std::string text;
  LineageOrigin origin;
  std::string agent;
  std::string session;
  std::int64_t ts = 0;
  std::optional<std::int64_t> receipt;
};

// The key a request's token gives (letter case kept, white space around it
// dropped with trim_white_space, as agent tokens are compared). Two tokens may share a key; then
// one only waits for the other's reads as well.
std::uint64_t lineage_caller_key(std::string_view token);

class LineageWriter {
 public:
  // Called on the writer's thread with the database's text when a read
  // could not be stored.
  using FailureReport = std::function<void(const std::string&)>;

  // Opens its own connection to lineage.db in the data folder and starts
  // the thread.
  static LineageResult<std::shared_ptr<LineageWriter>> start(const std::filesystem::path& data_dir,
                                                             FailureReport report);

  // Stores everything still queued, then stops the thread.
  ~LineageWriter();
  LineageWriter(const LineageWriter&) = delete;
  LineageWriter& operator=(const LineageWriter&) = delete;

  // Queues a read; returns at once.
  void submit(LineageJob job);
  // Blocks until every read queued under the key so far has been handled.
  void wait_for_key(std::uint64_t key);
  // Blocks while more than kLineageQueuedBytesLimit of text is queued.
  void wait_for_room();
  // Blocks until the queue is empty.
  void wait_idle();
  // Whether anything is queued or being stored.
  bool busy() const;

 private:
  LineageWriter(LineageStore store, FailureReport report);
  void run();

  LineageStore store_;
  FailureReport report_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<LineageJob> queue_;
  std::map<std::uint64_t, std::size_t> open_by_key_;  // queued or being stored
  std::size_t open_jobs_ = 0;
  std::size_t queued_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Where a route's reads go: to the writer under the caller's key, or, when
// there is none, straight into the store on the calling thread.
struct LineageSink {
  LineageWriter* writer = nullptr;
  std::uint64_t key = 0;
};

// Records one read through the sink: queued when it has a writer (which
// cannot fail here), else stored at once with store_lineage.
LineageResult<void> record_lineage(LineageStore& store, const LineageSink& sink, std::string_view text,
                                   const LineageOrigin& origin, std::string_view agent, std::string_view session,
                                   std::int64_t ts, std::optional<std::int64_t> receipt);

}  // namespace korva
