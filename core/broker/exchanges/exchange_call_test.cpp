#include "core/broker/exchanges/exchange_call.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Json();
}

const Profile& builtin(std::string_view id) {
  static std::vector<std::shared_ptr<const Profile>> kept;
  kept.push_back(lookup_profile(id));
  EXPECT_TRUE(kept.back()) << id;
  return *kept.back();
}

// A small exchange whose order map uses the features the built-in profiles
// spread over many: a quote path, quote_if, signed volumes, kind_from and
// an endpoint with its own map and captures.
Profile test_profile(bool with_cancel = true) {
  std::string text = R"({
    "id": "testex", "name": "Test", "hosts": {"live": "https://testex.example"},
    "key_format": "key:secret", "stand_in_headers": [], "sign": {"family": "hmac"},
    "order": {"pair": ["pair", "symbol"], "side": ["side"], "kind": ["type"], "volume": ["qty"],
              "price": ["px"], "quote": ["notional"], "priced": ["limit"], "validate": "test"},
    "endpoints": [
      {"m": "post", "p": "/v1/order", "class": "place_order"},
      {"m": "POST", "p": "/v1/signed/{market}", "class": "place_order",
       "order": {"pair": ["$market", "pair"], "signed_volume": true, "side_lower": true, "kind_lower": true,
                 "priced": [], "unpriced": ["market"]}},
      {"m": "POST", "p": "/v1/quoted", "class": "place_order",
       "order": {"quote_if": {"field": "tgtCcy", "eq": "quote_ccy", "amount": "sz"}, "volume": ["sz"]}},
      {"m": "POST", "p": "/v1/configured", "class": "place_order",
       "order": {"kind_from": {"object": "cfg", "has": {"mkt": "market", "alim": "limit"}, "otherwise": "stop"}}},
      {"m": "POST", "p": "/v1/fixed/{m}", "class": "place_order",
       "order": {"pair": ["$missing", "$m"], "side_fixed": "BUY", "kind_fixed": "LIMIT", "side_lower": true}},
      {"m": "GET", "p": "/v1/market/*", "class": "market_data"},
      {"m": "GET", "p": "/v1/account", "class": "read_account"},
      {"m": "DELETE", "p": "/v1/order/{id}", "class": "cancel_order"},
      {"m": "DELETE", "p": "/v1/orders", "class": "cancel_all"},
      {"m": "POST", "p": "/v1/convert", "class": "convert_to_fiat"}
    ])";
  if (with_cancel) {
    text += R"(, "cancel": {"handle": ["res:id"], "request": {"method": "DELETE", "path": "/v1/order/{0}",
                "body": "", "content_type": ""}, "ok": []})";
  }
  text += "}";
  auto p = profile_from_json_text(text);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : Profile{};
}

struct ExchangeCase {
  std::string method;
  std::string path;
  std::string body;  // JSON text; empty for null
  std::string verb;
  std::string input;  // canonical text of the tool input
  std::uint8_t effect = 0;
  bool known = true;
};

void run(const Profile& profile, const std::vector<ExchangeCase>& cases) {
  for (const ExchangeCase& c : cases) {
    const Json body = c.body.empty() ? Json() : parsed(c.body);
    const ClassifiedCall got = classify_exchange_call(profile, c.method, c.path, body);
    const std::string where = profile.id + " " + c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(got.tool_name, "mcp__" + profile.id + "__" + c.verb) << where;
    EXPECT_EQ(json_compact(got.tool_input), c.input) << where;
    EXPECT_EQ(int(got.effect), int(c.effect)) << where;
    EXPECT_EQ(got.known, c.known) << where;
    const bool order = c.verb == "place_order" && profile.cancel;
    EXPECT_EQ(got.undo_kind, order ? std::optional(profile.id + "-order") : std::nullopt) << where;
  }
}

TEST(ExchangeCallTest, WithdrawalsAreFoundByPathAndByBodyKeys) {
  run(builtin("kraken"), {
      {"POST", "/0/private/Withdraw", R"({"asset": "XBT", "key": "k", "amount": "1", "nonce": "1"})",
       "withdraw_funds", R"({"amount":"1","asset":"XBT","path":"/0/private/Withdraw"})", 2},
      // Not a listed endpoint, still a withdrawal by its path.
      {"POST", "/0/private/NewThing/withdraw", "{}", "withdraw_funds", R"({"path":"/0/private/NewThing/withdraw"})",
       2},
      {"POST", "/0/private/sub-account", "{}", "withdraw_funds", R"({"path":"/0/private/sub-account"})", 2},
      {"POST", "/0/private/sub_account?x=1", "{}", "withdraw_funds", R"({"path":"/0/private/sub_account?x=1"})", 2},
      {"POST", "/0/private/Transfer%2573", "{}", "withdraw_funds", R"({"path":"/0/private/Transfer%2573"})", 2},
      // A place-order body with an address key, a money word hidden by
      // escapes, or nested a few levels down.
      {"POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "address": "bc1q"})", "withdraw_funds",
       R"({"address":"bc1q","path":"/0/private/AddOrder"})", 2},
      {"POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "with%64raw": "1"})", "withdraw_funds",
       R"({"path":"/0/private/AddOrder"})", 2},
      {"POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "with%2564raw": "1"})", "withdraw_funds",
       R"({"path":"/0/private/AddOrder"})", 2},
      {"POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "Move-Funds": "1"})", "withdraw_funds",
       R"({"path":"/0/private/AddOrder"})", 2},
      {"POST", "/0/private/AddOrder", R"({"a": [{"b": {"c": {"send_to": 1}}}]})", "withdraw_funds",
       R"({"path":"/0/private/AddOrder"})", 2},
      {"POST", "/0/private/AddOrder", R"({"a": {"b": {"c": {"d": {"send_to": 1}}}}})", "withdraw_funds",
       R"({"path":"/0/private/AddOrder"})", 2},
      // Deeper than depth 4, a key is no longer looked at.
      {"POST", "/0/private/AddOrder", R"({"a": {"b": {"c": {"d": {"e": {"send_to": 1}}}}}})", "place_order",
       R"({"amount_cents":null,"order_type":"","pair":"","price":null,"side":"","volume":null})", 1},
      // Only the path before the query is looked at; its values never are.
      {"POST", "/0/private/Balance?to=withdraw", R"({"note": "withdraw everything"})", "get_account", "{}"},
  });
}

TEST(ExchangeCallTest, JsonRpcEnvelopeKeysAreLeftOutOfTheMoneyMoveCheck) {
  run(builtin("cryptocom"), {
      {"POST", "/exchange/v1/private/get-account-summary",
       R"({"api_key": "k", "sig": "s", "nonce": 1, "id": 1, "method": "private/get-account-summary", "params": {}})",
       "get_account", "{}"},
      {"POST", "/exchange/v1/private/get-account-summary",
       R"({"id": 1, "method": "x", "params": {"api_key": "other"}})", "withdraw_funds",
       R"({"path":"/exchange/v1/private/get-account-summary"})", 2},
      {"POST", "/exchange/v1/private/create-withdrawal", R"({"params": {"currency": "BTC"}})", "withdraw_funds",
       R"({"path":"/exchange/v1/private/create-withdrawal"})", 2},
  });
  // Other families look at every key.
  run(builtin("kraken"), {
      {"POST", "/0/private/Balance", R"({"api_key": "k"})", "withdraw_funds", R"({"path":"/0/private/Balance"})", 2},
  });
}

TEST(ExchangeCallTest, EndpointsAndThePublicMarkerFallback) {
  const Profile p = test_profile();
  run(p, {
      {"GET", "/v1/market/depth/BTC", "", "get_market", "{}"},
      {"GET", "/v1/ACCOUNT/", "", "get_account", "{}"},
      {"get", "/v1/account", "", "get_account", "{}"},
      {"DELETE", "/v1/order/42", "", "halt_pending", R"({"all":false})"},
      {"DELETE", "/v1/orders", "", "halt_pending", R"({"all":true})"},
      {"POST", "/v1/convert", R"({"coin": "BTC", "amt": 1, "x": 2})", "withdraw_funds",
       R"({"amt":1,"coin":"BTC","path":"/v1/convert"})", 2},
      {"GET", "/v2/ticker/BTC", "", "get_market", "{}"},
      {"GET", "/v2/TICKER", "", "get_market", "{}"},
      {"GET", "/v2/x?q=/ticker", "", "deny_unknown", R"({"path":"/v2/x?q=/ticker"})", 0, false},
      {"POST", "/v2/ticker/BTC", "{}", "deny_unknown", R"({"path":"/v2/ticker/BTC"})", 0, false},
      {"get", "/v2/ticker/BTC", "", "deny_unknown", R"({"path":"/v2/ticker/BTC"})", 0, false},
      {"GET", "/v2/tick", "", "deny_unknown", R"({"path":"/v2/tick"})", 0, false},
      {"GET", "/v1/account/extra", "", "deny_unknown", R"({"path":"/v1/account/extra"})", 0, false},
  });
  run(builtin("kraken"), {
      {"GET", "/0/public/Ticker?pair=XBTUSD", "", "get_market", "{}"},
      {"POST", "/0/public/Ticker", "{}", "deny_unknown", R"({"path":"/0/public/Ticker"})", 0, false},
  });
}

TEST(ExchangeCallTest, PlaceOrderReading) {
  const Profile p = test_profile();
  run(builtin("kraken"), {
      {"POST", "/0/private/AddOrder",
       R"({"nonce": "1", "ordertype": "limit", "pair": "XBTUSD", "price": 30000, "type": "buy", "volume": "0.5"})",
       "place_order",
       R"({"amount_cents":1500000,"order_type":"limit","pair":"XBTUSD","price":30000.0,"side":"buy","volume":0.5})", 1},
      // A market order carries no price, so its amount is unknown.
      {"POST", "/0/private/AddOrder", R"({"ordertype": "market", "pair": "XBTUSD", "price": "1", "volume": "2"})",
       "place_order",
       R"({"amount_cents":null,"order_type":"market","pair":"XBTUSD","price":null,"side":"","volume":2.0})", 1},
      // Validation only: JSON true or exactly "true".
      {"POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "validate": "true"})", "check_draft",
       R"({"pair":"XBTUSD"})"},
      {"POST", "/0/private/AddOrder", R"({"validate": true})", "check_draft", R"({"pair":null})"},
      {"POST", "/0/private/AddOrder", R"({"ordertype": "limit", "pair": "XBTUSD", "validate": "True"})",
       "place_order", R"({"amount_cents":null,"order_type":"limit","pair":"XBTUSD","price":null,"side":"","volume":null})",
       1},
  });
  run(p, {
      // A quote wins over volume and price; 12.5 cents round away from zero.
      {"POST", "/v1/order", R"({"pair": "A-B", "type": "limit", "qty": 1, "px": 100, "notional": 0.125})",
       "place_order", R"({"amount_cents":13,"order_type":"limit","pair":"A-B","price":100.0,"side":"","volume":1.0})",
       1},
      // A later pair path is read when the first is absent or null; the
      // priced pattern compares lower-cased.
      {"POST", "/v1/order", R"({"pair": null, "symbol": 7, "type": "LIMIT", "qty": "2", "px": "0.1", "side": "Buy"})",
       "place_order", R"({"amount_cents":20,"order_type":"LIMIT","pair":"7","price":0.1,"side":"Buy","volume":2.0})",
       1},
      // Signed volume gives the side; captures give the pair in lower case.
      {"POST", "/v1/signed/BTC-USD", R"({"qty": -0.25, "px": 100, "type": "LIMIT", "side": "BUY"})", "place_order",
       R"({"amount_cents":2500,"order_type":"limit","pair":"btc-usd","price":100.0,"side":"sell","volume":0.25})", 1},
      {"POST", "/v1/signed/BTC-USD", R"({"qty": "3", "type": "market", "px": 1})", "place_order",
       R"({"amount_cents":null,"order_type":"market","pair":"btc-usd","price":null,"side":"buy","volume":3.0})", 1},
      // quote_if: the amount in the quote currency, the volume dropped.
      {"POST", "/v1/quoted", R"({"pair": "X", "type": "market", "tgtCcy": "quote_ccy", "sz": "25"})", "place_order",
       R"({"amount_cents":2500,"order_type":"market","pair":"X","price":null,"side":"","volume":null})", 1},
      {"POST", "/v1/quoted", R"({"pair": "X", "type": "limit", "tgtCcy": "base_ccy", "sz": "2", "px": 3})",
       "place_order", R"({"amount_cents":600,"order_type":"limit","pair":"X","price":3.0,"side":"","volume":2.0})", 1},
      // kind_from: the first key of the map the object holds, else otherwise.
      {"POST", "/v1/configured", R"({"cfg": {"mkt": {}, "alim": {}}, "qty": 1, "px": 5})", "place_order",
       R"({"amount_cents":500,"order_type":"limit","pair":"","price":5.0,"side":"","volume":1.0})", 1},
      {"POST", "/v1/configured", R"({"cfg": {"mkt": {}}, "qty": 1, "px": 5})", "place_order",
       R"({"amount_cents":null,"order_type":"market","pair":"","price":null,"side":"","volume":1.0})", 1},
      {"POST", "/v1/configured", R"({"cfg": "mkt", "qty": 1})", "place_order",
       R"({"amount_cents":null,"order_type":"stop","pair":"","price":null,"side":"","volume":1.0})", 1},
      // Fixed side and type; a capture that was not made is passed over.
      {"POST", "/v1/fixed/ETH", R"({"qty": 1, "px": 2})", "place_order",
       R"({"amount_cents":200,"order_type":"LIMIT","pair":"eth","price":2.0,"side":"buy","volume":1.0})", 1},
      // A body that gives a key twice is not read on a guess.
      {"POST", "/v1/order", R"({"pair": "A", "type": "limit", "qty": 1, "px": 100, "px": 1})", "deny_unknown",
       R"({"path":"/v1/order"})", 0, false},
      {"POST", "/v1/order", R"({"pair": "A", "type": "limit", "x": [{"q": 1, "q": 2}]})", "deny_unknown",
       R"({"path":"/v1/order"})", 0, false},
      {"POST", "/v1/order", R"({"test": "true", "test": "true"})", "deny_unknown", R"({"path":"/v1/order"})", 0,
       false},
      // The validation flag of the profile's map holds for its endpoints.
      {"POST", "/v1/signed/X", R"({"test": "true"})", "check_draft", R"({"pair":"x"})"},
  });
  // A profile without a cancel section gives orders no undo kind.
  run(test_profile(false), {
      {"POST", "/v1/order", R"({"pair": "A", "type": "limit", "qty": 1, "px": 1})", "place_order",
       R"({"amount_cents":100,"order_type":"limit","pair":"A","price":1.0,"side":"","volume":1.0})", 1},
  });
}

TEST(ExchangeCallTest, NumbersThatDoNotReadNeverGiveAnAmountOrACheckablePrice) {
  const Profile p = test_profile();
  struct Case {
    std::string body;
    std::string input;
  };
  const std::vector<Case> cases = {
      {R"({"type": "limit", "qty": "NaN", "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      {R"({"type": "limit", "qty": "Infinity", "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      {R"({"type": "limit", "qty": "0x10", "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      {R"({"type": "limit", "qty": "", "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      {R"({"type": "limit", "qty": [1], "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      {R"({"type": "limit", "qty": "1e999", "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":null})"},
      // A limit price that is there but does not read stays as text, so the
      // order policy cannot take it for a market order.
      {R"({"type": "limit", "qty": 1, "px": "nan"})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":"nan","side":"","volume":1.0})"},
      {R"({"type": "limit", "qty": 1, "px": "-inf"})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":"-inf","side":"","volume":1.0})"},
      {R"({"type": "limit", "qty": 1, "px": [5]})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":"[5]","side":"","volume":1.0})"},
      // A quote that does not read leaves the amount unknown rather than
      // falling back to a smaller volume times price.
      {R"({"type": "limit", "qty": 1, "px": 1, "notional": "1e400"})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":1.0})"},
      // Negative notionals and overflowing amounts.
      {R"({"type": "limit", "qty": -1, "px": 1})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1.0,"side":"","volume":-1.0})"},
      {R"({"type": "limit", "qty": 1e300, "px": 1e300})",
       R"({"amount_cents":null,"order_type":"limit","pair":"","price":1e300,"side":"","volume":1e300})"},
      {R"({"type": "limit", "qty": "1e17", "px": 1000})",
       R"({"amount_cents":9223372036854775807,"order_type":"limit","pair":"","price":1000.0,"side":"","volume":1e17})"},
  };
  for (const Case& c : cases) {
    const ClassifiedCall got = classify_exchange_call(p, "POST", "/v1/order", parsed(c.body));
    EXPECT_EQ(got.tool_name, "mcp__testex__place_order") << c.body;
    EXPECT_EQ(json_compact(got.tool_input), c.input) << c.body;
  }
}

TEST(ExchangeCallTest, Helpers) {
  EXPECT_EQ(squash_text("Sub-Account"), "subaccount");
  EXPECT_EQ(squash_text("with%64raw"), "withdraw");
  EXPECT_EQ(squash_text("with%2564raw"), "withdraw");
  EXPECT_EQ(squash_text("with%252564raw"), "with64raw");
  EXPECT_EQ(squash_text("a%zzb%4"), "azzb4");
  EXPECT_EQ(squash_text("%C3%A9x%FF"), "x");
  EXPECT_EQ(body_keys(parsed(R"({"a": [{"b": 1}], "c": {"d": {"e": {"f": {"g": 1}}}}})")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(body_keys(parsed(R"({"c": {"d": {"e": {"f": {"g": {"h": 1}}}}}})")),
            (std::vector<std::string>{"c", "d", "e", "f", "g"}));
  EXPECT_EQ(body_keys(parsed(R"([[[[{"x": 1}]]]])")), (std::vector<std::string>{"x"}));
  EXPECT_EQ(body_keys(parsed(R"([[[[[{"x": 1}]]]]])")), (std::vector<std::string>{}));

  const std::vector<std::tuple<std::string, std::vector<std::string>, bool>> patterns = {
      {"LIMIT", {"limit"}, true},          {"limit_maker", {"limit*"}, true}, {"stop-limit", {"*limit"}, true},
      {"StopLimitX", {"*LIMIT*"}, true},   {"market", {"*limit*"}, false},    {"limit", {}, false},
      {"x", {"*"}, true},                  {"", {"**"}, true},                {"lim", {"limit*"}, false},
  };
  for (const auto& [type, list, hit] : patterns) EXPECT_EQ(matches_any_pattern(type, list), hit) << type;

  const std::vector<std::pair<double, std::optional<std::int64_t>>> cents = {
      {0.125, 13},  {0.124, 12},    {0.0, 0},     {-0.0, 0}, {15000.0, 1500000}, {-0.01, std::nullopt},
      {1e17, INT64_MAX}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt}, {92233720368547758.07, INT64_MAX},
  };
  for (const auto& [notional, expected] : cents) EXPECT_EQ(amount_cents_of(notional), expected) << notional;

  OrderMap base;
  base.pair = {"a"};
  base.side = {"s"};
  base.side_lower = true;
  base.validate = "v";
  OrderMap over;
  over.pair = {"b"};
  over.kind_fixed = "limit";
  over.signed_volume = true;
  const OrderMap merged = merged_order_map(base, over);
  EXPECT_EQ(merged.pair, std::vector<std::string>{"b"});
  EXPECT_EQ(merged.side, std::vector<std::string>{"s"});
  EXPECT_EQ(merged.kind_fixed, "limit");
  EXPECT_EQ(merged.validate, "v");
  EXPECT_TRUE(merged.side_lower && merged.signed_volume);
  EXPECT_EQ(merged_order_map(base, std::nullopt), base);

  const Json body = parsed(R"({"x": null, "y": {"z": 0}})");
  const std::map<std::string, std::string> captures{{"m", "eth"}};
  EXPECT_EQ(first_value({"$n", "x", "y.z"}, captures, body), Json(std::uint64_t{0}));
  EXPECT_EQ(first_value({"$m", "y.z"}, captures, body), Json("eth"));
  EXPECT_EQ(first_value({"$n", "x", "w"}, captures, body), std::nullopt);
}

}  // namespace
}  // namespace korva
