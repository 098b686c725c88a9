#pragma once
// The owner's history routes: how retention stands over the broker's saved
// copies, and the export of every copy into one file. Both give their
// broker-off answers while no broker runs.

#include <cstdint>
#include <filesystem>

#include "core/broker/copies/copy_store.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/service_context.hpp"

namespace korva {

// The running broker's copy store, or null while no broker runs.
CopyStore* running_copy_store(const ServiceContext& context);

// GET /v1/history: 200 with the retention status over the store's copies,
// or over none without a store.
ApiReply history_status_route(const CopyStore* store, const std::filesystem::path& data_dir, std::int64_t now);

// POST /v1/history/export: 200 {"copies": n, "path": the file} once the
// export is written, 200 {"copies":0,"path":null} without a store, 500
// {"error": the failure's text} when the write fails.
ApiReply history_export_route(const CopyStore* store, const std::filesystem::path& data_dir, std::int64_t now);

}  // namespace korva
