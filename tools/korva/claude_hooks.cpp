/*
 * Writes, recognises, inspects and removes Korva's hook entries in Claude Code's settings JSON.
 * Commands built by claude_hook_commands go into the settings through with_claude_hooks, which
 * first strips earlier Korva entries and then appends one group per row of kEvents. State,
 * presence, fault and removal all rest on one test of the command text, is_korva_hook_command, so
 * a change there moves them together. They also share hooks_object, which must accept the settings
 * before their unchecked as_array calls run. Settings come in as const and changed ones go back as
 * a new value; writing them to disk is left to the caller.
 */
#include "tools/korva/claude_hooks.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// One hooked event: its key under "hooks", the selector that command_for understands, and whether
// its group carries a "matcher" member.
struct EventRow {
  std::string_view event;
  std::string_view which;
  bool matcher;
};

// UserPromptSubmit takes no matcher.
constexpr std::array<EventRow, 3> kEvents = {{
    {"PreToolUse", "pre", true},
    {"PostToolUse", "post", true},
    {"UserPromptSubmit", "prompt", false},
}};

// Any selector other than "pre" or "post" falls through to the prompt command, so a new row in
// kEvents needs its own case here.
const std::string& command_for(const ClaudeHookCommands& c, std::string_view which) {
  if (which == "pre") return c.pre;
  if (which == "post") return c.post;
  return c.prompt;
}

// Bytes that may stand unquoted in a command. shell_quote and simple_command_words share this set,
// so what the first leaves bare the second can read back.
bool is_plain_shell_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' || c == '%' || c == '=';
}

// The command of a hook entry, when it is one Claude Code runs.
std::optional<std::string> entry_command(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const Json* command = entry.find("command");
  if (command == nullptr || !command->is_string()) return std::nullopt;
  return command->as_string();
}

// Looks at the command text alone; type, timeout and failure mode do not matter, so outdated or
// edited entries are still found.
bool is_korva_entry(const Json& entry) {
  const auto command = entry_command(entry);
  return command && is_korva_hook_command(*command);
}

// Checks the shape of `hooks` so that every later step may rely on it.
std::expected<const Json*, std::string> hooks_object(const Json& settings) {
  if (!settings.is_object()) return std::unexpected("the settings are not a JSON object");
  const Json* hooks = settings.find("hooks");
  // A missing "hooks" is a success holding nullptr, so callers must test the error and the null
  // separately. A non-null result points into the caller's settings and lives only as long as they
  // do.
  if (hooks == nullptr) return nullptr;
  if (!hooks->is_object()) return std::unexpected("its \"hooks\" is not an object");
  // Events outside kEvents are checked too, because the later loops walk them all.
  for (const auto& [event, groups] : hooks->as_object()) {
    if (!groups.is_array()) return std::unexpected("its hooks for " + event + " are not a list");
    for (const Json& group : groups.as_array()) {
      const Json* list = group.is_object() ? group.find("hooks") : nullptr;
      if (list == nullptr || !list->is_array()) {
        return std::unexpected("a group of its hooks for " + event + " has no list of hooks");
      }
    }
  }
  return hooks;
}

// The same number may be held as signed or unsigned, so both types are compared. Another type,
// such as a string, never matches.
bool is_our_timeout(const Json& v) {
  if (v.type() == Json::Type::Uint) return v.as_uint() == static_cast<std::uint64_t>(kClaudeHookTimeoutSecs);
  if (v.type() == Json::Type::Int) return v.as_int() == kClaudeHookTimeoutSecs;
  return false;
}

// A missing member, a non-string or any other value counts as not blocking.
bool blocks_on_failure(const Json& entry) {
  const Json* on_failure = entry.find(kOnFailureMember);
  return on_failure != nullptr && on_failure->is_string() && on_failure->as_string() == kOnFailureBlock;
}

// The entry has exactly four members, and claude_hook_state compares against that count; add a
// member here and the check there must change with it.
Json korva_group(const EventRow& row, const std::string& command) {
  Json entry(Json::Object{
      {"type", Json("command")},
      {"command", Json(command)},
      {"timeout", Json(kClaudeHookTimeoutSecs)},
      {std::string(kOnFailureMember), Json(std::string(kOnFailureBlock))},
  });
  Json::Object group;
  if (row.matcher) group.emplace_back("matcher", Json("*"));
  group.emplace_back("hooks", Json(Json::Array{std::move(entry)}));
  return Json(std::move(group));
}

}  // namespace

// An empty word becomes '' so that it still counts as an argument. Inside single quotes nothing
// can be escaped, so each quote closes the string, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'.
std::string shell_quote(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_plain_shell_byte)) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// With /opt/korva and "/my data" the first command is: /opt/korva hook pre --home '/my data'.
// claude_hook_state compares these strings byte for byte, so any change of form makes installed
// hooks count as Older.
ClaudeHookCommands claude_hook_commands(const std::filesystem::path& korva_exe, const std::filesystem::path& data_dir) {
  const std::string exe = shell_quote(korva_exe.string());
  const std::string home = shell_quote(data_dir.string());
  const auto make = [&](std::string_view which) { return exe + " hook " + std::string(which) + " --home " + home; };
  return ClaudeHookCommands{make("pre"), make("post"), make("prompt")};
}

// Splits a command into words without running a shell. It gives nullopt for an unclosed quote, an
// expansion, or an unquoted byte outside the plain set, such as an operator or a wildcard.
std::optional<std::vector<std::string>> simple_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that '' yields an empty word instead of vanishing.
  bool in_word = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(command.substr(i + 1, end - i - 1));
      // Stops on the closing quote and the loop steps past it. The word stays open, so adjoining
      // pieces join: 'it'\''s' adds it, then a quote, then s, giving it's.
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        if (command[j] == '$' || command[j] == '`') return std::nullopt;
        // Within double quotes a backslash disappears only before these four characters; before
        // others it stays in the word.
        if (command[j] == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '"' || command[j + 1] == '\\' || command[j + 1] == '$' || command[j + 1] == '`')) {
          ++j;
        }
        word += command[j];
      }
      if (j >= command.size()) return std::nullopt;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::nullopt;
      word += command[++i];
    } else if (is_plain_shell_byte(c)) {
      word += c;
    } else {
      return std::nullopt;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_korva_hook_command(std::string_view command) {
  // A command that starts by running the bridge is Korva's even when more
  // follows it: such a line is Korva's to replace, never the person's to keep.
  auto words = simple_command_words(command);
  if (!words) {
    // Only the first simple command counts: the words before the first
    // operator or expansion.
    const std::size_t cut = command.find_first_of(";&|<>()`$\n");
    if (cut == std::string_view::npos) return false;
    words = simple_command_words(command.substr(0, cut));
    if (!words) return false;
  }
  if (words->size() < 2 || (*words)[1] != "hook") return false;
  const std::string& program = (*words)[0];
  // Only the last path component counts: /opt/bin/korva and a bare korva match, korva-old does
  // not.
  const std::size_t slash = program.rfind('/');
  return program.substr(slash == std::string::npos ? 0 : slash + 1) == "korva";
}

std::expected<ClaudeHookState, std::string> claude_hook_state(const Json& settings,
                                                              const ClaudeHookCommands& commands) {
  auto hooks = hooks_object(settings);
  if (!hooks) return std::unexpected(hooks.error());
  if (*hooks == nullptr) return ClaudeHookState::Absent;
  std::size_t korva_entries = 0;
  std::size_t current = 0;
  for (const auto& [event, groups] : (*hooks)->as_object()) {
    const auto row = std::find_if(kEvents.begin(), kEvents.end(), [&](const EventRow& r) { return r.event == event; });
    for (const Json& group : groups.as_array()) {
      const Json* matcher = group.find("matcher");
      for (const Json& entry : group.find("hooks")->as_array()) {
        if (!is_korva_entry(entry)) continue;
        ++korva_entries;
        // A Korva entry under an event outside the table raises only the total, which rules out
        // Current.
        if (row == kEvents.end()) continue;
        const Json* type = entry.find("type");
        const Json* timeout = entry.find("timeout");
        const bool matcher_ok =
            row->matcher ? matcher && matcher->is_string() && matcher->as_string() == "*" : matcher == nullptr;
        // The exact size turns away entries with extra members, even when the four expected ones
        // are right.
        if (matcher_ok && type && type->is_string() && type->as_string() == "command" && timeout &&
            is_our_timeout(*timeout) && *entry_command(entry) == command_for(commands, row->which) &&
            blocks_on_failure(entry) && entry.size() == 4) {
          ++current;
        }
      }
    }
  }
  if (korva_entries == 0) return ClaudeHookState::Absent;
  // Each event once, in its current form, and nothing else of Korva's.
  if (current == kEvents.size() && korva_entries == kEvents.size()) {
    for (const EventRow& row : kEvents) {
      const Json* groups = (*hooks)->find(row.event);
      if (groups == nullptr) return ClaudeHookState::Older;
    }
    return ClaudeHookState::Current;
  }
  return ClaudeHookState::Older;
}

// Looser than claude_hook_state: outdated entries count, but each event in the table needs at
// least one.
bool claude_hooks_present(const Json& settings) {
  if (!hooks_object(settings)) return false;
  const Json* hooks = settings.find("hooks");
  if (hooks == nullptr) return false;
  for (const EventRow& row : kEvents) {
    const Json* groups = hooks->find(row.event);
    if (groups == nullptr) return false;
    bool found = false;
    for (const Json& group : groups->as_array()) {
      for (const Json& entry : group.find("hooks")->as_array()) found = found || is_korva_entry(entry);
    }
    if (!found) return false;
  }
  return true;
}

// Returns the first fault met. No fault does not mean the hooks are installed, since settings
// without any also give nullopt.
std::optional<std::string> claude_hooks_fault(const Json& settings) {
  if (!hooks_object(settings)) return std::nullopt;
  const Json* hooks = settings.find("hooks");
  if (hooks == nullptr) return std::nullopt;
  for (const auto& [event, groups] : hooks->as_object()) {
    for (const Json& group : groups.as_array()) {
      for (const Json& entry : group.find("hooks")->as_array()) {
        if (!is_korva_entry(entry)) continue;
        if (!blocks_on_failure(entry)) {
          return "its hook for " + event + " lets the action through when it cannot run (no \"onFailure\": \"block\")";
        }
        const auto words = simple_command_words(*entry_command(entry));
        const std::string program = words && !words->empty() ? words->front() : std::string();
        // A bare name is looked up on the PATH of whatever runs the agent,
        // where a project's own "korva" may come first.
        if (program.find('/') == std::string::npos) {
          return "its hook for " + event + " calls " + program + " by name, through the agent's PATH";
        }
        // Comes after the slash test because access would look for a bare name in the current
        // folder, not on the PATH.
        if (::access(program.c_str(), X_OK) != 0) {
          return "its hook for " + event + " calls " + program + ", which is not there to run";
        }
      }
    }
  }
  return std::nullopt;
}

Json without_claude_hooks(const Json& settings, std::size_t& removed) {
  removed = 0;
  if (!hooks_object(settings)) return settings;
  const Json* hooks = settings.find("hooks");
  if (hooks == nullptr) return settings;
  Json::Object kept_events;
  for (const auto& [event, groups] : hooks->as_object()) {
    Json::Array kept_groups;
    bool emptied = false;
    for (const Json& group : groups.as_array()) {
      Json::Array kept_entries;
      std::size_t taken = 0;
      for (const Json& entry : group.find("hooks")->as_array()) {
        if (is_korva_entry(entry)) {
          ++taken;
        } else {
          kept_entries.push_back(entry);
        }
      }
      removed += taken;
      // Only a group emptied by this removal is dropped; one that was already empty stays. Events
      // below follow the same rule.
      if (taken > 0 && kept_entries.empty()) {
        emptied = true;
        continue;
      }
      // Copying the group keeps its matcher and other members; only its list is replaced.
      Json copy = group;
      copy.set("hooks", Json(std::move(kept_entries)));
      kept_groups.push_back(std::move(copy));
    }
    if (emptied && kept_groups.empty()) continue;
    kept_events.emplace_back(event, Json(std::move(kept_groups)));
  }
  Json out = settings;
  // "hooks" goes away only when removal emptied it, so an existing empty object survives.
  if (kept_events.empty() && removed > 0) {
    Json::Object members;
    for (auto& m : out.as_object()) {
      if (m.first != "hooks") members.push_back(std::move(m));
    }
    return Json(std::move(members));
  }
  out.set("hooks", Json(std::move(kept_events)));
  return out;
}

std::expected<Json, std::string> with_claude_hooks(const Json& settings, const ClaudeHookCommands& commands) {
  // Must come first: without_claude_hooks hands malformed settings back unchanged, and the steps
  // below rely on their shape.
  if (auto hooks = hooks_object(settings); !hooks) return std::unexpected(hooks.error());
  std::size_t removed = 0;
  // Removing before adding keeps a second run from stacking duplicates and replaces older forms.
  Json out = without_claude_hooks(settings, removed);
  Json* hooks = out.find("hooks");
  if (hooks == nullptr) hooks = &out.set("hooks", Json::object());
  for (const EventRow& row : kEvents) {
    Json* groups = hooks->find(row.event);
    if (groups == nullptr) groups = &hooks->set(row.event, Json::array());
    // Appended last, so the person's own groups keep their place ahead of Korva's.
    groups->push_back(korva_group(row, command_for(commands, row.which)));
  }
  return out;
}

std::string settings_text(const Json& settings, bool final_newline) {
  std::string text = json_pretty(settings);
  if (final_newline) text += '\n';
  return text;
}

}  // namespace korva
