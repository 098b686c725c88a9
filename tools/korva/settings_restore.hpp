#pragma once
// Giving a settings file back: byte for byte from its backup copy while it
// still holds what the tool wrote, or, once the person has changed it, by
// taking out only the entries the tool put there.

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <string>

#include "core/foundation/json.hpp"
#include "tools/korva/manifest.hpp"

namespace korva {

struct RestoreOutcome {
  // "restored" (the original's bytes are back), "removed" (the tool had
  // created the file), "cleaned" (changed since: only the tool's entries were
  // taken out), "kept" (nothing of the tool's is left in it, or it is gone),
  // "failed".
  std::string status;
  std::string detail;
};

// Takes the tool's own entries out of a settings object the person has
// changed; gives the number taken out.
using RemoveOwnEntries = std::function<Json(const Json& settings, std::size_t& removed)>;

// `jsonc_members`: for a file that may hold comments (an MCP client's), the
// top-level members whose objects the tool's entries sit in. A changed file
// that is not strict JSON is then read as JSON with comments and only those
// members' changed entries are rewritten. Empty: strict JSON only.
RestoreOutcome restore_settings_file(const ManifestFile& file, const std::filesystem::path& folder,
                                     const RemoveOwnEntries& remove_own,
                                     std::span<const std::string_view> jsonc_members = {});

}  // namespace korva
