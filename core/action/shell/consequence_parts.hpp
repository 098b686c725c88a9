#pragma once
// The pieces of a shell command's consequences shared between
// shell_consequences.cpp, folder_changes.cpp and recursive_reads.cpp, and
// used nowhere else. Each function is described where it is defined.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/tool_parts.hpp"

namespace korva::tool_parts {

// The folders a relative word of a command may be read in besides the
// working folder: those its earlier folder changes reach, and whether some
// change went where the text cannot tell.
struct RunFolders {
  // Past this many folders a line may be in, reading each of its words in
  // every one of them would take longer than a decision may (a line of a
  // few thousand relative cd's took minutes): the folder is then one the
  // text cannot tell.
  static constexpr std::size_t kMaxKnown = 16;

  std::vector<std::string> known;
  bool unknown = false;

  bool empty() const { return known.empty() && !unknown; }
  void add(std::string folder) {
    if (std::find(known.begin(), known.end(), folder) != known.end()) return;
    if (known.size() >= kMaxKnown) {
      unknown = true;
      return;
    }
    known.push_back(std::move(folder));
  }
};

// ---- folder_changes.cpp
std::string home_spelled_as_tilde(std::string_view word);
std::optional<std::string> folder_reached(std::string_view current, std::string_view target,
                                          const ScopeContext& context);
bool changes_folder(std::string_view word);
void follow_folder_change(std::span<const std::string> words, std::size_t at, bool cd_path_set,
                          const ScopeContext& context, RunFolders& folders);
bool relative_path_word(std::string_view word);
void add_facts(PathFacts& into, const PathFacts& more);
PathFacts facts_in_folders(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                           PathLookups& lookups);

// ---- recursive_reads.cpp
bool may_hold_own_folder(std::string_view word, const RunFolders& folders, const ScopeContext& context,
                         std::span<const std::string> extra_bases = {}, bool secrets = false, bool links = false);
bool reads_folders_recursively(std::string_view name, std::span<const std::string> words, std::size_t at);
bool follows_links(std::string_view name, std::span<const std::string> words, std::size_t at);
bool line_finds_through_links(std::span<const std::string> simple);
bool recursive_read_reaches_own(std::string_view name, std::span<const std::string> words, std::size_t at,
                                const RunFolders& folders, const ScopeContext& context, bool secrets = false,
                                bool links = false);

}  // namespace korva::tool_parts
