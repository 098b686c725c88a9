#pragma once
// The pieces the reading of one agent tool call is built from, shared
// between its files and used nowhere else: claude_code.cpp sorts a call by
// its tool, shell/shell_consequences.cpp (with shell/folder_changes.cpp and
// shell/recursive_reads.cpp) reads a shell command's consequences,
// file_tools.cpp the file tools (Read, Write, Edit, Glob, Grep ...),
// mcp_tools.cpp the tools of other MCP servers, mcp_words.cpp the words of
// their names, and payee.cpp the money members of their input. Callers
// outside use claude_code.hpp. Each function is described where it is
// defined.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/action/claude_code.hpp"
#include "core/action/path_class.hpp"
#include "core/foundation/json.hpp"

namespace korva::tool_parts {

using Names = std::span<const std::string_view>;

inline bool in_list(std::string_view word, Names list) { return std::find(list.begin(), list.end(), word) != list.end(); }
inline bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

inline ToolAction fresh(ActionKind action, std::string service, std::string scope) {
  ToolAction t;
  t.action = action;
  t.service = std::move(service);
  t.scope = std::move(scope);
  return t;
}

// ---- claude_code.cpp
std::string_view first_chars(std::string_view text, std::size_t count);
std::string percent_decoded(std::string_view text, bool plus_is_blank = true);
std::optional<std::string> home_of(const ScopeContext& context);
std::optional<std::string> cwd_of(const ScopeContext& context);

// ---- shell/shell_consequences.cpp
ToolAction shell_action(std::string_view tool, const Json& input, const ScopeContext& context,
                        const CommandWrites* writes);

// ---- file_tools.cpp
bool second_char_colon(std::string_view s);
std::optional<std::string> search_folder(std::string_view path, const ScopeContext& context);
bool search_reaches_secret_folder(const std::string& folder, const ScopeContext& context);
bool holds_own_folder(std::string_view key);
bool placeable_length(std::string_view text);
ToolAction file_action(std::string_view tool, const Json& input, const ScopeContext& context, bool writing);

// ---- mcp_tools.cpp
ToolAction mcp_action(std::string_view name, const Json& input, const ScopeContext& context);

// ---- mcp_words.cpp
// An MCP tool's name parted into "mcp", the server and the tool; the tool
// keeps any further "__".
struct McpName {
  std::string_view server;
  std::string_view tool;
};

McpName mcp_name_parts(std::string_view name);

// The action the words of the tool's own name give, and whether a list
// recognised them; a name no list knows writes.
struct NamedAction {
  ActionKind action = ActionKind::Write;
  bool recognised = false;
};

NamedAction named_action(std::string_view tool);

// ---- payee.cpp
std::optional<std::int64_t> mcp_amount(const Json& input);
std::optional<std::string> mcp_payee(std::string_view server, const std::optional<std::string>& destination,
                                     const Json& input);
std::optional<std::string> currency_in(const Json& object);

// ---- money_members.cpp
// Whether a payment call pays more than `amount` (in cents) through
// members of other names, or cannot be told to pay only that: members
// that add to it, multiply or repeat it, split it among payees, scale it,
// or state another currency than `currency`; a member given twice.
bool pays_beyond_amount(const Json& input, std::optional<std::int64_t> amount,
                        const std::optional<std::string>& currency);

}  // namespace korva::tool_parts
