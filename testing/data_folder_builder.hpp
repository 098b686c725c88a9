#pragma once
// A data folder as the service finds it after `korva init` and a few agent
// registrations: an owner key, rules signed with it, and agents.json with
// known tokens. Tests change what they need on top (tamper with a file,
// sign with another key, leave something out).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/foundation/signed_doc.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/rule_set.hpp"

namespace korva::testing {

// One rule of a small test rule set, all in one base layer.
struct RuleRow {
  std::string id;
  ActionKind action = ActionKind::Read;
  Mode mode = Mode::Ask;
};

// Reading allowed, withdrawing never, sending and writing asked.
std::vector<RuleRow> default_rule_rows();

// A rule set with one base layer holding the rows, an interruption limit of
// 10 and every other setting at its default.
RuleSet rule_set_from_rows(std::span<const RuleRow> rows);

// A fixed test key: the same byte gives the same key in every run.
OwnerKey test_owner_key(std::uint8_t seed_byte = 0x42);

struct TestAgent {
  std::string id;     // registry id, such as "claude-code" or "cursor"
  std::string token;  // presented as is; agents.json keeps its SHA-256
};

struct DataFolderSpec {
  std::vector<RuleRow> rules = default_rule_rows();
  std::vector<TestAgent> agents;
  std::uint8_t key_byte = 0x42;
};

// Writes owner.key and owner.pub for the key.
void write_owner_key(const std::filesystem::path& dir, const OwnerKey& key);

// Signs and saves the rules as the owner's tool does (the next version, the
// history, "rule-change" entries in the folder's log.db); gives the version.
std::uint64_t write_signed_rules(const std::filesystem::path& dir, const OwnerKey& key, RuleSet rules);

// Writes agents.json with one entry per agent, in order.
void write_agents(const std::filesystem::path& dir, std::span<const TestAgent> agents);

// All of the above; gives the key the rules were signed with.
OwnerKey build_data_folder(const std::filesystem::path& dir, const DataFolderSpec& spec = {});

// A data folder under the strict rules the hostile-input tests judge by:
// reading allowed; deleting, sending, secrets and persistence never; other
// writes asked. Gives the key the rules were signed with.
OwnerKey build_strict_data_folder(const std::filesystem::path& dir, std::span<const TestAgent> agents);

}  // namespace korva::testing
