#pragma once
// Registering an agent with the service: a fresh token whose SHA-256 goes
// into agents.json and whose value goes into the agent's private token file,
// and taking such a registration back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// Whether the agent is registered with the token in its token file.
bool agent_registered_with_token(const std::filesystem::path& data_dir, std::string_view registry_id,
                                 std::string_view token_file_id);

struct Registration {
  std::string token_sha256;
  std::optional<std::string> previous_token_sha256;  // the id's digest before, if any
  // The token file's value before, kept in memory only so that a failed
  // installation can put it back.
  std::optional<std::string> previous_token;
  // The token folder was made by this registration.
  bool made_token_folder = false;
};

// Registers the agent under `registry_id` with a new random token (64
// lower-case hex digits), written first to the token file of
// `token_file_id`, then its digest to agents.json (a record under the same
// id is given the new digest; otherwise one is added). An agents.json that
// does not read is left untouched and the registration fails. When the
// registry cannot be written the token file is given back its old value (or
// removed), so a failure leaves no trace.
std::expected<Registration, std::string> register_agent(const std::filesystem::path& data_dir,
                                                        std::string_view registry_id, std::string_view token_file_id,
                                                        std::int64_t now);

// Takes back a registration made a moment ago by register_agent, for an
// installation that failed after it: the registry's record and the token
// file return to what they were before.
std::expected<void, std::string> undo_registration(const std::filesystem::path& data_dir, std::string_view registry_id,
                                                   std::string_view token_file_id, const Registration& reg);

enum class Unregistered {
  Removed,   // the record this tool made is gone
  Restored,  // the digest that was there before is back
  Kept,      // the record holds another token now; it was left alone
};

// Takes back a registration this tool made: only while agents.json still
// holds `token_sha256` for the id. The token file goes when it still holds
// that token.
std::expected<Unregistered, std::string> unregister_agent(const std::filesystem::path& data_dir,
                                                          std::string_view registry_id, std::string_view token_file_id,
                                                          std::string_view token_sha256,
                                                          const std::optional<std::string>& previous_token_sha256);

}  // namespace korva
