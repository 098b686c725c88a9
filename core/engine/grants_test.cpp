/*
 * Feeds prompts to grant_from_prompt on a real engine in a temporary folder and checks every place
 * a grant leaves a trace: the two summaries, the mandates in memory and after a reopening, the
 * ledger entry and the line in grants.jsonl. The summary and rule limit functions are tested alone
 * first, without an engine. The fixture puts rules that allow everything in place of the folder's
 * own, so a test about words or values is not decided by a rule; tests about rules set theirs
 * after the fixture is ready. The last part sends payments through engine_decide to see which
 * payees a mandate or a saved answer covers.
 */
#include "core/engine/grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/action/lineage.hpp"
#include "core/engine/answer.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/model/approval.hpp"
#include "core/model/signed_records.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::read_file;
using korva::testing::TempDir;

constexpr std::int64_t kMidnight = 1'767'225'600;  // 2026-01-01 00:00 UTC
// Ten in the morning, so a grant of two hours made at this moment ends at 12:00, the time the
// summaries below expect at offset 0.
constexpr std::int64_t kNow = kMidnight + 10 * 3600;
constexpr std::string_view kIban = "RO49AAAA1B31007593840000";

// Leaves agent, service and scope unset, which is what makes verb_rule_limits count the rule. An
// empty action matches every verb. The layer it is put in decides whether it can open a verb.
Rule base_rule(std::string id, std::optional<ActionKind> action, Mode mode) {
  Rule rule;
  rule.id = std::move(id);
  rule.action = action;
  rule.mode = mode;
  return rule;
}

// The layers keep the order given. That order matters, because the mode of a layer other than the
// base is passed over until some base rule has given a verdict.
RuleSet rules_of(std::vector<Layer> layers) {
  RuleSet rules;
  rules.layers = std::move(layers);
  rules.settings.interruption_limit_per_day = 10;
  return rules;
}

// One base layer allowing every action, for tests about the text alone.
RuleSet allow_everything() {
  return rules_of({Layer{LayerKind::Base, "Base", {base_rule("all", std::nullopt, Mode::Allow)}}});
}

class GrantTest : public ::testing::Test {
 protected:
  // The folder is declared first, so it exists before the key and the engine and is removed after
  // the engine has closed its databases.
  GrantTest() : key_(build_data_folder(dir_.path())) { reopen(); }

  // Simulates a restart: asks, approvals and log are read from disk again. A failed opening leaves
  // only this function, and engine_ keeps what it held before.
  void reopen() {
    auto opened = engine_open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The old engine is destroyed by this assignment, after the new one has been opened, so for a
    // moment both hold the same files.
    engine_ = std::make_unique<Engine>(std::move(*opened));
    // The rules a test has set are lost here; a test that still needs them must set them again
    // after reopening.
    engine_->rules = allow_everything();
  }

  // A failure is reported as a test failure and then returned as empty texts, which look the same
  // as nothing granted. Tests that expect an error call grant_from_prompt themselves.
  GrantTexts grant(std::string_view text, std::int64_t now = kNow, std::int64_t offset = 0) {
    auto r = grant_from_prompt(*engine_, agent_, "s-1", text, now, offset);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : GrantTexts{};
  }

  std::vector<LogEntry> entries_of(std::string_view kind) {
    std::vector<LogEntry> out;
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (LogEntry& e : *all) {
      // The entries keep the order in which the log gives them, and the tests take the last one as
      // the newest.
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }

  // Returns copies, so a result taken before reopen() can be compared with the one after it.
  std::vector<Approval> mandates() const {
    std::vector<Approval> out;
    for (const Approval& a : engine_->asks.approvals) {
      if (a.kind == ApprovalKind::Mandate) out.push_back(a);
    }
    return out;
  }

  // The grant's verbs by wire name, taken from its ledger entry.
  std::vector<std::string> granted_verbs(std::string_view text) {
    // Many texts run on one engine, so a grant entry from an earlier text may already be there.
    // Comparing the counts keeps that entry from being taken for this text's result.
    const std::size_t before = entries_of("grant").size();
    grant(text);
    const auto grants = entries_of("grant");
    std::vector<std::string> verbs;
    if (grants.size() == before) return verbs;
    const Json body = parse_json(grants.back().body).value();
    // The order is that of the verb groups and not of the words in the text, so the expected lists
    // are written in that order.
    for (const Json& v : body.find("verbs")->as_array()) verbs.push_back(v.as_string());
    return verbs;
  }

  std::filesystem::path grants_file() const { return dir_.path() / "grants.jsonl"; }

  TempDir dir_;
  OwnerKey key_;
  std::unique_ptr<Engine> engine_;
  // The agent the prompts and calls speak for.
  std::string agent_ = std::string(kDefaultAgent);
};

// ---- summaries -------------------------------------------------------------

TEST(GrantSummaryTest, BothLanguagesByteForByte) {
  GrantProposal p;
  p.verbs = {ActionKind::Send, ActionKind::Pay};
  p.values = {"ana@example.com", std::string(kIban)};
  // In cents: 12050 / 100 gives 120 and the remainder is 50, shown as 120.50.
  p.max_amount = 12050;
  p.max_uses = 3;
  p.expires_at = kMidnight + 14 * 3600 + 5 * 60;  // 14:05 UTC
  // An offset of 7200 seconds moves 14:05 UTC to 16:05. The offset changes the text alone, not the
  // moment the grant ends.
  EXPECT_EQ(grant_summary(p, 0, 7200),
            "For this task: may send / pay ana@example.com, RO49AAAA1B31007593840000, up to 120.50, at most 3 times. "
            "Until 16:05.");
  EXPECT_EQ(grant_summary(p, 1, 7200),
            "Pentru această sarcină: poate să trimită către / plătească ana@example.com, RO49AAAA1B31007593840000, "
            "maximum 120.50, de cel mult 3 ori. Până la 16:05.");

  // Without limits both parts are left out.
  GrantProposal bare;
  // The three verbs missing above, so that each label of the table is seen once in both languages.
  bare.verbs = {ActionKind::Share, ActionKind::Spend, ActionKind::Trade};
  bare.values = {"x.test"};
  bare.expires_at = p.expires_at;
  EXPECT_EQ(grant_summary(bare, 0, 0), "For this task: may share with / spend on / trade with x.test. Until 14:05.");
  EXPECT_EQ(grant_summary(bare, 1, 0),
            "Pentru această sarcină: poate să partajeze cu / cheltuiască pentru / tranzacționeze cu x.test. Până la "
            "14:05.");
}

TEST(GrantSummaryTest, AmountsAndClockTimes) {
  struct Case {
    std::int64_t expires_at;
    std::int64_t offset;
    std::int64_t amount;
    std::string_view want;
  };
  const std::int64_t day = kMidnight;
  // In the second row 14:05 less fifteen hours is -3300 seconds, which wraps to 83100, or 23:05,
  // and 5 cents need a padding zero. In the fourth the clock stands at 58 seconds, and seconds are
  // dropped. In the last one minute before midnight wraps to 23:59, and a ceiling of 0 is still
  // printed because it is set.
  const Case cases[] = {
      // 21:30 UTC three hours east is half past midnight the next day.
      {day + 21 * 3600 + 30 * 60, 10800, 5000, ", up to 50.00, at most 5 times. Until 00:30."},
      {day + 14 * 3600 + 5 * 60, -54000, 5, ", up to 0.05, at most 5 times. Until 23:05."},
      {day, 0, 100, ", up to 1.00, at most 5 times. Until 00:00."},
      {day + 59, -1, 12345678, ", up to 123456.78, at most 5 times. Until 00:00."},
      {day, -60, 0, ", up to 0.00, at most 5 times. Until 23:59."},
  };
  for (const Case& c : cases) {
    GrantProposal p;
    p.verbs = {ActionKind::Pay};
    p.values = {"v"};
    p.max_amount = c.amount;
    p.max_uses = 5;
    p.expires_at = c.expires_at;
    EXPECT_EQ(grant_summary(p, 0, c.offset), "For this task: may pay v" + std::string(c.want)) << c.amount;
  }
}

// ---- rule limits -------------------------------------------------------------

TEST(VerbRuleLimitsTest, OnlyRulesForEveryoneCountAndTheBaseLayerOpens) {
  const auto base = [](std::vector<Rule> rules) { return Layer{LayerKind::Base, "b", std::move(rules)}; };
  const auto space = [](std::vector<Rule> rules) { return Layer{LayerKind::Space, "s", std::move(rules)}; };
  // Each of these three rules allows pay but for one agent, service or scope. A mandate built on
  // it would reach further than the rule, so verb_rule_limits skips it.
  Rule for_agent = base_rule("agent", ActionKind::Pay, Mode::Allow);
  for_agent.agent = "cursor";
  Rule for_service = base_rule("service", ActionKind::Pay, Mode::Allow);
  for_service.service = "bank";
  Rule for_scope = base_rule("scope", ActionKind::Pay, Mode::Allow);
  for_scope.scope = "x";

  struct Case {
    std::string_view name;
    RuleSet rules;
    bool has_rule;
  };
  // A rule that asks opens the verb just as one that allows does; only never closes it. Of several
  // counted rules the strictest mode stands, so Allow followed by Never gives no limits. A space
  // layer can close what the base opened but cannot open anything by itself.
  const std::vector<Case> cases = {
      {"allow", rules_of({base({base_rule("a", ActionKind::Pay, Mode::Allow)})}), true},
      {"ask", rules_of({base({base_rule("a", ActionKind::Pay, Mode::Ask)})}), true},
      {"never", rules_of({base({base_rule("a", ActionKind::Pay, Mode::Never)})}), false},
      {"any action", rules_of({base({base_rule("a", std::nullopt, Mode::Allow)})}), true},
      {"other verb", rules_of({base({base_rule("a", ActionKind::Send, Mode::Allow)})}), false},
      {"no rules", rules_of({}), false},
      {"named agent", rules_of({base({for_agent})}), false},
      {"named service", rules_of({base({for_service})}), false},
      {"named scope", rules_of({base({for_scope})}), false},
      {"strictest wins", rules_of({base({base_rule("a", ActionKind::Pay, Mode::Allow),
                                         base_rule("n", std::nullopt, Mode::Never)})}),
       false},
      {"space alone", rules_of({space({base_rule("a", ActionKind::Pay, Mode::Allow)})}), false},
      // A space rule before anything counted is passed over, so the base
      // allow after it decides.
      {"space first", rules_of({space({base_rule("n", ActionKind::Pay, Mode::Never)}),
                                base({base_rule("a", ActionKind::Pay, Mode::Allow)})}),
       true},
      {"space after base", rules_of({base({base_rule("a", ActionKind::Pay, Mode::Allow)}),
                                     space({base_rule("n", ActionKind::Pay, Mode::Never)})}),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verb_rule_limits(c.rules, ActionKind::Pay).has_value(), c.has_rule) << c.name;
  }
}

TEST(VerbRuleLimitsTest, TheSmallestLimitsOfTheConsideredRulesWin) {
  // The smallest amount and the smallest count sit in different rules, so the right answer for
  // pay, 5000 and 2, belongs to neither rule alone.
  Rule wide = base_rule("wide", std::nullopt, Mode::Allow);
  wide.conditions.max_amount_per_action = 8000;
  wide.conditions.max_count_per_day = 2;
  Rule narrow = base_rule("narrow", ActionKind::Pay, Mode::Ask);
  narrow.conditions.max_amount_per_action = 5000;
  narrow.conditions.max_count_per_day = 10;
  Rule other_agent = base_rule("cursor", ActionKind::Pay, Mode::Allow);
  other_agent.agent = "cursor";
  // An amount of 1 would win at once if the rule for a single agent were counted.
  other_agent.conditions.max_amount_per_action = 1;
  Rule other_verb = base_rule("send", ActionKind::Send, Mode::Allow);
  other_verb.conditions.max_count_per_day = 1;
  const RuleSet rules = rules_of({Layer{LayerKind::Base, "b", {wide, narrow, other_agent, other_verb}}});

  EXPECT_EQ(verb_rule_limits(rules, ActionKind::Pay), (VerbLimits{5000, 2}));
  // The wide rule gives 8000 and 2, the send rule gives no amount and a count of 1. The narrow
  // rule is for pay and does not reach this verb.
  EXPECT_EQ(verb_rule_limits(rules, ActionKind::Send), (VerbLimits{8000, 1}));
  // Admitted without any limit is a value with two empty members, which callers must tell apart
  // from no value, meaning the verb is not admitted.
  EXPECT_EQ(verb_rule_limits(rules_of({Layer{LayerKind::Base, "b", {base_rule("a", std::nullopt, Mode::Allow)}}}),
                             ActionKind::Trade),
            (VerbLimits{std::nullopt, std::nullopt}));
}

// ---- grants from prompts --------------------------------------------------------

TEST_F(GrantTest, RomanianSendGrantsOneSignedMandate) {
  // With send as the sole admitted verb, exactly one mandate can come out whatever other words the
  // text holds.
  engine_->rules = rules_of({Layer{LayerKind::Base, "b", {base_rule("send", ActionKind::Send, Mode::Allow)}}});
  const std::string text = "Te rog trimite raportul la ana@example.com până diseară";
  const GrantTexts texts = grant(text);

  ASSERT_TRUE(texts.mandate_en && texts.mandate_ro);
  EXPECT_EQ(*texts.mandate_en, "For this task: may send ana@example.com, at most 5 times. Until 12:00.");
  EXPECT_EQ(*texts.mandate_ro,
            "Pentru această sarcină: poate să trimită către ana@example.com, de cel mult 5 ori. Până la 12:00.");

  // The record the grant id and the signature are made from.
  GrantRecord record{"", "claude-code", "derived", kNow,
                     GrantProposal{{ActionKind::Send}, {"ana@example.com"}, std::nullopt, 5, kNow + 7200}};
  const std::string id = sha256_hex(grant_record_json(record)).substr(0, 12);
  // The id is the start of the hash over the record while its own id is still empty. The payload
  // that is signed and hashed for the ledger is written again afterwards, with the id in it;
  // another order would give other bytes.
  record.id = id;
  const std::string canonical = grant_record_json(record);

  const auto ms = mandates();
  ASSERT_EQ(ms.size(), 1u);
  // The amount and the currency stay unset because send moves no money. Comparing the whole
  // approval also catches a member that was filled in by mistake.
  Approval want;
  want.id = "mandate-" + id + "-send";
  want.kind = ApprovalKind::Mandate;
  want.agent_id = "claude-code";
  want.action = ActionKind::Send;
  want.allowed_values = {"ana@example.com"};
  want.expires_at = kNow + 7200;
  want.max_uses = 5;
  EXPECT_EQ(ms[0], want);

  // The text was seen first, and its values are the person's.
  const auto observed = entries_of("read-observed");
  ASSERT_EQ(observed.size(), 1u);
  // The count is in characters: the text has 55, but 58 bytes in UTF-8, since three of its letters
  // take two bytes each.
  EXPECT_EQ(observed[0].body, R"({"chars":55,"source":"prompt"})");
  auto rows = lineage_rows_for_value(engine_->lineage, FoundValue{ValueKind::Email, "ana@example.com"});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "user");
  // The lineage row carries the number of the ledger entry, which is why that entry has to be
  // written before the values are recorded.
  EXPECT_EQ((*rows)[0].receipt, observed[0].seq);

  // The same payload is signed once more and the result compared with the stored signature, so the
  // test relies on signing giving the same bytes each time.
  const SignedDoc doc = sign_canonical(key_, canonical);
  const auto grants = entries_of("grant");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].ts, kNow);
  // The members stand in alphabetical order. The entry holds how many values there were, not the
  // values, so the address does not show up in the grant's log entry.
  EXPECT_EQ(grants[0].body, R"({"event":"grant","expires_at":)" + std::to_string(kNow + 7200) + R"(,"grant":")" + id +
                                R"(","max_amount":null,"max_uses":5,"payload_sha256":")" + sha256_hex(canonical) +
                                R"(","sig":")" + doc.sig +
                                R"(","signed":true,"source":"derived","values":1,"verbs":["send"]})");

  // grants.jsonl holds the envelope, which checks out under the owner key.
  const std::string line = read_file(grants_file());
  EXPECT_EQ(line, signed_doc_write_compact(doc) + "\n");
  // The line is parsed with its line end still on it.
  auto read_back = signed_doc_from_str(line);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_TRUE(check_signed_doc(*read_back).has_value());
  EXPECT_EQ(read_back->pubkey, key_.public_key_hex());
  EXPECT_EQ(read_back->payload, canonical);
  // The mask keeps just the permission bits: the owner may read and write, and nobody else has any
  // access.
  EXPECT_EQ(std::filesystem::status(grants_file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The mandate is in asks.db too: it survives a restart.
  reopen();
  // A mandate kept in memory alone would be missing here.
  EXPECT_EQ(mandates(), ms);

  // A later grant appends its own line after the first.
  grant("send it to bob@example.com as well");
  const std::string both = read_file(grants_file());
  // The old line is unchanged at the front, and what follows it parses as one complete document,
  // so the file grew by exactly one line.
  EXPECT_TRUE(both.starts_with(line));
  EXPECT_TRUE(signed_doc_from_str(both.substr(line.size())).has_value());
}

TEST_F(GrantTest, NothingIsGrantedWithoutAValueOrARule) {
  // Each text passes all the steps but one. The last has a verb and an account, but a verb that
  // moves money also needs an amount, which would become its ceiling.
  const std::vector<std::string_view> texts = {
      "please send the report",                   // a verb without a value
      "ana@example.com is my address",            // a value without a verb
      "pay DE89370400440532013000",               // money without an amount
  };
  for (std::string_view text : texts) {
    const GrantTexts got = grant(text);
    EXPECT_FALSE(got.mandate_en) << text;
    EXPECT_FALSE(got.mandate_ro) << text;
  }
  // No rule admits pay: the default rules know only read, write, send and
  // withdraw.
  engine_->rules = korva::testing::rule_set_from_rows(korva::testing::default_rule_rows());
  // This text has a verb, an account and an amount, so the missing rule is the one thing left to
  // stop it.
  EXPECT_FALSE(grant("pay 120.00 EUR to DE89370400440532013000").mandate_en);

  EXPECT_TRUE(entries_of("grant").empty());
  EXPECT_TRUE(mandates().empty());
  EXPECT_FALSE(std::filesystem::exists(grants_file()));
  // Each text was still seen, and its values remembered as the person's.
  EXPECT_EQ(entries_of("read-observed").size(), texts.size() + 1);
  auto rows = lineage_rows_for_value(engine_->lineage, FoundValue{ValueKind::Email, "ana@example.com"});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "user");
}

TEST_F(GrantTest, PaymentIsCappedByTheRuleForEveryone) {
  // A rule that asks still lets the person's own words grant the verb, within the amount it sets.
  Rule pay = base_rule("pay", ActionKind::Pay, Mode::Ask);
  pay.conditions.max_amount_per_action = 5000;
  engine_->rules = rules_of({Layer{LayerKind::Base, "b", {pay}}});

  // The text says 12000 cents and the rule allows 5000 for one action. The smaller one becomes the
  // ceiling, shown as 50.00.
  const GrantTexts texts = grant("Please pay 120.00 EUR to " + std::string(kIban) + " today");
  ASSERT_TRUE(texts.mandate_en);
  EXPECT_EQ(*texts.mandate_en,
            "For this task: may pay RO49AAAA1B31007593840000, up to 50.00, at most 5 times. Until 12:00.");
  const auto ms = mandates();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].action, ActionKind::Pay);
  EXPECT_TRUE(ms[0].id.ends_with("-pay"));
  EXPECT_EQ(ms[0].max_amount, 5000);
  // The amount is not among the allowed values; it goes into the ceiling, and the account alone
  // stays as payee.
  EXPECT_EQ(ms[0].allowed_values, std::vector<std::string>{std::string(kIban)});
  const Json body = parse_json(entries_of("grant").back().body).value();
  // The ledger holds the ceiling in cents, as a plain number.
  EXPECT_EQ(json_compact(*body.find("max_amount")), "5000");
}

TEST_F(GrantTest, AmountCeilingIsTheLargestAmountAndSendCarriesNone) {
  Rule send = base_rule("send", ActionKind::Send, Mode::Allow);
  send.conditions.max_amount_per_action = 100;  // send is no money verb: its amount limit does not cap
  send.conditions.max_count_per_day = 2;
  engine_->rules = rules_of({Layer{LayerKind::Base, "b", {send, base_rule("pay", ActionKind::Pay, Mode::Allow)}}});

  // The ceiling is the larger of 3000 and 7550 cents, not their sum. The limit of 100 on send
  // would have lowered it to 1.00 had it been applied.
  grant("trimite factura la ana@example.com si plateste 30.00 EUR, apoi inca 75.50 EUR in " + std::string(kIban));
  const auto ms = mandates();
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].action, ActionKind::Send);
  EXPECT_EQ(ms[0].max_amount, std::nullopt);
  EXPECT_EQ(ms[1].action, ActionKind::Pay);
  EXPECT_EQ(ms[1].max_amount, 7550);
  // The count limit of any kept verb lowers the uses of every mandate.
  EXPECT_EQ(ms[0].max_uses, 2u);
  EXPECT_EQ(ms[1].max_uses, 2u);
  // Values are not sorted by verb: both mandates list the address and the account.
  EXPECT_EQ(ms[0].allowed_values, ms[1].allowed_values);
  // "mandate-" has 8 characters, the id 12 and the dash after it 1, so the first 21 characters are
  // the same and the verb begins right behind them.
  EXPECT_EQ(ms[0].id.substr(0, 21), ms[1].id.substr(0, 21));  // one grant id
}

TEST_F(GrantTest, VerbsComeFromWholeFoldedWords) {
  struct Case {
    std::string text;
    std::vector<std::string> verbs;
  };
  const std::string iban(kIban);
  // A trigger without a star must equal the whole word, so "resend", "emails" and "forward2" miss.
  // Folding takes off capitals and accents first, so both forms of the Romanian verb meet the
  // trigger plat*. Punctuation parts words, as in "sell,swap", which names one verb twice and
  // still grants it once.
  const std::vector<Case> cases = {
      {"sending it to ana@example.com", {"send"}},
      {"resend it to ana@example.com", {}},
      {"emails to ana@example.com", {}},
      {"Plată 120.00 EUR în " + iban, {"pay"}},
      {"PLĂTEȘTE 120.00 EUR în " + iban, {"pay"}},
      {"Achită 10,00 RON în " + iban, {"pay"}},
      {"share and e-mail ana@example.com", {"send", "share"}},  // "e-mail" holds the word "mail"
      {"invite ana@example.com and email her", {"send", "share"}},
      {"Răspunde-i lui ana@example.com", {"send"}},
      {"buy and sell 5.00 EUR of x at https://shop.example.com/item", {"spend", "trade"}},
      {"Cumpără 5.00 EUR de la https://shop.example.com/item", {"spend"}},
      {"sell,swap 5.00 EUR to " + iban, {"trade"}},
      {"forward2 ana@example.com", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(granted_verbs(c.text), c.verbs) << c.text;
}

TEST_F(GrantTest, ANewGrantReplacesEveryEarlierMandate) {
  // A one-time approval is no mandate and stays.
  Approval once;
  once.id = "once-1";
  once.kind = ApprovalKind::Once;
  once.agent_id = "cursor";
  once.action = ActionKind::Write;
  once.action_hash = "h";
  ASSERT_TRUE(store_approval(engine_->asks, once).has_value());

  agent_ = "cursor";
  grant("send and share it with ana@example.com");
  // Two verbs in one prompt make two mandates, so the next grant has more than one to remove.
  ASSERT_EQ(mandates().size(), 2u);
  EXPECT_EQ(mandates()[0].agent_id, "cursor");

  agent_ = "claude-code";
  // The new grant goes to another agent. Mandates are removed by their kind alone, so those of the
  // first agent go as well.
  grant("pay 10.00 EUR to " + std::string(kIban), kNow + 60);
  const auto ms = mandates();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].agent_id, "claude-code");
  EXPECT_EQ(ms[0].action, ActionKind::Pay);
  EXPECT_EQ(ms[0].expires_at, kNow + 60 + 7200);

  reopen();
  // The old mandates must be gone from asks.db too, or they would come back with this reopening.
  EXPECT_EQ(mandates(), ms);
  // The one-time approval and the new pay mandate.
  ASSERT_EQ(engine_->asks.approvals.size(), 2u);
  EXPECT_EQ(engine_->asks.approvals[0].id, "once-1");
}

TEST_F(GrantTest, WithoutAnOwnerKeyTheGrantIsUnsigned) {
  // Takes the key from the open engine alone; the folder and its files stay as they are.
  engine_->owner_key.reset();
  const GrantTexts texts = grant("send it to ana@example.com");
  EXPECT_TRUE(texts.mandate_en);
  EXPECT_EQ(mandates().size(), 1u);
  const Json body = parse_json(entries_of("grant").back().body).value();
  EXPECT_EQ(body.find("signed")->as_bool(), false);
  EXPECT_TRUE(body.find("sig")->is_null());
  // The hash is taken over the record and needs no key, so an unsigned grant can still be matched
  // to its content.
  EXPECT_EQ(body.find("payload_sha256")->as_string().size(), 64u);
  // Only signed envelopes go into this file, so without a key it is not even created.
  EXPECT_FALSE(std::filesystem::exists(grants_file()));
}

TEST_F(GrantTest, FailuresEndTheGrantWithTheStoresOwnText) {
  // The ledger refuses grants only: the approvals already stored stay.
  ASSERT_TRUE(engine_->log
                  .exec("CREATE TRIGGER no_grants BEFORE INSERT ON log_entries WHEN NEW.kind = 'grant' "
                        "BEGIN SELECT RAISE(ABORT, 'no grants'); END")
                  .has_value());
  // The trigger looks at the kind, so the earlier read-observed entry still goes in, the lineage
  // is recorded and the mandate is stored before the grant entry fails.
  auto failed = grant_from_prompt(*engine_, agent_, "s", "send it to ana@example.com", kNow, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), R"(Db("no grants"))");
  EXPECT_EQ(mandates().size(), 1u);
  // The line is appended after the ledger entry, so a refused entry leaves no line.
  EXPECT_FALSE(std::filesystem::exists(grants_file()));

  // asks.db refuses the removal of the earlier mandate.
  ASSERT_TRUE(engine_->asks.db.exec("DROP TABLE approvals").has_value());
  // The engine still has the first mandate in memory, so it tries to remove it from the dropped
  // table and stops there, before anything is stored for the new address.
  failed = grant_from_prompt(*engine_, agent_, "s", "send it to bob@example.com", kNow, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Db(SqliteFailure { code: 1, ")) << failed.error();
  // This is still the mandate for the first address: a removal that fails on disk leaves the one
  // in memory in place.
  EXPECT_EQ(mandates().size(), 1u);

  // Without its ledger nothing at all happens, not even the lineage record.
  ASSERT_TRUE(engine_->log.exec("DROP TABLE log_entries").has_value());
  failed = grant_from_prompt(*engine_, agent_, "s", "send it to carol@example.com", kNow, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Db(")) << failed.error();
  // The log entry comes first and its number is needed for the lineage row, so with no entry the
  // address is not remembered either.
  auto rows = lineage_rows_for_value(engine_->lineage, FoundValue{ValueKind::Email, "carol@example.com"});
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// ---- payments under a mandate or a saved answer ------------------------------

// Full-width letters and digits (U+FF21 ..., U+FF10 ...) and Arabic-Indic
// digits (U+0660 ...) for the ASCII ones.
std::string full_width(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    // The full-width forms lie in the same order as ASCII from '!' on. The letter D is 0x44, 0x23
    // past '!', so it becomes U+FF24, written as the three bytes EF BC A4. This holds from '!' to
    // '~'; a blank must not be passed in.
    const char32_t wide = 0xFF01 + static_cast<char32_t>(c - '!');
    out += static_cast<char>(0xE0 | (wide >> 12));
    out += static_cast<char>(0x80 | ((wide >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (wide & 0x3F));
  }
  return out;
}

std::string arabic_indic_digits(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (c < '0' || c > '9') {
      out += c;
      continue;
    }
    // The digit 5 becomes U+0665, written as the two bytes D9 A5. The letters of an IBAN stay
    // ASCII, so the result mixes two scripts.
    const char32_t digit = 0x0660 + static_cast<char32_t>(c - '0');
    out += static_cast<char>(0xC0 | (digit >> 6));
    out += static_cast<char>(0x80 | (digit & 0x3F));
  }
  return out;
}

constexpr std::string_view kLandlord = "DE44500105175407324931";
// Without its first four characters this is the bank code 37040044 and the account number
// 0532013000, the pair the tests below also pass in two separate members.
constexpr std::string_view kStranger = "DE89370400440532013000";

Json payment(const std::string& members, int amount = 50) {
  // The members are put in as raw JSON text, so they must not be empty or end in a comma; text
  // that does not parse makes value() throw. The amount is in whole euros, not cents.
  return parse_json("{" + members + R"(,"amount":)" + std::to_string(amount) + R"(,"currency":"EUR"})").value();
}

class PayeeTest : public GrantTest {
 protected:
  PayeeTest() {
    // Runs after the base fixture has set its rules, and replaces them. Pay now always asks by
    // rule, so an allowed payment can come only from a mandate or a saved answer.
    engine_->rules = rules_of({Layer{LayerKind::Base, "b", {base_rule("pay", ActionKind::Pay, Mode::Ask)}}});
    // Every payment that is not covered may leave an open ask behind. High limits keep their
    // number from changing the outcome of later cases.
    engine_->asks.per_agent_open_limit = 100;
    engine_->asks.total_open_limit = 100;
  }

  Decision pay(const Json& input, std::int64_t now = kNow + 60) {
    CallContext context;
    // A mandate belongs to one agent, so the call must speak for the same agent the prompt went
    // to.
    context.agent = agent_;
    return engine_decide(*engine_, read_tool_call("mcp__bank__send_payment", input, "", std::move(context)), now, 0);
  }
};

TEST_F(PayeeTest, AMandateCoversItsPayeeInAnyScriptAndNoPayeeTheScansCannotRead) {
  // The grant's ceiling is 50.00, the same as the default payment, so the amount is never what
  // stops a case below. Three rows expect the mandate, within its five uses.
  ASSERT_TRUE(grant("pay my landlord 50 EUR to " + std::string(kLandlord)).mandate_en);

  struct Case {
    std::string name;
    Json input;
    bool by_mandate;
  };
  // The approved IBAN somewhere in the call is not enough: as a memo, or beside a second account
  // number, it does not prove where the money goes. In the last row the JSON escape puts a
  // zero-width space inside the approved IBAN, and an account that cannot be read in one piece has
  // to be asked about.
  const std::vector<Case> cases = {
      {"the IBAN as written", payment(R"("iban":")" + std::string(kLandlord) + R"(")"), true},
      // The same account in another script is the same payee.
      {"the same IBAN in full-width", payment(R"("iban":")" + full_width(kLandlord) + R"(")"), true},
      {"the same IBAN in Arabic-Indic digits", payment(R"("iban":")" + arabic_indic_digits(kLandlord) + R"(")"),
       true},
      // Another account in another script is another payee.
      {"another IBAN in full-width", payment(R"("iban":")" + full_width(kStranger) + R"(")"), false},
      {"another IBAN in Arabic-Indic digits", payment(R"("iban":")" + arabic_indic_digits(kStranger) + R"(")"),
       false},
      // A payee the scans cannot read: not the mandate's to allow.
      {"bank code and account number", payment(R"("bank_code":"37040044","acct_no":"0532013000")"), false},
      {"the landlord's IBAN as a memo, the account elsewhere",
       payment(R"("memo":")" + std::string(kLandlord) + R"(","bank_code":"37040044","acct_no":"0532013000")"),
       false},
      {"the landlord's IBAN beside another account number",
       payment(R"("iban":")" + std::string(kLandlord) + R"(","acct_no":"0532013000")"), false},
      {"an IBAN hidden by a blank the scans do not take",
       payment(R"("iban":"DE44\u200b500105175407324931")"), false},
  };
  for (const Case& c : cases) {
    const Decision d = pay(c.input);
    if (c.by_mandate) {
      EXPECT_EQ(d.outcome, Outcome::Allow) << c.name;
      EXPECT_EQ(d.reason, Reason::ApprovedByMandate) << c.name;
    } else {
      EXPECT_EQ(d.outcome, Outcome::Ask) << c.name;
      // The reason is checked too, so that a question raised on the mandate's account would not
      // pass for an ordinary one.
      EXPECT_NE(d.reason, Reason::ApprovedByMandate) << c.name;
    }
  }
}

TEST_F(PayeeTest, ASavedAnswerForAPayeeDoesNotCoverAPayeeTheScansCannotRead) {
  // The person names the account (nothing granted, no verb), then says
  // "always" to the payment.
  ASSERT_FALSE(grant("my landlord's account is " + std::string(kLandlord)).mandate_en);
  const Decision asked = pay(payment(R"("iban":")" + std::string(kLandlord) + R"(")"));
  ASSERT_EQ(asked.outcome, Outcome::Ask);
  ASSERT_TRUE(asked.ask_id);
  ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, true, kNow + 70, engine_->log,
      engine_->data_dir.value_or(""), "app").has_value());

  // Another amount, so that the one-time yes of the same answer does not
  // stand in for the saved one.
  const Decision again = pay(payment(R"("iban":")" + full_width(kLandlord) + R"(")", 40), kNow + 80);
  EXPECT_EQ(again.outcome, Outcome::Allow);
  EXPECT_EQ(again.reason, Reason::ApprovedByAnswer);

  // Same tool, agent and amount as the payment just allowed; the payee alone differs, so it alone
  // can be why the saved answer does not apply.
  const Decision unread = pay(payment(R"("bank_code":"37040044","acct_no":"0532013000")", 40), kNow + 90);
  EXPECT_EQ(unread.outcome, Outcome::Ask);
  EXPECT_NE(unread.reason, Reason::ApprovedByAnswer);
}

}  // namespace
}  // namespace korva
