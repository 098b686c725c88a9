#pragma once
// The person's connections: logins to the mail and documents services that
// the broker holds for one named agent. They live in memory only, so none
// survives a restart, while the real secret stays in the vault under the
// connection's vault name.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korva {

inline constexpr std::string_view kConnectionVaultPrefix = "connect-";

struct Connection {
  std::string service;        // "gmail" or "docs"
  std::string vault_name;     // "connect-" and the connection id
  std::string account_label;  // at most 80 characters
  std::string agent_id;       // "mcp:connect-" and the agent's name

  friend bool operator==(const Connection&, const Connection&) = default;
};

// What a connection's stand-in key stands for: the agent id the calls are
// judged under and the connection it belongs to.
struct ConnectionLink {
  std::string agent_id;  // "mcp:connect-" and the agent's name
  std::string connection_id;

  friend bool operator==(const ConnectionLink&, const ConnectionLink&) = default;
};

// Connection id (12 lower-case hex digits) to the connection, behind its own
// mutex: hold it for one lookup or change only. Readers that only copy out
// (the coverage rows) may lock it through a const state.
struct Connections {
  mutable std::mutex mutex;
  std::map<std::string, Connection> by_id;
};

}  // namespace korva
