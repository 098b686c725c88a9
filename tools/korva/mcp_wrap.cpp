/*
 * Rewrites the server lists of MCP clients so that stdio servers start through the guard, counts
 * how far a list is wrapped, and undoes the wrapping. Each rewrite builds a new JSON value with
 * the members in their old order and leaves its input alone. The words written before a server's
 * own command come from one function, which the count also compares against, so a change there
 * turns existing wrappers into older ones. Wrapping takes an existing wrapper off first, so doing
 * it twice gives the same result as once.
 */
#include "tools/korva/mcp_wrap.hpp"

#include <optional>
#include <vector>

#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

// The words up to, but not including, the "--". Their order matters, because mcp_servers_state
// compares the list position by position.
std::vector<std::string> guard_words(const McpGuardForm& form, std::string_view server) {
  return {std::string(kMcpGuardWord), "--home", form.data_dir, "--client", form.client, "--server", std::string(server)};
}

bool usable_server_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Without the cast, bytes from 0x80 up could be negative and fall below 0x20, and names in
    // UTF-8 would be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

// A server's name for a message, in single quotes and safe for a terminal
// line.
std::string shown_name(std::string_view name) { return "'" + terminal_text(name) + "'"; }

// The server with its command and arguments replaced, in the places they
// had (the arguments right after the command when there were none).
Json with_command(const Json& server, const std::string& command, const std::vector<std::string>& args) {
  Json::Array list;
  for (const std::string& a : args) list.emplace_back(a);
  Json::Object out;
  // Found out before the loop, because "command" may come before "args" and the arguments would
  // then be written twice.
  bool had_args = server.find("args") != nullptr;
  for (const Json::Member& m : server.as_object()) {
    if (m.first == "command") {
      out.emplace_back("command", Json(command));
      if (!had_args) out.emplace_back("args", Json(list));
    } else if (m.first == "args") {
      out.emplace_back("args", Json(list));
    } else {
      out.push_back(m);
    }
  }
  return Json(std::move(out));
}

// Adds to `removed` without resetting it, so one count can run over several lists.
Json unwrapped_servers(const Json& servers, std::size_t& removed) {
  if (!servers.is_object()) return servers;
  Json::Object out;
  for (const Json::Member& m : servers.as_object()) {
    if (auto inner = mcp_guard_unwrap(m.second)) {
      out.emplace_back(m.first, with_command(m.second, inner->command, inner->args));
      ++removed;
    } else {
      out.push_back(m);
    }
  }
  return Json(std::move(out));
}

}  // namespace

// `stdio` and `other` together cover every server of the list. A stdio server without a wrapper is
// in neither `current` nor `older`.
McpServersState mcp_servers_state(const Json* servers, const McpGuardForm& form) {
  McpServersState state;
  if (!servers || !servers->is_object()) return state;
  for (const auto& [name, server] : servers->as_object()) {
    if (!mcp_server_is_stdio(server)) {
      ++state.other;
      continue;
    }
    ++state.stdio;
    auto inner = mcp_guard_unwrap(server);
    if (!inner) continue;
    // Current means the same program path and the same words, the server's name included, so a
    // wrapped server whose key is renamed counts as older.
    const bool current =
        server.find("command")->as_string() == form.korva_exe && inner->guard_words == guard_words(form, name);
    ++(current ? state.current : state.older);
  }
  return state;
}

Json with_mcp_guard(const Json& servers, const McpGuardForm& form, std::vector<std::string>* refused) {
  if (!servers.is_object()) return servers;
  Json::Object out;
  // Keeps the server unchanged in its place in the list and, when asked, reports the reason.
  auto leave = [&](const Json::Member& m, std::string_view why) {
    if (refused != nullptr) refused->push_back("server " + shown_name(m.first) + ": " + std::string(why));
    out.push_back(m);
  };
  for (const Json::Member& m : servers.as_object()) {
    const Json& server = m.second;
    if (!mcp_server_is_stdio(server)) {
      leave(m, server.is_object() && server.find("url") != nullptr
                   ? "it is reached over HTTP, which the guard does not cover yet"
                   : "it names no command the guard could start");
      continue;
    }
    if (!usable_server_name(m.first)) {
      leave(m, "its name is empty or holds control characters, which the guard cannot pass on");
      continue;
    }
    std::string command = server.find("command")->as_string();
    // A path with a blank that exists, such as "/opt/My Tools/srv", goes on to be wrapped. A
    // relative path is looked up from this process's working directory.
    if (command.find_first_of(" \t") != std::string::npos && !std::filesystem::exists(command)) {
      // "npx -y server" only works for a client that runs it through a
      // shell; the guard starts its server without one, so such a server
      // is left as it is rather than broken.
      leave(m, "its command is a shell line, which the guard cannot wrap safely");
      continue;
    }
    std::vector<std::string> args;
    // Starting from the inner command keeps guards from nesting, and replaces the words of an
    // older form with the current ones.
    if (auto inner = mcp_guard_unwrap(server)) {
      command = inner->command;
      args = inner->args;
    } else if (auto own = mcp_server_args(server)) {
      args = *own;
    } else {
      // Arguments that are not all text cannot be handed on as they are.
      leave(m, "its arguments are not all text, which the guard cannot hand on as they are");
      continue;
    }
    // What follows the "--" belongs to the server, so its own arguments may look like the guard's
    // options.
    std::vector<std::string> wrapped = guard_words(form, m.first);
    wrapped.emplace_back("--");
    wrapped.push_back(std::move(command));
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    out.emplace_back(m.first, with_command(server, form.korva_exe, wrapped));
  }
  return Json(std::move(out));
}

// `removed` is only added to, so the caller sets it to 0 first. Of the top-level members only
// these two are looked into.
Json without_mcp_guard(const Json& settings, std::size_t& removed) {
  if (!settings.is_object()) return settings;
  Json::Object out;
  for (const Json::Member& m : settings.as_object()) {
    if (m.first == "mcpServers" || m.first == "servers") {
      out.emplace_back(m.first, unwrapped_servers(m.second, removed));
    } else {
      out.push_back(m);
    }
  }
  return Json(std::move(out));
}

}  // namespace korva
