#include "core/engine/ask_summary.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/iban.hpp"
#include "core/action/run_file_check.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

// At most this many destinations are named; the rest are counted.
constexpr std::size_t kNamedDestinations = 3;
constexpr std::size_t kDestinationChars = 60;
constexpr std::size_t kSubjectChars = 80;

// The text on one line, printable, cut after `chars` characters with "…".
std::string one_line(std::string_view raw, std::size_t chars) {
  std::string text = printable_text(raw);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\t'; }, ' ');
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return text.substr(0, i) + "\u2026";
    ++seen;
  }
  return text;
}

// An IBAN in the groups of four it is printed in, so that it can be read
// against an invoice; any other text as it is.
std::string destination_words(std::string_view raw) {
  if (const std::optional<std::string> iban = iban_compact(raw)) {
    std::string grouped;
    for (std::size_t i = 0; i < iban->size(); ++i) {
      if (i > 0 && i % 4 == 0) grouped += ' ';
      grouped += (*iban)[i];
    }
    return grouped;
  }
  return one_line(raw, kDestinationChars);
}

std::vector<std::string> destinations(const Request& request, std::string_view tool_name, const Json& tool_input) {
  std::vector<std::string> raw;
  if (tool_name.starts_with("mcp__")) raw = destination_texts(tool_input);
  if (raw.empty()) {
    for (const Param& param : request.params) {
      if (param.decisive && !param.value.empty() && std::find(raw.begin(), raw.end(), param.value) == raw.end()) {
        raw.push_back(param.value);
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& text : raw) {
    std::string words = destination_words(text);
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  const std::size_t named = std::min(names.size(), kNamedDestinations);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > named) out += " and " + std::to_string(names.size() - named) + " more";
  return out;
}

std::string_view money_verb(ActionKind action) {
  switch (action) {
    case ActionKind::Pay: return "pay";
    case ActionKind::Spend: return "spend";
    case ActionKind::Trade: return "trade";
    case ActionKind::Withdraw: return "withdraw";
    default: return {};
  }
}

// Which way the money of a call goes. Most calls that move money pay it
// out; a service that takes card payments also charges a customer (money
// comes in) and refunds a payment it took (money goes back). Saying "pay"
// for either would tell the person the opposite of what happens.
enum class MoneyWay { Out, In, Refund };

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
  });
}

// The first non-empty text among the named members of the input, on one line.
std::string first_text(const Json& tool_input, std::span<const std::string_view> names) {
  if (!tool_input.is_object()) return {};
  for (std::string_view name : names) {
    const Json* v = tool_input.find(name);
    if (v == nullptr || !v->is_string()) continue;
    std::string text = destination_words(trim_white_space(v->as_string()));
    if (!text.empty()) return text;
  }
  return {};
}

constexpr std::string_view kPayerMembers[] = {"customer", "payer", "customer_id", "payer_id"};
constexpr std::string_view kRefundedMembers[] = {"charge", "payment_intent", "payment", "payment_id", "transaction"};

// The trimmed texts of the members that name who pays.
std::vector<std::string> payer_texts(const Json& tool_input) {
  std::vector<std::string> out;
  if (!tool_input.is_object()) return out;
  for (std::string_view name : kPayerMembers) {
    const Json* v = tool_input.find(name);
    if (v != nullptr && v->is_string() && !trim_white_space(v->as_string()).empty()) {
      out.emplace_back(trim_white_space(v->as_string()));
    }
  }
  return out;
}

MoneyWay money_way(const Request& request, std::string_view tool_name, const Json& tool_input) {
  if (request.action != ActionKind::Pay || !tool_name.starts_with("mcp__")) return MoneyWay::Out;
  const std::vector<std::string> words = tool_name_words(tool_name);
  if (has_word(words, {"refund", "refunds"})) return MoneyWay::Refund;
  if (has_word(words, {"charge", "charges"})) return MoneyWay::In;
  // A payment taken from a named customer, with no payee to send it to
  // besides the customer, comes in too (a card payment a shop asks for).
  const std::vector<std::string> payers = payer_texts(tool_input);
  if (payers.empty()) return MoneyWay::Out;
  for (const std::string& text : destination_texts(tool_input)) {
    if (std::find(payers.begin(), payers.end(), text) == payers.end()) return MoneyWay::Out;
  }
  return MoneyWay::In;
}

std::string amount_words(const Request& request) {
  const std::string currency = request.currency ? one_line(*request.currency, 8) : std::string();
  std::string out;
  if (request.amount) {
    out = minor_units_text(*request.amount);
    if (!currency.empty()) out += ' ' + currency;
  } else {
    out = "an amount Korva cannot read";
    if (!currency.empty()) out += " (" + currency + ")";
  }
  return out;
}

std::string money_summary(const Request& request, std::string_view tool_name, const Json& tool_input,
                          const std::vector<std::string>& to) {
  switch (money_way(request, tool_name, tool_input)) {
    case MoneyWay::In: {
      const std::string payer = first_text(tool_input, kPayerMembers);
      return "charge " + amount_words(request) + ": money comes in to you, from " +
             (payer.empty() ? std::string("a payer Korva cannot read") : payer);
    }
    case MoneyWay::Refund: {
      const std::string paid = first_text(tool_input, kRefundedMembers);
      std::string out = "refund " + amount_words(request);
      // A refund is made in the currency of the payment it returns.
      if (request.amount && !request.currency) out += " in the currency of the payment";
      out += ": money goes back to whoever made ";
      out += paid.empty() ? std::string("a payment Korva cannot read") : "payment " + paid;
      return out;
    }
    case MoneyWay::Out:
      break;
  }
  // Who pays is no payee: when the call names a payee besides, the payer's
  // name is left out of where the money goes.
  std::vector<std::string> payees = to;
  if (tool_name.starts_with("mcp__")) {
    std::vector<std::string> payers;
    for (const std::string& text : payer_texts(tool_input)) payers.push_back(destination_words(text));
    std::vector<std::string> others;
    for (const std::string& name : payees) {
      if (std::find(payers.begin(), payers.end(), name) == payers.end()) others.push_back(name);
    }
    if (!others.empty()) payees = std::move(others);
  }
  std::string out(money_verb(request.action));
  out += ' ' + amount_words(request);
  if (!payees.empty()) {
    out += request.action == ActionKind::Trade ? " with " : " to ";
    out += joined(payees);
  } else if (request.action == ActionKind::Pay || request.action == ActionKind::Withdraw) {
    out += " to an account Korva cannot read";
  }
  return out;
}

// What kind of message a sending tool sends, from the words of its name.
std::string_view message_kind(std::string_view tool_name) {
  const std::vector<std::string> words = tool_name_words(tool_name);
  const auto has = [&](std::initializer_list<std::string_view> wanted) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
      return std::find(wanted.begin(), wanted.end(), w) != wanted.end();
    });
  };
  if (has({"mail", "email", "gmail", "outlook", "smtp"})) return "an email";
  if (has({"message", "sms", "text", "chat", "slack", "whatsapp", "telegram", "post"})) return "a message";
  return "something";
}

std::string subject_of(const Json& tool_input) {
  if (!tool_input.is_object()) return {};
  for (std::string_view name : {"subject", "title"}) {
    const Json* v = tool_input.find(name);
    if (v != nullptr && v->is_string()) {
      const std::string text = one_line(trim_white_space(v->as_string()), kSubjectChars);
      if (!text.empty()) return text;
    }
  }
  return {};
}

}  // namespace

std::string minor_units_text(std::int64_t minor) {
  const bool negative = minor < 0;
  // Worked out in unsigned so that the smallest value has a magnitude too.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(minor + 1)) + 1 : static_cast<std::uint64_t>(minor);
  std::string cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) cents.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

std::string ask_summary(const Request& request, std::string_view tool_name, const Json& tool_input) {
  if (moves_money_or_withdraws(request.action)) {
    return money_summary(request, tool_name, tool_input, destinations(request, tool_name, tool_input));
  }
  if (request.action != ActionKind::Send && request.action != ActionKind::Share) return {};
  const std::vector<std::string> to = destinations(request, tool_name, tool_input);
  const std::string subject = tool_name.starts_with("mcp__") ? subject_of(tool_input) : std::string();
  if (to.empty() && subject.empty()) return {};
  std::string out = request.action == ActionKind::Send ? "send " + std::string(message_kind(tool_name)) : "share something";
  if (!to.empty()) out += " to " + joined(to);
  if (!subject.empty()) out += ", subject \u201c" + subject + "\u201d";
  return out;
}

}  // namespace korva
