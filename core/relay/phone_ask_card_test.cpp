#include "core/relay/phone_ask_card.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {
namespace {

Ask plain_ask(ActionKind action = ActionKind::Send) {
  Ask ask;
  ask.id = "A7";
  ask.request.agent_id = "claude-code";
  ask.request.action = action;
  ask.action_hash = std::string(64, 'b');
  ask.tier = Tier::Low;
  ask.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  return ask;
}

Param param(std::string name, std::string value, bool decisive) {
  return Param{std::move(name), std::move(value), decisive, Origin::user()};
}

TEST(PhoneAskCardTest, TheCardCarriesTheAskWithItsAgentPhraseValuesAndAdvice) {
  Ask ask = plain_ask(ActionKind::Send);
  ask.request.params = {param("to", "ana@example.com", true), param("subject", "hi", false),
                        param("cc", "bo@example.com", true)};
  const AskSummary summary = phone_ask_summary(ask);
  EXPECT_EQ(summary.ask_id, "A7");
  EXPECT_EQ(summary.action_hash, ask.action_hash);
  EXPECT_EQ(summary.tier, "low");
  EXPECT_EQ(json_compact(summary.card),
            "{\"type\":\"ask\",\"id\":\"A7\",\"agent\":\"Your coding helper (Claude Code)\","
            "\"agent_ro\":\"Ajutorul tău de programare (Claude Code)\","
            "\"what\":\"send something out → ana@example.com, bo@example.com\","
            "\"what_ro\":\"trimită ceva în afară → ana@example.com, bo@example.com\","
            "\"why\":\"This looks like ordinary work inside your project.\","
            "\"why_ro\":\"Pare muncă obișnuită în proiectul tău.\",\"tier\":\"low\","
            "\"hash\":\"" + ask.action_hash + "\",\"suggest\":\"yes\"}");
}

TEST(PhoneAskCardTest, AnAskInWordsAddsItsSummaryBesideTheUnchangedWhat) {
  Ask ask = plain_ask(ActionKind::Pay);
  ask.request.params = {param("destination", "RO49AAAA1B31007593840000", true)};
  const AskSummary without = phone_ask_summary(ask);
  EXPECT_EQ(without.card.find("summary"), nullptr);
  ask.summary = "pay 249.99 EUR to RO49AAAA1B31007593840000";
  const AskSummary with = phone_ask_summary(ask);
  EXPECT_EQ(json_str_ref(with.card, "summary"), ask.summary);
  // Every other member is the card the phone got before, byte for byte.
  Json rest = with.card;
  std::erase_if(rest.as_object(), [](const Json::Member& member) { return member.first == "summary"; });
  EXPECT_EQ(json_compact(rest), json_compact(without.card));
  EXPECT_EQ(json_str_ref(with.card, "what"), "pay \u2192 RO49AAAA1B31007593840000");
}

TEST(PhoneAskCardTest, ValuesAreJoinedOnlyWhenADecisiveValueIsThere) {
  struct Case {
    const char* name;
    std::vector<Param> params;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"no params", {}, "send something out"},
      {"only params that do not decide", {param("subject", "hi", false)}, "send something out"},
      {"one value", {param("to", "a@x.ro", true)}, "send something out → a@x.ro"},
      // An empty value keeps its place between the others.
      {"an empty value first", {param("to", "", true), param("cc", "c@x.ro", true)}, "send something out → , c@x.ro"},
  };
  for (const Case& c : cases) {
    Ask ask = plain_ask();
    ask.request.params = c.params;
    EXPECT_EQ(json_str_ref(phone_ask_summary(ask).card, "what"), c.what) << c.name;
  }
  // The agent of an id without a fixed label gets its generated name.
  Ask other = plain_ask();
  other.request.agent_id = "mcp:zed";
  EXPECT_EQ(json_str_ref(phone_ask_summary(other).card, "agent"), "An assistant (Zed)");
}

TEST(PhoneAskCardTest, EveryActionKindHasItsPhrase) {
  struct Case {
    ActionKind kind;
    const char* en;
    const char* ro;
  };
  const std::vector<Case> cases = {
      {ActionKind::Read, "read something", "citească ceva"},
      {ActionKind::Write, "change a file", "modifice un fișier"},
      {ActionKind::Send, "send something out", "trimită ceva în afară"},
      {ActionKind::Share, "share something", "partajeze ceva"},
      {ActionKind::Delete, "delete something", "șteargă ceva"},
      {ActionKind::Pay, "pay", "plătească"},
      {ActionKind::Spend, "spend money", "cheltuiască bani"},
      {ActionKind::Push, "publish something", "publice ceva"},
      {ActionKind::Secret, "touch a password or key", "atingă o parolă sau o cheie"},
      {ActionKind::Trade, "trade", "tranzacționeze"},
      {ActionKind::Withdraw, "withdraw money", "retragă bani"},
  };
  ASSERT_EQ(cases.size(), kActionKindNames.size());
  for (const Case& c : cases) {
    const AskSummary summary = phone_ask_summary(plain_ask(c.kind));
    EXPECT_EQ(json_str_ref(summary.card, "what"), c.en) << action_kind_name(c.kind);
    EXPECT_EQ(json_str_ref(summary.card, "what_ro"), c.ro) << action_kind_name(c.kind);
  }
}

TEST(PhoneAskCardTest, EveryReasonHasItsWhyAndTheTierFollowsTheReasonBeforeTheAsksTier) {
  using R = RecommendationReason;
  struct Case {
    R reason;
    Tier tier;
    const char* why;
    const char* why_ro;
    const char* phone_tier;
  };
  const std::vector<Case> cases = {
      {R::ValueFromUntrusted, Tier::Low, "This came from something you did not write.",
       "Aceasta vine din ceva scris de altcineva decât tine.", "origin_lock"},
      {R::ValueUnknown, Tier::MoneySend, "Korva has not seen this address or number before.",
       "Korva nu a mai văzut această adresă sau acest număr.", "origin_lock"},
      {R::OverLimit, Tier::MoneySend, "This goes over a limit you set.",
       "Aceasta depășește o limită stabilită de tine.", "money_send"},
      {R::ApprovedBefore, Tier::Low, "You allowed the same thing before.", "Ai permis același lucru și înainte.",
       "low"},
      {R::LowRisk, Tier::Never, "This looks like ordinary work inside your project.",
       "Pare muncă obișnuită în proiectul tău.", "low"},
      {R::NewAndConsequential, Tier::MoneySend, "Money or sending, and nothing says it is expected.",
       "Bani sau trimitere, și nimic nu arată că e așteptat.", "money_send"},
      {R::Irreversible, Tier::IrreversibleFlagged, "This cannot be undone.", "Aceasta nu se poate anula.",
       "irreversible_flagged"},
      {R::UnreadableCommand, Tier::Low, "Korva can't read what this command will do.",
       "Korva nu poate citi ce va face această comandă.", "low"},
      {R::AgentWrittenScript, Tier::Low,
       "The agent wrote this script itself and now wants to run it. Korva can't know what it does, so it asks you.",
       "Agentul a scris singur acest script și acum vrea să îl ruleze. Korva nu poate ști ce face, așa că te "
       "întreabă pe tine.",
       "low"},
  };
  ASSERT_EQ(cases.size(), kRecommendationReasonNames.size());
  for (const Case& c : cases) {
    Ask ask = plain_ask();
    ask.recommendation = Recommendation{Suggest::No, c.reason};
    ask.tier = c.tier;
    const AskSummary summary = phone_ask_summary(ask);
    const std::string name(kRecommendationReasonNames[static_cast<std::size_t>(c.reason)]);
    EXPECT_EQ(json_str_ref(summary.card, "why"), c.why) << name;
    EXPECT_EQ(json_str_ref(summary.card, "why_ro"), c.why_ro) << name;
    EXPECT_EQ(summary.tier, c.phone_tier) << name;
    EXPECT_EQ(json_str_ref(summary.card, "tier"), c.phone_tier) << name;
    EXPECT_EQ(json_str_ref(summary.card, "suggest"), "no") << name;
  }
}

ScriptNote note(std::string label, std::string sha256, std::size_t lines) {
  ScriptNote n;
  n.key = "/work/run.sh";
  n.path = "run.sh";
  n.kind = "script";
  n.label = std::move(label);
  n.size = 812;
  n.sha256 = std::move(sha256);
  for (std::size_t i = 1; i <= lines; ++i) n.head.push_back("echo " + std::to_string(i));
  n.head_cut = {3, 9};
  n.total_lines = 40;
  n.same_command = true;
  return n;
}

TEST(PhoneAskCardTest, AnAgentWrittenScriptNamesWhatRunsAndCarriesItsNotes) {
  struct Case {
    const char* label;
    const char* what;
    const char* what_ro;
  };
  const std::vector<Case> cases = {
      {"script", "run a script it wrote itself", "să ruleze un script scris chiar de el"},
      {"git hook", "run a git hook it wrote", "să ruleze un hook git scris chiar de el"},
      {"package.json", "run commands it changed in package.json",
       "să ruleze comenzi pe care le-a schimbat în package.json"},
  };
  const std::string file_hash = "0123456789abcdef" + std::string(48, 'e');
  for (const Case& c : cases) {
    Ask ask = plain_ask(ActionKind::Write);
    ask.reason = Reason::AgentWrittenScript;
    ask.request.params = {param("path", "run.sh", true)};
    ask.script = {note(c.label, "cmd:" + file_hash, 25), note("script", file_hash, 2)};
    const Json card = phone_ask_summary(ask).card;
    EXPECT_EQ(json_str_ref(card, "what"), c.what) << c.label;
    EXPECT_EQ(json_str_ref(card, "what_ro"), c.what_ro) << c.label;
    const Json* script = card.find("script");
    ASSERT_NE(script, nullptr) << c.label;
    ASSERT_EQ(script->size(), 2u);
    const Json& first = script->as_array()[0];
    std::string lines;
    for (int i = 1; i <= 20; ++i) lines += std::string(i > 1 ? "," : "") + "\"echo " + std::to_string(i) + "\"";
    EXPECT_EQ(json_compact(first), std::string("{\"path\":\"run.sh\",\"label\":\"") + c.label +
                                       "\",\"size\":812,\"same\":true,\"hash\":\"0123456789ab\",\"lines\":[" +
                                       lines + "],\"cut\":[3,9],\"total\":40}");
    // A file's own digest is cut the same way, without a prefix to drop.
    EXPECT_EQ(json_str_ref(script->as_array()[1], "hash"), "0123456789ab");
    EXPECT_EQ(script->as_array()[1].find("lines")->size(), 2u);
  }

  // The ask's own reason decides: a script list under another reason, or
  // the reason without a list, leaves the card as it is.
  Ask listed = plain_ask(ActionKind::Write);
  listed.script = {note("script", file_hash, 1)};
  EXPECT_EQ(json_str_ref(phone_ask_summary(listed).card, "what"), "change a file");
  EXPECT_EQ(phone_ask_summary(listed).card.find("script"), nullptr);
  Ask bare = plain_ask(ActionKind::Write);
  bare.reason = Reason::AgentWrittenScript;
  EXPECT_EQ(json_str_ref(phone_ask_summary(bare).card, "what"), "change a file");
  EXPECT_EQ(phone_ask_summary(bare).card.find("script"), nullptr);
}

}  // namespace
}  // namespace korva
