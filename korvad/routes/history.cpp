#include "korvad/routes/history.hpp"

#include <mutex>
#include <span>

#include "core/broker/copies/copy_export.hpp"
#include "core/broker/copies/retention.hpp"

namespace korva {

CopyStore* running_copy_store(const ServiceContext& context) {
  if (!context.background.broker) return nullptr;
  return context.background.broker->copies.get();
}

ApiReply history_status_route(const CopyStore* store, const std::filesystem::path& data_dir, std::int64_t now) {
  if (store == nullptr) return ApiReply{200, retention_status_json(data_dir, {}, now)};
  const std::lock_guard<std::mutex> lock(store->mutex);
  return ApiReply{200, retention_status_json(data_dir, store->docs, now)};
}

ApiReply history_export_route(const CopyStore* store, const std::filesystem::path& data_dir, std::int64_t now) {
  Json body = Json::object();
  if (store == nullptr) {
    body.set("copies", 0);
    body.set("path", nullptr);
    return ApiReply{200, std::move(body)};
  }
  auto exported = export_saved_copies(*store, data_dir, now);
  if (!exported) return error_reply(500, exported.error());
  body.set("copies", static_cast<std::uint64_t>(exported->copies));
  body.set("path", exported->path.string());
  return ApiReply{200, std::move(body)};
}

}  // namespace korva
