/*
 * Exercises the view against real files and databases in a temporary folder. The fixture writes
 * one owner key there, saves rules through save_rules, and then damages or replaces the files
 * before asking for a new view. Exposure and the spaces listing need no folder and are tested on
 * rule sets built in memory. JSON results are compared as canonical text, whose keys come out in
 * alphabetical order and not in the order the code sets them.
 */
#include "core/engine/rules_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rule_set_yaml.hpp"
#include "core/policy/rules_slip.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::read_file;
using korva::testing::write_file;

// Repeats one byte through the seed, so a number names a key: the same number gives the same key
// in each run.
ed25519::Seed seed_of(std::uint8_t b) {
  ed25519::Seed seed{};
  seed.fill(b);
  return seed;
}

Rule rule(std::string id, std::optional<ActionKind> action, Mode mode) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  r.mode = mode;
  return r;
}

// The origin lock is on by default, which keeps its 15 points out of the exposure unless a test
// turns it off.
RuleSet base_rules(std::vector<Rule> rules, bool origin_lock = true) {
  RuleSet rs;
  rs.layers.push_back(Layer{LayerKind::Base, "Home", std::move(rules)});
  rs.settings.interruption_limit_per_day = 3;
  rs.settings.origin_lock = origin_lock;
  return rs;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A final newline adds no empty last line, because start then equals the size and the loop ends:
  // "a\nb\n" gives "a" and "b".
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // Text without a closing newline ends here; substr has already clamped the oversized length to
    // the end of the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  // Each line gets its newline back, so a file that ended in one is restored exactly by joining
  // all its lines.
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class RulesView : public ::testing::Test {
 protected:
  RulesView()
      : key_(owner_key_from_seed(seed_of(7))),
        log_(std::move(open_log_db(dir_ / "log.db").value())),
        asks_(std::move(open_asks_db(dir_ / "asks.db").value())) {
    // This makes the key from seed 7 the owner's; documents signed with another key must not
    // count.
    write_file(dir_ / kOwnerPubFile, key_.public_key_hex() + "\n");
  }

  Json view(std::int64_t now = 1700000000, bool with_folder = true) {
    // An empty path stands for an engine without a data folder, while the databases stay open.
    const std::filesystem::path none;
    return rules_status_json(EngineView{live_, with_folder ? dir_.path() : none, log_, asks_}, now, 0);
  }

  void save(RuleSet rs, const OwnerKey& key) {
    // The save also brings live_ up to date, which later comparisons rely on. A failed ASSERT_TRUE
    // returns from this helper only, so the calling test runs on.
    ASSERT_TRUE(save_rules(RulesSaveContext{live_, &key, dir_.path(), log_}, std::move(rs), 1000));
  }

  // Creates versions 1 to 3 in order. The second is the one that contains an ask rule, which the
  // damage test searches for and edits.
  void save_three() {
    save(base_rules({rule("r1", ActionKind::Read, Mode::Allow)}), key_);
    save(base_rules({rule("r1", ActionKind::Read, Mode::Allow), rule("r2", ActionKind::Write, Mode::Ask)}), key_);
    save(base_rules({rule("r1", ActionKind::Read, Mode::Allow), rule("r2", ActionKind::Write, Mode::Allow)}), key_);
  }

  std::filesystem::path history_path() const { return dir_ / kRulesHistoryFile; }

  // The order of these members matters: dir_ is built first because both databases are opened
  // inside it, and it is destroyed after them.
  TempDir dir_;
  OwnerKey key_;
  SqliteDb log_;
  AsksStore asks_;
  RuleSet live_;
};

TEST_F(RulesView, FreshFolder) {
  const Json v = view();
  EXPECT_EQ(v.find("version")->as_uint(), 0u);
  EXPECT_EQ(v.find("versions")->as_uint(), 0u);
  EXPECT_TRUE(v.find("chain_ok")->as_bool());
  EXPECT_EQ(v.find("slip")->as_string(), "");
  EXPECT_EQ(v.find("slip_hash")->as_string(), "");
  // There is no signed hash yet, so even the unchanged live rules do not match.
  EXPECT_FALSE(v.find("slip_hash_matches")->as_bool());
  // Without a data folder there is no history to count.
  const Json none = view(1700000000, false);
  EXPECT_EQ(none.find("versions")->as_uint(), 0u);
  EXPECT_TRUE(none.find("chain_ok")->as_bool());
}

TEST_F(RulesView, ThreeSavesMakeAnIntactChain) {
  save_three();
  const Json v = view();
  EXPECT_EQ(v.find("version")->as_uint(), 3u);
  EXPECT_EQ(v.find("versions")->as_uint(), 3u);
  EXPECT_TRUE(v.find("chain_ok")->as_bool());
  EXPECT_EQ(v.find("slip")->as_string(), rules_slip_text(live_));
  EXPECT_EQ(v.find("slip_hash")->as_string(), sha256_hex(rules_slip_text(live_)));
  EXPECT_TRUE(v.find("slip_hash_matches")->as_bool());
  EXPECT_EQ(*v.find("rules"), rule_set_to_value(live_));
  // Reading the YAML back must give an equal rule set, so the text view loses nothing of these
  // rules.
  auto from_yaml = rule_set_deserialize_yaml(v.find("yaml")->as_string());
  ASSERT_TRUE(from_yaml) << from_yaml.error();
  EXPECT_EQ(*from_yaml, live_);
  // Kinds that no rule covers are listed under never, next to the two that were saved as allowed.
  EXPECT_EQ(canonical_json(*v.find("safe_start")),
            R"({"allow":["read","write"],"ask":[],"never":["send","share","delete","pay","spend","push","secret","trade","withdraw"]})");

  // Live rules that drifted from what was signed no longer match the slip.
  live_.layers[0].rules[1].mode = Mode::Never;
  EXPECT_FALSE(view().find("slip_hash_matches")->as_bool());
}

TEST_F(RulesView, DamagedHistoriesBreakTheChain) {
  save_three();
  const std::string intact = read_file(history_path());
  // Each block below starts from these lines and not from the file that the block before it left,
  // so the damages do not add up.
  std::vector<std::string> lines = lines_of(intact);
  ASSERT_EQ(lines.size(), 3u);

  // The second line edited: its signature no longer fits its payload.
  {
    std::vector<std::string> edited = lines;
    SignedDoc doc = signed_doc_from_str(edited[1]).value();
    const auto at = doc.payload.find("\"ask\"");
    ASSERT_NE(at, std::string::npos);
    // The 5 covers the word and both its quotes. The signature is left as it was, so it belongs to
    // the old payload.
    doc.payload.replace(at, 5, "\"never\"");
    edited[1] = signed_doc_write_compact(doc);
    write_file(history_path(), joined(edited));
    const Json v = view();
    EXPECT_FALSE(v.find("chain_ok")->as_bool());
    // The current version is read from the rules file, which this block does not touch. The edited
    // line still reads as a document, so three entries are counted.
    EXPECT_EQ(v.find("version")->as_uint(), 3u);
    EXPECT_EQ(v.find("versions")->as_uint(), 3u);
  }
  // One line removed: versions 1 and 3.
  {
    write_file(history_path(), joined({lines[0], lines[2]}));
    const Json v = view();
    // The second entry carries version 3 where 2 is expected, and its prev_hash names the removed
    // payload.
    EXPECT_FALSE(v.find("chain_ok")->as_bool());
    EXPECT_EQ(v.find("versions")->as_uint(), 2u);
  }
  // Lines swapped.
  {
    write_file(history_path(), joined({lines[1], lines[0], lines[2]}));
    // The walk already stops at the first line, which carries version 2 where 1 is expected.
    EXPECT_FALSE(view().find("chain_ok")->as_bool());
  }
  // Only the first line: still a chain.
  {
    write_file(history_path(), joined({lines[0]}));
    // An entry names the one before it and nothing names the one after, so the start of a chain
    // holds on its own.
    EXPECT_TRUE(view().find("chain_ok")->as_bool());
  }
}

TEST_F(RulesView, RulesSignedByAnotherKeyAreNotTheOwners) {
  // A complete, self-consistent set of files signed with a key that is not
  // the one in owner.pub.
  const OwnerKey stranger = owner_key_from_seed(seed_of(9));
  save(base_rules({rule("r1", ActionKind::Read, Mode::Allow)}), stranger);
  // The second save gives the stranger a history of two linked entries, so the key is what makes
  // the chain fail.
  save(base_rules({rule("r1", ActionKind::Send, Mode::Allow)}), stranger);
  const Json v = view();
  EXPECT_EQ(v.find("version")->as_uint(), 0u);
  EXPECT_EQ(v.find("slip")->as_string(), "");
  EXPECT_FALSE(v.find("slip_hash_matches")->as_bool());
  // Entries are counted as read, whoever signed them; the signer matters for chain_ok.
  EXPECT_EQ(v.find("versions")->as_uint(), 2u);
  EXPECT_FALSE(v.find("chain_ok")->as_bool());

  // Without owner.pub nothing can be trusted either.
  std::filesystem::remove(dir_ / kOwnerPubFile);
  save(base_rules({rule("r1", ActionKind::Read, Mode::Allow)}), key_);
  // Even a document signed with key_ is refused, because there is no longer a key to compare it
  // with.
  EXPECT_EQ(view().find("version")->as_uint(), 0u);
}

TEST(RulesExposure, WorkedExamples) {
  std::vector<Rule> all_allow;
  std::vector<Rule> all_ask;
  // One rule for each action kind, with the loop index as the enum value, so the whole weight
  // table takes part.
  for (std::size_t i = 0; i < kActionKindNames.size(); ++i) {
    all_allow.push_back(rule("a" + std::to_string(i), static_cast<ActionKind>(i), Mode::Allow));
    all_ask.push_back(rule("q" + std::to_string(i), static_cast<ActionKind>(i), Mode::Ask));
  }
  struct Case {
    std::string name;
    RuleSet rules;
    std::uint64_t bypass;
    Exposure expected;
  };
  // In the first row 137 for the actions, 20 for two bypasses and 15 for the lock make 172, capped
  // at 100. In the third, 0 + 3 + 20 + 8 / 4 = 25, and read gives no reason. In the fifth, the
  // rule without an action sets all kinds to never, which leaves 15 + 10 = 25.
  const std::vector<Case> cases = {
      {"everything allowed, lock off, two bypasses", base_rules(all_allow, false), 2,
       {100, {"secret:allow", "withdraw:allow", "pay:allow", "bypass:2"}}},
      {"everything asked: 137 / 4 = 34.25", base_rules(all_ask), 0,
       {34, {"secret:ask", "withdraw:ask", "pay:ask", "spend:ask"}}},
      {"read, write and pay allowed, send asked",
       base_rules({rule("r", ActionKind::Read, Mode::Allow), rule("w", ActionKind::Write, Mode::Allow),
                   rule("p", ActionKind::Pay, Mode::Allow), rule("s", ActionKind::Send, Mode::Ask)}),
       0, {25, {"pay:allow", "write:allow", "send:ask"}}},
      {"read alone weighs nothing", base_rules({rule("r", ActionKind::Read, Mode::Allow)}), 0, {0, {}}},
      {"never and uncovered weigh nothing; lock off and one bypass",
       base_rules({rule("n", std::nullopt, Mode::Never)}, false), 1, {25, {"origin_lock_off", "bypass:1"}}},
      {"halves round away from zero: write asked is 0.75, push asked 2", 
       base_rules({rule("w", ActionKind::Write, Mode::Ask), rule("u", ActionKind::Push, Mode::Ask)}), 0,
       {3, {"push:ask", "write:ask"}}},
      {"2.5 rounds up", base_rules({rule("d", ActionKind::Delete, Mode::Ask)}), 0, {3, {"delete:ask"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules_exposure(c.rules, c.bypass), c.expected) << c.name;
  }
}

TEST_F(RulesView, FailOpenInstallationsCountAsBypass) {
  for (const char* folder : {"x", "y"}) {
    std::filesystem::create_directories(dir_ / "backups" / folder);
  }
  // The two manifests differ in kind, and both count because fail_open is set in each.
  write_file(dir_ / "backups" / "x" / "manifest.json", R"({"kind": "openclaw", "fail_open": true})");
  write_file(dir_ / "backups" / "y" / "manifest.json", R"({"kind": "mcp", "client": "z", "fail_open": true})");
  // With no rules and the lock on, the bypasses are the whole score: 2 * 10 = 20.
  live_ = base_rules({});
  const Json v = view();
  EXPECT_EQ(canonical_json(*v.find("exposure")), R"({"reasons":["bypass:2"],"score":20})");
}

TEST(SpacesListing, SpacesAndEnvironmentsInLayerOrder) {
  RuleSet rs;
  // The environment sits between the two spaces to show that each list is filtered by kind and
  // keeps layer order. Only environments report their number of rules, so the rule in Family
  // leaves no trace.
  rs.layers = {Layer{LayerKind::Base, "Home", {}},
               Layer{LayerKind::Space, "Family", {rule("f", ActionKind::Read, Mode::Allow)}},
               Layer{LayerKind::Environment, "prod",
                     {rule("1", ActionKind::Read, Mode::Allow), rule("2", ActionKind::Read, Mode::Allow),
                      rule("3", ActionKind::Read, Mode::Allow), rule("4", ActionKind::Read, Mode::Allow)}},
               Layer{LayerKind::Space, "Work", {}}};
  EXPECT_EQ(canonical_json(spaces_json(rs)),
            R"({"count":3,"environments":[{"name":"prod","rules":4}],"personal":true,)"
            R"("spaces":[{"name":"Family"},{"name":"Work"}]})");
  // A rule set without layers still counts the personal space.
  EXPECT_EQ(canonical_json(spaces_json(RuleSet{})), R"({"count":1,"environments":[],"personal":true,"spaces":[]})");
}

TEST_F(RulesView, SavedAnswersListing) {
  auto saved = [](std::string id, std::int64_t undo_until, bool revoked) {
    AnswerRule r;
    r.approval.id = id;
    r.approval.kind = ApprovalKind::Answer;
    r.approval.agent_id = "claude-code";
    r.approval.action = ActionKind::Write;
    r.approval.allowed_values = {"a.txt", "b.txt"};
    r.approval.service = "files";
    // Derived backwards from the end of the undo period: 1700000000 - 86400 = 1699913600, the
    // created value expected below.
    r.created_ts = undo_until - kAnswerUndoSeconds;
    r.undoable_until = undo_until;
    r.revoked = revoked;
    return std::pair{id, r};
  };
  const std::int64_t now = 1700000000;
  // The first answer is on its last undoable second and the next is one second past it. The third
  // still has time left but is revoked, so it must not be listed.
  asks_.answers.insert(saved("answer-A2", now, false));
  asks_.answers.insert(saved("answer-A10", now - 1, false));
  asks_.answers.insert(saved("answer-A3", now + 5, true));

  const Json listing = answers_json(asks_, now);
  // Ids are ordered as text, which puts answer-A10 before answer-A2.
  EXPECT_EQ(canonical_json(listing),
            R"({"answers":[)"
            R"({"action":"write","agent":"claude-code","can_undo":false,"created":1699913599,"id":"answer-A10",)"
            R"("scope":null,"service":"files","undo_until":1699999999,"values":["a.txt","b.txt"]},)"
            R"({"action":"write","agent":"claude-code","can_undo":true,"created":1699913600,"id":"answer-A2",)"
            R"("scope":null,"service":"files","undo_until":1700000000,"values":["a.txt","b.txt"]}]})");
  // The full view must carry the same array, without the wrapping object.
  EXPECT_EQ(*view(now).find("saved_choices"), *listing.find("answers"));
}

}  // namespace
}  // namespace korva
