#include "core/platform/own_places.hpp"

#include <climits>
#include <cstdlib>

#include "core/platform/data_dir.hpp"
#include "core/platform/run_lock.hpp"
#include "core/platform/user_protect.hpp"

namespace korva {

std::filesystem::path resolved_place(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::filesystem::path whole = path.lexically_normal();
  if (whole.is_relative()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return whole;
    whole = (cwd / whole).lexically_normal();
  }
  // The longest leading part that exists is resolved by the system; what
  // follows it does not exist yet and holds no link.
  std::filesystem::path head = whole;
  std::filesystem::path tail;
  while (true) {
    char buffer[PATH_MAX];
    if (::realpath(head.c_str(), buffer) != nullptr) {
      std::filesystem::path out(buffer);
      if (!tail.empty()) out /= tail;
      return out.lexically_normal();
    }
    if (!head.has_relative_path()) return whole;
    const std::filesystem::path name = head.filename();
    tail = tail.empty() ? name : name / tail;
    head = head.parent_path();
  }
}

std::vector<OwnPlace> own_places() {
  std::vector<OwnPlace> out;
  const auto add = [&out](std::string_view what, const std::filesystem::path& folder) {
    if (folder.empty()) return;
    OwnPlace place{what, folder.lexically_normal(), resolved_place(folder)};
    if (!place.folder.empty() && place.folder.filename().empty()) place.folder = place.folder.parent_path();
    for (const OwnPlace& p : out) {
      if (p.folder == place.folder && p.resolved == place.resolved) return;
    }
    out.push_back(std::move(place));
  };
  add("data folder", data_dir());
  add("default data folder", default_data_dir());
  if (const std::filesystem::path key = user_protect_key_path(); !key.empty()) add("user key folder", key.parent_path());
  // Without a runtime folder the locks lie inside the data folder, which is
  // already one of the places; naming that inner folder again as a place of
  // its own would make any word after an unknown change of folder look as if
  // it could reach it.
  if (const std::filesystem::path locks = lock_dir(); locks.lexically_normal() != (data_dir() / "run").lexically_normal()) {
    add("lock folder", locks);
  }
  return out;
}

}  // namespace korva
