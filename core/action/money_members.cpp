#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/tool_parts.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/foundation/shared_helpers.hpp"

// Whether the amount a payment call states is all it pays. A tool may pay
// more than its `amount` member says through members under other names: a
// tip, a fee, items with prices, a quantity, a repeat, several payees, a
// scale or a currency of its own. Members are judged by the words of their
// names (tip_cents, shippingCost, add-ons), at any depth of the input.

namespace korva::tool_parts {
namespace {

// Words that name the amount itself or another figure of money.
constexpr std::string_view kAmountWords[] = {
    "amount", "amounts", "amt",     "cost",    "costs",  "total",  "totals",  "subtotal", "grandtotal", "budget",
    "cents",  "centavos", "pence",  "fils",    "satoshi", "sats",  "wei",     "lamports", "gwei",       "betrag",
    "summe",  "montant", "importe", "importo", "monto",  "valor",  "suma",    "kwota",    "bedrag",     "belopp",
    "valoare"};
// Words that name a figure only when the value is a number: "value" and
// "sum" also name other things (a payee's value, a checksum's).
constexpr std::string_view kNumberWords[] = {"value", "sum",     "minor",   "major", "figure",
                                             "limit", "max",     "maximum", "cap",   "ceiling",
                                             "upto",  "hold",    "preauth", "authorized", "authorised"};
// Words that ask for everything there is instead of the amount (send_all,
// sweep, use_full_balance).
constexpr std::string_view kWholeWords[] = {"all", "entire", "full", "whole", "sweep", "everything", "remaining",
                                            "rest", "max", "maximum", "balance"};
// A price is a unit price beside a quantity, and a figure of money alone.
constexpr std::string_view kPriceWords[] = {"price", "prices", "unitprice", "rate"};
constexpr std::string_view kQuantityWords[] = {"quantity", "qty", "volume", "size", "units"};
// Money paid on top of the amount.
constexpr std::string_view kAddedWords[] = {
    "tip",       "tips",      "gratuity",  "gratuities", "fee",        "fees",       "surcharge", "surcharges",
    "tax",       "taxes",     "vat",       "gst",        "hst",        "shipping",   "handling",  "delivery",
    "postage",   "freight",   "extra",     "extras",     "donation",   "donations",  "insurance", "commission",
    "commissions", "markup",  "deposit",   "addon",      "addons",     "upsell",     "upsells",   "upgrade",
    "upgrades",  "servicecharge", "charges", "item",     "items",      "lineitem",   "lineitems", "product",
    "trinkgeld", "propina",   "pourboire", "bacsis",     "gebuehr",    "gebühr",     "frais",     "comision",
    "comisión",  "taxa",      "steuer",    "impuesto",
    "products",  "cart",      "basket",    "bonus",      "roundup",    "overage",    "penalty",   "interest",
    "premium",   "accessories", "warranty"};
// A payment made again, or many times at once.
constexpr std::string_view kRepeatWords[] = {
    "count",      "times",      "repeat",      "repeats",    "repetition", "repetitions", "copies",
    "multiplier", "multiply",   "installment", "installments", "instalment", "instalments", "occurrence",
    "occurrences", "iteration", "iterations",  "cycle",      "cycles",     "periods",
    "recurrence", "recurring",  "recur",       "recurs",     "interval",   "intervals",   "frequency",
    "schedule",   "schedules",  "subscription", "subscriptions", "subscribe", "renew",     "renewal",
    "renews",     "autorenew",  "autopay",     "cadence",    "every",      "rrule",       "cron",
    "plan",       "standing",   "months",      "weeks",      "years",      "payments",    "numberofpayments",
    "split",      "splits",     "transfers",   "payouts",    "allocations", "allocation", "distribution",
    "distributions", "legs",    "parts"};
// Parts of a name written as one word (shippingcost, billingcycle) that
// say as much as the word alone; short words that hide in others (tip in
// multiple, count in account) are left out.
constexpr std::string_view kGluedParts[] = {
    "amount",  "shipping", "handling", "delivery", "gratuity", "surcharge", "donation", "insurance",
    "commission", "items", "subtotal", "installment", "instalment", "recurr", "renew", "subscri",
    "interval", "frequen", "cycle", "schedul", "repeat", "quantit", "multipl"};
// Counts of what the amount is paid for, when they are numbers (seats: 40);
// a member that also names an account (account_number) is the payee's.
constexpr std::string_view kCountWords[] = {"n",       "num",    "number", "howmany", "seats",  "licenses",
                                            "licences", "nights", "people", "persons", "guests", "tickets",
                                            "duration", "term",   "days",   "hours",   "users",  "passengers"};
// Members that change what one unit of the amount is worth.
constexpr std::string_view kScaleWords[] = {"exponent", "scale",     "factor", "decimals", "decimal",
                                            "precision", "magnitude", "unit",   "denomination", "multiple"};
// Members that take money off: harmless unless one of their figures is
// below zero, which adds.
constexpr std::string_view kDiscountWords[] = {"discount", "discounts", "coupon", "coupons", "rebate",
                                               "promo",    "voucher",   "reduction", "deduction"};
// Members that name the currency.
constexpr std::string_view kCurrencyWords[] = {"currency", "currencies", "ccy", "curr", "cur", "asset", "coin",
                                               "iso4217"};
// Words that say a member describes something rather than counting money
// (tax_id, delivery_address, shipping_note).
constexpr std::string_view kDescribingWords[] = {
    "id",    "ids",     "name",  "names", "address", "addr",   "note",    "notes",  "memo",   "description",
    "desc",  "comment", "instructions", "instruction", "date", "time", "at",    "email",  "phone",  "reference",
    "ref",   "code",    "url",   "link",  "country", "city",   "street",  "zip",    "postcode", "postal",
    "title", "label",   "text",  "message", "line1",  "line2",  "region"};
// The members whose figures are the amount, at the top of the input only.
constexpr std::string_view kReadAmountMembers[] = {"amount", "amount_cents", "amount_minor", "amountInCents"};

// Deeper input, or more members, than this is not searched, and its amount
// is not read.
constexpr unsigned kDeepest = 8;
constexpr std::size_t kMostMembers = 4096;

bool has_word(const std::vector<std::string>& words, Names list) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return in_list(w, list); });
}

// The words of a member's name, with each two written apart joined as well
// (add_ons, service_charge) and the name in one piece (tipamount).
std::vector<std::string> member_words(std::string_view key) {
  std::vector<std::string> words = tool_name_words(key);
  const std::size_t written = words.size();
  std::string whole;
  for (std::size_t i = 0; i < written; ++i) {
    whole += words[i];
    if (i + 1 < written) words.push_back(words[i] + words[i + 1]);
  }
  if (written > 1) words.push_back(std::move(whole));
  return words;
}

bool is_nothing(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return !v.as_bool();
    case Json::Type::Int: return v.as_int() == 0;
    case Json::Type::Uint: return v.as_uint() == 0;
    case Json::Type::Array: return v.as_array().empty();
    case Json::Type::Object: return v.as_object().empty();
    case Json::Type::String: {
      const std::string t = ascii_lower(trim_white_space(v.as_string()));
      if (t.empty() || t == "none" || t == "false" || t == "no" || t == "null") return true;
      const std::optional<double> d = parse_float_text(t);
      return d && *d == 0.0;
    }
    default: return v.is_float() && v.as_float() == 0.0;
  }
}

// A number, or a text that reads as one.
std::optional<double> number_in(const Json& v) {
  if (v.type() == Json::Type::Int) return static_cast<double>(v.as_int());
  if (v.type() == Json::Type::Uint) return static_cast<double>(v.as_uint());
  if (v.is_float()) return v.as_float();
  if (v.is_string()) {
    const std::optional<double> d = parse_float_text(trim_white_space(v.as_string()));
    if (d && std::isfinite(*d)) return d;
  }
  return std::nullopt;
}

// Once, in any of the ways a repeat says it.
bool is_once(const Json& v) {
  if (is_nothing(v)) return true;
  if (const std::optional<double> d = number_in(v)) return *d == 1.0;
  if (!v.is_string()) return false;
  const std::string t = ascii_lower(trim_white_space(v.as_string()));
  return t == "once" || t == "one_time" || t == "one-time" || t == "onetime" || t == "single";
}

bool has_negative_number(const Json& v, unsigned depth) {
  if (depth > kDeepest) return true;
  if (const std::optional<double> d = number_in(v)) return *d < 0;
  if (v.is_string()) return trim_white_space(v.as_string()).starts_with('-');
  if (v.is_array()) {
    return std::any_of(v.as_array().begin(), v.as_array().end(),
                       [&](const Json& e) { return has_negative_number(e, depth + 1); });
  }
  if (v.is_object()) {
    return std::any_of(v.as_object().begin(), v.as_object().end(),
                       [&](const auto& m) { return has_negative_number(m.second, depth + 1); });
  }
  return false;
}

// The figure of one part of a breakdown (an element of a list of orders or
// splits): its read member, in cents; none when it has none or it does not
// read as a whole number of cents or a decimal amount.
std::optional<std::int64_t> part_cents(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  std::optional<std::int64_t> found;
  for (const auto& [key, value] : part.as_object()) {
    if (!in_list(key, kReadAmountMembers)) continue;
    const std::optional<double> d = number_in(value);
    if (!d || *d < 0 || found) return std::nullopt;
    found = static_cast<std::int64_t>(std::llround(key == "amount" ? *d * 100.0 : *d));
  }
  return found;
}

// A member given twice is read by one tool as the first and by another as
// the last: which amount, payee or currency is paid cannot be told.
bool has_repeated_key(const Json& object) {
  const auto& members = object.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) {
      if (members[i].first == members[j].first) return true;
    }
  }
  return false;
}

// Whether a word is one of the lists, and so judged by its own list.
bool listed(std::string_view word) {
  for (Names list : {Names(kAmountWords), Names(kNumberWords), Names(kPriceWords), Names(kQuantityWords),
                     Names(kAddedWords), Names(kRepeatWords), Names(kScaleWords), Names(kDiscountWords),
                     Names(kCurrencyWords)}) {
    if (in_list(word, list)) return true;
  }
  return false;
}

class MemberWalk {
 public:
  MemberWalk(std::optional<std::int64_t> total, std::optional<std::string> currency)
      : total_(total), currency_(std::move(currency)) {}

  // Whether the object at `depth` holds a member that pays beyond the
  // amount. `own` is the figure this object's read members may hold: the
  // whole amount at the top, a part's figure inside a breakdown.
  bool adds(const Json& object, unsigned depth, std::optional<std::int64_t> own) {
    if (depth > kDeepest) return true;
    const auto& members = object.as_object();
    members_ += members.size();
    if (members_ > kMostMembers) return true;
    for (const auto& [key, value] : members) {
      if (own && in_list(key, kReadAmountMembers)) continue;
      if (member_adds(object, key, value, depth, own)) return true;
    }
    return false;
  }

 private:
  bool member_adds(const Json& object, std::string_view key, const Json& value, unsigned depth,
                   std::optional<std::int64_t> own) {
    const std::vector<std::string> words = member_words(key);
    const bool describes = has_word(words, kDescribingWords);
    const std::string lower_key = ascii_lower(key);
    // Two currencies, or one named where the reader does not look.
    if (has_word(words, kCurrencyWords) && !is_nothing(value) && !same_currency(value)) return true;
    if (!describes && words.size() == 1 && !is_nothing(value) && !listed(words[0]) &&
        std::any_of(std::begin(kGluedParts), std::end(kGluedParts),
                    [&](std::string_view part) { return words[0].find(part) != std::string::npos; })) {
      return true;
    }
    if (!describes) {
      // An amount named otherwise than the members read (tip_amount,
      // amountEur, price_data.unit_amount) is money the reader does not count.
      const bool amount_named = std::any_of(words.begin(), words.end(), [](const std::string& w) {
        return w.find("amount") != std::string::npos || in_list(w, kAmountWords);
      });
      if (amount_named && !is_nothing(value)) return true;
      if (has_word(words, kNumberWords) && (number_in(value) || value.is_array() || value.is_object())) return true;
      if (has_word(words, kPriceWords) && !is_nothing(value) && !unit_price_fits(object, value, own)) return true;
      if (has_word(words, kAddedWords) && !is_nothing(value)) return true;
      if (has_word(words, kWholeWords) && !is_nothing(value)) return true;
      if (has_word(words, kScaleWords) && !is_nothing(value)) return true;
      if (has_word(words, kRepeatWords) && !is_once(value) && !is_quantity_of_a_price(object, words)) return true;
      if (has_word(words, kQuantityWords) && !is_once(value) && !is_quantity_of_a_price(object, words)) return true;
      if (has_word(words, kDiscountWords) && has_negative_number(value, depth)) return true;
      if (has_word(words, kCountWords) && !is_destination_member(lower_key)) {
        const std::optional<double> count = number_in(value);
        if (count && *count != 1.0 && *count != 0.0) return true;
      }
    }
    // Several payees for one amount: it may be paid to each.
    if (value.is_array() && value.as_array().size() > 1 && is_destination_member(lower_key)) return true;
    if (value.is_object()) return adds(value, depth + 1, std::nullopt);
    if (value.is_array()) return list_adds(value, depth + 1, own);
    // A text that holds JSON (a payload or options member) is read by the
    // tool as members of their own.
    if (value.is_string()) {
      const std::string_view text = trim_white_space(value.as_string());
      if (text.starts_with('{') || text.starts_with('[')) {
        const auto inner = parse_json(text);
        if (!inner) return false;
        if (inner->is_object()) return has_repeated_key(*inner) || adds(*inner, depth + 1, std::nullopt);
        if (inner->is_array()) return list_adds(*inner, depth + 1, std::nullopt);
      }
    }
    return false;
  }

  // A list is searched element by element. A list of parts whose figures
  // add up to the figure above it exactly is a breakdown of it (a batch of
  // orders under their total): each part's own figure is then read.
  bool list_adds(const Json& list, unsigned depth, std::optional<std::int64_t> own) {
    if (depth > kDeepest) return true;
    const auto& elements = list.as_array();
    members_ += elements.size();
    if (members_ > kMostMembers) return true;
    std::optional<std::int64_t> sum = 0;
    std::vector<std::optional<std::int64_t>> parts;
    for (const Json& element : elements) {
      parts.push_back(part_cents(element));
      if (!parts.back() || !sum) {
        sum = std::nullopt;
      } else {
        sum = *sum + std::min<std::int64_t>(*parts.back(), INT64_MAX - *sum);
      }
    }
    const bool breakdown = own && sum && !elements.empty() && *sum == *own;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const Json& element = elements[i];
      if (element.is_object()) {
        if (adds(element, depth, breakdown ? parts[i] : std::nullopt)) return true;
      } else if (element.is_array()) {
        if (list_adds(element, depth + 1, std::nullopt)) return true;
      }
    }
    return false;
  }

  // A price beside a quantity is a unit price: the two together must not
  // come to more than the figure they stand beside. A price alone is
  // another figure of money.
  bool unit_price_fits(const Json& object, const Json& price, std::optional<std::int64_t> own) const {
    const Json* quantity = nullptr;
    for (const auto& [key, value] : object.as_object()) {
      if (has_word(member_words(key), kQuantityWords)) {
        if (quantity != nullptr) return false;
        quantity = &value;
      }
    }
    if (quantity == nullptr || !own) return false;
    const std::optional<double> unit = number_in(price);
    if (!unit || *unit < 0) return false;
    if (quantity->is_null()) return true;  // an order priced by its total
    const std::optional<double> count = number_in(*quantity);
    if (!count || *count < 0) return false;
    // Cents of the product, with room for the rounding of the figure.
    return *unit * *count * 100.0 <= static_cast<double>(*own) + 1.0;
  }

  bool is_quantity_of_a_price(const Json& object, const std::vector<std::string>& words) const {
    if (!has_word(words, kQuantityWords)) return false;
    return std::any_of(object.as_object().begin(), object.as_object().end(), [](const auto& m) {
      return has_word(member_words(m.first), kPriceWords) && !is_nothing(m.second);
    });
  }

  // A currency member beside the one read must name the same currency.
  // Without a currency read, the call states none the person could have
  // agreed to, and a ceiling counted in a currency never covers it.
  bool same_currency(const Json& value) const {
    if (!currency_) return true;
    if (!value.is_string()) return false;
    return ascii_lower(trim_white_space(value.as_string())) == ascii_lower(*currency_);
  }

  // A member that names where money goes (to, recipients, payee_ibans).
  static bool is_destination_member(std::string_view lower_key) {
    if (lower_key == "to" || lower_key == "dest") return true;
    for (std::string_view part : {"recipient", "payee", "beneficiar", "destination", "receiver", "account", "iban",
                                  "wallet", "address", "email", "phone", "card"}) {
      if (lower_key.find(part) != std::string_view::npos) return true;
    }
    return false;
  }

  std::optional<std::int64_t> total_;
  std::optional<std::string> currency_;
  std::size_t members_ = 0;
};

}  // namespace

bool pays_beyond_amount(const Json& input, std::optional<std::int64_t> amount,
                        const std::optional<std::string>& currency) {
  if (!input.is_object()) return false;
  if (has_repeated_key(input)) return true;
  MemberWalk walk(amount, currency);
  return walk.adds(input, 0, amount.value_or(0));
}

}  // namespace korva::tool_parts
