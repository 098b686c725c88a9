#include "testing/data_folder_builder.hpp"

#include <gtest/gtest.h>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/policy/signed_rules.hpp"
#include "core/platform/data_dir.hpp"
#include "testing/temp_dir.hpp"

namespace korva::testing {

std::vector<RuleRow> default_rule_rows() {
  return {
      {"base.read", ActionKind::Read, Mode::Allow},
      {"base.write", ActionKind::Write, Mode::Ask},
      {"base.send", ActionKind::Send, Mode::Ask},
      {"base.withdraw", ActionKind::Withdraw, Mode::Never},
  };
}

RuleSet rule_set_from_rows(std::span<const RuleRow> rows) {
  Layer base;
  base.kind = LayerKind::Base;
  base.name = "Base";
  for (const RuleRow& row : rows) {
    Rule rule;
    rule.id = row.id;
    rule.action = row.action;
    rule.mode = row.mode;
    base.rules.push_back(std::move(rule));
  }
  RuleSet rules;
  rules.layers.push_back(std::move(base));
  rules.settings.interruption_limit_per_day = 10;
  return rules;
}

OwnerKey test_owner_key(std::uint8_t seed_byte) {
  ed25519::Seed seed{};
  seed.fill(seed_byte);
  return owner_key_from_seed(seed);
}

void write_owner_key(const std::filesystem::path& dir, const OwnerKey& key) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_secret_file_atomic(dir / kOwnerKeyFile, hex_lower(key.seed())).has_value());
  write_file(dir / kOwnerPubFile, key.public_key_hex());
}

std::uint64_t write_signed_rules(const std::filesystem::path& dir, const OwnerKey& key, RuleSet rules) {
  auto log = open_log_db(dir / "log.db");
  EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().text());
  if (!log) return 0;
  RuleSet live;
  auto version = save_rules(RulesSaveContext{live, &key, dir, *log}, std::move(rules), 1'700'000'000);
  EXPECT_TRUE(version.has_value()) << (version ? "" : version.error().text());
  return version.value_or(0);
}

void write_agents(const std::filesystem::path& dir, std::span<const TestAgent> agents) {
  std::vector<Rec> recs;
  std::int64_t made = 1'700'000'000;
  for (const TestAgent& agent : agents) recs.push_back(Rec{agent.id, sha256_hex(agent.token), made++, true});
  write_file(agents_json_path(dir), agent_registry_text(recs));
}

OwnerKey build_data_folder(const std::filesystem::path& dir, const DataFolderSpec& spec) {
  OwnerKey key = test_owner_key(spec.key_byte);
  write_owner_key(dir, key);
  write_signed_rules(dir, key, rule_set_from_rows(spec.rules));
  if (!spec.agents.empty()) write_agents(dir, spec.agents);
  return key;
}

OwnerKey build_strict_data_folder(const std::filesystem::path& dir, std::span<const TestAgent> agents) {
  DataFolderSpec spec;
  spec.agents.assign(agents.begin(), agents.end());
  spec.rules = {{"base.read", ActionKind::Read, Mode::Allow},     {"base.write", ActionKind::Write, Mode::Ask},
                {"base.delete", ActionKind::Delete, Mode::Never}, {"base.send", ActionKind::Send, Mode::Never},
                {"base.secret", ActionKind::Secret, Mode::Never}};
  const OwnerKey key = build_data_folder(dir, spec);
  // Persistence is a service, not an action, so its rule is added by hand.
  RuleSet rules = rule_set_from_rows(spec.rules);
  Rule persistence;
  persistence.id = "base.persistence";
  persistence.service = "persistence";
  persistence.mode = Mode::Never;
  rules.layers.front().rules.push_back(persistence);
  write_signed_rules(dir, key, rules);
  return key;
}

}  // namespace korva::testing
