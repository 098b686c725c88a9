#pragma once
// Korva's entries in Claude Code's settings: the commands that run the hook
// bridge, recognising them (in the current form or an older one), adding
// them beside the person's own hooks and taking them out again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/jsonc.hpp"

namespace korva {

// Seconds Claude Code gives each of Korva's hooks. The bridge itself gives
// up long before (see hook_bridge), so the agent always hears Korva's own
// answer rather than its time-out.
inline constexpr int kClaudeHookTimeoutSecs = 30;

// Every entry of Korva's carries this member: Claude Code (2.1.295 and later)
// then blocks the action when the hook cannot start, times out or ends with
// an unexpected code, instead of letting it through.
inline constexpr std::string_view kOnFailureMember = "onFailure";
inline constexpr std::string_view kOnFailureBlock = "block";

// The three hook commands as they are written now: the tool by absolute
// path, "hook", the event, and the data folder by absolute path, each word
// quoted for the shell when it needs it.
struct ClaudeHookCommands {
  std::string pre;
  std::string post;
  std::string prompt;
};
ClaudeHookCommands claude_hook_commands(const std::filesystem::path& korva_exe, const std::filesystem::path& data_dir);

// The word quoted for a POSIX shell: as it is when it holds only bytes that
// no shell treats specially, else in single quotes.
std::string shell_quote(std::string_view word);

// The words of a hook command as a POSIX shell would split a simple
// command; none when it holds anything else (an unclosed quote, an operator
// or expansion outside quotes).
std::optional<std::vector<std::string>> simple_command_words(std::string_view command);

// True when the command runs Korva's hook bridge: its program is a file
// named "korva" and its next word is "hook".
bool is_korva_hook_command(std::string_view command);

enum class ClaudeHookState {
  Absent,   // none of Korva's entries is there
  Current,  // exactly the current entries, once each
  Older,    // some of Korva's entries, but not exactly the current ones
};

// How far the settings object holds Korva's entries. Fails for settings
// whose hooks are not in the form Claude Code reads (a `hooks` that is not
// an object, an event that is not an array, a group without a `hooks`
// array), since changing those could not be done with certainty.
std::expected<ClaudeHookState, std::string> claude_hook_state(const Json& settings, const ClaudeHookCommands& commands);

// True when every one of the three events runs Korva's bridge, in any form.
bool claude_hooks_present(const Json& settings);

// Why Korva's entries that are there would not stop the agent: an entry
// without "onFailure": "block", or one whose program is not an executable
// file (Claude Code then lets the call through). None when every entry of
// Korva's is sound, or when there is none.
std::optional<std::string> claude_hooks_fault(const Json& settings);

// The settings with Korva's older entries taken out and the current ones
// added after the person's own, every other member kept as it was.
std::expected<Json, std::string> with_claude_hooks(const Json& settings, const ClaudeHookCommands& commands);

// The settings with every one of Korva's entries taken out. A group, event
// or `hooks` object left empty by that is removed too; nothing else
// changes. `removed` counts the entries taken out.
Json without_claude_hooks(const Json& settings, std::size_t& removed);

// A settings file's text as the tool writes it: pretty JSON with two-space
// indentation, ending in a line break when the original did.
std::string settings_text(const Json& settings, bool final_newline);

}  // namespace korva
