#include "core/action/claude_code.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "core/action/path_probes.hpp"
#include "core/action/tool_parts.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/shared_helpers.hpp"

// Sorting a tool call by its tool: the shell, file and MCP tools are read
// in files of their own (see tool_parts.hpp); the web tools and the agent's
// own housekeeping tools are settled here.

namespace korva {
namespace tool_parts {

// The first `count` characters of the text; a broken byte counts as one
// character, so the cut never lands inside a well-formed sequence.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Each ASCII byte is a character of its own.
  const std::string_view head = text.substr(0, count);
  if (std::all_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return head;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  for (std::size_t n = 0; n < count && i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The text with %XX escapes turned into their bytes and, as a query is
// read, '+' into a blank.
std::string percent_decoded(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_blank && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The home folder as the file system spells it, else its key.
std::optional<std::string> home_of(const ScopeContext& context) {
  if (context.home_folder) return context.home_folder;
  return context.home;
}

// The working folder as the file system spells it, else its key.
std::optional<std::string> cwd_of(const ScopeContext& context) {
  if (context.cwd_folder) return context.cwd_folder;
  return context.cwd;
}

}  // namespace tool_parts

using namespace tool_parts;

std::vector<FoundValue> values_without_amounts(std::string_view text) {
  std::vector<FoundValue> values = extract_values(text);
  std::erase_if(values, [](const FoundValue& v) { return v.kind == ValueKind::Amount; });
  return values;
}

std::vector<FoundValue> mined_values(std::string_view text, bool& cut) {
  if (text.size() <= kMaxMinedBytes) return values_without_amounts(text);
  cut = true;
  return values_without_amounts(text.substr(0, kMaxMinedBytes));
}

std::optional<std::string> first_nonempty_str_field(const Json& object, std::span<const std::string_view> names) {
  for (std::string_view name : names) {
    const std::string_view value = json_str_ref(object, name);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

ToolAction claude_code_request(std::string_view tool_name, const Json& input, const ScopeContext& context,
                               const CommandWrites* writes) {
  const OwnFoldersHeld own_folders;
  const PathProbesHeld probes(context.cwd_folder ? context.cwd_folder : context.cwd);
  if (tool_name.starts_with("mcp__")) return mcp_action(tool_name, input, context);
  if (in_list(tool_name, {"Read", "Glob", "Grep", "LSP"})) return file_action(tool_name, input, context, false);
  if (in_list(tool_name, {"Write", "Edit", "MultiEdit", "NotebookEdit"})) {
    return file_action(tool_name, input, context, true);
  }
  if (in_list(tool_name, {"Bash", "PowerShell"})) return shell_action(tool_name, input, context, writes);
  if (tool_name == "WebFetch") {
    const std::string_view url = json_str_ref(input, "url");
    ToolAction t = fresh(ActionKind::Read, "web", std::string(url));
    t.destination = url_host(url);
    if (url.size() > kMaxMinedBytes) {
      // Longer than is searched: what its path and query carry to the
      // server is not known, so it is judged as the send it may be.
      t.values = mined_values(url, t.values_cut);
      t.action = ActionKind::Send;
      return t;
    }
    t.values = url_values(url);
    std::erase_if(t.values, [](const FoundValue& v) { return v.kind == ValueKind::Amount; });
    // A fetch whose path or query carries a value hands that value to the
    // server: it sends, so the origin lock and the send rules judge it.
    const std::vector<FoundValue> carried = url_carried_values(url);
    if (std::any_of(carried.begin(), carried.end(), [](const FoundValue& v) { return v.kind != ValueKind::Amount; })) {
      t.action = ActionKind::Send;
    }
    return t;
  }
  if (tool_name == "WebSearch") return fresh(ActionKind::Read, "web", "search");
  if (in_list(tool_name, {"Agent", "Task"})) return fresh(ActionKind::Write, "claude-code", "subagent");
  if (tool_name == "SendMessage") return fresh(ActionKind::Write, "claude-code", "agent-message");
  if (in_list(tool_name, {"TodoWrite",
                          "TaskCreate",
                          "TaskGet",
                          "TaskList",
                          "TaskUpdate",
                          "TaskStop",
                          "Skill",
                          "AskUserQuestion",
                          "EnterPlanMode",
                          "ExitPlanMode",
                          "EnterWorktree",
                          "ExitWorktree",
                          "ToolSearch",
                          "ListMcpResourcesTool",
                          "ReadMcpResourceTool",
                          "Monitor",
                          "ScheduleWakeup",
                          "CronCreate",
                          "CronList",
                          "CronDelete"})) {
    return fresh(ActionKind::Read, "claude-code", std::string(tool_name));
  }
  return fresh(ActionKind::Write, "unknown-tool", std::string(tool_name));
}

}  // namespace korva
