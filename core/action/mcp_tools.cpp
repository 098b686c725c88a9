#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/action/tool_parts.hpp"
#include "core/action/url_host.hpp"
#include "core/foundation/shared_helpers.hpp"

// The tools of other MCP servers: the action their names give, the values
// and money members of their input, and the paths among their arguments,
// placed as the file tools' paths are.

namespace korva::tool_parts {
namespace {

// Whether a string an MCP tool is given is a path: one from the root (also
// a drive or a network share), from a home folder ("~", "~/...", "~ann"),
// a file address, or a relative path that climbs out with "..". Relative
// paths that do not climb are read in a folder the server chooses and are
// left to its own limits.
std::optional<std::string> mcp_path_argument(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  if (t.size() > 7 && ascii_lower(t.substr(0, 7)) == "file://") {
    // file:///x and file://localhost/x name /x.
    std::string rest = percent_decoded(t.substr(7), false);
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    return rest;
  }
  if (t.starts_with('/') || t.starts_with('\\') || t.starts_with('~') || second_char_colon(t)) {
    return std::string(t);
  }
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t end = std::min(t.find_first_of("/\\", start), t.size());
    if (t.substr(start, end - start) == "..") return std::string(t);
    start = end + 1;
  }
  return std::nullopt;
}

// The deepest nesting of an MCP input that is searched for paths; deeper
// input cannot be placed.
constexpr int kMaxPathSearchDepth = 64;

// The most paths of one MCP call that are placed. Each is looked up on the
// file system while every agent's decision waits; a call that names more
// cannot be placed.
constexpr std::size_t kMaxPlacedPaths = 1000;

// Every path among the input's strings and member names, at any depth
// (arrays such as "paths" included). False when the input is nested too
// deeply to be searched or names too many paths to place.
bool collect_mcp_paths(const Json& value, int depth, std::vector<std::string>& out) {
  if (depth > kMaxPathSearchDepth || out.size() > kMaxPlacedPaths) return false;
  if (value.is_string()) {
    if (std::optional<std::string> path = mcp_path_argument(value.as_string())) out.push_back(std::move(*path));
    return out.size() <= kMaxPlacedPaths;
  }
  if (value.is_array()) {
    for (const Json& element : value.as_array()) {
      if (!collect_mcp_paths(element, depth + 1, out)) return false;
    }
    return true;
  }
  if (value.is_object()) {
    for (const auto& [member, inner] : value.as_object()) {
      if (std::optional<std::string> path = mcp_path_argument(member)) out.push_back(std::move(*path));
      if (out.size() > kMaxPlacedPaths || !collect_mcp_paths(inner, depth + 1, out)) return false;
    }
  }
  return true;
}

// Whether an MCP tool, by the words of its name, only lists names or tells
// about a file: given a folder, it reads none of the files below it.
bool mcp_tool_only_lists(std::string_view tool) {
  const std::vector<std::string> words = tool_name_words(tool);
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return in_list(w, {"list", "ls", "tree", "info", "stat", "exists", "allowed", "directories"});
  });
}

// An MCP tool that reads or writes files is placed by its path arguments
// with the rules the file tools get: a path to this system's own files
// makes the call "korva-config" `secret`; a secret file or folder makes it
// `secret` unless the tool's own action is stricter still; a write that
// lands on the persistence list makes it "persistence".
void place_mcp_paths(ToolAction& t, std::string_view tool, const Json& input, const ScopeContext& context) {
  std::vector<std::string> paths;
  PathClass cls = PathClass::OrdinaryFile;
  bool secret = false;
  if (!collect_mcp_paths(input, 0, paths)) {
    cls = PathClass::Protected;
    paths.clear();
  }
  PathLookups lookups;
  const bool only_lists = mcp_tool_only_lists(tool);
  for (const std::string& path : paths) {
    // A path the file system cannot take cannot be looked up, so what it
    // reaches is unknown.
    if (!placeable_length(path)) {
      cls = PathClass::Protected;
      continue;
    }
    const PathFacts facts = path_facts(path, context, lookups, PathUse::FilePath);
    cls = stricter_class(cls, facts.cls);
    secret = secret || facts.secret;
    // A tool given a folder above the guard's own places may search, copy
    // or pack everything below it (search_files, read_multiple, zip),
    // unless its name says it only lists names.
    if (!only_lists) {
      if (const std::optional<std::string> folder = search_folder(path, context)) {
        char buffer[PATH_MAX];
        if (holds_own_folder(path_key(*folder)) ||
            (folder->size() < PATH_MAX && ::realpath(folder->c_str(), buffer) != nullptr &&
             holds_own_folder(path_key(buffer)))) {
          cls = PathClass::Protected;
        }
      }
    }
  }
  if (cls == PathClass::Protected) {
    t.service = "korva-config";
    t.action = ActionKind::Secret;
  } else if (secret) {
    if (action_strength(ActionKind::Secret) > action_strength(t.action)) t.action = ActionKind::Secret;
  } else if (t.action == ActionKind::Write && cls == PathClass::Persistence) {
    t.service = "persistence";
  }
}

ToolAction mcp_action_by_name(std::string_view name, const Json& input) {
  const auto [server, tool] = mcp_name_parts(name);
  const auto [action, recognised] = named_action(tool);

  ToolAction t = recognised ? fresh(action, std::string(server), std::string(tool))
                            : fresh(action, "unknown-tool", std::string(server) + "/" + std::string(tool));
  if (action == ActionKind::Read) return t;
  if (action == ActionKind::Write) {
    if (const Json* url = input.find("url"); url != nullptr && url->is_string()) {
      t.values = mined_values(url->as_string(), t.values_cut);
    }
    return t;
  }

  // Members in name order, so the first web address is the first in that order.
  const std::string text = canonical_json(input);
  t.values = mined_values(text, t.values_cut);
  t.destination = first_url_host(text);
  if (action == ActionKind::Delete) t.effect = Effect::Lasting;
  if (!moves_money_or_withdraws(action)) return t;

  t.effect = Effect::Irreversible;
  t.amount = mcp_amount(input);

  t.payee = mcp_payee(server, t.destination, input);

  t.currency = currency_in(input);
  if (!t.currency) {
    if (const Json* amount = input.find("amount"); amount != nullptr && amount->is_object()) {
      t.currency = currency_in(*amount);
    }
  }
  return t;
}

}  // namespace

ToolAction mcp_action(std::string_view name, const Json& input, const ScopeContext& context) {
  ToolAction t = mcp_action_by_name(name, input);
  place_mcp_paths(t, name, input, context);
  return t;
}

}  // namespace korva::tool_parts
