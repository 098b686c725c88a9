#pragma once
// The data folder a benchmark's engine or service opens, written the way
// `korva init` and the owner's tool write it: the fixed bench owner key,
// rules signed with it and saved through the owner's own save (with their
// "rule-change" entry in log.db), and agents.json. Every benchmark builds
// its folder here and states only what its own folder holds. Header-only:
// the bench program is a single target and does not link the test library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/rule_set.hpp"
#include "core/policy/signed_rules.hpp"

namespace korva::bench {

// Unix seconds at which most bench folders sign their rules and register
// their agents.
inline constexpr std::int64_t kBenchSignedAt = 1'700'000'000;

// One rule of a bench rule set's base layer.
struct BenchRule {
  std::string id;
  ActionKind action = ActionKind::Read;
  Mode mode = Mode::Ask;
};

// Reading allowed, writing and sending asked, withdrawing never.
inline std::vector<BenchRule> default_bench_rules() {
  return {{"base.read", ActionKind::Read, Mode::Allow},
          {"base.write", ActionKind::Write, Mode::Ask},
          {"base.send", ActionKind::Send, Mode::Ask},
          {"base.withdraw", ActionKind::Withdraw, Mode::Never}};
}

// A rule with an id, an action and a mode and nothing else.
inline Rule bench_rule(std::string id, ActionKind action, Mode mode) {
  Rule rule;
  rule.id = std::move(id);
  rule.action = action;
  rule.mode = mode;
  return rule;
}

// The base layer "Base" holding these rules, in order.
inline Layer bench_base_layer(std::span<const BenchRule> rows) {
  Layer base;
  base.kind = LayerKind::Base;
  base.name = "Base";
  for (const BenchRule& row : rows) base.rules.push_back(bench_rule(row.id, row.action, row.mode));
  return base;
}

// A rule set of one base layer; the interruption limit, when given, set.
inline RuleSet bench_rule_set(Layer base, std::optional<std::uint32_t> interruption_limit = std::nullopt) {
  RuleSet rules;
  rules.layers.push_back(std::move(base));
  if (interruption_limit) rules.settings.interruption_limit_per_day = *interruption_limit;
  return rules;
}

// The owner key every bench folder uses: the same in every run.
inline OwnerKey bench_owner_key() {
  ed25519::Seed seed{};
  seed.fill(0x42);
  return owner_key_from_seed(seed);
}

// Writes owner.key and owner.pub of the bench key; gives the key, or none
// when a write failed.
inline std::optional<OwnerKey> write_bench_owner_key(const std::filesystem::path& home) {
  const OwnerKey key = bench_owner_key();
  if (!write_secret_file_atomic(home / kOwnerKeyFile, hex_lower(key.seed()))) return std::nullopt;
  if (!write_file_atomic(home / kOwnerPubFile, key.public_key_hex())) return std::nullopt;
  return key;
}

// The owner key and the rules signed with it at `signed_at`, saved as the
// owner's tool saves them. False when any of it could not be written.
inline bool write_bench_signed_rules(const std::filesystem::path& home, RuleSet rules, std::int64_t signed_at) {
  if (home.empty()) return false;
  const std::optional<OwnerKey> key = write_bench_owner_key(home);
  if (!key) return false;
  auto log = open_log_db(home / "log.db");
  if (!log) return false;
  RuleSet live;
  return save_rules(RulesSaveContext{live, &*key, home, *log}, std::move(rules), signed_at).has_value();
}

// The same and agents.json with these agents.
inline bool write_bench_data_folder(const std::filesystem::path& home, RuleSet rules, std::int64_t signed_at,
                                    const std::vector<Rec>& agents) {
  if (!write_bench_signed_rules(home, std::move(rules), signed_at)) return false;
  return write_file_atomic(agents_json_path(home), agent_registry_text(agents)).has_value();
}

// The folder most benchmarks decide in: the default rules with an
// interruption limit of 10, and claude-code registered with this token.
inline bool write_default_bench_data_folder(const std::filesystem::path& home, std::string_view agent_token) {
  const std::vector<BenchRule> rows = default_bench_rules();
  return write_bench_data_folder(home, bench_rule_set(bench_base_layer(rows), 10), kBenchSignedAt,
                                 {Rec{"claude-code", sha256_hex(agent_token), kBenchSignedAt, true}});
}

}  // namespace korva::bench
