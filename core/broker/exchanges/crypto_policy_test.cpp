/*
 * Exercises the crypto order policy from reading its JSON text to answering a refused order. The
 * plain tests at the top check the parser, the pair and market keys and the number text against
 * tables of input and expected result. The OrderCheckTest fixture holds one OrderPolicyState with
 * a real losses database in a temporary directory; a test changes the policy, prices or losses in
 * it, and outcome() turns the result of check_order into one string to compare. The last test
 * starts from a Kraken request body, so classification and policy are tried together.
 */
#include "core/broker/exchanges/crypto_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "core/broker/exchanges/exchange_call.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// The error text is streamed only when the expectation fails, so error() is not called on a good
// value. The expectation is not fatal, because ASSERT macros need a function returning void; after
// a failure the caller carries on with a default Json.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Json();
}

// 2026-12-14 12:00:00 UTC, and the last second of the day before.
constexpr std::int64_t kNoon = 1797249600;
// Noon less 43200 seconds gives 1797206400, an exact multiple of 86400. The loss tests depend on
// this being the first second of a UTC day.
constexpr std::int64_t kDayStart = kNoon - 12 * 3600;

// Each text is given with the policy it must produce, or with none when the whole read must fail.
// Failing inputs are valid in all but one respect where possible, so a case points at one rule.
TEST(CryptoPolicyTest, ReadingTheFile) {
  struct Case {
    std::string text;
    std::optional<Policy> policy;  // none: the read fails
  };
  // Both the object form and the array form must give this value, which proves that the array is
  // read in the order of the struct's fields.
  Policy full;
  full.pairs = {"BTC/USD", "eth-usd"};
  full.max_order_cents = 10000;
  full.band_percent = 2.5;
  full.daily_loss_cap_cents = 5000;
  full.demo = {"kraken"};
  Policy only_band;
  only_band.band_percent = 5;
  // Null is accepted for the optional numbers and leaves them empty, but null for the list `demo`
  // fails. A whole number is accepted for band_percent, while 100.5 is refused for a cents field.
  // 9223372036854775808 is one above the largest int64, so it must fail and not wrap. Trailing
  // white space is allowed; any other trailing text is not, and neither is a sixth array element.
  const std::vector<Case> cases = {
      {R"({"pairs": ["BTC/USD", "eth-usd"], "max_order_cents": 10000, "band_percent": 2.5,
           "daily_loss_cap_cents": 5000, "demo": ["kraken"], "colour": "blue"})",
       full},
      {R"([["BTC/USD", "eth-usd"], 10000, 2.5, 5000, ["kraken"]])", full},
      {"{}", Policy{}},
      {R"({"max_order_cents": null, "band_percent": 5, "daily_loss_cap_cents": null})", only_band},
      {R"({"band_percent": 5} )", only_band},
      // A repeated key, a wrong type, text after the value.
      {R"({"pairs": [], "pairs": ["A"]})", std::nullopt},
      {R"({"max_order_cents": 100.5})", std::nullopt},
      {R"({"max_order_cents": "100"})", std::nullopt},
      {R"({"max_order_cents": 9223372036854775808})", std::nullopt},
      {R"({"band_percent": "5"})", std::nullopt},
      {R"({"pairs": "BTC/USD"})", std::nullopt},
      {R"({"pairs": [1]})", std::nullopt},
      {R"({"demo": null})", std::nullopt},
      {R"({} x)", std::nullopt},
      {R"({}{})", std::nullopt},
      {R"([[], 1, 2, 3, [], 4])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    const ReadResult<Policy> got = parse_crypto_policy(c.text);
    if (c.policy) {
      // This one is fatal because the next line dereferences the result, which is undefined when
      // it holds an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, *c.policy) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // Column 26 is the closing brace of this text, while the second key starts at column 15. The
  // position is thus where reading had got to, not where the repeated key stands.
  EXPECT_EQ(parse_crypto_policy(R"({"pairs": [], "pairs": []})").error().text(),
            "duplicate field `pairs` at line 1 column 26");
}

TEST(CryptoPolicyTest, PairsAndPricesAreKeyedByTheirLettersAndDigits) {
  EXPECT_EQ(normalize_pair("btc/usd"), "BTCUSD");
  EXPECT_EQ(normalize_pair("BTC-USD"), "BTCUSD");
  // Spaces, underscore, dot and colon all go, wherever they stand, and the digit stays.
  EXPECT_EQ(normalize_pair(" x_b.t c:1 "), "XBTC1");
  // The bytes of non-ASCII letters are dropped and not converted, so this pair ends up empty.
  EXPECT_EQ(normalize_pair("é/€"), "");
  // Kraken's aliases of one market all key its own id.
  EXPECT_EQ(market_price_key("kraken", "xbt/usd"), "kraken:XXBTZUSD");
  EXPECT_EQ(market_price_key("binance", "btc/usdt"), "binance:BTCUSDT");
}

TEST(CryptoPolicyTest, AliasesOfOneMarketAreOneMarket) {
  const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
      {"kraken", "XBT/USD", "XXBTZUSD"},  {"kraken", "BTC/USD", "XXBTZUSD"}, {"kraken", "xbtusd", "XXBTZUSD"},
      {"kraken", "XXBTZUSD", "XXBTZUSD"}, {"kraken", "btc-eur", "XXBTZEUR"}, {"kraken", "ETH/BTC", "XETHXXBT"},
      // A market the table does not name stays as it is, normalised.
      {"kraken", "DOT/USD", "DOTUSD"},
      // Another exchange's table is not consulted.
      {"binance", "XBT/USD", "XBTUSD"},   {"nowhere", "BTC/USD", "BTCUSD"},
  };
  // An unknown exchange such as "nowhere" is no error: the pair just comes back normalised.
  for (const auto& [exchange, pair, id] : cases) EXPECT_EQ(market_id(exchange, pair), id) << exchange << " " << pair;
}

TEST(CryptoPolicyTest, NumbersAreWrittenPlainWithTheFewestDigits) {
  // 0.30000000000000004 needs all its 17 digits to differ from 0.3, while 100.0 loses its fraction
  // altogether. 1e21 and 1.5e-10 are values that common formatting would write with an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {100.0, "100"},         {105.5, "105.5"},  {0.0000001, "0.0000001"}, {0.1, "0.1"},
      {1e21, "1000000000000000000000"},           {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"}, {-2.5, "-2.5"},        {0.0, "0"},
      {1.5e-10, "0.00000000015"}, {30000.0, "30000"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_number_text(value), text) << value;
}

// The fixture lists BTC/USD and opens an empty losses store, but sets no maximum, band or loss
// cap. Each limit is therefore off until a test turns it on, and a refusal can be traced to the
// limit that test set.
class OrderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.policy.pairs = {"BTC/USD"};
    auto ledger = open_spend_ledger(dir_ / "losses.db");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // `losses`.
    ASSERT_TRUE(ledger) << ledger.error().text();
    state_.losses.emplace(std::move(*ledger));
  }

  // The exchange is fixed to kraken, so pairs pass through Kraken's alias table in these tests.
  // `input` must be valid JSON, or parsed() reports a failure.
  std::expected<std::optional<OrderRefusal>, OrderCheckFailure> check(std::string_view input,
                                                                      std::int64_t now = kNoon) {
    return check_order(state_, "kraken", parsed(input), now);
  }

  // The English text of a refusal, "allowed" or "internal".
  std::string outcome(std::string_view input, std::int64_t now = kNoon) {
    const auto result = check(input, now);
    if (!result) return "internal";
    // The outer level tells whether the check could be made and the inner one whether it refused;
    // an empty inner value is an allowed order.
    return *result ? (*result)->message_en() : "allowed";
  }

  // Books `cents` at the Unix time `ts` in the same ledger that check_order reads. The ASSERT ends
  // only this helper, not the calling test, though the test is still marked as failed.
  void record_loss(std::int64_t cents, std::int64_t ts) {
    ASSERT_TRUE(reserve_spend(*state_.losses, "owner", "kraken", cents, ts, 0, std::nullopt, std::nullopt));
  }

  testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the ledger is gone by the time the directory
  // object is destroyed.
  OrderPolicyState state_;
};

constexpr std::string_view kNotInPairs = " is not on your list of pairs. Korva did NOT send the order.";
constexpr std::string_view kLossCap = "Today's loss limit is reached. Korva did NOT send the order.";
constexpr std::string_view kNoMarket =
    "Korva cannot check the price of this order against the market right now, so it did NOT send it.";

TEST_F(OrderCheckTest, PairsAreMatchedByTheirNormalForm) {
  EXPECT_EQ(outcome(R"({"pair": "btc-usd", "amount_cents": 5})"), "allowed");
  // With no maximum set, an absent amount does not matter.
  EXPECT_EQ(outcome(R"({"pair": "BTCUSD"})"), "allowed");
  EXPECT_EQ(outcome(R"({"pair": "ETH/USD"})"), "ETH/USD" + std::string(kNotInPairs));
  // A pair that is not a string, or is absent, is reported as empty text, so the message begins
  // with the space of kNotInPairs.
  EXPECT_EQ(outcome(R"({"pair": 7})"), std::string(kNotInPairs));
  EXPECT_EQ(outcome(R"({})"), std::string(kNotInPairs));
  // A pair with no letter or digit matches nothing, not even a listed entry
  // that also has none.
  state_.policy.pairs = {"/"};
  EXPECT_EQ(outcome(R"({"pair": "-"})"), "-" + std::string(kNotInPairs));
  // Without crypto.json the policy lists no pair.
  state_.policy = Policy{};
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD"})"), "BTC/USD" + std::string(kNotInPairs));
}

TEST_F(OrderCheckTest, EveryAliasOfAListedMarketMatches) {
  for (const std::string listed : {"XBT/USD", "BTC/USD", "XBTUSD", "XXBTZUSD"}) {
    // The policy's entry and the order's pair are both resolved through the alias table, so all
    // sixteen combinations must match whichever spelling stands on which side.
    state_.policy.pairs = {listed};
    for (const std::string_view pair : {"XXBTZUSD", "XBTUSD", "BTC/USD", "xbt-usd"}) {
      EXPECT_EQ(outcome(R"({"pair": ")" + std::string(pair) + R"("})"), "allowed") << listed << " / " << pair;
    }
    // The counter-check: a different Kraken market must stay refused under each spelling of the
    // listed one.
    EXPECT_EQ(outcome(R"({"pair": "XETHZUSD"})"), "XETHZUSD" + std::string(kNotInPairs)) << listed;
  }
}

TEST_F(OrderCheckTest, TheMaximumPerOrder) {
  // The limit is inclusive: 10000 passes and 10001 is refused. The case with the largest int64
  // must show every digit, which a double could not hold.
  state_.policy.max_order_cents = 10000;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"pair": "BTC/USD", "amount_cents": 10000})", "allowed"},
      {R"({"pair": "BTC/USD", "amount_cents": 0})", "allowed"},
      {R"({"pair": "BTC/USD", "amount_cents": 10001})",
       "This order is 100.01 but your limit per order is 100.00. Korva did NOT send it."},
      {R"({"pair": "BTC/USD", "amount_cents": 9223372036854775807})",
       "This order is 92233720368547758.07 but your limit per order is 100.00. Korva did NOT send it."},
      // An amount that is unknown or not a whole number cannot be held
      // against the maximum.
      {R"({"pair": "BTC/USD", "amount_cents": null})", std::string(kNoMarket)},
      {R"({"pair": "BTC/USD"})", std::string(kNoMarket)},
      {R"({"pair": "BTC/USD", "amount_cents": 50.5})", std::string(kNoMarket)},
      {R"({"pair": "BTC/USD", "amount_cents": "50"})", std::string(kNoMarket)},
      {R"({"pair": "BTC/USD", "amount_cents": 9223372036854775808})", std::string(kNoMarket)},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(outcome(input), text) << input;
  // Both amounts have a part below one whole unit, and 1205 must be written 12.05, keeping the
  // zero, not 12.5.
  state_.policy.max_order_cents = 1205;
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD", "amount_cents": 1234})"),
            "This order is 12.34 but your limit per order is 12.05. Korva did NOT send it.");
}

TEST_F(OrderCheckTest, ThePriceBand) {
  state_.policy.band_percent = 5;
  // No market price posted: refused, a market order too.
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD", "price": 100})"), kNoMarket);
  // A market order needs no distance test, yet with a band set it still needs a posted market
  // price.
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD", "price": null})"), kNoMarket);
  // The pair is right but the exchange is not, so this price must not be used for a Kraken order.
  state_.prices["other:BTCUSD"] = 100;
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD", "price": 100})"), kNoMarket);

  state_.prices[market_price_key("kraken", "BTC/USD")] = 100.0;
  // The band of 5 percent around 100 runs from 95 to 105 with both ends allowed; 105.5 is 5.5
  // percent away and refused. The lower-case pair finds the price because the key is built from
  // the market id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"pair": "btc/usd", "price": 105})", "allowed"},
      {R"({"pair": "btc/usd", "price": 95.0})", "allowed"},
      {R"({"pair": "btc/usd", "price": null})", "allowed"},
      {R"({"pair": "btc/usd"})", "allowed"},
      {R"({"pair": "btc/usd", "price": 105.5})",
       "The price 105.5 is too far from the market price 100. Korva did NOT send the order."},
      {R"({"pair": "btc/usd", "price": 0.0000001})",
       "The price 0.0000001 is too far from the market price 100. Korva did NOT send the order."},
      // A price that is there but is no number cannot be checked.
      {R"({"pair": "btc/usd", "price": "nan"})", std::string(kNoMarket)},
      {R"({"pair": "btc/usd", "price": "100"})", std::string(kNoMarket)},
      {R"({"pair": "btc/usd", "price": [100]})", std::string(kNoMarket)},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(outcome(input), text) << input;

  // A market price of zero or below leaves nothing to measure against.
  for (double market : {0.0, -100.0}) {
    state_.prices[market_price_key("kraken", "BTC/USD")] = market;
    // A price of 0 equals the first market price, so a plain comparison of the two would let it
    // through.
    EXPECT_EQ(outcome(R"({"pair": "btc/usd", "price": 0})"), kNoMarket) << market;
    EXPECT_EQ(outcome(R"({"pair": "btc/usd", "price": 100})"), kNoMarket) << market;
  }
}

TEST_F(OrderCheckTest, TheDailyLossCapCountsTheUtcDay) {
  // The cap is set on the state and not on the policy, since check_order takes it from the value
  // kept there at start-up.
  state_.daily_loss_cap_cents = 5000;
  const std::string order = R"({"pair": "BTC/USD", "amount_cents": 1})";
  record_loss(6000, kDayStart - 1);  // yesterday, one second before 00:00 UTC
  // Only this loss falls in today, so the total is 4999 and below 5000. With yesterday's 6000
  // counted, the order would be refused.
  record_loss(4999, kDayStart);
  EXPECT_EQ(outcome(order), "allowed");
  // One more cent brings the total to exactly 5000, and reaching the cap is enough to refuse.
  record_loss(1, kNoon - 60);
  EXPECT_EQ(outcome(order), kLossCap);
  // The pair check comes first.
  EXPECT_EQ(outcome(R"({"pair": "DOGE/USD"})"), "DOGE/USD" + std::string(kNotInPairs));
  // The next UTC day starts afresh.
  EXPECT_EQ(outcome(order, kDayStart + 86400), "allowed");
  // Without a cap nothing is counted.
  state_.daily_loss_cap_cents.reset();
  // The 5000 cents of losses are still in the store; only the cap is gone.
  EXPECT_EQ(outcome(order), "allowed");
}

TEST_F(OrderCheckTest, ALossCapThatCannotBeCheckedRefuses) {
  state_.daily_loss_cap_cents = 5000;
  // Totals that cannot be read set the loss flag.
  {
    // A second connection removes the table while the fixture's ledger stays open, so its next
    // read of the totals fails.
    auto other = SqliteDb::open(dir_ / "losses.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("DROP TABLE reservations"));
  }
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD"})"), kLossCap);
  // No losses store at all while a cap is set: an internal failure.
  state_.losses.reset();
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD"})"), "internal");
  // DOGE is not on the list, yet the answer is the internal failure and not the pair refusal: a
  // missing store is noticed before the pair is looked at.
  EXPECT_EQ(outcome(R"({"pair": "DOGE"})"), "internal");
  const auto [status, body] = order_failure_reply();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(canonical_json(body),
            R"({"error":"korva_internal","message_en":"Korva had an internal problem while checking this order, so it was NOT sent.","outcome":"deny"})");
  // Without a cap a missing store does not matter.
  state_.daily_loss_cap_cents.reset();
  EXPECT_EQ(outcome(R"({"pair": "BTC/USD"})"), "allowed");
}

TEST_F(OrderCheckTest, RefusalsAreAnsweredWithTheBlockedReply) {
  const auto result = check(R"({"pair": "ETH"})");
  // The first test rules out an internal failure and the second an allowed order; both must hold
  // before the double dereference below.
  ASSERT_TRUE(result && *result);
  const auto [status, body] = order_refusal_reply(**result);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(canonical_json(body),
            R"({"error":"korva_blocked","message_en":"ETH is not on your list of pairs. Korva did NOT send the order.","outcome":"deny"})");
}

// From the agent's request to the policy: a classified Kraken order.
TEST_F(OrderCheckTest, AClassifiedOrderIsCheckedAsTheExchangeWillReadIt) {
  // The limit is 20000.00. A volume of 0.5 at 30000 comes to 15000.00 and passes, while a volume
  // of 1 comes to 30000.00 and does not.
  state_.policy.max_order_cents = 2000000;
  state_.policy.band_percent = 5;
  state_.prices[market_price_key("kraken", "XBTUSD")] = 30000;
  state_.policy.pairs = {"XBT/USD"};
  const auto profile = lookup_profile("kraken");
  ASSERT_TRUE(profile);
  // Classifies the body as an AddOrder call and checks the resulting tool input, so the strings in
  // Kraken's body must arrive as the amount and price the policy reads.
  auto order = [&](std::string_view body) {
    const ClassifiedCall call = classify_exchange_call(*profile, "POST", "/0/private/AddOrder", parsed(body));
    const auto result = check_order(state_, "kraken", call.tool_input, kNoon);
    if (!result) return std::string("internal");
    return *result ? (*result)->message_en() : std::string("allowed");
  };
  EXPECT_EQ(order(R"({"pair": "XBTUSD", "type": "buy", "ordertype": "limit", "volume": "0.5", "price": "30000"})"),
            "allowed");
  EXPECT_EQ(order(R"({"pair": "XBTUSD", "type": "buy", "ordertype": "limit", "volume": "1", "price": "30000"})"),
            "This order is 30000.00 but your limit per order is 20000.00. Korva did NOT send it.");
  // A limit price that does not read is never taken for a market order.
  state_.policy.max_order_cents.reset();
  EXPECT_EQ(order(R"({"pair": "XBTUSD", "type": "buy", "ordertype": "limit", "volume": "1", "price": "nan"})"),
            kNoMarket);
  // 0x7530 is 30000 in hexadecimal, exactly the market price. It would pass the band if it were
  // read as a number, so the refusal shows that it is not.
  EXPECT_EQ(order(R"({"pair": "XBTUSD", "type": "buy", "ordertype": "limit", "volume": "1", "price": "0x7530"})"),
            kNoMarket);
  // A market order carries no price at all and passes, because a market price is posted.
  EXPECT_EQ(order(R"({"pair": "XBTUSD", "type": "buy", "ordertype": "market", "volume": "1"})"), "allowed");
}

}  // namespace
}  // namespace korva
