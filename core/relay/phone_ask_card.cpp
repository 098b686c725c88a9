#include "core/relay/phone_ask_card.hpp"

#include <string>

#include "core/action/agent_registry.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {
namespace {

PhoneTexts script_what(std::string_view label, std::string& en, std::string& ro) {
  if (label == "script") return {"run a script it wrote itself", "s\u0103 ruleze un script scris chiar de el"};
  if (label == "git hook") return {"run a git hook it wrote", "s\u0103 ruleze un hook git scris chiar de el"};
  en = "run commands it changed in " + std::string(label);
  ro = "s\u0103 ruleze comenzi pe care le-a schimbat \u00een " + std::string(label);
  return {en, ro};
}

Json script_notes(const std::vector<ScriptNote>& notes) {
  Json out = Json::array();
  for (const ScriptNote& note : notes) {
    std::string_view hash = note.sha256;
    if (hash.starts_with("cmd:")) hash.remove_prefix(4);
    Json lines = Json::array();
    for (std::size_t i = 0; i < note.head.size() && i < kPhoneScriptLines; ++i) lines.push_back(note.head[i]);
    Json cut = Json::array();
    for (std::uint64_t n : note.head_cut) cut.push_back(n);
    Json item = Json::object();
    item.set("path", note.path);
    item.set("label", note.label);
    item.set("size", note.size);
    item.set("same", note.same_command);
    item.set("hash", hash.substr(0, kPhoneScriptHashChars));
    item.set("lines", std::move(lines));
    item.set("cut", std::move(cut));
    item.set("total", note.total_lines);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

PhoneTexts phone_action_phrase(ActionKind kind) {
  switch (kind) {
    case ActionKind::Read:
      return {"read something", "citeasc\u0103 ceva"};
    case ActionKind::Write:
      return {"change a file", "modifice un fi\u0219ier"};
    case ActionKind::Send:
      return {"send something out", "trimit\u0103 ceva \u00een afar\u0103"};
    case ActionKind::Share:
      return {"share something", "partajeze ceva"};
    case ActionKind::Delete:
      return {"delete something", "\u0219tearg\u0103 ceva"};
    case ActionKind::Pay:
      return {"pay", "pl\u0103teasc\u0103"};
    case ActionKind::Spend:
      return {"spend money", "cheltuiasc\u0103 bani"};
    case ActionKind::Push:
      return {"publish something", "publice ceva"};
    case ActionKind::Secret:
      return {"touch a password or key", "ating\u0103 o parol\u0103 sau o cheie"};
    case ActionKind::Trade:
      return {"trade", "tranzac\u021bioneze"};
    case ActionKind::Withdraw:
      return {"withdraw money", "retrag\u0103 bani"};
  }
  return {"", ""};
}

PhoneTexts phone_why_text(RecommendationReason reason) {
  using R = RecommendationReason;
  switch (reason) {
    case R::ValueFromUntrusted:
      return {"This came from something you did not write.",
              "Aceasta vine din ceva scris de altcineva dec\u00e2t tine."};
    case R::ValueUnknown:
      return {"Korva has not seen this address or number before.",
              "Korva nu a mai v\u0103zut aceast\u0103 adres\u0103 sau acest num\u0103r."};
    case R::OverLimit:
      return {"This goes over a limit you set.", "Aceasta dep\u0103\u0219e\u0219te o limit\u0103 stabilit\u0103 de tine."};
    case R::ApprovedBefore:
      return {"You allowed the same thing before.", "Ai permis acela\u0219i lucru \u0219i \u00eenainte."};
    case R::LowRisk:
      return {"This looks like ordinary work inside your project.",
              "Pare munc\u0103 obi\u0219nuit\u0103 \u00een proiectul t\u0103u."};
    case R::NewAndConsequential:
      return {"Money or sending, and nothing says it is expected.",
              "Bani sau trimitere, \u0219i nimic nu arat\u0103 c\u0103 e a\u0219teptat."};
    case R::Irreversible:
      return {"This cannot be undone.", "Aceasta nu se poate anula."};
    case R::UnreadableCommand:
      return {"Korva can't read what this command will do.",
              "Korva nu poate citi ce va face aceast\u0103 comand\u0103."};
    case R::AgentWrittenScript:
      return {"The agent wrote this script itself and now wants to run it. Korva can't know what it does, so it "
              "asks you.",
              "Agentul a scris singur acest script \u0219i acum vrea s\u0103 \u00eel ruleze. Korva nu poate \u0219ti "
              "ce face, a\u0219a c\u0103 te \u00eentreab\u0103 pe tine."};
  }
  return {"", ""};
}

std::string_view phone_ask_tier(const Ask& ask) {
  if (ask.recommendation.reason == RecommendationReason::ValueFromUntrusted ||
      ask.recommendation.reason == RecommendationReason::ValueUnknown) {
    return kOriginLockTier;
  }
  switch (ask.tier) {
    case Tier::MoneySend:
    case Tier::IrreversibleFlagged:
      return tier_name(ask.tier);
    case Tier::Low:
    case Tier::Never:
      break;
  }
  return tier_name(Tier::Low);
}

AskSummary phone_ask_summary(const Ask& ask) {
  const AgentLabel label = agent_label(ask.request.agent_id);

  // The decisive values in order, joined with ", "; an empty value keeps
  // its place, so the suffix is there whenever any decisive value is.
  std::string values;
  bool any_value = false;
  std::size_t cursor = 0;
  while (std::optional<std::string> value = next_decisive_value(ask.request, cursor)) {
    if (any_value) values += ", ";
    values += *value;
    any_value = true;
  }
  const PhoneTexts phrase = phone_action_phrase(ask.request.action);
  const std::string suffix = any_value ? std::string(kPhoneValuesArrow) + values : std::string();
  std::string what = std::string(phrase.en) + suffix;
  std::string what_ro = std::string(phrase.ro) + suffix;

  const bool script = ask.reason == Reason::AgentWrittenScript && !ask.script.empty();
  if (script) {
    std::string en;
    std::string ro;
    const PhoneTexts texts = script_what(ask.script.front().label, en, ro);
    what = std::string(texts.en);
    what_ro = std::string(texts.ro);
  }

  const PhoneTexts why = phone_why_text(ask.recommendation.reason);
  const std::string_view tier = phone_ask_tier(ask);
  Json card = Json::object();
  card.set("type", "ask");
  card.set("id", ask.id);
  card.set("agent", label.name_en);
  card.set("agent_ro", label.name_ro);
  card.set("what", std::move(what));
  card.set("what_ro", std::move(what_ro));
  card.set("why", why.en);
  card.set("why_ro", why.ro);
  card.set("tier", tier);
  card.set("hash", ask.action_hash);
  card.set("suggest", kSuggestNames[static_cast<std::size_t>(ask.recommendation.suggest)]);
  // `what` keeps its fixed words; a payment or a message also carries what
  // goes where (amount, payee, recipient) beside it.
  if (!ask.summary.empty()) card.set("summary", ask.summary);
  if (script) card.set("script", script_notes(ask.script));
  return AskSummary{ask.id, ask.action_hash, std::string(tier), std::move(card)};
}

}  // namespace korva
