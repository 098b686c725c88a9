/*
 * Finds out how far an MCP client's server list is behind the guard. The client's name picks a row
 * of a fixed table, the row names the file under the home folder, and the parsed servers are
 * tested one by one with mcp_guard_unwrap. A list that cannot be read or parsed gives false, the
 * same answer as one that is wholly guarded or not guarded at all, so callers cannot tell these
 * apart.
 */
#include "core/action/mcp_clients.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "core/foundation/jsonc.hpp"

namespace korva {
namespace {

// mcp_client_rows hands out a view of this table, which lives as long as the program. A row that
// leaves jsonc out is parsed strictly, so comments in its file make the list unreadable.
constexpr std::array<McpClientRow, 5> kMcpClients = {{
    {"cursor", ".cursor/mcp.json", "mcpServers"},
    {"claude-desktop", ".config/Claude/claude_desktop_config.json", "mcpServers"},
    {"windsurf", ".codeium/windsurf/mcp_config.json", "mcpServers"},
    {"gemini", ".gemini/settings.json", "mcpServers"},
    {"vscode", ".config/Code/User/mcp.json", "servers", true},
}};

// No client's server list is anywhere near this size.
constexpr std::uintmax_t kMaxServerListBytes = 64u << 20;

// The bytes of a regular file of at most kMaxServerListBytes. The file is
// opened without blocking and checked on the open descriptor, so a FIFO or
// device put in place of the list (even between a check and the read)
// never holds up the service.
std::optional<std::string> read_server_list(const std::filesystem::path& file) {
  // Links are followed, so the check below judges the file a link leads to.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kMaxServerListBytes) {
    std::string bytes;
    char buffer[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      // The size is checked again while reading because the file can grow after fstat. On an error
      // the bytes so far are dropped, since half a list could be misjudged.
      if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxServerListBytes) {
        ok = false;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (ok) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::span<const McpClientRow> mcp_client_rows() { return kMcpClients; }

bool mcp_server_is_stdio(const Json& server) {
  if (!server.is_object()) return false;
  const Json* command = server.find("command");
  if (!command || !command->is_string() || command->as_string().empty()) return false;
  const Json* type = server.find("type");
  // A missing type counts as stdio; one that is not a string does not.
  return !type || (type->is_string() && type->as_string() == "stdio");
}

std::optional<std::vector<std::string>> mcp_server_args(const Json& server) {
  const Json* args = server.find("args");
  std::vector<std::string> out;
  if (!args) return out;
  if (!args->is_array()) return std::nullopt;
  for (const Json& a : args->as_array()) {
    // One wrong entry spoils the whole list: dropping it would shift the words that
    // mcp_guard_unwrap looks for.
    if (!a.is_string()) return std::nullopt;
    out.push_back(a.as_string());
  }
  return out;
}

std::optional<McpUnwrapped> mcp_guard_unwrap(const Json& server) {
  if (!mcp_server_is_stdio(server)) return std::nullopt;
  // The pointer is not null here, because mcp_server_is_stdio has already required a string
  // command.
  const std::filesystem::path program = server.find("command")->as_string();
  if (program.filename() != "korva") return std::nullopt;
  auto args = mcp_server_args(server);
  if (!args || args->empty() || (*args)[0] != kMcpGuardWord) return std::nullopt;
  // Splits at the first "--"; later ones belong to the server. In mcp-guard --home /d -- npx fs it
  // is at index 3, which gives three guard words, the command npx and the argument fs.
  for (std::size_t i = 1; i < args->size(); ++i) {
    if ((*args)[i] != "--") continue;
    if (i + 1 >= args->size()) return std::nullopt;
    McpUnwrapped out;
    out.guard_words.assign(args->begin(), args->begin() + static_cast<std::ptrdiff_t>(i));
    out.command = (*args)[i + 1];
    out.args.assign(args->begin() + static_cast<std::ptrdiff_t>(i) + 2, args->end());
    return out;
  }
  return std::nullopt;
}

bool mcp_servers_guarded(const Json* servers) {
  // An empty list is not guarded: without this test the loop would find no counterexample and
  // return true.
  if (!servers || !servers->is_object() || servers->size() == 0) return false;
  for (const auto& [name, server] : servers->as_object()) {
    if (!mcp_guard_unwrap(server)) return false;
  }
  return true;
}

bool mcp_servers_partly_guarded(const Json* servers) {
  if (!servers || !servers->is_object() || mcp_servers_guarded(servers)) return false;
  for (const auto& [name, server] : servers->as_object()) {
    // One guarded server is enough, since the fully guarded case was ruled out above and so
    // another must be unguarded.
    if (mcp_guard_unwrap(server)) return true;
  }
  return false;
}

bool mcp_client_partly_covered(const std::filesystem::path& home, std::string_view client) {
  // With an empty home the path would be relative and name a file under the working directory.
  if (home.empty()) return false;
  for (const McpClientRow& row : kMcpClients) {
    if (row.client != client) continue;
    const std::optional<std::string> bytes = read_server_list(home / row.file);
    if (!bytes) return false;
    const auto settings = row.jsonc ? read_jsonc_settings(*bytes) : read_settings_json(*bytes);
    if (!settings) return false;
    // A missing member arrives as a null pointer, which the callee answers with false.
    return mcp_servers_partly_guarded(settings->find(row.member));
  }
  return false;
}

}  // namespace korva
