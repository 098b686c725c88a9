#include "core/broker/copies/copy_export.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

// The value with the members of every object ordered by the bytes of their
// names, as the canonical form orders them, for the pretty writer, which
// keeps the order it is given.
Json sorted_members(Json value) {
  if (value.is_array()) {
    for (Json& element : value.as_array()) element = sorted_members(std::move(element));
  } else if (value.is_object()) {
    Json::Object& members = value.as_object();
    for (Json::Member& member : members) member.second = sorted_members(std::move(member.second));
    std::stable_sort(members.begin(), members.end(),
                     [](const Json::Member& a, const Json::Member& b) { return a.first < b.first; });
  }
  return value;
}

}  // namespace

std::filesystem::path export_file_path(const std::filesystem::path& data_dir, std::int64_t now) {
  return data_dir / kExportsFolder / ("saved-copies-" + std::to_string(now) + ".json");
}

std::string export_document_text(std::span<const SignedDoc> copies, std::int64_t now) {
  Json list = Json::array();
  for (const SignedDoc& doc : copies) list.push_back(signed_doc_to_json(doc));
  Json document = Json::object();
  document.set("copies", std::move(list));
  document.set("exported", now);
  document.set("note", kExportNote);
  return json_pretty(sorted_members(std::move(document)));
}

std::expected<ExportedCopies, std::string> export_saved_copies(const CopyStore& store,
                                                               const std::filesystem::path& data_dir,
                                                               std::int64_t now) {
  const std::lock_guard<std::mutex> lock(store.mutex);
  // A folder that cannot be made is not reported by itself: the write into
  // it fails next and says why.
  (void)create_private_dir(data_dir / kExportsFolder);
  const std::filesystem::path path = export_file_path(data_dir, now);
  if (auto written = write_secret_file_atomic(path, export_document_text(store.docs, now)); !written) {
    return std::unexpected(written.error().text());
  }
  return ExportedCopies{store.docs.size(), path};
}

}  // namespace korva
