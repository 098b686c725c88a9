#pragma once
// The agent browser lane: a separate browser window for AI agents, started
// with a profile folder of its own inside the data folder, the lane's
// extension when it can be found, and a local start page. The owner's two
// routes report what an open would use and open the window.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvad/api_reply.hpp"

namespace korva {

struct Engine;

struct FoundBrowser {
  std::filesystem::path program;
  std::string kind;  // "chrome", "edge" or "custom"

  friend bool operator==(const FoundBrowser&, const FoundBrowser&) = default;
};

// The first candidate that is an existing file, with the kind; none when no
// candidate is.
std::optional<FoundBrowser> find_browser_exe(std::span<const std::filesystem::path> candidates,
                                             std::string_view kind);

// Where Chrome (Chromium too) and Edge are looked for: the usual Linux
// install paths, then the Windows folders under PROGRAMFILES,
// PROGRAMFILES(X86) and LOCALAPPDATA when those are set.
std::vector<std::filesystem::path> chrome_candidates();
std::vector<std::filesystem::path> edge_candidates();

// The browser an open would use for the request's choice ("chrome", "edge",
// anything else meaning Chrome, then Edge). KORVA_LANE_BROWSER, when set and
// not empty, replaces the search: kind "custom" when it names an existing
// file, no browser otherwise.
std::optional<FoundBrowser> find_lane_browser(std::string_view choice);

// Appends the four Windows browser user-data folders under `base`.
void push_browser_profile_dirs(std::vector<std::filesystem::path>& list, const std::filesystem::path& base);

// The browsers' own user-data folders that the lane profile must stay clear
// of: those of the Linux browsers under the configuration folder
// ($XDG_CONFIG_HOME, else ~/.config), and the Windows ones under
// LOCALAPPDATA when it is set and not empty.
std::vector<std::filesystem::path> browser_user_data_dirs();

// The comparison key of a path: "\" turned into "/", trailing "/" removed,
// lower-cased.
std::string slash_lower_path(std::string_view path);

// Whether the profile folder stays clear of every browser user-data folder.
// It fails safe: a path that holds ".." or is not absolute is not separate.
bool profile_is_separate(const std::filesystem::path& profile, std::span<const std::filesystem::path> browser_dirs);

// The folder holds a file manifest.json.
bool has_extension_manifest(const std::filesystem::path& folder);

// The step of the extension search over the folders relative to the
// program's own folder: the first that holds a manifest.
std::optional<std::filesystem::path> lane_extension_dir(const std::filesystem::path& program_dir);

// The whole extension search: KORVA_EXTENSION_DIR, the program-relative
// folders, then `extension` in the data folder; the winner in canonical
// form, none when there is no winner or its canonical form cannot be had.
std::optional<std::filesystem::path> find_lane_extension(const std::filesystem::path& data_dir);

// The start page, one line of HTML: Romanian for `lang` exactly "ro",
// English otherwise, with the last paragraph by whether an extension folder
// was found.
std::string lane_start_page(std::string_view lang, bool extension);

// "file://" and the absolute path, every byte a file URL does not allow
// unescaped written as %XX.
std::string file_url(const std::filesystem::path& absolute);

// The browser's arguments, in order.
std::vector<std::string> lane_command_line(const std::filesystem::path& profile,
                                           const std::optional<std::filesystem::path>& extension,
                                           std::string_view start_url);

// The two routes (GET /v1/lane/status, POST /v1/lane/open) are rows of the
// route table, served by handlers in lane.cpp.

}  // namespace korva
