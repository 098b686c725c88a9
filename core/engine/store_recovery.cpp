#include "core/engine/store_recovery.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"

namespace korva {
namespace {

// A database file and the companions SQLite keeps beside it under its name:
// they belong to it and go wherever it goes.
constexpr std::string_view kLogCompanions[] = {"", "-wal", "-shm"};
constexpr std::string_view kAsksCompanions[] = {"", "-journal", "-wal", "-shm"};
// Enough dated names for any number of recoveries within one second.
constexpr int kMaxNameAttempts = 1000;
constexpr int kMaxRecoveries = 3;

bool name_taken(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string errno_text(int error) { return std::strerror(error); }

// Renames without ever replacing: a file already under the new name is
// never overwritten.
std::expected<void, std::string> rename_keep(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected("cannot move " + from.filename().string() + " to " + to.filename().string() + ": " +
                           errno_text(errno));
  }
  return {};
}

// Makes the renames in the folder durable before the ledger records them.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Moves the store and its companions aside under one dated name.
std::expected<std::vector<MovedFile>, std::string> move_aside(const std::filesystem::path& dir, std::string_view file,
                                                              std::span<const std::string_view> companions,
                                                              std::int64_t now) {
  std::vector<std::string_view> present;
  for (std::string_view suffix : companions) {
    if (name_taken(dir / (std::string(file) + std::string(suffix)))) present.push_back(suffix);
  }
  if (present.empty()) return std::vector<MovedFile>{};

  std::optional<std::string> base;
  for (int attempt = 1; attempt <= kMaxNameAttempts && !base; ++attempt) {
    const std::string candidate = damaged_file_name(file, now, attempt);
    bool free = true;
    for (std::string_view suffix : companions) {
      if (name_taken(dir / (candidate + std::string(suffix)))) free = false;
    }
    if (free) base = candidate;
  }
  if (!base) return std::unexpected("no free name to move " + std::string(file) + " aside");

  std::vector<MovedFile> moved;
  for (std::string_view suffix : present) {
    MovedFile step{std::string(file) + std::string(suffix), *base + std::string(suffix)};
    if (auto ok = rename_keep(dir / step.from, dir / step.to); !ok) return std::unexpected(ok.error());
    moved.push_back(std::move(step));
  }
  sync_folder(dir);
  return moved;
}

Json recovery_body(const StoreFault& fault, const std::vector<MovedFile>& moved) {
  Json list = Json::array();
  for (const MovedFile& step : moved) {
    Json item = Json::object();
    item.set("from", step.from);
    item.set("to", step.to);
    list.push_back(std::move(item));
  }
  Json body = Json::object();
  body.set("event", kStoreRecoveredEvent);
  body.set("file", fault.file);
  body.set("fault", fault.fault);
  body.set("moved", std::move(list));
  return body;
}

std::expected<std::int64_t, std::string> record_recovery(const std::filesystem::path& dir, const StoreFault& fault,
                                                         const std::vector<MovedFile>& moved, std::int64_t now) {
  const std::filesystem::path log_path = dir / kLogDbFileName;
  auto db = open_log_db(log_path);
  if (!db) return std::unexpected("cannot open " + log_path.filename().string() + ": " + db.error().text());
  // The service may be reading the ledger at the same moment.
  (void)db->set_busy_timeout(kEngineBusyTimeoutMs);
  auto entry = append_log_entry(*db, "config-change", recovery_body(fault, moved), now);
  if (!entry) return std::unexpected("cannot record the move in the ledger: " + entry.error().text());
  return entry->seq;
}

}  // namespace

std::string damaged_file_name(std::string_view file, std::int64_t now, int attempt) {
  const std::time_t t = static_cast<std::time_t>(now);
  std::tm utc{};
  char stamp[32] = "00000000-000000";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  std::string name = std::string(file) + ".damaged-" + stamp;
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name;
}

std::expected<std::vector<StoreRecovery>, std::string> recover_damaged_stores(const std::filesystem::path& dir,
                                                                               std::int64_t now) {
  std::vector<StoreRecovery> done;
  for (int round = 0; round < kMaxRecoveries; ++round) {
    std::optional<StoreFault> fault = check_engine_stores(dir);
    if (!fault) return done;
    for (const StoreRecovery& earlier : done) {
      // Moving a store aside and starting afresh always gives one that
      // checks out; if not, something keeps damaging it and moving more
      // files would only hide that.
      if (earlier.fault.file == fault->file) {
        return std::unexpected(fault->file + " still fails its check after it was moved aside: " + fault->fault);
      }
    }
    const bool ledger = fault->file == kLogDbFileName;
    auto moved = ledger ? move_aside(dir, fault->file, kLogCompanions, now)
                        : move_aside(dir, fault->file, kAsksCompanions, now);
    if (!moved) return std::unexpected(moved.error());
    // For the ledger this starts the new chain: the file is gone, so the
    // entry is its first.
    auto seq = record_recovery(dir, *fault, *moved, now);
    if (!seq) return std::unexpected(seq.error());
    done.push_back(StoreRecovery{std::move(*fault), std::move(*moved), *seq});
  }
  return std::unexpected(std::string("the stores still fail their checks after recovery"));
}

}  // namespace korva
