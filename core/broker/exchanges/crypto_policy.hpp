#pragma once
// The person's crypto order policy and the daily loss cap. Before an order
// placed through an exchange connection is put to the decision, it is held
// against the pairs the person allows, the largest amount per order, the
// distance of a limit price from the market price and the losses recorded
// today. A refusal carries the English text the agent is shown; an order is
// never sent when a check cannot be made.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/policy/spend.hpp"

namespace korva {

// The file crypto.json. Every field may be absent.
struct Policy {
  std::vector<std::string> pairs;                    // the pairs an order may use
  std::optional<std::int64_t> max_order_cents;       // highest order amount
  std::optional<double> band_percent;                // largest distance from the market price
  std::optional<std::int64_t> daily_loss_cap_cents;  // the day's losses at which orders stop
  std::vector<std::string> demo;                     // exchange ids signed for demo mode

  friend bool operator==(const Policy&, const Policy&) = default;
};

// Reads crypto.json (an object, or the array of the five fields in the
// order above). Unknown keys are ignored; a key given twice, a value of the
// wrong type or text after the value fails the whole read.
ReadResult<Policy> parse_crypto_policy(std::string_view text);

// The pair with every character that is not an ASCII letter or digit
// removed and the letters upper-cased: btc/usd and BTC-USD give BTCUSD.
std::string normalize_pair(std::string_view pair);

// The exchange's own id of a market, normalised: the pair normalised, then
// looked up in the exchange profile's alias table, where an alias or the id
// itself gives the id (so XBT/USD, BTC/USD, XBTUSD and XXBTZUSD are one
// Kraken market). A pair the table does not name stays as normalised.
std::string market_id(std::string_view exchange_id, std::string_view pair);

// Market prices posted by the person, keyed "<exchange id>:<PAIR>" with the
// pair normalised; held in memory only.
using MarketPrices = std::map<std::string, double, std::less<>>;

// The key of a pair's market price on an exchange: "<exchange id>:" and the
// pair's market id.
std::string market_price_key(std::string_view exchange_id, std::string_view pair);

struct OrderRefusal {
  enum class Kind { NotInPairs, LossCap, OverMax, TooFar, NoMarket };
  Kind kind = Kind::NoMarket;
  std::string pair;          // NotInPairs: the pair as the order gave it
  std::int64_t amount = 0;   // OverMax, in cents
  std::int64_t max = 0;      // OverMax, in cents
  double price = 0;          // TooFar
  double market = 0;         // TooFar

  // The English text the agent is shown.
  std::string message_en() const;

  friend bool operator==(const OrderRefusal&, const OrderRefusal&) = default;
};

// Checking an order failed inside the broker; the order is not sent.
struct OrderCheckFailure {
  friend bool operator==(const OrderCheckFailure&, const OrderCheckFailure&) = default;
};

inline constexpr std::string_view kOrderInternalMessage =
    "Korva had an internal problem while checking this order, so it was NOT sent.";

// The number with the fewest decimal digits that read back as the same
// value, never with an exponent: 100.0 gives 100, 0.0000001 gives 0.0000001.
std::string plain_number_text(double value);

// What the broker holds for the order checks. The policy and the prices
// each have their own lock, always taken in that order; the losses store
// has its own lock inside the spend ledger, taken and released before.
struct OrderPolicyState {
  mutable std::mutex policy_mutex;
  Policy policy;
  mutable std::mutex prices_mutex;
  MarketPrices prices;
  // The spend ledger over losses.db, when it could be opened.
  std::optional<SpendLedger> losses;
  // The daily loss cap read from crypto.json at start-up, whether or not
  // losses.db opened: a cap that is set but cannot be checked refuses.
  std::optional<std::int64_t> daily_loss_cap_cents;
};

// Allowed (no refusal), a refusal, or an internal failure. The checks run
// in this order: the loss flag (today's UTC losses at or above the cap, or
// unreadable), the pair, the loss cap, the maximum amount, the price band.
// `now` is the current Unix time in seconds. The tool input is the
// classified place-order input: "pair", "amount_cents" and "price" are read.
// An absent or null price is a market order and needs no band test; a price
// that is not a number, or a market price that is not above zero, cannot be
// checked and gives NoMarket. A cap set without a losses store is an
// internal failure.
std::expected<std::optional<OrderRefusal>, OrderCheckFailure> check_order(OrderPolicyState& state,
                                                                          std::string_view exchange_id,
                                                                          const Json& tool_input, std::int64_t now);

// The pipeline's answers when an order is not sent: 403 with
// {"error": "korva_blocked", "outcome": "deny", "message_en": <the refusal's
// text>}, and 500 with "korva_internal" and the internal text.
std::pair<int, Json> order_refusal_reply(const OrderRefusal& refusal);
std::pair<int, Json> order_failure_reply();

}  // namespace korva
