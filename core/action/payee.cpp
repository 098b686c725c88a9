#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/tool_parts.hpp"
#include "core/action/values_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

// What an MCP call's input says of the money it moves: the amount, the
// payee and the currency, and the texts that tell the person where money
// or a message goes.

namespace korva {
namespace tool_parts {
namespace {

using text::contains;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr std::string_view kAmountMinorMembers[] = {"amount_cents", "amount_minor", "amountInCents"};
constexpr std::string_view kCurrencyMembers[] = {"currency", "currency_code", "currencyCode", "curr"};

bool is_destination_name(std::string_view lower_name) {
  if (in_list(lower_name, {"to", "dest", "destination", "address", "email", "phone", "card", "bic", "swift", "receiver",
                           "merchant", "vendor", "customer", "sort_code", "routing_number"})) {
    return true;
  }
  // "acct" and "bank" name account numbers and bank codes that other
  // spellings miss (acct_no, bank_code): they are part of where the money
  // goes, so a yes to one payee is not a yes to another.
  for (std::string_view part : {"iban", "account", "recipient", "payee", "beneficiary", "wallet", "transfer_to",
                                "pay_to", "creditor", "acct", "bank"}) {
    if (contains(lower_name, part)) return true;
  }
  return false;
}

std::int64_t cents_of(double value) {
  if (std::isnan(value)) return 0;
  const double cents = std::round(value * 100.0);
  if (cents >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (cents <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cents);
}

void collect_payee_parts(const Json& v, std::optional<std::string_view> name, std::vector<std::string>& out) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) collect_payee_parts(value, key, out);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) collect_payee_parts(element, name, out);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    const std::string_view trimmed = trim_white_space(v.as_string());
    if (trimmed.empty()) return;
    // In the form the value scans read, so that one account written in
    // full-width or other digits is one payee.
    text = lower_case(value_scan_form(trimmed));
  } else {
    return;
  }
  out.push_back(lower_name + "=" + text);
}

// A member that names the bank rather than the account: it comes beside an
// account member, which must be read for the payee to be known. Only these
// exact names: any other member that might hold an account must read.
bool names_only_the_bank(std::string_view lower_name) {
  return in_list(lower_name, {"bic", "swift", "bic_code", "swift_code", "bic_swift", "swift_bic", "biccode",
                              "swiftcode", "bicswift", "swiftbic"});
}

// Walks the payee members as collect_payee_parts does. `found` counts the
// members in which the value scans find a value; `unread` those in which
// they find none.
void read_payee_members(const Json& v, std::optional<std::string_view> name, std::size_t& found,
                        std::size_t& unread) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) read_payee_members(value, key, found, unread);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) read_payee_members(element, name, found, unread);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name) || names_only_the_bank(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    text = std::string(trim_white_space(v.as_string()));
    if (text.empty()) return;
  } else {
    return;
  }
  ++(values_without_amounts(text).empty() ? unread : found);
}

void collect_destination_texts(const Json& v, std::optional<std::string_view> name, std::vector<std::string>& out) {
  switch (v.type()) {
    case Json::Type::Object:
      for (const auto& [key, value] : v.as_object()) collect_destination_texts(value, key, out);
      return;
    case Json::Type::Array:
      for (const Json& element : v.as_array()) collect_destination_texts(element, name, out);
      return;
    default:
      break;
  }
  if (!name) return;
  const std::string lower_name = ascii_lower(*name);
  if (!is_destination_name(lower_name) || names_only_the_bank(lower_name)) return;
  std::string text;
  if (v.is_number()) {
    text = canonical_json(v);
  } else if (v.is_string()) {
    text = std::string(trim_white_space(v.as_string()));
  }
  if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) return;
  out.push_back(std::move(text));
}

}  // namespace

std::optional<std::int64_t> mcp_amount(const Json& input) {
  std::vector<std::int64_t> candidates;
  for (std::string_view name : kAmountMinorMembers) {
    const Json* v = input.find(name);
    if (v == nullptr || v->is_null()) continue;
    if (v->type() == Json::Type::Int) {
      candidates.push_back(v->as_int());
    } else if (v->type() == Json::Type::Uint) {
      candidates.push_back(
          static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint(), std::numeric_limits<std::int64_t>::max())));
    } else {
      // A count of cents that is not a whole number cannot be read.
      return std::nullopt;
    }
  }
  if (const Json* v = input.find("amount"); v != nullptr && !v->is_null()) {
    std::optional<double> value;
    if (v->type() == Json::Type::Int) value = static_cast<double>(v->as_int());
    if (v->type() == Json::Type::Uint) value = static_cast<double>(v->as_uint());
    if (v->is_float()) value = v->as_float();
    if (v->is_string()) value = parse_float_text(trim_white_space(v->as_string()));
    // An amount the tool states but that cannot be read leaves the amount
    // unknown rather than taking a smaller figure from elsewhere; so does
    // one that is not a finite number ("NaN" would otherwise count as 0).
    if (!value || !std::isfinite(*value)) return std::nullopt;
    candidates.push_back(cents_of(*value));
  }
  if (candidates.empty()) return std::nullopt;
  if (std::any_of(candidates.begin(), candidates.end(), [](std::int64_t c) { return c < 0; })) return std::nullopt;
  const std::int64_t amount = *std::max_element(candidates.begin(), candidates.end());
  // The amount is what is paid only when no other member pays more.
  if (pays_beyond_amount(input, amount, currency_in(input))) return std::nullopt;
  return amount;
}

// The payee of a call that moves money: the server, the destination host
// and every payee member as "name=value", sorted and each once; none when
// the input has no payee member.
std::optional<std::string> mcp_payee(std::string_view server, const std::optional<std::string>& destination,
                                     const Json& input) {
  std::vector<std::string> parts;
  collect_payee_parts(input, std::nullopt, parts);
  if (!parts.empty()) {
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    std::string payee = ascii_lower(server);
    payee += '|';
    payee += destination.value_or("");
    payee += '|';
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) payee += '|';
      payee += parts[i];
    }
    return payee;
  }
  return std::nullopt;
}

std::optional<std::string> currency_in(const Json& object) {
  for (std::string_view name : kCurrencyMembers) {
    const Json* v = object.find(name);
    if (v != nullptr && v->is_string()) return ascii_upper(trim_white_space(v->as_string()));
  }
  return std::nullopt;
}

}  // namespace tool_parts

using namespace tool_parts;

std::vector<std::string> destination_texts(const Json& input) {
  std::vector<std::string> out;
  collect_destination_texts(input, std::nullopt, out);
  return out;
}

bool payee_values_found(std::string_view tool_name, const Json& input) {
  if (!tool_name.starts_with("mcp__")) return false;
  std::size_t found = 0;
  std::size_t unread = 0;
  read_payee_members(input, std::nullopt, found, unread);
  return found > 0 && unread == 0;
}

}  // namespace korva
