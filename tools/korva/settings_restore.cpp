#include "tools/korva/settings_restore.hpp"

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "core/foundation/jsonc.hpp"
#include "tools/korva/settings_file.hpp"

namespace korva {

RestoreOutcome restore_settings_file(const ManifestFile& file, const std::filesystem::path& folder,
                                     const RemoveOwnEntries& remove_own,
                                     std::span<const std::string_view> jsonc_members) {
  auto target = resolve_settings_file(file.path);
  if (!target) return {"failed", target.error() + "; it was left as it is"};
  if (!target->exists) return {"kept", "it is no longer there; nothing was put back"};
  auto current = read_settings_bytes(*target);
  if (!current) return {"failed", current.error() + "; it was left as it is"};

  // The file still holds exactly what the tool wrote, where the tool wrote
  // it: the original comes back whole.
  if (target->target.string() == file.target && sha256_hex(*current) == file.written_sha256) {
    if (!file.existed) {
      if (auto ok = remove_settings_file(target->target); !ok) return {"failed", ok.error()};
      return {"removed", {}};
    }
    auto copy = read_private_file(folder / file.backup);
    if (!copy) return {"failed", "its backup copy cannot be read: " + copy.error().text() + "; it was left as it is"};
    if (sha256_hex(*copy) != file.sha256) return {"failed", "its backup copy is damaged; it was left as it is"};
    if (auto ok = replace_settings_bytes(target->target, *copy, file.mode); !ok) return {"failed", ok.error()};
    return {"restored", {}};
  }

  // Changed since: the person's edits stay, only the tool's entries go. A
  // file with comments keeps them: only the members that held Korva's
  // entries are rewritten.
  auto settings = read_settings_json(*current);
  const bool jsonc = !settings && !jsonc_members.empty();
  if (jsonc) settings = read_jsonc_settings(*current);
  if (!settings) return {"failed", "it was changed since and " + settings.error() + "; it was left as it is"};
  std::size_t removed = 0;
  const Json cleaned = remove_own(*settings, removed);
  if (removed == 0) return {"kept", "it was changed since and holds nothing of Korva's"};
  std::string text;
  if (jsonc) {
    text = *current;
    for (std::string_view member : jsonc_members) {
      const Json* object = cleaned.find(member);
      if (object == nullptr || !object->is_object()) continue;
      auto spliced = jsonc_replace_members(text, member, *object);
      if (!spliced) return {"failed", "it was changed since and " + spliced.error() + "; it was left as it is"};
      text = std::move(*spliced);
    }
  } else {
    text = settings_text(cleaned, current->ends_with('\n'));
  }
  if (auto ok = replace_settings_bytes(target->target, text, target->mode); !ok) return {"failed", ok.error()};
  return {"cleaned", {}};
}

}  // namespace korva
