#include "core/engine/grants.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "core/action/lineage.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/values.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/engine/pass_cards.hpp"
#include "core/engine/pass_packs.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/model/approval.hpp"

namespace korva {
namespace {

constexpr std::string_view kGrantsFile = "grants.jsonl";
constexpr std::string_view kGrantSource = "derived";
// A grant is meant for the task at hand, not for the rest of the day.
constexpr std::int64_t kGrantSeconds = 7200;
constexpr std::uint32_t kGrantUses = 5;

struct VerbGroup {
  ActionKind verb;
  std::vector<std::string> triggers;
};

// The words, as folded, that name each grantable verb in English and
// Romanian; a trigger ending in '*' takes every word that begins with it.
// The order of the groups is the order of the verbs in a grant.
const std::vector<VerbGroup>& verb_groups() {
  static const std::vector<VerbGroup> groups = {
      {ActionKind::Send,
       {"send", "sending", "email", "emailing", "mail", "reply", "forward", "message", "trimit*", "trimite", "scrie",
        "raspund*", "expedi*", "transmit*", "mesaj*"}},
      {ActionKind::Share, {"share", "invite", "partaj*", "distribui*", "invit*"}},
      {ActionKind::Pay, {"pay", "paying", "wire", "transfer", "plat*", "achit*", "vireaz*"}},
      {ActionKind::Spend, {"buy", "purchase", "order", "spend", "cumpar*", "comand*"}},
      {ActionKind::Trade, {"trade", "sell", "swap", "tranzac*", "vind*", "vinde"}},
  };
  return groups;
}

struct VerbLabel {
  ActionKind verb;
  std::string_view en;
  std::string_view ro;
};

constexpr std::array<VerbLabel, 5> kVerbLabels = {{
    {ActionKind::Send, "send", "trimită către"},
    {ActionKind::Share, "share with", "partajeze cu"},
    {ActionKind::Pay, "pay", "plătească"},
    {ActionKind::Spend, "spend on", "cheltuiască pentru"},
    {ActionKind::Trade, "trade with", "tranzacționeze cu"},
}};

std::string_view verb_label(ActionKind verb, std::uint8_t language) {
  for (const VerbLabel& label : kVerbLabels) {
    if (label.verb == verb) return language == 0 ? label.en : label.ro;
  }
  // Only the verbs of the table are ever granted; any other kind is shown
  // by its own name rather than by nothing.
  return action_kind_name(verb);
}

std::string two_digits(std::uint64_t n) {
  std::string out = std::to_string(n);
  return out.size() < 2 ? "0" + out : out;
}

// Cents as "whole.cc"; the magnitude is taken unsigned so the smallest
// 64-bit value does not overflow.
std::string amount_text(std::int64_t cents) {
  const bool negative = cents < 0;
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + two_digits(magnitude % 100);
}

std::string clock_text(std::int64_t at, std::int64_t offset) {
  // Reduced one at a time so that no sum of two large values overflows.
  std::int64_t t = (at % 86400 + offset % 86400) % 86400;
  if (t < 0) t += 86400;
  return two_digits(static_cast<std::uint64_t>(t / 3600)) + ":" + two_digits(static_cast<std::uint64_t>(t / 60 % 60));
}

template <class T>
void lower_to(std::optional<T>& limit, const std::optional<T>& candidate) {
  if (candidate && (!limit || *candidate < *limit)) limit = candidate;
}

// Appends one line; the file is made for the owner alone when it is new,
// and a link, pipe or device in its place is refused and named as damage.
// The caller ignores failures: the ledger already holds the grant.
void append_line(const std::filesystem::path& path, std::string_view line) {
  const auto opened = open_private_append(path);
  if (!opened) return;
  const int fd = *opened;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

Json verbs_json(const std::vector<ActionKind>& verbs) {
  Json::Array out;
  out.reserve(verbs.size());
  for (const ActionKind verb : verbs) out.emplace_back(action_kind_name(verb));
  return Json(std::move(out));
}

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The currency of the largest amount the person wrote ("5000 EUR" as the
// value scans give amounts): the ceiling of a money mandate is counted in it.
std::optional<std::string> currency_of_largest_amount(std::string_view text) {
  std::optional<std::string> currency;
  std::int64_t largest = -1;
  for (const FoundValue& value : extract_values(text)) {
    if (value.kind != ValueKind::Amount) continue;
    const std::size_t blank = value.value.find(' ');
    if (blank == std::string::npos) continue;
    std::int64_t cents = 0;
    const std::string_view digits = std::string_view(value.value).substr(0, blank);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cents);
    if (ec != std::errc() || end != digits.data() + digits.size() || cents <= largest) continue;
    largest = cents;
    currency = value.value.substr(blank + 1);
  }
  return currency;
}

}  // namespace

std::optional<VerbLimits> verb_rule_limits(const RuleSet& rules, ActionKind verb) {
  VerbLimits limits;
  std::optional<Mode> verdict;
  for (const Layer& layer : rules.layers) {
    for (const Rule& rule : layer.rules) {
      if (rule.agent || rule.service || rule.scope) continue;
      if (rule.action && *rule.action != verb) continue;
      lower_to(limits.amount, rule.conditions.max_amount_per_action);
      lower_to(limits.count, rule.conditions.max_count_per_day);
      // Only the base layer can make an action possible; the other layers
      // may only tighten what it already allows.
      if (layer.kind != LayerKind::Base && !verdict) continue;
      if (!verdict || rule.mode > *verdict) verdict = rule.mode;
    }
  }
  if (!verdict || *verdict == Mode::Never) return std::nullopt;
  return limits;
}

std::string grant_summary(const GrantProposal& proposal, std::uint8_t language, std::int64_t offset) {
  const bool english = language == 0;
  std::string labels;
  for (const ActionKind verb : proposal.verbs) {
    if (!labels.empty()) labels += " / ";
    labels += verb_label(verb, language);
  }
  std::string values;
  for (const std::string& value : proposal.values) {
    if (!values.empty()) values += ", ";
    values += value;
  }
  std::string out = english ? "For this task: may " : "Pentru această sarcină: poate să ";
  out += labels;
  out += " ";
  out += values;
  if (proposal.max_amount) out += (english ? ", up to " : ", maximum ") + amount_text(*proposal.max_amount);
  if (proposal.max_uses) {
    const std::string n = std::to_string(*proposal.max_uses);
    out += english ? ", at most " + n + " times" : ", de cel mult " + n + " ori";
  }
  out += english ? ". Until " : ". Până la ";
  out += clock_text(proposal.expires_at, offset);
  out += ".";
  return out;
}

std::expected<GrantTexts, std::string> grant_from_prompt(Engine& engine, std::string_view agent,
                                                         std::string_view session, std::string_view text,
                                                         std::int64_t now, std::int64_t offset,
                                                         const LineageSink& sink) {
  // Whatever comes of it, the text was seen and its values came from the
  // person: later actions on them are the person's own.
  Json observed = Json::object();
  observed.set("source", "prompt");
  observed.set("chars", static_cast<std::int64_t>(text::char_count(text)));
  auto entry = append_log_entry(engine.log, "read-observed", observed, now);
  if (!entry) return std::unexpected(entry.error().text());
  auto stored = record_lineage(engine.lineage, sink, text, LineageOrigin{LineageLabel::User, {}}, agent, session,
                               now, entry->seq);
  if (!stored) return std::unexpected(stored.error().text());

  const TextValues found = text_values_and_amounts(text);
  const std::vector<std::string> words = sentence_words(text);

  struct Kept {
    ActionKind verb;
    VerbLimits limits;
  };
  std::vector<Kept> kept;
  for (const VerbGroup& group : verb_groups()) {
    if (pack_word_hits(words, group.triggers) == 0) continue;
    if (found.values.empty()) continue;
    if (moves_money(group.verb) && found.amounts.empty()) continue;
    if (auto limits = verb_rule_limits(engine.rules, group.verb)) kept.push_back({group.verb, *limits});
  }
  if (kept.empty()) return GrantTexts{};

  GrantProposal proposal;
  proposal.values = found.values;
  proposal.max_uses = kGrantUses;
  if (!found.amounts.empty()) proposal.max_amount = *std::max_element(found.amounts.begin(), found.amounts.end());
  for (const Kept& k : kept) {
    proposal.verbs.push_back(k.verb);
    lower_to(proposal.max_uses, k.limits.count);
    if (proposal.max_amount && moves_money(k.verb)) lower_to(proposal.max_amount, k.limits.amount);
  }
  proposal.expires_at = now + kGrantSeconds;

  // A new grant replaces every earlier one, whichever agent it was for.
  std::vector<std::string> earlier;
  for (const Approval& approval : engine.asks.approvals) {
    if (approval.kind == ApprovalKind::Mandate) earlier.push_back(approval.id);
  }
  for (const std::string& id : earlier) {
    if (auto removed = remove_approval(engine.asks, id); !removed) return std::unexpected(removed.error().text());
  }

  GrantRecord record{"", std::string(agent), std::string(kGrantSource), now, proposal};
  record.id = sha256_hex(grant_record_json(record)).substr(0, 12);
  const std::string canonical = grant_record_json(record);

  for (const ActionKind verb : proposal.verbs) {
    Approval mandate;
    mandate.id = "mandate-" + record.id + "-" + std::string(action_kind_name(verb));
    mandate.kind = ApprovalKind::Mandate;
    mandate.agent_id = std::string(agent);
    mandate.action = verb;
    mandate.allowed_values = proposal.values;
    if (moves_money(verb)) {
      mandate.max_amount = proposal.max_amount;
      mandate.currency = currency_of_largest_amount(text);
    }
    mandate.expires_at = proposal.expires_at;
    mandate.max_uses = proposal.max_uses;
    if (auto ok = store_approval(engine.asks, mandate); !ok) return std::unexpected(ok.error().text());
  }

  std::optional<SignedDoc> signed_doc;
  if (engine.owner_key) signed_doc = sign_canonical(*engine.owner_key, canonical);

  Json body = Json::object();
  body.set("event", "grant");
  body.set("expires_at", proposal.expires_at);
  body.set("grant", record.id);
  body.set("max_amount", or_null(proposal.max_amount));
  body.set("max_uses", or_null(proposal.max_uses));
  body.set("payload_sha256", sha256_hex(canonical));
  body.set("sig", signed_doc ? Json(signed_doc->sig) : Json(nullptr));
  body.set("signed", signed_doc.has_value());
  body.set("source", kGrantSource);
  body.set("values", static_cast<std::int64_t>(proposal.values.size()));
  body.set("verbs", verbs_json(proposal.verbs));
  if (auto logged = append_log_entry(engine.log, "grant", body, now); !logged) {
    return std::unexpected(logged.error().text());
  }

  if (engine.data_dir && signed_doc) {
    append_line(*engine.data_dir / kGrantsFile, signed_doc_write_compact(*signed_doc) + "\n");
  }

  return GrantTexts{grant_summary(proposal, 0, offset), grant_summary(proposal, 1, offset)};
}

}  // namespace korva
