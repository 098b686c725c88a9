// korva-fixture HOME SPEC.json
//
// Prepares a data folder for the page's browser tests with the same builder
// the C++ service tests use: the test owner key, rules signed with it,
// agents.json with the given tokens, and optionally ledger entries at given
// times. The description file, every member optional:
//   {"key_byte": 66,
//    "rules": [{"id": "r-read", "action": "read", "mode": "allow"}, ...],
//    "agents": [{"id": "claude-code", "token": "..."}, ...],
//    "ledger": [{"kind": "decision", "ts": 1767225600, "body": {...}}, ...],
//    "rule_set": {"agents": [], "layers": [...], "settings": {...}},
//    "second_key": {"kind": "halvion.korva.second-key-settings", "version": 1,
//                   "holders": [{"id": "maria", "name": "Maria", "role": ""}],
//                   "rules": {"pay_over": null, "new_payee": false, "publish_or_send": true},
//                   "wait_secs": 1800}}
// Without "rules" the builder's default rows are used. A whole "rule_set"
// (layers, spaces, environments) is signed after them as the next version.
// The second key's settings are signed with the folder's owner key and their
// ledger step is logged, as the owner's settings route does.
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/rule_set_json.hpp"
#include "testing/data_folder_builder.hpp"

namespace {

using namespace korva;

struct LedgerRow {
  std::string kind;
  std::int64_t ts = 0;
  Json body;
};

struct Spec {
  std::optional<std::uint8_t> key_byte;
  std::optional<std::vector<testing::RuleRow>> rules;
  std::optional<std::vector<testing::TestAgent>> agents;
  std::optional<std::vector<LedgerRow>> ledger;
  std::optional<RuleSet> rule_set;
  std::optional<Settings> second_key;
};

ReadResult<Json> read_any(const Json& v) { return v; }

ReadResult<testing::RuleRow> read_rule(const Json& v) {
  testing::RuleRow row;
  if (auto err = read_record(v, "struct RuleRow",
                             {required("id", row.id, read_string), required("action", row.action, read_action_kind),
                              required("mode", row.mode, read_mode)})) {
    return std::unexpected(std::move(*err));
  }
  return row;
}

ReadResult<testing::TestAgent> read_agent(const Json& v) {
  testing::TestAgent agent;
  if (auto err = read_record(v, "struct TestAgent",
                             {required("id", agent.id, read_string), required("token", agent.token, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return agent;
}

ReadResult<LedgerRow> read_ledger_row(const Json& v) {
  LedgerRow row;
  if (auto err = read_record(v, "struct LedgerRow",
                             {required("kind", row.kind, read_string), required("ts", row.ts, read_i64),
                              required("body", row.body, read_any)})) {
    return std::unexpected(std::move(*err));
  }
  return row;
}

ReadResult<Spec> read_spec(const Json& v) {
  Spec spec;
  if (auto err = read_record(
          v, "struct Spec",
          {optional("key_byte", spec.key_byte, read_u8),
           optional("rules", spec.rules, [](const Json& j) { return read_list<testing::RuleRow>(j, read_rule); }),
           optional("agents", spec.agents, [](const Json& j) { return read_list<testing::TestAgent>(j, read_agent); }),
           optional("ledger", spec.ledger,
                    [](const Json& j) { return read_list<LedgerRow>(j, read_ledger_row); }),
           optional("rule_set", spec.rule_set, read_rule_set),
           optional("second_key", spec.second_key, read_settings)})) {
    return std::unexpected(std::move(*err));
  }
  return spec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: korva-fixture HOME SPEC.json\n";
    return 2;
  }
  const std::filesystem::path home = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "korva-fixture: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto spec = read_from_text<Spec>(text.str(), read_spec);
  if (!spec) {
    std::cerr << "korva-fixture: " << spec.error().text() << "\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all, ec);

  testing::DataFolderSpec folder;
  if (spec->key_byte) {
    folder.key_byte = *spec->key_byte;
  }
  if (spec->rules) {
    folder.rules = *spec->rules;
  }
  if (spec->agents) {
    folder.agents = *spec->agents;
  }
  const OwnerKey key = testing::build_data_folder(home, folder);
  if (spec->rule_set) {
    testing::write_signed_rules(home, key, *spec->rule_set);
  }

  if (spec->second_key) {
    if (auto saved = save_second_key_settings(*spec->second_key, home, key); !saved) {
      std::cerr << "korva-fixture: cannot write the second key's settings\n";
      return 1;
    }
    auto db = open_log_db(home / "log.db");
    if (!db) {
      std::cerr << "korva-fixture: " << db.error().text() << "\n";
      return 1;
    }
    Json step = Json::object();
    step.set("step", std::string(kSecondKeyStepSettings));
    step.set("version", spec->second_key->version);
    step.set("holders", static_cast<std::int64_t>(spec->second_key->holders.size()));
    log_second_key_event(*db, step, unix_now());
  }

  if (spec->ledger && !spec->ledger->empty()) {
    auto db = open_log_db(home / "log.db");
    if (!db) {
      std::cerr << "korva-fixture: " << db.error().text() << "\n";
      return 1;
    }
    for (const LedgerRow& row : *spec->ledger) {
      if (auto entry = append_log_entry(*db, row.kind, row.body, row.ts); !entry) {
        std::cerr << "korva-fixture: " << entry.error().text() << "\n";
        return 1;
      }
    }
  }
  return 0;
}
