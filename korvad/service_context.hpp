#pragma once
// What the running service holds between requests. It belongs to the main
// thread: start-up fills it, the request loop, its housekeeping and the
// routes use it, and no other thread ever sees it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/lineage_writer.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/engine_handle.hpp"
#include "core/engine/store_check.hpp"
#include "core/foundation/build_version.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/background.hpp"

namespace korva {

struct ServiceTokens {
  std::string owner;
  std::string connector;
};

// An episode of ledger writes refused (a full disk, an I/O error): since
// when, the first failure's words, the requests it left unanswered, and the
// newest stored entry when it began, so the first entry stored after it
// ends the episode.
struct LedgerTrouble {
  std::int64_t since = 0;
  std::string error;
  std::size_t unanswered = 0;
  std::int64_t stored_seq = 0;
};

struct ServiceContext {
  std::filesystem::path data_dir;
  ServiceTokens tokens;
  std::uint32_t pid = 0;
  // Taken right after daemon.json is written; /health counts uptime from it.
  std::chrono::steady_clock::time_point start_instant;
  // Unix seconds, taken just before the broker starts.
  std::int64_t start_time = 0;
  BackgroundHandles background;
  // The decision engine; null while the rules cannot be verified or a
  // database cannot be opened. Start-up opens it and /v1/reload replaces or
  // drops it.
  EngineHandle engine;
  // Why the engine is not loaded when the reason is a damaged log.db or
  // asks.db; /health names the file and the fault. Set and cleared with
  // every opening.
  std::optional<StoreFault> damaged_store;
  // The settings files found at start that do not read (file and reason);
  // /health lists them with a broken key vault.
  std::vector<StoreFault> settings_damage;
  // Set while the ledger refuses writes; /health reports it, and its end is
  // written to korvad.log.
  std::optional<LedgerTrouble> ledger_trouble;
  // The cancel providers the broker registered. Every engine the service
  // opens gets them, at start-up and at every reload, so a reload never
  // leaves the stop button unable to cancel anything.
  CancelProviders cancel_providers;
  // Stores what agents read on a thread of its own (lineage_writer.hpp).
  // The HTTP side holds it too: it keeps a caller's next request back
  // until the reads that caller reported are stored. Null when lineage.db
  // could not be opened for it; reads are then stored on the main thread.
  std::shared_ptr<LineageWriter> lineage_writer;
  // Offered by the request loop while it serves one request and has a
  // thread for long owner reads at hand (owner_reads.hpp): a route whose
  // read can run long leaves the read here instead of running it.
  std::optional<std::function<ApiReply()>>* long_read = nullptr;
};

}  // namespace korva
