/*
 * Saves rule sets through save_rules in a temporary data folder and compares what comes back from
 * the signed file, the history, the live rules and the ledger. The fixture holds one engine's
 * state, so consecutive saves in a test act as a running service that builds a chain of versions.
 * To test refusals, the tests edit documents, sign them again or make writes fail, then look at
 * which error or version number results. Tests of loosest_base_mode and of the error texts need no
 * folder and stand outside the fixture.
 */
#include "core/policy/signed_rules.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rules_slip.hpp"
#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::read_file;
using korva::testing::write_file;

// Filling the whole seed with one byte gives the same key on each run, and different bytes give
// different owners: 7 is the fixture's key, 9 the stranger's.
ed25519::Seed seed_of(std::uint8_t b) {
  ed25519::Seed seed{};
  seed.fill(b);
  return seed;
}

// Leaves agent, service and scope at their defaults, so the rule covers every agent and service.
// Tests that need a narrower rule set those members afterwards.
Rule rule(std::string id, std::optional<ActionKind> action, Mode mode) {
  Rule r;
  r.id = std::move(id);
  r.action = action;
  r.mode = mode;
  return r;
}

Layer layer(LayerKind kind, std::string name, std::vector<Rule> rules) {
  return Layer{kind, std::move(name), std::move(rules)};
}

// The limit of 3 is relied on elsewhere: one test searches the payload text for it, another checks
// that a failed save does not replace it with 9.
RuleSet rule_set(std::vector<Layer> layers) {
  RuleSet r;
  r.layers = std::move(layers);
  r.settings.interruption_limit_per_day = 3;
  return r;
}

// A base layer named Home whose only rule lets every agent read.
RuleSet home_rules() { return rule_set({layer(LayerKind::Base, "Home", {rule("r1", ActionKind::Read, Mode::Allow)})}); }

// Owns everything a RulesSaveContext refers to, so the references stay valid for the whole test.
// Each test gets a new fixture, and with it an empty folder, an empty ledger and default live
// rules.
class SignedRules : public ::testing::Test {
 protected:
  SignedRules() : key_(owner_key_from_seed(seed_of(7))), log_(std::move(open_log_db(dir_ / "log.db").value())) {}

  // Passes live_ by reference, so each save starts from what the one before left there. The rules
  // are taken by value, which lets a test save the same set twice or compare it afterwards.
  std::expected<std::uint64_t, RulesSaveError> save(RuleSet rules, std::int64_t now = 1000) {
    return save_rules(RulesSaveContext{live_, &key_, dir_.path(), log_}, std::move(rules), now);
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string current_text() const { return read_file(dir_ / kRulesSignedFile); }
  std::string history_text() const { return read_file(dir_ / kRulesHistoryFile); }
  // value() throws when the file is missing or does not read, so a test that expects a document
  // fails here instead of going on with an empty one.
  SignedDoc current() const { return read_signed_rules_file(dir()).value(); }
  // Goes through the full check, so a test that reads the payload also proves that the signature
  // and the slip of the stored file hold. The signer is not compared with key_ here.
  RuleSetPayload current_payload() const { return check_signed_rules(current()).value(); }

  std::vector<LogEntry> ledger() { return read_all_log_entries(log_).value(); }

  // A document signed by `key` over the payload text as given.
  static SignedDoc signed_payload(const OwnerKey& key, const Json& payload) {
    // The signature is valid whatever the payload says. A check of such a document therefore gets
    // past the envelope and has to fail, if at all, on the payload or the slip.
    return sign_canonical(key, canonical_json(payload));
  }

  // The order matters: log_ is opened on a file inside dir_, so dir_ must be constructed first.
  // Destruction runs in reverse, which closes the database before the folder object goes away.
  TempDir dir_;
  OwnerKey key_;
  SqliteDb log_;
  RuleSet live_;
};

// Pins the stored bytes and not just the values, because the signature and the link to the next
// version are both computed over the payload text.
TEST_F(SignedRules, FirstSaveWritesBothFilesExactly) {
  const RuleSet rules = home_rules();
  ASSERT_EQ(save(rules), 1u);

  const std::string slip = "[Base] Home\n- any agent may read on any service; above the limits it is refused [r1]\n";
  // Canonical text has its members sorted by name, from prev_hash to version. Inside the raw
  // strings \n is a backslash and a letter, the JSON escape, while `slip` above holds real line
  // feeds; the hash is taken over the real ones.
  const std::string expected_payload = R"({"prev_hash":null,"rules":)" + canonical_json(rule_set_to_value(rules)) +
                                       R"(,"slip":"[Base] Home\n- any agent may read on any service; above the )"
                                       R"(limits it is refused [r1]\n","slip_hash":")" +
                                       sha256_hex(slip) + R"(","version":1})";
  const SignedDoc doc = current();
  EXPECT_EQ(doc.payload, expected_payload);
  EXPECT_EQ(doc.pubkey, key_.public_key_hex());
  EXPECT_EQ(current_text(), signed_doc_write_pretty(doc));
  EXPECT_EQ(current_text().back(), '}') << "no line break after the closing brace";
  // The same document is written twice in different layouts: indented without a final line break
  // as the current file, and on a single line ended by a line feed in the history, where a line is
  // a record.
  EXPECT_EQ(history_text(), signed_doc_write_compact(doc) + "\n");

  const RuleSetPayload payload = current_payload();
  EXPECT_EQ(payload.rules, rules);
  EXPECT_EQ(payload.slip, slip);
  EXPECT_EQ(live_, rules);

  const auto entries = ledger();
  // One entry, because the origin lock in these rules equals the one in the default live rules. A
  // change of the lock would add a second.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "rule-change");
  EXPECT_EQ(entries[0].ts, 1000);
  EXPECT_EQ(entries[0].body, R"({"event":"rules","slip_sha256":")" + sha256_hex(slip) + R"(","version":1})");
}

TEST_F(SignedRules, LaterSavesLinkToThePreviousPayload) {
  ASSERT_EQ(save(home_rules()), 1u);
  const SignedDoc first = current();
  RuleSet next = home_rules();
  next.layers[0].rules.push_back(rule("r2", ActionKind::Send, Mode::Ask));
  ASSERT_EQ(save(next), 2u);

  const RuleSetPayload payload = current_payload();
  EXPECT_EQ(payload.version, 2u);
  // The link is the hash of the previous payload text alone, not of the whole document with its
  // key and signature.
  EXPECT_EQ(payload.prev_hash, sha256_hex(first.payload));
  // The extra parentheses keep the commas of the braced list from being read as further macro
  // arguments.
  EXPECT_EQ(read_rules_history(dir()), (std::vector<SignedDoc>{first, current()}));
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(SignedRules, RefusedSavesChangeNothing) {
  ASSERT_EQ(save(home_rules()), 1u);
  const std::string current_before = current_text();
  const std::string history_before = history_text();
  const RuleSet live_before = live_;

  // The two rules with the id r1 sit in different layers, so this shows that ids must be unique
  // across the whole set and not only within a layer.
  RuleSet twice = rule_set({layer(LayerKind::Base, "Home", {rule("r1", ActionKind::Read, Mode::Allow)}),
                            layer(LayerKind::Space, "Family", {rule("r1", ActionKind::Send, Mode::Never)})});
  EXPECT_EQ(save(twice).error(), RulesSaveError::duplicate("r1"));

  RuleSet wider = home_rules();
  // Home only allows read. No base rule covers send, so an allow for it in Family goes beyond the
  // base.
  wider.layers.push_back(layer(LayerKind::Space, "Family", {rule("r2", ActionKind::Send, Mode::Allow)}));
  EXPECT_EQ(save(wider).error(), RulesSaveError::widens("Family", "r2", "send"));

  EXPECT_EQ(current_text(), current_before);
  EXPECT_EQ(history_text(), history_before);
  EXPECT_EQ(live_, live_before);
  EXPECT_EQ(ledger().size(), 1u);
  EXPECT_EQ(current_payload().version, 1u);
}

// Each case pairs one base rule with one Family rule, so the outcome depends on that pair alone.
// Accepted cases do save and raise the version, which the later cases do not look at.
TEST_F(SignedRules, AllowRulesOutsideTheBaseMustNotWiden) {
  // Always an allow for read; only the agent and the service vary, since these decide whether the
  // rule counts for the base.
  auto base_rule = [](std::optional<std::string> agent, std::optional<std::string> service) {
    Rule r = rule("b1", ActionKind::Read, Mode::Allow);
    r.agent = std::move(agent);
    r.service = std::move(service);
    return r;
  };
  // With no action, agent or service this covers every action, so no allow in another layer can go
  // beyond it.
  Rule allow_all = rule("b0", std::nullopt, Mode::Allow);
  struct Case {
    std::string_view name;
    Rule base;
    Rule other;  // in a space layer named Family
    std::optional<RulesSaveError> error;
  };
  const Case cases[] = {
      {"allow of an action the base asks for", base_rule(std::nullopt, std::nullopt),
       rule("s1", ActionKind::Send, Mode::Allow), RulesSaveError::widens("Family", "s1", "send")},
      {"allow without action names the first action not allowed", base_rule(std::nullopt, std::nullopt),
       rule("s1", std::nullopt, Mode::Allow), RulesSaveError::widens("Family", "s1", "write")},
      {"a base rule for one agent does not count", base_rule("openclaw", std::nullopt),
       rule("s1", ActionKind::Read, Mode::Allow), RulesSaveError::widens("Family", "s1", "read")},
      {"a base rule for one service counts", base_rule(std::nullopt, "mail"),
       rule("s1", ActionKind::Read, Mode::Allow), std::nullopt},
      {"a base that allows everything accepts any allow", allow_all, rule("s1", std::nullopt, Mode::Allow),
       std::nullopt},
      {"ask and never rules are never refused", base_rule(std::nullopt, std::nullopt),
       rule("s1", std::nullopt, Mode::Ask), std::nullopt},
      {"never rules neither", base_rule(std::nullopt, std::nullopt), rule("s1", ActionKind::Pay, Mode::Never),
       std::nullopt},
  };
  for (const Case& c : cases) {
    RuleSet rules = rule_set({layer(LayerKind::Base, "Home", {c.base}), layer(LayerKind::Space, "Family", {c.other})});
    auto result = save(std::move(rules));
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a version.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    }
  }
}

TEST(LoosestBaseMode, LooksOnlyAtBaseRulesThatCoverTheAction) {
  Rule for_agent = rule("a", ActionKind::Write, Mode::Allow);
  for_agent.agent = "openclaw";
  Rule scoped_catch_all = rule("s", std::nullopt, Mode::Allow);
  scoped_catch_all.scope = "docs/";
  Rule on_service = rule("m", ActionKind::Send, Mode::Allow);
  on_service.service = "mail";
  // Only layers One and Two count. The catch-all n gives Never for every action, and a looser rule
  // raises that: r lifts read to Allow, on_service lifts send to Allow, w lifts write to Ask.
  // for_agent names an agent and scoped_catch_all has a scope without naming an action, so neither
  // lifts write to Allow.
  const std::vector<Layer> layers = {
      layer(LayerKind::Space, "Family", {rule("x", ActionKind::Delete, Mode::Allow)}),
      layer(LayerKind::Base, "One", {rule("n", std::nullopt, Mode::Never), rule("r", ActionKind::Read, Mode::Allow)}),
      layer(LayerKind::Base, "Two",
            {for_agent, scoped_catch_all, on_service, rule("w", ActionKind::Write, Mode::Ask)}),
  };
  EXPECT_EQ(loosest_base_mode(layers, ActionKind::Read), Mode::Allow);
  EXPECT_EQ(loosest_base_mode(layers, ActionKind::Write), Mode::Ask);
  EXPECT_EQ(loosest_base_mode(layers, ActionKind::Send), Mode::Allow) << "a rule on one service counts";
  EXPECT_EQ(loosest_base_mode(layers, ActionKind::Delete), Mode::Never) << "only base layers count";
  // The span is cut down to the Family layer. Without a base rule the answer is none, which is
  // different from the Never that a base rule can give.
  EXPECT_EQ(loosest_base_mode(std::span<const Layer>(layers).first(1), ActionKind::Delete), std::nullopt);
}

TEST_F(SignedRules, NeedsTheOwnerKeyThenADataFolder) {
  // An empty path stands for an unknown data folder. With key and folder both absent the first
  // call must report the key, which fixes the order of the two checks.
  const std::filesystem::path none;
  EXPECT_EQ(save_rules(RulesSaveContext{live_, nullptr, none, log_}, home_rules(), 1).error(),
            RulesSaveError::no_key());
  EXPECT_EQ(save_rules(RulesSaveContext{live_, &key_, none, log_}, home_rules(), 1).error(),
            RulesSaveError::io("no data folder"));
  EXPECT_EQ(save_rules(RulesSaveContext{live_, nullptr, dir(), log_}, home_rules(), 1).error(),
            RulesSaveError::no_key());
  // A refused save leaves no file behind, and the live rules still equal a default set.
  EXPECT_FALSE(std::filesystem::exists(dir() / kRulesSignedFile));
  EXPECT_EQ(live_, RuleSet{});
}

TEST_F(SignedRules, TheKillSwitchIsNeverStoredAndKeepsItsLiveValue) {
  RuleSet rules = home_rules();
  rules.settings.kill_switch = true;
  // The submitted set and the live rules both have the switch on, so the stored payload can only
  // show it off if the save clears it.
  live_.settings.kill_switch = true;
  ASSERT_EQ(save(rules), 1u);
  EXPECT_FALSE(current_payload().rules.settings.kill_switch);
  EXPECT_EQ(current_payload().slip.find("Kill switch"), std::string::npos);
  EXPECT_TRUE(live_.settings.kill_switch) << "the stop button's state survives the save";

  // Now the two differ: the submitted set still says on and the live switch is off. It has to stay
  // off, which shows that the live value is kept and not copied from the submitted rules.
  live_.settings.kill_switch = false;
  ASSERT_EQ(save(rules), 2u);
  EXPECT_FALSE(live_.settings.kill_switch);
}

TEST_F(SignedRules, TurningTheOriginLockWritesASecondEntry) {
  // The lock is on by default, so saving it as off already counts as a change on the first save.
  RuleSet unlocked = home_rules();
  unlocked.settings.origin_lock = false;
  ASSERT_EQ(save(unlocked, 50), 1u);
  ASSERT_EQ(save(unlocked, 60), 2u);  // unchanged: one entry only
  RuleSet locked = home_rules();
  ASSERT_EQ(save(locked, 70), 3u);

  const auto entries = ledger();
  // The three saves write two, one and two entries: rules and origin-lock for version 1, rules for
  // version 2, rules and origin-lock for version 3. Within one save the rules entry comes first.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].body, R"({"event":"origin-lock","on":false,"rules_version":1})");
  EXPECT_EQ(entries[1].ts, 50);
  EXPECT_TRUE(entries[2].body.starts_with(R"({"event":"rules",)"));
  EXPECT_TRUE(entries[3].body.ends_with(R"("version":3})"));
  EXPECT_EQ(entries[4].body, R"({"event":"origin-lock","on":true,"rules_version":3})");
}

TEST_F(SignedRules, TheHistoryIsRebuiltFromWhatReads) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(save(home_rules()).has_value());
  const SignedDoc v4 = current();

  // History gone while the current file holds version 4.
  std::filesystem::remove(dir() / kRulesHistoryFile);
  EXPECT_EQ(read_rules_history(dir()), std::vector<SignedDoc>{v4}) << "falls back to the current file";
  // The new history is built from what could be read, here the current file, plus the new version.
  // Versions 1 to 3 are gone for good, while the numbering goes on from 4.
  ASSERT_EQ(save(home_rules()), 5u);
  const SignedDoc v5 = current();
  EXPECT_EQ(read_rules_history(dir()), (std::vector<SignedDoc>{v4, v5}));

  // A line edited into something that is not JSON is skipped, then dropped.
  write_file(dir() / kRulesHistoryFile, signed_doc_write_compact(v4) + "\n{not json\n\n" +
                                            signed_doc_write_compact(v5) + "\n");
  EXPECT_EQ(read_rules_history(dir()), (std::vector<SignedDoc>{v4, v5}));
  ASSERT_EQ(save(home_rules()), 6u);
  // A save writes the whole history anew from the documents that read, so the broken line and the
  // empty one disappear while the others keep their order.
  EXPECT_EQ(history_text(), signed_doc_write_compact(v4) + "\n" + signed_doc_write_compact(v5) + "\n" +
                                signed_doc_write_compact(current()) + "\n");

  // Carriage returns before the line feeds change nothing.
  write_file(dir() / kRulesHistoryFile, signed_doc_write_compact(v4) + "\r\n" + signed_doc_write_compact(v5) + "\r\n");
  EXPECT_EQ(read_rules_history(dir()), (std::vector<SignedDoc>{v4, v5}));
}

// Makes the current file unusable in five ways while the history still ends with version 2. Each
// save must then become version 3 and link to version 2.
TEST_F(SignedRules, NumberingGoesOnFromTheNewestVersionThatChecksOut) {
  ASSERT_EQ(save(home_rules()), 1u);
  ASSERT_EQ(save(home_rules()), 2u);
  const SignedDoc v2 = current();
  const OwnerKey stranger = owner_key_from_seed(seed_of(9));

  struct Case {
    std::string_view name;
    std::optional<std::string> current_text;  // none: the file is removed
  };
  SignedDoc edited = v2;
  // Swaps 11 characters for 11, so the payload stays well-formed and only the signature stops
  // matching. If the edit were believed, the next version would be 10.
  edited.payload.replace(edited.payload.find("\"version\":2"), 11, "\"version\":9");
  SignedDoc foreign = v2;
  // The same payload with a valid signature by another key. check_signed_rules accepts it on its
  // own, so only the comparison with the owner's public key can turn it down.
  foreign = sign_canonical(stranger, v2.payload);
  // Signed by the owner, but without the required rules, slip and slip_hash. Taking its number
  // without reading the payload fully would give version 8.
  const SignedDoc junk_payload = sign_canonical(key_, R"({"version":7})");
  const Case cases[] = {
      {"edited after signing", signed_doc_write_pretty(edited)},
      {"signed by another key", signed_doc_write_pretty(foreign)},
      {"a payload that is no rules payload", signed_doc_write_pretty(junk_payload)},
      {"not a signed document", std::string("{")},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    // Kept because the save below appends version 3. Without putting it back, the next case would
    // find 3 as the newest entry and go on to 4.
    const std::string history_before = history_text();
    if (c.current_text) {
      write_file(dir() / kRulesSignedFile, *c.current_text);
    } else {
      std::filesystem::remove(dir() / kRulesSignedFile);
    }
    auto version = save(home_rules());
    ASSERT_TRUE(version.has_value()) << c.name;
    const RuleSetPayload payload = current_payload();
    EXPECT_EQ(payload.version, 3u) << c.name;
    EXPECT_EQ(payload.prev_hash, sha256_hex(v2.payload)) << c.name;
    // Put back the state with version 2 current for the next case.
    write_file(dir() / kRulesSignedFile, signed_doc_write_pretty(v2));
    write_file(dir() / kRulesHistoryFile, history_before);
  }

  // Nothing checks out at all: the chain starts again at 1, after the old lines.
  write_file(dir() / kRulesHistoryFile, signed_doc_write_compact(foreign) + "\n");
  write_file(dir() / kRulesSignedFile, signed_doc_write_pretty(foreign));
  // With no document of this owner left, the version is 1 and there is no previous hash. The
  // foreign line stays in the history, because reading it checks no signatures.
  ASSERT_EQ(save(home_rules()), 1u);
  EXPECT_FALSE(current_payload().prev_hash.has_value());
  EXPECT_EQ(read_rules_history(dir()), (std::vector<SignedDoc>{foreign, current()}));
}

TEST_F(SignedRules, ACheckFailsOnEveryKindOfDamage) {
  ASSERT_EQ(save(home_rules()), 1u);
  const SignedDoc good = current();
  ASSERT_TRUE(check_signed_rules(good).has_value());
  const Json value = parse_json(good.payload).value();

  // Replaces one member and signs the result again, so the signature holds and the failure must
  // come from a later step of the check.
  auto with_member = [&](std::string_view name, Json member) {
    Json changed = value;
    changed.set(name, std::move(member));
    return signed_payload(key_, changed);
  };
  SignedDoc edited = good;
  // The name is replaced by one of equal length without a new signature. BadSignature is expected
  // because the envelope is checked before the payload and its slip.
  edited.payload.replace(edited.payload.find("Home"), 4, "Away");
  SignedDoc bad_hex = good;
  // z is no hex digit, so decoding fails before a signature can be compared; the length stays the
  // same.
  bad_hex.sig[0] = 'z';
  const std::string slip = value.find("slip")->as_string();
  // The right hash in the wrong case: the comparison is by exact text, and only lower-case hex
  // passes.
  std::string upper_hash = sha256_hex(slip);
  for (char& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string amount_as_float = good.payload;
  // Replaces the 30 characters of the member with the same number written as 3.0. The text is
  // signed as it stands, so what gets refused is the fraction and not the signature.
  amount_as_float.replace(amount_as_float.find("\"interruption_limit_per_day\":3"), 30,
                          "\"interruption_limit_per_day\":3.0");

  struct Case {
    std::string_view name;
    SignedDoc doc;
    SignError error;
  };
  const Case cases[] = {
      {"payload edited after signing", edited, SignError::bad_signature()},
      {"signature not hex", bad_hex, SignError::bad_hex()},
      {"payload not JSON", sign_canonical(key_, "[1,"), SignError::bad_payload()},
      {"a number with a fraction", sign_canonical(key_, amount_as_float), SignError::bad_payload()},
      {"slip in other words, hash to match",
       [&] {
         // Slip and hash agree with each other here, so comparing those two is not enough. Only
         // the slip worked out again from the payload's rules shows the difference.
         const std::string other = slip + "- and more\n";
         Json changed = value;
         changed.set("slip", other);
         changed.set("slip_hash", sha256_hex(other));
         return signed_payload(key_, changed);
       }(),
       SignError::slip_mismatch()},
      {"slip hash in upper case", with_member("slip_hash", upper_hash), SignError::slip_mismatch()},
      {"slip hash of another text", with_member("slip_hash", sha256_hex(std::string_view("x"))),
       SignError::slip_mismatch()},
  };
  for (const Case& c : cases) {
    auto result = check_signed_rules(c.doc);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // A payload may leave `prev_hash` out; unknown members are skipped.
  Json lean = value;
  lean.as_object().erase(lean.as_object().begin());  // prev_hash comes first
  lean.set("note", "kept aside");
  auto read = check_signed_rules(signed_payload(key_, lean));
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->prev_hash.has_value());
}

TEST_F(SignedRules, AWriteThatFailsEndsTheSaveThere) {
  ASSERT_EQ(save(home_rules()), 1u);
  const std::string current_before = current_text();
  const std::string history_before = history_text();
  RuleSet next = home_rules();
  next.settings.interruption_limit_per_day = 9;

  // The history cannot be written: nothing changes.
  fail_writes_for_tests(dir() / kRulesHistoryFile, EISDIR);
  auto failed = save(next);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RulesSaveError::Kind::Io);
  EXPECT_EQ(failed.error().detail(), "Is a directory");
  EXPECT_EQ(current_text(), current_before);
  EXPECT_EQ(history_text(), history_before);
  // Zero lifts the failure again. Otherwise the next save would stop at the history and never
  // reach the current file.
  fail_writes_for_tests(dir() / kRulesHistoryFile, 0);

  // The current file cannot be written: the history stays one ahead, the
  // live rules and the ledger stay as they were.
  fail_writes_for_tests(dir() / kRulesSignedFile, EISDIR);
  failed = save(next);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), RulesSaveError::Kind::Io);
  EXPECT_EQ(current_text(), current_before);
  // The history is written before the current file, so it already holds version 2 while the
  // current file still holds version 1.
  EXPECT_EQ(read_rules_history(dir()).size(), 2u);
  EXPECT_EQ(live_.settings.interruption_limit_per_day, 3u);
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(SignedRules, ALedgerThatCannotBeWrittenDoesNotFailTheSave) {
  // A handle with no database opened, so each ledger append fails. It is passed in place of log_,
  // which is why the test calls save_rules directly.
  SqliteDb closed;
  auto version = save_rules(RulesSaveContext{live_, &key_, dir(), closed}, home_rules(), 5);
  ASSERT_EQ(version, 1u);
  EXPECT_EQ(live_, home_rules());
  EXPECT_NE(read_file(dir() / "korvad.log").find("rule-change"), std::string::npos)
      << "the lost entry leaves a trace in the service's log";
}

TEST_F(SignedRules, TheFileReadersGiveNothingForWhatDoesNotRead) {
  // The empty path means that no folder is known; the next pair uses a real folder that has no
  // files yet. Both give nothing instead of an error.
  EXPECT_EQ(read_signed_rules_file(std::filesystem::path()), std::nullopt);
  EXPECT_TRUE(read_rules_history(std::filesystem::path()).empty());
  EXPECT_EQ(read_signed_rules_file(dir()), std::nullopt);
  EXPECT_TRUE(read_rules_history(dir()).empty());

  ASSERT_EQ(save(home_rules()), 1u);
  const SignedDoc doc = current();
  std::string broken = signed_doc_write_pretty(doc);
  // The byte 0xff never occurs in UTF-8. It goes into an added member, so the document's own
  // members stay intact and the bad byte is what makes the file unreadable.
  broken.insert(broken.find("\"sig\""), "\"x\":\"\xff\",");
  write_file(dir() / kRulesSignedFile, broken);
  EXPECT_EQ(read_signed_rules_file(dir()), std::nullopt) << "not UTF-8";
  // The current file is still broken from the step above, so the fallback for a history without
  // readable lines finds nothing either.
  write_file(dir() / kRulesHistoryFile, "\xff\n");
  EXPECT_TRUE(read_rules_history(dir()).empty());
}

TEST(RulesSaveError, DisplayFormsAndWireNames) {
  struct Case {
    RulesSaveError error;
    std::string_view wire;
    std::string_view text;
  };
  // One case for each kind. The inputs with a quote and a line feed show that carried text is
  // escaped in the display form: a real line feed comes out as a backslash and an n.
  const Case cases[] = {
      {RulesSaveError::invalid("missing field `mode`"), "invalid", R"(Invalid("missing field `mode`"))"},
      {RulesSaveError::duplicate("r\"1"), "duplicate", R"(Duplicate("r\"1"))"},
      {RulesSaveError::widens("Fam\nily", "r3", "send"), "widens",
       R"(Widens { layer: "Fam\nily", rule_id: "r3", action: "send" })"},
      {RulesSaveError::no_key(), "no_key", "NoKey"},
      {RulesSaveError::io("no data folder"), "io", R"(Io("no data folder"))"},
      {RulesSaveError::unknown_layer("Work"), "unknown_layer", R"(UnknownLayer("Work"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.wire_name(), c.wire);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace korva
