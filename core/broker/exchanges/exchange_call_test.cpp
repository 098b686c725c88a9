/*
 * Checks how an exchange's HTTP request is turned into a tool call that a policy can judge. Each
 * request is a method, a path and a JSON body; it goes with an exchange profile into
 * classify_exchange_call, and the tests compare the resulting tool name, canonical input, effect,
 * known flag or undo kind with fixed values. Profiles come either from the built-in registry or
 * from a small JSON text that gathers the rarer order-map features in one place. Later tests call
 * the helpers under the classifier directly, then cover a table of everyday client calls per
 * exchange and orders sent in batches. Expected inputs are compared as text, so key order and
 * number format count as part of the result.
 */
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

// Turns a test's JSON text into a value. The check is non-fatal, so a text that does not parse is
// reported and the test goes on with a null value. Bodies that give a key twice also pass through
// here and must parse, because the tests expect the classifier, not the parser, to turn them down.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Json();
}

// Hands out a plain reference to a registry profile. The static list holds a shared_ptr for each
// lookup, so the profile lives until the program ends and callers may keep the reference. Growth
// of the vector moves the pointers, not the profiles, so earlier references stay valid.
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
  // The text is left without its closing brace so that a cancel section can still be appended. The
  // top-level "order" map applies to each order endpoint, and an endpoint's own "order" map is
  // laid over it: /v1/signed changes how pair and side are read but still takes the price from
  // "px". The first endpoint writes its method as "post", yet the cases reach it with POST.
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
  // The added piece starts with a comma because it follows the endpoints array. Whether this
  // section is present decides if run() expects the undo kind "testex-order" or none on a placed
  // order.
  if (with_cancel) {
    text += R"(, "cancel": {"handle": ["res:id"], "request": {"method": "DELETE", "path": "/v1/order/{0}",
                "body": "", "content_type": ""}, "ok": []})";
  }
  text += "}";
  auto p = profile_from_json_text(text);
  EXPECT_TRUE(p) << p.error().text();
  // After a failed load the caller gets an empty profile, so the later comparisons report
  // mismatches instead of reading a missing value.
  return p ? std::move(*p) : Profile{};
}

// One request and the call it must become. Rows are filled by position, and the two last members
// have defaults, so rows for reads, cancels and validation-only orders can stop after the input.
struct ExchangeCase {
  std::string method;
  std::string path;
  std::string body;  // JSON text; empty for null
  // The last part of the tool name; run() puts "mcp__", the profile id and "__" before it.
  std::string verb;
  // Compared character by character: keys stand in alphabetical order, and order prices and
  // volumes are written as floating point, so a body's 30000 has to appear as 30000.0.
  std::string input;  // canonical text of the tool input
  // In the rows below this is 1 for a placed order, 2 for a withdrawal, and 0 for reads, cancels,
  // validation-only orders and unknown calls.
  std::uint8_t effect = 0;
  // False only in the deny_unknown rows, where the classifier could not say what the request does.
  bool known = true;
};

// Classifies each row and checks all five parts of the result. The checks are non-fatal and carry
// the request as a message, so one run reports every row that is off.
void run(const Profile& profile, const std::vector<ExchangeCase>& cases) {
  for (const ExchangeCase& c : cases) {
    // An empty text stands for a request without a body and becomes JSON null, which is not the
    // same input as an empty object "{}".
    const Json body = c.body.empty() ? Json() : parsed(c.body);
    const ClassifiedCall got = classify_exchange_call(profile, c.method, c.path, body);
    const std::string where = profile.id + " " + c.method + " " + c.path + " " + c.body;
    EXPECT_EQ(got.tool_name, "mcp__" + profile.id + "__" + c.verb) << where;
    EXPECT_EQ(json_compact(got.tool_input), c.input) << where;
    // Both sides are cast to int so that a failure prints numbers; an 8-bit integer would be
    // printed as a character.
    EXPECT_EQ(int(got.effect), int(c.effect)) << where;
    EXPECT_EQ(got.known, c.known) << where;
    // An undo kind is due only for a real order on a profile that has a cancel section. The same
    // endpoint must yield none when the call turns out to be a validation, a withdrawal or
    // unknown.
    const bool order = c.verb == "place_order" && profile.cancel;
    EXPECT_EQ(got.undo_kind, order ? std::optional(profile.id + "-order") : std::nullopt) << where;
  }
}

TEST(ExchangeCallTest, WithdrawalsAreFoundByPathAndByBodyKeys) {
  // Paths and body keys are compared after escapes are decoded and punctuation is dropped, so
  // "sub-account" and "sub_account" are the same word. "Transfer%2573" takes two decoding passes:
  // %25 gives "%", then %73 gives "s", so it reads "Transfers". The input keeps the path exactly
  // as sent, query included, plus fields such as amount, asset and address; "key" and "nonce" are
  // left out. In the nested bodies the root counts as depth 0, so "send_to" below a, b, c and d
  // lies at depth 4 and is still found.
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
  // The top-level api_key, sig, nonce, id and method belong to the envelope of this exchange's
  // requests, so the account summary stays a read. The exception holds for the top level alone:
  // the same "api_key" inside params makes the second request a withdrawal. In the third row the
  // currency sits inside params and does not show up in the expected input, which carries just the
  // path.
  run(builtin("cryptocom"), {
      {"POST", "/exchange/v1/private/get-account-summary",
       R"({"api_key": "k", "sig": "s", "nonce": 1, "id": 1, "method": "private/get-account-summary", "params": {}})",
       "get_account", "{}"},
      {"POST", "/exchange/v1/private/create-order",
       R"({"id": 1, "method": "x", "params": {"api_key": "other"}})", "withdraw_funds",
       R"({"path":"/exchange/v1/private/create-order"})", 2},
      {"POST", "/exchange/v1/private/create-withdrawal", R"({"params": {"currency": "BTC"}})", "withdraw_funds",
       R"({"path":"/exchange/v1/private/create-withdrawal"})", 2},
  });
  // Other families look at every key.
  run(builtin("kraken"), {
      {"POST", "/0/private/AddOrder", R"({"api_key": "k"})", "withdraw_funds", R"({"path":"/0/private/AddOrder"})",
       2},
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
  // The query is left out of the match, and the method is part of it: the same ticker path is a
  // read with GET and unknown with POST.
  run(builtin("kraken"), {
      {"GET", "/0/public/Ticker?pair=XBTUSD", "", "get_market", "{}"},
      {"POST", "/0/public/Ticker", "{}", "deny_unknown", R"({"path":"/0/public/Ticker"})", 0, false},
  });
}

// The amount is volume times price in cents, unless the body states it in the quote currency.
// Members that are absent show up as an empty string for pair, side and order type but as null for
// price, volume and amount. A validation-only order reports just its pair, and there a missing
// pair is null.
TEST(ExchangeCallTest, PlaceOrderReading) {
  const Profile p = test_profile();
  // The first row works out as 0.5 times 30000, which is 15000.00 or 1500000 cents. In the market
  // row the body does send a price of "1", but it is dropped; using it would have given a false
  // amount of 200 cents. The last row has "True" with a capital T, which does not count as the
  // validation flag, so the request is judged as a real order with effect 1.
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
  // In the signed rows a volume of -0.25 means sell 0.25, which overrides the "BUY" in the body,
  // and 0.25 times 100 gives 2500 cents. With quote_if, "sz" is money when tgtCcy is quote_ccy (25
  // gives 2500 cents) and volume otherwise (2 times 3 gives 600). When cfg holds both keys the
  // result is "limit", although "mkt" is written first in the map and in the body, so written
  // order does not decide. The fixed "BUY" is lower-cased while the fixed "LIMIT" is not, since
  // that endpoint sets side_lower alone.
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

// Two rules are held here. A number that cannot be read, or a product that is negative or not
// finite, gives a null amount and no guess. A price that was sent but cannot be read is kept as
// text, because a null price is what a market order shows.
TEST(ExchangeCallTest, NumbersThatDoNotReadNeverGiveAnAmountOrACheckablePrice) {
  const Profile p = test_profile();
  // Only body and input vary, since each row goes to the same endpoint of the test profile.
  struct Case {
    std::string body;
    std::string input;
  };
  // The last rows differ in how they overflow. 1e300 times 1e300 is infinite as a double, so the
  // amount is unknown; 1e17 times 1000 is finite, but its 1e22 cents exceed 64 bits, so the amount
  // is held at the largest signed value. For the volume of -1 the side stays empty and the volume
  // stays -1.0, because this endpoint does not read signs as sides. In the "1e400" row, volume
  // times price would have given 100 cents, yet the amount stays null.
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
    // An unreadable number must leave the call an order with an unknown amount; it does not turn
    // it into an unknown call.
    EXPECT_EQ(got.tool_name, "mcp__testex__place_order") << c.body;
    EXPECT_EQ(json_compact(got.tool_input), c.input) << c.body;
  }
}

TEST(ExchangeCallTest, Helpers) {
  // The squashed form is lower case and keeps only ASCII letters and digits, so spelling variants
  // of a word compare equal.
  EXPECT_EQ(squash_text("Sub-Account"), "subaccount");
  EXPECT_EQ(squash_text("with%64raw"), "withdraw");
  // Two passes of decoding: %25 becomes "%", which leaves "with%64raw", and %64 then becomes "d".
  EXPECT_EQ(squash_text("with%2564raw"), "withdraw");
  // There is no third pass. Two passes leave "with%64raw", and dropping the "%" as punctuation
  // then gives "with64raw".
  EXPECT_EQ(squash_text("with%252564raw"), "with64raw");
  // Incomplete or non-hex escapes are not decoded; their characters stay and just the "%" falls
  // out.
  EXPECT_EQ(squash_text("a%zzb%4"), "azzb4");
  // Decoded bytes outside ASCII are dropped, whether they form a valid character (C3 A9) or not
  // (FF).
  EXPECT_EQ(squash_text("%C3%A9x%FF"), "x");
  // Keys are gathered through objects and arrays alike. The root object is depth 0, so "g" at
  // depth 4 is the deepest key reported here.
  EXPECT_EQ(body_keys(parsed(R"({"a": [{"b": 1}], "c": {"d": {"e": {"f": {"g": 1}}}}})")),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  // "g" is at the limit and is listed, while "h" inside its value is at depth 5 and is not.
  EXPECT_EQ(body_keys(parsed(R"({"c": {"d": {"e": {"f": {"g": {"h": 1}}}}}})")),
            (std::vector<std::string>{"c", "d", "e", "f", "g"}));
  // Arrays use up depth too. Four arrays put the object at depth 4, where "x" is still read; the
  // fifth array in the next check pushes it to depth 5.
  EXPECT_EQ(body_keys(parsed(R"([[[[{"x": 1}]]]])")), (std::vector<std::string>{"x"}));
  EXPECT_EQ(body_keys(parsed(R"([[[[[{"x": 1}]]]]])")), (std::vector<std::string>{}));

  // Type and pattern are both compared in lower case, and a star stands for any run of characters,
  // including none, which is why "**" matches an empty type. Without a star the whole type has to
  // match. "limit*" needs the full word first, so "lim" fails, and an empty list matches nothing.
  const std::vector<std::tuple<std::string, std::vector<std::string>, bool>> patterns = {
      {"LIMIT", {"limit"}, true},          {"limit_maker", {"limit*"}, true}, {"stop-limit", {"*limit"}, true},
      {"StopLimitX", {"*LIMIT*"}, true},   {"market", {"*limit*"}, false},    {"limit", {}, false},
      {"x", {"*"}, true},                  {"", {"**"}, true},                {"lim", {"limit*"}, false},
  };
  for (const auto& [type, list, hit] : patterns) EXPECT_EQ(matches_any_pattern(type, list), hit) << type;

  // Halves round away from zero: 0.125 is 12.5 cents and gives 13, while 0.124 gives 12. Negative
  // zero counts as zero, but -0.01 has no amount. The last value sits at the edge: the nearest
  // double is 92233720368547760, whose cents come to 2^63, one more than INT64_MAX. A plain cast
  // would be undefined there, so the result has to be clamped.
  const std::vector<std::pair<double, std::optional<std::int64_t>>> cents = {
      {0.125, 13},  {0.124, 12},    {0.0, 0},     {-0.0, 0}, {15000.0, 1500000}, {-0.01, std::nullopt},
      {1e17, INT64_MAX}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt}, {92233720368547758.07, INT64_MAX},
  };
  for (const auto& [notional, expected] : cents) EXPECT_EQ(amount_cents_of(notional), expected) << notional;

  // The base plays the profile's map and "over" an endpoint's own map, as in the test profile
  // above.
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
  // A list given by the endpoint replaces the base list as a whole; the result is "b" alone, not
  // "a" followed by "b".
  EXPECT_EQ(merged.pair, std::vector<std::string>{"b"});
  // Members the endpoint leaves empty come from the base, which is how a validation flag set once
  // on the profile reaches its endpoints.
  EXPECT_EQ(merged.side, std::vector<std::string>{"s"});
  EXPECT_EQ(merged.kind_fixed, "limit");
  EXPECT_EQ(merged.validate, "v");
  // Each flag is set on one side only and both survive, so leaving a flag unset in the endpoint's
  // map does not switch off the one in the base.
  EXPECT_TRUE(merged.side_lower && merged.signed_volume);
  // An endpoint without an order map uses the profile's map unchanged.
  EXPECT_EQ(merged_order_map(base, std::nullopt), base);

  const Json body = parsed(R"({"x": null, "y": {"z": 0}})");
  const std::map<std::string, std::string> captures{{"m", "eth"}};
  // The paths are tried in order. "$n" names a capture that does not exist and "x" is null, so
  // both are passed over; "y.z" steps into the nested object, and its zero counts as a real value.
  EXPECT_EQ(first_value({"$n", "x", "y.z"}, captures, body), Json(std::uint64_t{0}));
  // A capture that exists ends the search, so the body is not consulted although "y.z" would also
  // give a value.
  EXPECT_EQ(first_value({"$m", "y.z"}, captures, body), Json("eth"));
  // When no path yields a value the result is nullopt, which callers can tell apart from a JSON
  // value.
  EXPECT_EQ(first_value({"$n", "x", "w"}, captures, body), std::nullopt);
}

}  // namespace
}  // namespace korva

namespace korva {
namespace {

// The calls the common client library makes by default, as each exchange's
// profile must read them: loading markets, balances, open orders, placing
// and cancelling an order, and withdrawing. A read is a read wherever it
// lies; only the call that moves funds out is a withdrawal.
TEST(ExchangeCallTest, TheCommonClientsDefaultCalls) {
  // Here a row fixes only the verb; the loop below compares neither input nor effect, so the rows
  // can stay close to the requests a client sends.
  struct Case {
    std::string exchange;
    std::string method;
    std::string path;
    std::string body;  // JSON text; empty for null
    std::string verb;
  };
  // Kept apart because it is sent wrapped in a list: the client places even a single order through
  // the batch endpoint.
  const std::string okx_order =
      R"({"instId":"BTC-USDT","side":"buy","ordType":"limit","sz":"0.01","tdMode":"cash","px":"30000","clOrdId":"c1"})";
  // The HTTP method alone does not settle the class. Kraken, Crypto.com, Bitfinex and Gemini read
  // private data with POST, and on Gemini /v1/orders is a read while /v1/order/new places an
  // order. Near-identical paths can differ as well: on KuCoin /api/v2/symbols is market data and
  // /api/v1/isolated/symbols is an account read. Bitget appears with both its v2 and v3 paths, and
  // both must be recognised. Money words in a path do not turn a read into a withdrawal:
  // Coinbase's GET on an account's addresses stays get_account, while POST to its transactions is
  // a withdrawal.
  const std::vector<Case> cases = {
      {"binance", "GET", "/sapi/v1/capital/config/getall?timestamp=1&recvWindow=10000&signature=s", "", "get_account"},
      {"binance", "GET", "/sapi/v1/margin/allPairs?timestamp=1&signature=s", "", "get_account"},
      {"binance", "GET", "/api/v3/exchangeInfo", "", "get_market"},
      {"binance", "GET", "/api/v3/account?timestamp=1&signature=s", "", "get_account"},
      {"binance", "GET", "/api/v3/openOrders?symbol=BTCUSDT&timestamp=1", "", "get_account"},
      {"binance", "POST", "/api/v3/order",
       R"({"symbol":"BTCUSDT","side":"BUY","type":"LIMIT","quantity":"0.01","price":"30000"})", "place_order"},
      {"binance", "DELETE", "/api/v3/order?symbol=BTCUSDT&orderId=123", "", "halt_pending"},
      {"binance", "POST", "/sapi/v1/capital/withdraw/apply", R"({"coin":"BTC","address":"a","amount":"1"})",
       "withdraw_funds"},
      {"bybit", "GET", "/v5/asset/coin/query-info", "", "get_account"},
      {"bybit", "GET", "/v5/market/instruments-info?category=spot", "", "get_market"},
      {"bybit", "GET", "/v5/user/query-api", "", "get_account"},
      {"bybit", "GET", "/v5/account/info", "", "get_account"},
      {"bybit", "GET", "/v5/account/wallet-balance?accountType=CONTRACT", "", "get_account"},
      {"bybit", "GET", "/v5/order/realtime?symbol=BTCUSDT&category=spot", "", "get_account"},
      {"bybit", "POST", "/v5/order/create",
       R"({"symbol":"BTCUSDT","side":"Buy","orderType":"Limit","price":"30000","category":"spot","qty":"0.01"})",
       "place_order"},
      {"bybit", "POST", "/v5/order/cancel", R"({"symbol":"BTCUSDT","orderId":"123","category":"spot"})",
       "halt_pending"},
      {"bybit", "POST", "/v5/asset/withdraw/create", R"({"coin":"BTC","address":"a","amount":"1"})",
       "withdraw_funds"},
      {"bybit", "POST", "/v5/user/create-sub-api", "{}", "withdraw_funds"},
      {"kucoin", "GET", "/api/ua/v1/account/mode", "", "get_account"},
      {"kucoin", "GET", "/api/v3/currencies", "", "get_market"},
      {"kucoin", "GET", "/api/v2/symbols", "", "get_market"},
      {"kucoin", "GET", "/api/v1/isolated/symbols", "", "get_account"},
      {"kucoin", "GET", "/api/v1/market/allTickers", "", "get_market"},
      {"kucoin", "GET", "/api/v1/hf/accounts/opened", "", "get_account"},
      {"kucoin", "GET", "/api/v1/accounts?type=trade", "", "get_account"},
      {"kucoin", "GET", "/api/v1/orders?symbol=BTC-USDT&tradeType=TRADE&status=active", "", "get_account"},
      {"kucoin", "POST", "/api/v1/orders",
       R"({"clientOid":"c1","side":"buy","symbol":"BTC-USDT","type":"limit","size":"0.01","price":"30000"})",
       "place_order"},
      {"kucoin", "DELETE", "/api/v1/orders/123", "", "halt_pending"},
      {"kucoin", "POST", "/api/v3/withdrawals", R"({"currency":"BTC","toAddress":"a","amount":1})", "withdraw_funds"},
      {"kucoin", "POST", "/api/ua/v1/account/transfer", "{}", "withdraw_funds"},
      {"okx", "GET", "/api/v5/asset/currencies", "", "get_account"},
      {"okx", "GET", "/api/v5/account/balance", "", "get_account"},
      {"okx", "GET", "/api/v5/trade/orders-pending?instId=BTC-USDT", "", "get_account"},
      {"okx", "POST", "/api/v5/trade/batch-orders", "[" + okx_order + "]", "place_order"},
      {"okx", "POST", "/api/v5/trade/cancel-order", R"({"instId":"BTC-USDT","ordId":"123"})", "halt_pending"},
      {"okx", "POST", "/api/v5/asset/withdrawal", R"({"ccy":"BTC","toAddr":"a","dest":"4","amt":"1"})",
       "withdraw_funds"},
      {"coinbase", "GET", "/v2/currencies", "", "get_market"},
      {"coinbase", "GET", "/v2/exchange-rates", "", "get_market"},
      {"coinbase", "GET", "/api/v3/brokerage/market/products", "", "get_market"},
      {"coinbase", "GET", "/api/v3/brokerage/transaction_summary", "", "get_account"},
      {"coinbase", "GET", "/v2/accounts?limit=250", "", "get_account"},
      {"coinbase", "GET", "/api/v3/brokerage/accounts?limit=250", "", "get_account"},
      {"coinbase", "GET", "/api/v3/brokerage/orders/historical/batch?order_status=OPEN", "", "get_account"},
      {"coinbase", "POST", "/api/v3/brokerage/orders",
       R"({"client_order_id":"c1","product_id":"BTC-USDT","side":"BUY","order_configuration":{"limit_limit_gtc":{"base_size":"0.01","limit_price":"30000"}}})",
       "place_order"},
      {"coinbase", "POST", "/api/v3/brokerage/orders/batch_cancel", R"({"order_ids":["123"]})", "halt_pending"},
      {"coinbase", "POST", "/v2/accounts/acc-1/transactions", R"({"type":"send","to":"a","amount":"1"})",
       "withdraw_funds"},
      {"coinbase", "GET", "/v2/accounts/acc-1/addresses", "", "get_account"},
      {"gate", "GET", "/api/v4/spot/currencies", "", "get_market"},
      {"gate", "GET", "/api/v4/account/detail", "", "get_account"},
      {"gate", "GET", "/api/v4/futures/usdt/contracts", "", "get_market"},
      {"gate", "GET", "/api/v4/spot/accounts", "", "get_account"},
      {"gate", "GET", "/api/v4/spot/open_orders?account=spot&currency_pair=BTC_USDT&status=open", "", "get_account"},
      {"gate", "POST", "/api/v4/spot/orders",
       R"({"currency_pair":"BTC_USDT","type":"limit","account":"spot","side":"buy","amount":"0.01","price":"30000"})",
       "place_order"},
      {"gate", "DELETE", "/api/v4/spot/orders/123?account=spot&currency_pair=BTC_USDT", "", "halt_pending"},
      {"gate", "POST", "/api/v4/withdrawals", R"({"currency":"BTC","address":"a","amount":"1"})", "withdraw_funds"},
      {"bitget", "GET", "/api/v2/spot/public/coins", "", "get_market"},
      {"bitget", "GET", "/api/v2/mix/market/contracts?productType=USDT-FUTURES", "", "get_market"},
      {"bitget", "GET", "/api/v3/market/instruments?category=SPOT", "", "get_market"},
      {"bitget", "GET", "/api/v3/account/settings", "", "get_account"},
      {"bitget", "GET", "/api/v2/spot/account/assets", "", "get_account"},
      {"bitget", "GET", "/api/v2/spot/trade/unfilled-orders?symbol=BTCUSDT", "", "get_account"},
      {"bitget", "POST", "/api/v2/spot/trade/place-order",
       R"({"symbol":"BTCUSDT","orderType":"limit","price":"30000","force":"GTC","side":"buy","size":"0.01"})",
       "place_order"},
      {"bitget", "POST", "/api/v2/spot/trade/cancel-order", R"({"symbol":"BTCUSDT","orderId":"123"})",
       "halt_pending"},
      {"bitget", "POST", "/api/v2/spot/wallet/withdrawal", R"({"coin":"BTC","address":"a","size":"1"})",
       "withdraw_funds"},
      {"bitget", "GET", "/api/v3/account/assets", "", "get_account"},
      {"bitget", "GET", "/api/v3/trade/unfilled-orders?category=SPOT&symbol=BTCUSDT", "", "get_account"},
      {"bitget", "POST", "/api/v3/trade/place-order",
       R"({"category":"SPOT","symbol":"BTCUSDT","qty":"0.01","side":"buy","price":"30000","orderType":"limit"})",
       "place_order"},
      {"bitget", "POST", "/api/v3/trade/cancel-order", R"({"symbol":"BTCUSDT","orderId":"123"})", "halt_pending"},
      {"cryptocom", "POST", "/exchange/v1/private/get-currency-networks", R"({"method":"x","params":{}})",
       "get_account"},
      {"cryptocom", "POST", "/exchange/v1/private/user-balance", R"({"params":{}})", "get_account"},
      {"cryptocom", "POST", "/exchange/v1/private/get-open-orders", R"({"params":{"instrument_name":"BTC_USDT"}})",
       "get_account"},
      {"cryptocom", "POST", "/exchange/v1/private/create-order",
       R"({"params":{"instrument_name":"BTC_USDT","side":"BUY","quantity":"0.01","price":"30000","type":"LIMIT"}})",
       "place_order"},
      {"cryptocom", "POST", "/exchange/v1/private/cancel-order", R"({"params":{"order_id":"123"}})", "halt_pending"},
      {"cryptocom", "POST", "/exchange/v1/private/create-withdrawal",
       R"({"params":{"currency":"BTC","amount":1,"address":"a"}})", "withdraw_funds"},
      {"kraken", "GET", "/0/public/Assets", "", "get_market"},
      {"kraken", "GET", "/0/public/AssetPairs", "", "get_market"},
      {"kraken", "POST", "/0/private/BalanceEx", R"({"nonce":"1"})", "get_account"},
      {"kraken", "POST", "/0/private/OpenOrders", R"({"nonce":"1"})", "get_account"},
      {"kraken", "POST", "/0/private/AddOrder",
       R"({"pair":"XBTUSDT","type":"buy","ordertype":"limit","volume":"0.01","price":"30000"})", "place_order"},
      {"kraken", "POST", "/0/private/CancelOrder", R"({"txid":"123"})", "halt_pending"},
      {"kraken", "POST", "/0/private/Withdraw", R"({"asset":"XBT","key":"mine","amount":"1"})", "withdraw_funds"},
      {"bitfinex", "GET", "/v2/conf/pub:list:currency,pub:map:currency:sym", "", "get_market"},
      {"bitfinex", "POST", "/v2/auth/r/wallets", "{}", "get_account"},
      {"bitfinex", "POST", "/v2/auth/r/orders/tBTCUST", "{}", "get_account"},
      {"bitfinex", "POST", "/v2/auth/w/order/submit",
       R"({"symbol":"tBTCUST","type":"EXCHANGE LIMIT","amount":"0.01","price":"30000"})", "place_order"},
      {"bitfinex", "POST", "/v2/auth/w/order/cancel", R"({"id":123})", "halt_pending"},
      {"bitfinex", "POST", "/v2/auth/w/withdraw", R"({"wallet":"exchange","method":"bitcoin","amount":"1"})",
       "withdraw_funds"},
      {"bitstamp", "GET", "/api/v2/markets/", "", "get_market"},
      {"bitstamp", "POST", "/api/v2/account_balances/", R"({"foo":"bar"})", "get_account"},
      {"bitstamp", "POST", "/api/v2/open_orders/all/", R"({"foo":"bar"})", "get_account"},
      {"bitstamp", "POST", "/api/v2/buy/btcusdt/", R"({"amount":"0.01","price":"30000"})", "place_order"},
      {"bitstamp", "POST", "/api/v2/buy/market/btcusdt/", R"({"amount":"0.01"})", "place_order"},
      {"bitstamp", "POST", "/api/v2/cancel_order/", R"({"id":"123"})", "halt_pending"},
      {"bitstamp", "POST", "/api/v2/btc_withdrawal/", R"({"amount":"1","address":"a"})", "withdraw_funds"},
      {"gemini", "GET", "/v1/symbols", "", "get_market"},
      {"gemini", "POST", "/v1/balances", R"({"request":"/v1/balances","nonce":"1"})", "get_account"},
      {"gemini", "POST", "/v1/orders", R"({"request":"/v1/orders","nonce":"1"})", "get_account"},
      {"gemini", "POST", "/v1/order/new",
       R"({"request":"/v1/order/new","symbol":"btcusd","amount":"0.01","price":"30000","side":"buy","type":"exchange limit"})",
       "place_order"},
      {"gemini", "POST", "/v1/order/cancel", R"({"order_id":123})", "halt_pending"},
      {"gemini", "POST", "/v1/withdraw/btc", R"({"address":"a","amount":"1"})", "withdraw_funds"},
  };
  for (const Case& c : cases) {
    // Rows with an empty body text are sent with JSON null, as in run().
    const Json body = c.body.empty() ? Json() : parsed(c.body);
    const ClassifiedCall got = classify_exchange_call(builtin(c.exchange), c.method, c.path, body);
    EXPECT_EQ(got.tool_name, "mcp__" + c.exchange + "__" + c.verb) << c.exchange << " " << c.method << " " << c.path;
    EXPECT_TRUE(got.known) << c.exchange << " " << c.path;
  }
}

// A batch of orders: each order is read as an order of its own. A batch of
// one is that order, so the client's single order sent through the batch
// endpoint is judged as the single one; several orders list each order and
// sum their amounts; a batch that cannot be read order by order is unknown.
TEST(ExchangeCallTest, BatchesJudgeEveryOrder) {
  const Profile& okx = builtin("okx");
  // Worth 0.01 times 30000, which is 300.00 or 30000 cents.
  const std::string one =
      R"({"instId":"BTC-USDT","side":"buy","ordType":"limit","sz":"0.01","px":"30000","clOrdId":"c1"})";
  // Worth 2 times 2000, which is 4000.00 or 400000 cents. Side and pair differ from the first
  // order so that a mix-up between the two would show.
  const std::string two =
      R"({"instId":"ETH-USDT","side":"sell","ordType":"limit","sz":"2","px":"2000","clOrdId":"c2"})";
  const ClassifiedCall single = classify_exchange_call(okx, "POST", "/api/v5/trade/order", parsed(one));
  const ClassifiedCall batch_of_one = classify_exchange_call(okx, "POST", "/api/v5/trade/batch-orders", parsed("[" + one + "]"));
  // The results are compared as whole values, so the batch of one must not carry an "orders" list
  // or any other trace of having come through the batch endpoint.
  EXPECT_EQ(batch_of_one, single);
  EXPECT_EQ(json_compact(*single.tool_input.find("amount_cents")), "30000");

  const ClassifiedCall both =
      classify_exchange_call(okx, "POST", "/api/v5/trade/batch-orders", parsed("[" + one + "," + two + "]"));
  EXPECT_EQ(both.tool_name, "mcp__okx__place_order");
  // The sum of both orders, 30000 plus 400000 cents.
  EXPECT_EQ(json_compact(*both.tool_input.find("amount_cents")), "430000");
  // Different pairs are joined with a comma and a space, in the order of the list.
  EXPECT_EQ(json_str_ref(both.tool_input, "pair"), "BTC-USDT, ETH-USDT");
  const Json* orders = both.tool_input.find("orders");
  // These two checks are fatal on purpose: the lines after them index into the array and would
  // read past it, or through a null pointer, if the test went on.
  ASSERT_TRUE(orders != nullptr && orders->is_array());
  ASSERT_EQ(orders->as_array().size(), 2u);
  EXPECT_EQ(json_str_ref(orders->as_array()[1], "pair"), "ETH-USDT");
  EXPECT_EQ(json_compact(*orders->as_array()[1].find("amount_cents")), "400000");
  EXPECT_FALSE(both.undo_kind) << "one handle cannot cancel several orders";

  // An order whose amount cannot be worked out leaves the sum unknown.
  const ClassifiedCall with_market = classify_exchange_call(
      okx, "POST", "/api/v5/trade/batch-orders",
      parsed("[" + one + R"(,{"instId":"BTC-USDT","side":"buy","ordType":"market","sz":"5"}])"));
  // The first order alone is worth 30000 cents, but reporting that figure would understate the
  // batch, so one unknown amount makes the total null.
  EXPECT_TRUE(with_market.tool_input.find("amount_cents")->is_null());

  // Lists that cannot be read order by order.
  for (const std::string& body : std::vector<std::string>{"[]", "[1]", "[" + one + ",\"x\"]", R"({"instId":"BTC-USDT"})",
                                                         R"([{"instId":"BTC-USDT","sz":"1","sz":"9"}])"}) {
    // The bodies are, in turn, an empty list, a list holding a number, a good order followed by a
    // string, an object where a list is due, and an order that gives "sz" twice. One bad element
    // is enough to make the whole batch unknown, even next to an order that reads well.
    const ClassifiedCall got = classify_exchange_call(okx, "POST", "/api/v5/trade/batch-orders", parsed(body));
    EXPECT_FALSE(got.known) << body;
    EXPECT_EQ(got.tool_name, "mcp__okx__deny_unknown") << body;
  }
  // A list element that moves funds makes the whole call a withdrawal.
  EXPECT_EQ(classify_exchange_call(okx, "POST", "/api/v5/trade/batch-orders",
                                   parsed(R"([{"instId":"BTC-USDT","toAddress":"x"}])"))
                .tool_name,
            "mcp__okx__withdraw_funds");

  // The pair named once for the whole batch, and lists under a member.
  const ClassifiedCall kraken = classify_exchange_call(
      builtin("kraken"), "POST", "/0/private/AddOrderBatch",
      parsed(R"({"nonce":"1","pair":"XBTUSDT","orders":[{"type":"buy","ordertype":"limit","volume":"0.01","price":"30000"},{"type":"sell","ordertype":"limit","volume":"0.02","price":"40000"}]})"));
  // The orders carry no pair of their own and take the one beside the list; since both share it,
  // it is named once rather than joined twice.
  EXPECT_EQ(json_str_ref(kraken.tool_input, "pair"), "XBTUSDT");
  // 0.01 times 30000 plus 0.02 times 40000 is 300 plus 800, so 110000 cents.
  EXPECT_EQ(json_compact(*kraken.tool_input.find("amount_cents")), "110000");
  // Here the list lies one level down, at params.order_list, and holds one order, so the checks
  // below find its pair and amount directly in the input.
  const ClassifiedCall crypto = classify_exchange_call(
      builtin("cryptocom"), "POST", "/exchange/v1/private/create-order-list",
      parsed(R"({"params":{"contingency_type":"LIST","order_list":[{"instrument_name":"BTC_USDT","side":"BUY","price":"30000","type":"LIMIT","quantity":"0.01"}]}})"));
  EXPECT_EQ(json_str_ref(crypto.tool_input, "pair"), "BTC_USDT");
  EXPECT_EQ(json_compact(*crypto.tool_input.find("amount_cents")), "30000");
  // The symbol is given both beside the list and inside the order; the amount is still 0.01 times
  // 30000.
  const ClassifiedCall bitget = classify_exchange_call(
      builtin("bitget"), "POST", "/api/v2/spot/trade/batch-orders",
      parsed(R"({"symbol":"BTCUSDT","orderList":[{"symbol":"BTCUSDT","orderType":"limit","price":"30000","side":"buy","size":"0.01"}]})"));
  EXPECT_EQ(json_compact(*bitget.tool_input.find("amount_cents")), "30000");

  // The client order ids of a batch, in order; none when one order has none.
  EXPECT_EQ(order_client_ids(okx, "POST", "/api/v5/trade/batch-orders", parsed("[" + one + "," + two + "]")),
            std::optional<std::string>("c1\nc2"));
  // A single order gives its bare id, so one id has the same form whether or not it came in a
  // list.
  EXPECT_EQ(order_client_ids(okx, "POST", "/api/v5/trade/order", parsed(one)), std::optional<std::string>("c1"));
  // The second order has no client id, so the answer is nullopt and not the partial list "c1".
  EXPECT_EQ(order_client_ids(okx, "POST", "/api/v5/trade/batch-orders",
                             parsed("[" + one + R"(,{"instId":"BTC-USDT"}])")),
            std::nullopt);
  // A call that places no order has no client order ids.
  EXPECT_EQ(order_client_ids(okx, "GET", "/api/v5/account/balance", Json()), std::nullopt);
}

}  // namespace
}  // namespace korva
