#include "core/broker/exchanges/crypto_policy.hpp"

#include "core/broker/exchanges/profile_registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace korva {
namespace {

ReadResult<std::vector<std::string>> read_texts(const Json& v) { return read_list<std::string>(v, read_string); }

// Cents written as units, a point and two digits; the sign goes in front.
std::string cents_text(std::int64_t cents) {
  const std::uint64_t magnitude =
      cents < 0 ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  std::string out = cents < 0 ? "-" : "";
  out += std::to_string(magnitude / 100);
  out += '.';
  const std::uint64_t rest = magnitude % 100;
  if (rest < 10) out += '0';
  out += std::to_string(rest);
  return out;
}

OrderRefusal refusal(OrderRefusal::Kind kind) {
  OrderRefusal r;
  r.kind = kind;
  return r;
}

}  // namespace

ReadResult<Policy> parse_crypto_policy(std::string_view text) {
  return read_from_text<Policy>(text, [](const Json& v) -> ReadResult<Policy> {
    Policy p;
    if (auto err = read_record(v, "struct Policy",
                               {defaulted("pairs", p.pairs, read_texts),
                                optional("max_order_cents", p.max_order_cents, read_i64),
                                optional("band_percent", p.band_percent, read_f64),
                                optional("daily_loss_cap_cents", p.daily_loss_cap_cents, read_i64),
                                defaulted("demo", p.demo, read_texts)})) {
      return std::unexpected(std::move(*err));
    }
    return p;
  });
}

std::string normalize_pair(std::string_view pair) {
  std::string out;
  for (const char c : pair) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

std::string market_id(std::string_view exchange_id, std::string_view pair) {
  std::string normalized = normalize_pair(pair);
  const auto profile = lookup_profile(exchange_id);
  if (!profile) return normalized;
  for (const auto& [alias, id] : profile->pairs) {
    if (normalize_pair(alias) == normalized || normalize_pair(id) == normalized) return normalize_pair(id);
  }
  return normalized;
}

std::string market_price_key(std::string_view exchange_id, std::string_view pair) {
  std::string key(exchange_id);
  key += ':';
  key += market_id(exchange_id, pair);
  return key;
}

std::string plain_number_text(double value) {
  // The shortest digits that read back as the same value, in scientific
  // form; the exponent is then written out as plain digits.
  char buf[64];
  const auto [end, error] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (error != std::errc()) return "0";
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // "inf" or "nan", which no check writes
  std::string_view mantissa = text.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string OrderRefusal::message_en() const {
  switch (kind) {
    case Kind::NotInPairs: return pair + " is not on your list of pairs. Korva did NOT send the order.";
    case Kind::LossCap: return "Today's loss limit is reached. Korva did NOT send the order.";
    case Kind::OverMax:
      return "This order is " + cents_text(amount) + " but your limit per order is " + cents_text(max) +
             ". Korva did NOT send it.";
    case Kind::TooFar:
      return "The price " + plain_number_text(price) + " is too far from the market price " +
             plain_number_text(market) + ". Korva did NOT send the order.";
    case Kind::NoMarket:
      return "Korva cannot check the price of this order against the market right now, so it did NOT send it.";
  }
  return "";
}

std::expected<std::optional<OrderRefusal>, OrderCheckFailure> check_order(OrderPolicyState& state,
                                                                          std::string_view exchange_id,
                                                                          const Json& tool_input, std::int64_t now) {
  // The losses are read first, under the spend ledger's own lock, before
  // the policy and price locks are taken. The day is the UTC day.
  bool loss_flag = false;
  if (state.daily_loss_cap_cents) {
    // A cap the person set but that cannot be checked is not dropped: no
    // order goes out until the losses can be read again.
    if (!state.losses) return std::unexpected(OrderCheckFailure{});
    const SpendResult<SpendTotals> totals = spend_totals(*state.losses, now, 0);
    loss_flag = !totals || totals->spent_today >= *state.daily_loss_cap_cents;
  }

  const std::lock_guard policy_lock(state.policy_mutex);
  const std::lock_guard prices_lock(state.prices_mutex);
  const Policy& policy = state.policy;

  const Json* pair_value = tool_input.find("pair");
  const std::string pair = pair_value != nullptr && pair_value->is_string() ? pair_value->as_string() : "";
  const std::string normalized = market_id(exchange_id, pair);
  // A pair with no letter or digit names nothing, so it matches no entry,
  // not even one of the person's entries that also normalises to nothing.
  // The person's entries and the order's pair are compared as the
  // exchange's own market ids, so every alias of one market matches.
  const bool listed = !normalized.empty() && std::any_of(policy.pairs.begin(), policy.pairs.end(), [&](const std::string& p) {
    return market_id(exchange_id, p) == normalized;
  });
  if (!listed) {
    OrderRefusal r = refusal(OrderRefusal::Kind::NotInPairs);
    r.pair = pair;
    return r;
  }

  if (loss_flag) return refusal(OrderRefusal::Kind::LossCap);

  if (policy.max_order_cents) {
    const std::optional<std::int64_t> amount = json_int64(tool_input.find("amount_cents"));
    if (!amount) return refusal(OrderRefusal::Kind::NoMarket);
    if (*amount > *policy.max_order_cents) {
      OrderRefusal r = refusal(OrderRefusal::Kind::OverMax);
      r.amount = *amount;
      r.max = *policy.max_order_cents;
      return r;
    }
  }

  if (policy.band_percent) {
    const auto found = state.prices.find(market_price_key(exchange_id, pair));
    if (found == state.prices.end()) return refusal(OrderRefusal::Kind::NoMarket);
    const double market = found->second;
    const Json* price_value = tool_input.find("price");
    if (price_value != nullptr && !price_value->is_null()) {
      // A price that is not a finite number, or a market price of zero or
      // below, leaves no distance to measure: the price cannot be checked.
      double price = 0;
      if (price_value->type() == Json::Type::Int) price = static_cast<double>(price_value->as_int());
      else if (price_value->type() == Json::Type::Uint) price = static_cast<double>(price_value->as_uint());
      else if (price_value->is_float()) price = price_value->as_float();
      else return refusal(OrderRefusal::Kind::NoMarket);
      if (!std::isfinite(price) || !std::isfinite(market) || !(market > 0)) {
        return refusal(OrderRefusal::Kind::NoMarket);
      }
      const double distance = std::fabs(price - market) / market * 100.0;
      if (distance > *policy.band_percent) {
        OrderRefusal r = refusal(OrderRefusal::Kind::TooFar);
        r.price = price;
        r.market = market;
        return r;
      }
    }
  }
  return std::optional<OrderRefusal>();
}

std::pair<int, Json> order_refusal_reply(const OrderRefusal& r) {
  Json body = Json::object();
  body.set("error", "korva_blocked");
  body.set("message_en", r.message_en());
  body.set("outcome", "deny");
  return {403, std::move(body)};
}

std::pair<int, Json> order_failure_reply() {
  Json body = Json::object();
  body.set("error", "korva_internal");
  body.set("message_en", kOrderInternalMessage);
  body.set("outcome", "deny");
  return {500, std::move(body)};
}

}  // namespace korva
