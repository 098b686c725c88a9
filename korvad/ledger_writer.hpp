#pragma once
// The ledger's one writer: a thread with its own connection to log.db that
// stores the entries the main thread built while it judged hook calls
// (making their hashes on the chain as stored, which the main thread leaves
// to it), and hands their replies over only once they are on disk.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/ledger.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// Everything handed over while the thread was busy is stored in one
// transaction, committed at the connection's full sync level, and the
// replies waiting on it are released in the order they were handed over.
//
// An entry that cannot be stored is refused with every entry after it,
// since they all chain on it: those entries stay unrecorded and their
// requests unanswered, and so does everything handed over until the main
// thread has taken its chain head back to the last stored entry and
// cleared the failure. Entries before the refused one are stored.
class LedgerWriter final : public LogHandOff {
 public:
  // `log` is the writer's own connection (open_log_db); `steps` are the
  // test hooks of the store.
  explicit LedgerWriter(SqliteDb log, LogStoreSteps steps = {});
  // Stores and releases whatever is still waiting, then stops.
  ~LedgerWriter() override;
  LedgerWriter(const LedgerWriter&) = delete;
  LedgerWriter& operator=(const LedgerWriter&) = delete;

  void hand_over(std::uint64_t first, std::vector<LogEntry> entries, Release release) override;
  // Waits until idle; false while a failure stands.
  bool settle() override;
  std::size_t waiting_entries() const override;

  // Whether something handed over is not stored or released yet.
  bool busy() const;
  // Whether entries were refused since the failure was last cleared.
  bool failed() const;

  struct Failure {
    std::size_t unanswered = 0;  // requests left unanswered since the failure
    std::string error;           // why the first entry was refused
  };
  // Clears the failure, once the main thread no longer builds on the
  // refused entries, giving what it cost.
  Failure clear_failure();

 private:
  struct Batch {
    std::uint64_t first = 0;
    std::vector<LogEntry> entries;
    Release release;
  };

  void run();

  SqliteDb log_;
  LogStoreSteps steps_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Batch> waiting_;
  bool writing_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  // Entries handed over and not yet stored or refused; read without the
  // lock on every append.
  std::atomic<std::size_t> waiting_entries_{0};
  // While failed: the append number of the first refused entry.
  std::uint64_t refused_from_ = 0;
  Failure failure_;
  std::thread thread_;
};

}  // namespace korva
