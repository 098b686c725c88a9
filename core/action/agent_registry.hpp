#pragma once
// The agents allowed to call the hook routes, as registered in agents.json,
// and the display labels every view uses for an agent id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// One registered agent. Only the digest of its token is ever stored, so
// agents.json can be read by the person without exposing any token.
struct Rec {
  std::string id;
  std::string token_sha256;  // lower-case hex SHA-256 of the agent's token
  std::int64_t made = 0;     // Unix seconds of registration
  bool announced = false;    // the person has been told about this agent

  friend bool operator==(const Rec&, const Rec&) = default;
};

// The whole file: {"agents": [Rec ...]} in registration order.
struct Registry {
  std::vector<Rec> agents;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// An agent as the person sees it.
struct AgentLabel {
  std::string id;
  std::string name_en;
  std::string name_ro;
  std::string icon;  // one character, as UTF-8
};

// agents.json in the data folder.
std::filesystem::path agents_json_path(const std::filesystem::path& data_dir);

// The lock file beside it. The korva tool and the service both change
// agents.json by reading it whole and writing it back; each holds this lock
// from the read to the write, so neither writes back a list that misses what
// the other just added.
std::filesystem::path agents_lock_path(const std::filesystem::path& data_dir);

// The registered agents in file order. The file is read whole, and read
// again as soon as it changes on disk (kept meanwhile in a FileCache); a
// missing or unreadable file, text that is not JSON, or one bad record gives
// the empty list, so a broken registry recognises no agent rather than a
// wrong one.
std::vector<Rec> load_agent_registry(const std::filesystem::path& data_dir);

// The same rule for the file's text.
std::vector<Rec> agent_registry_from_text(std::string_view text);

// The records of the file's text when it reads whole; none for text that is
// not JSON or holds one bad record. Whoever writes the file back needs this
// difference: a registry that does not read must be left as it is.
std::optional<std::vector<Rec>> parse_agent_registry(std::string_view text);

// The text the service writes back: the Registry as pretty JSON with
// two-space indentation, each record's fields in declared order.
std::string agent_registry_text(const std::vector<Rec>& agents);

// One hook installation under <data_dir>/backups as the service reads its
// manifest.json: `kind` "openclaw" gives the client "openclaw", "mcp" gives
// "mcp:" and `client` ("unknown" when that is not a string), anything else
// "claude-code"; `fail_open` true only when it is exactly true; `hooks_off`
// when the korva tool found other settings files switching the agent's hooks
// off (a `hooks_off` member that is anything but an empty list).
struct InstallationSeen {
  std::string client;
  bool fail_open = false;
  bool hooks_off = false;
};

// Every installation whose manifest reads as JSON; folders or
// manifests that do not read are passed over.
std::vector<InstallationSeen> read_installation_manifests(const std::filesystem::path& data_dir);

// The ids of the registered agents that Korva covers, each once, in sorted
// order: every registered agent except those an installation records as
// having their hooks switched off.
std::vector<std::string> covered_agent_ids(const std::filesystem::path& data_dir);

// The label of an agent id: fixed labels for the agents Korva knows by exact
// id; any other id gets "◇" and a name made from the id without a leading
// "mcp:", its first character upper-cased by the full Unicode mapping.
AgentLabel agent_label(std::string_view agent_id);

// The wire name of an autonomy dial setting: 0 "watch", 1 "draft",
// 2 "do_with_undo", 3 "autopilot_within_budget"; the empty text for any
// other code, which no dial setting has.
std::string_view dial_name(std::uint8_t dial);

}  // namespace korva
