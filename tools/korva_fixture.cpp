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
//                   "wait_secs": 1800},
//    "close_proofs_at": 1767312000,
//    "signed": [{"file": "proof/week-2025-W10.json", "payload": {...}, "key_byte": 7}, ...]}
// Without "rules" the builder's default rows are used. A whole "rule_set"
// (layers, spaces, environments) is signed after them as the next version.
// The second key's settings are signed with the folder's owner key and their
// ledger step is logged, as the owner's settings route does.
// "close_proofs_at" closes the proof records that are over at that Unix time
// with the owner key, the way the service does, after the ledger entries are
// written. "signed" then writes crafted records: each payload is signed as it
// is given (with the owner key, or with the test key of "key_byte" when given)
// and stored at "file", a path inside HOME, replacing what is there, so tests
// can show records the service would never make.
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/engine/second_key_settings.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/platform/clock.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_write.hpp"
#include "core/policy/rule_set_json.hpp"
#include "testing/data_folder_builder.hpp"

namespace {

using namespace korva;

struct LedgerRow {
  std::string kind;
  std::int64_t ts = 0;
  Json body;
};

struct SignedFile {
  std::string file;
  Json payload;
  std::optional<std::uint8_t> key_byte;
};

struct Spec {
  std::optional<std::uint8_t> key_byte;
  std::optional<std::int64_t> close_proofs_at;
  std::optional<std::vector<SignedFile>> signed_files;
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

ReadResult<SignedFile> read_signed_file(const Json& v) {
  SignedFile row;
  if (auto err = read_record(v, "struct SignedFile",
                             {required("file", row.file, read_string), required("payload", row.payload, read_any),
                              optional("key_byte", row.key_byte, read_u8)})) {
    return std::unexpected(std::move(*err));
  }
  return row;
}

// A crafted file may only land inside the data folder: a relative path with
// no empty, "." or ".." part.
bool inside_home(const std::filesystem::path& rel) {
  if (rel.empty() || rel.is_absolute()) {
    return false;
  }
  for (const auto& part : rel) {
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
  }
  return true;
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
           optional("second_key", spec.second_key, read_settings),
           optional("close_proofs_at", spec.close_proofs_at, read_i64),
           optional("signed", spec.signed_files,
                    [](const Json& j) { return read_list<SignedFile>(j, read_signed_file); })})) {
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
  const OwnerKey owner = testing::build_data_folder(home, folder);
  if (spec->rule_set) {
    testing::write_signed_rules(home, owner, *spec->rule_set);
  }

  if (spec->second_key) {
    if (auto saved = save_second_key_settings(*spec->second_key, home, owner); !saved) {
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
    log_second_key_event(*db, home, step, unix_now());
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
  if (spec->close_proofs_at) {
    auto db = open_log_db(home / "log.db");
    if (!db) {
      std::cerr << "korva-fixture: " << db.error().text() << "\n";
      return 1;
    }
    // The run starts at the given time, so periods before it without
    // entries are skipped just as the service skips them.
    (void)close_proofs(*db, owner, proof_dir(home), *spec->close_proofs_at, *spec->close_proofs_at,
                       agent_coverage_counts(home));
  }
  if (spec->signed_files) {
    for (const SignedFile& row : *spec->signed_files) {
      const std::filesystem::path rel(row.file);
      if (!inside_home(rel)) {
        std::cerr << "korva-fixture: " << row.file << " is not a path inside HOME\n";
        return 1;
      }
      const OwnerKey key = row.key_byte ? testing::test_owner_key(*row.key_byte) : owner;
      const std::filesystem::path path = home / rel;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (auto written = write_file_atomic(path, signed_doc_write_pretty(sign_json_value(key, row.payload)));
          !written) {
        std::cerr << "korva-fixture: " << written.error().text() << "\n";
        return 1;
      }
    }
  }
  return 0;
}
