/*
 * Checks how a profile is read from JSON text and how it is then used: endpoint matching, dotted
 * paths into a reply, the text form of a value, and the conditions a cancel reply must meet.
 * Reading tests use texts written here, while endpoint tests mainly use the process-wide registry
 * and so depend on the order of the built-in endpoint lists. The groups build on each other: a
 * condition finds its value by a dotted path and compares its text form.
 */
#include "core/broker/exchanges/profile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// The smallest profile the reader takes: every required key and nothing else.
constexpr std::string_view kMinimal = R"({
  "id": "tiny",
  "name": "Tiny",
  "hosts": {"live": "https://tiny.example"},
  "key_format": "key:secret",
  "stand_in_headers": [],
  "sign": {"family": "hmac"},
  "endpoints": []
})";

// A text that does not parse fails the test and gives a default Json, so the caller does not take
// a value that is not there.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? std::move(*v) : Json();
}

TEST(ProfileReadTest, AProfileWithoutOrderCancelAndDocsLoadsWithTheirDefaults) {
  auto p = profile_from_json_text(kMinimal);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->id, "tiny");
  EXPECT_EQ(p->hosts.live, "https://tiny.example");
  EXPECT_FALSE(p->hosts.testnet);
  EXPECT_FALSE(p->hosts.demo);
  // The family is plain text and not tied to a section: this profile names hmac without having an
  // hmac section, and still loads.
  EXPECT_FALSE(p->sign.hmac);
  EXPECT_FALSE(p->sign.payload_header);
  // A missing order or docs section equals a default-made one, while a missing cancel stays unset,
  // which is how cancel_handle_for tells that a profile offers no undo.
  EXPECT_EQ(p->order, OrderMap{});
  EXPECT_FALSE(p->cancel);
  EXPECT_EQ(p->docs, Docs{});
}

TEST(ProfileReadTest, UnknownValuesAndUnknownKeysAreAcceptedAtEveryLevel) {
  // Nothing beyond the JSON types is judged while reading: the family, key
  // format, class, hash and patterns below mean nothing to the broker and
  // fail only where they are used.
  auto p = profile_from_json_text(R"({
    "id": "odd", "name": "Odd", "extra": {"anything": [1, 2]},
    "hosts": {"live": "x", "staging": "y"},
    "key_format": "carrier-pigeon", "stand_in_headers": ["x-odd"],
    "sign": {"family": "rot13", "hmac": {"hash": "md4", "encoding": "roman", "message": "", "colour": 1},
             "payload_header": ""},
    "order": {"pair": ["a.b.c"], "priced": ["**"], "unknown_flag": true},
    "endpoints": [{"m": "BREW", "p": "not a path", "class": "teapot", "note": "x"}],
    "cancel": {"handle": ["neither:one"], "request": {"method": "X", "path": "", "content_type": "", "why": 0},
               "ok": [{"path": "a", "fuzzy": true}]},
    "docs": {"urls": [], "pages": 3}
  })");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->sign.family, "rot13");
  EXPECT_EQ(p->key_format, "carrier-pigeon");
  ASSERT_TRUE(p->sign.hmac);
  EXPECT_EQ(p->sign.hmac->hash, "md4");
  // An optional text that is present but empty differs from one absent.
  EXPECT_EQ(p->sign.payload_header, std::optional<std::string>(""));
  ASSERT_EQ(p->endpoints.size(), 1u);
  EXPECT_EQ(p->endpoints[0].class_, "teapot");
  ASSERT_TRUE(p->cancel);
  // The request above has no body key, so the body falls back to an empty text instead of causing
  // a refusal.
  EXPECT_EQ(p->cancel->request.body, "");
  ASSERT_EQ(p->cancel->ok.size(), 1u);
  // The unknown key fuzzy leaves no trace: the condition equals one with just a path, its tests
  // all unset.
  EXPECT_EQ(p->cancel->ok[0], Cond{.path = "a"});
}

TEST(ProfileReadTest, NullForAnOptionalFieldIsAbsent) {
  // Null stands at three depths: for a text inside hosts, a section inside sign and a section of
  // the profile itself. Reading it as a string or an object would refuse it as a wrong type.
  auto p = profile_from_json_text(R"({"id": "n", "name": "N", "hosts": {"live": "x", "testnet": null},
    "key_format": "k", "stand_in_headers": [], "sign": {"family": "f", "hmac": null}, "endpoints": [],
    "cancel": null})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->hosts.testnet);
  EXPECT_FALSE(p->sign.hmac);
  EXPECT_FALSE(p->cancel);
}

// An error met while reading wins over keys still missing, so {"id": 7} is refused for its type
// and not for the absent name. An inner object is judged before the one around it: the empty hmac
// is blamed for lacking hash although sign lacks family as well.
TEST(ProfileReadTest, RefusalsNameTheKeyAndGiveLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1. In the first text the second line is a blank, "id", a colon, a blank,
  // "b" and the brace, which puts the brace at column 11. For a single value of the wrong type the
  // column is that of its last character: "x-key" fills columns 89 to 95 and is reported at 95.
  const std::vector<Case> cases = {
      // A repeated or missing key is reported at the object that holds it
      // (the position of its closing brace).
      {"{\"id\": \"a\",\n \"id\": \"b\"}", "duplicate field `id` at line 2 column 11"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x", "live": "y"}})", "duplicate field `live` at line 1 column 60"},
      {R"({"name": "A"})", "missing field `id` at line 1 column 13"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}})",
       "missing field `endpoints` at line 2 column 34"},
      {R"({"id": "a", "name": "A", "hosts": {}})", "missing field `live` at line 1 column 36"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"hmac": {}}})",
       "missing field `hash` at line 2 column 29"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [{"m": "GET", "class": "c"}]})",
       "missing field `p` at line 2 column 75"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [], "cancel": {"handle": [], "ok": []}})",
       "missing field `request` at line 2 column 86"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [], "order": {"quote_if": {"field": "f", "amount": "a"}}})",
       "missing field `eq` at line 2 column 103"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [], "order": {"kind_from": {"object": "o"}}})",
       "missing field `has` at line 2 column 90"},
      // Wrong types are reported at the value.
      {R"({"id": 7})", "invalid type: integer `7`, expected a string at line 1 column 8"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": "x-key"})",
       "invalid type: string \"x-key\", expected a sequence at line 1 column 95"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f", "hmac": {"hash": "h", "encoding": "e", "message": "m", "headers": [["A"]]}}})",
       "invalid length 1, expected a tuple of size 2 at line 2 column 106"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f", "hmac": {"hash": "h", "encoding": "e", "message": "m",
          "omit_content_type_when_empty": "yes"}}})",
       "invalid type: string \"yes\", expected a boolean at line 3 column 47"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [], "cancel": {"handle": [], "ok": [{"path": "p", "gte": 1.5}],
          "request": {"method": "m", "path": "p", "content_type": "c"}}})",
       "invalid type: floating point `1.5`, expected i64 at line 2 column 108"},
      {R"({"id": "a", "name": "A", "hosts": {"live": "x"}, "key_format": "k", "stand_in_headers": [],
          "sign": {"family": "f"}, "endpoints": [], "order": "none"})",
       "invalid type: string \"none\", expected struct OrderMap at line 2 column 67"},
      // Not a profile at all.
      {"[]", "invalid length 0, expected struct Profile with 12 elements at line 1 column 2"},
      {"{\"id\": \"a\"", "unexpected end of input; expected '}' at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto p = profile_from_json_text(c.text);
    ASSERT_FALSE(p) << c.text;
    // The whole text is compared, position included, so a change to the wording or to where the
    // reader stops fails here.
    EXPECT_EQ(p.error().text(), c.error) << c.text;
  }
}

// A braced segment takes exactly one segment of the path: orders/a/b does not fit orders/{id} and
// falls to the star. orders/cancelall would fit {id} too, and gets its own row only because that
// row stands earlier in the list.
TEST(EndpointMatchTest, MethodAndPatternDecideInListOrder) {
  struct Case {
    std::string profile;
    std::string method;
    std::string path;
    std::optional<std::string> pattern;  // of the endpoint that decides; none: no match
  };
  const std::vector<Case> cases = {
      // A final "*" matches whatever remains, nothing included; the path is
      // cut at its query, loses trailing "/" and is lower-cased first.
      {"kraken", "GET", "/0/public", "/0/public/*"},
      {"kraken", "GET", "/0/public/", "/0/public/*"},
      {"kraken", "GET", "/0/public/Ticker", "/0/public/*"},
      {"kraken", "GET", "/0/public/Ticker?pair=XBTUSD", "/0/public/*"},
      {"kraken", "get", "/0/public/a/b/c", "/0/public/*"},
      {"kraken", "GET", "/0/publicity", std::nullopt},
      {"kraken", "POST", "/0/public/Ticker", std::nullopt},
      {"kraken", "POST", "/0/private/AddOrder", "/0/private/addorder"},
      {"kraken", "POST", "/0/private/AddOrder//", "/0/private/addorder"},
      {"kraken", "POST", "/0/private/AddOrder/x", std::nullopt},
      // The earlier endpoint wins over a later one that matches too.
      {"kucoin", "DELETE", "/api/v1/hf/orders/cancelall", "/api/v1/hf/orders/cancelall"},
      {"kucoin", "DELETE", "/api/v1/hf/orders/CancelAll", "/api/v1/hf/orders/cancelall"},
      {"kucoin", "DELETE", "/api/v1/hf/orders/5c35c02703aa673ceec2a168", "/api/v1/hf/orders/{id}"},
      {"kucoin", "DELETE", "/api/v1/hf/orders/a/b", "/api/v1/hf/orders/*"},
      {"kucoin", "DELETE", "/api/v1/hf/orders", "/api/v1/hf/orders"},
      {"gate", "DELETE", "/api/v4/spot/orders", "/api/v4/spot/orders"},
      {"gate", "GET", "/api/v4/spot/orders", "/api/v4/spot/orders"},
      {"gate", "DELETE", "/api/v4/spot/orders/12345", "/api/v4/spot/orders/{id}"},
      // "*" as the method takes any method.
      {"coinbase", "POST", "/v2/user", "/v2/*"},
      // The account list is read before the broad row below it.
      {"coinbase", "GET", "/v2/accounts", "/v2/accounts"},
      {"coinbase", "PUT", "/V2/accounts/x/transactions", "/v2/*"},
      {"coinbase", "DELETE", "/v2", "/v2/*"},
      {"coinbase", "POST", "/api/v3/brokerage/orders/preview", "/api/v3/brokerage/orders/preview"},
      {"coinbase", "GET", "/api/v3/brokerage/accounts", "/api/v3/brokerage/accounts"},
      {"coinbase", "GET", "/api/v3/brokerage/not_listed", "/api/v3/brokerage/*"},
      {"bitstamp", "POST", "/api/v2/buy/market/BTCUSD/", "/api/v2/buy/market/{market}"},
      {"bitstamp", "POST", "/api/v2/sell/btcusd", "/api/v2/sell/{market}"},
  };
  for (const Case& c : cases) {
    // The expected patterns are rows of the built-in endpoint lists. Moving a broad row above a
    // narrow one there changes the answer here.
    const auto profile = lookup_profile(c.profile);
    ASSERT_TRUE(profile) << c.profile;
    const auto match = match_endpoint(*profile, c.method, c.path);
    if (!c.pattern) {
      // The message reads the match it complains of, which works because it is evaluated only when
      // the check fails, that is when there is a match.
      EXPECT_FALSE(match) << c.method << " " << c.path << " matched " << match->endpoint->p;
      continue;
    }
    ASSERT_TRUE(match) << c.method << " " << c.path;
    EXPECT_EQ(match->endpoint->p, *c.pattern) << c.method << " " << c.path;
  }
}

TEST(EndpointMatchTest, BracedSegmentsCaptureTheRequestSegmentInLowerCase) {
  const auto kucoin = lookup_profile("kucoin");
  ASSERT_TRUE(kucoin);
  // The query is cut off before matching, so the capture is AbC-9 in lower case and holds nothing
  // of symbol. Code that needs the id exactly as it was sent cannot take it from the captures.
  auto match = match_endpoint(*kucoin, "DELETE", "/api/v1/hf/orders/AbC-9?symbol=BTC-USDT");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->endpoint->class_, "cancel_order");
  EXPECT_EQ(match->captures, (std::map<std::string, std::string>{{"id", "abc-9"}}));

  const auto bitstamp = lookup_profile("bitstamp");
  ASSERT_TRUE(bitstamp);
  match = match_endpoint(*bitstamp, "POST", "/api/v2/buy/market/BTCUSD");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->captures, (std::map<std::string, std::string>{{"market", "btcusd"}}));
  ASSERT_TRUE(match->endpoint->order);
  // Side and kind come from the endpoint's own row, as match_endpoint is given no request body;
  // the capture supplies just the market.
  EXPECT_EQ(match->endpoint->order->side_fixed, std::optional<std::string>("buy"));
  EXPECT_EQ(match->endpoint->order->kind_fixed, std::optional<std::string>("market"));

  // A later capture of the same name replaces an earlier one.
  auto p = profile_from_json_text(R"({"id": "c", "name": "C", "hosts": {"live": "x"}, "key_format": "k",
    "stand_in_headers": [], "sign": {"family": "f"}, "endpoints": [{"m": "*", "p": "/{a}/{a}", "class": "c"}]})");
  ASSERT_TRUE(p) << p.error().text();
  match = match_endpoint(*p, "GET", "/First/Second");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->captures, (std::map<std::string, std::string>{{"a", "second"}}));
}

TEST(JsonPathGetTest, DottedPathsIndexArraysAndNameObjectMembers) {
  // Position 4 holds [[987, "x"]], so 4.0 is [987, "x"] and 4.0.0 is 987. Position 3 is a null,
  // and position 5 lies past the end.
  const Json reply = parsed(R"([1, "two", {"k": 3}, null, [[987, "x"]]])");
  // The key 0 exists at the top and inside data's element, to tell a key from a position. The key
  // twice is repeated at two levels, once with different and once with equal values; the parser
  // accepts both, and the refusal comes from the path lookup.
  const Json object = parsed(R"({"data": [{"ordId": "42", "0": "zero"}], "0": "key zero", "": "blank",
    "n": null, "twice": 1, "twice": 2, "nested": {"twice": 1, "twice": 1}})");
  struct Case {
    const Json* root;
    std::string path;
    std::optional<std::string> text;  // json_value_text of the result
  };
  // In data.+0.0 the segment +0 is read on an array and gives position 0, while the last 0 is read
  // on an object and is the key whose value is zero. One plus sign before the digits is accepted,
  // but ++1 and -1 are no positions. 18446744073709551616 is 2 to the power 64, one more than 64
  // bits can hold. The path data. ends in an empty segment, which the array cannot resolve.
  const std::vector<Case> cases = {
      {&reply, "4.0.0", "987"},
      {&reply, "4.0", "[987,\"x\"]"},
      {&reply, "+1", "two"},
      {&reply, "2.k", "3"},
      {&reply, "3", std::nullopt},   // null at the end counts as none
      {&reply, "5", std::nullopt},   // past the end
      {&reply, "18446744073709551616", std::nullopt},  // beyond 64 bits: a key, and an array has none
      {&reply, "-1", std::nullopt},
      {&reply, "++1", std::nullopt},
      {&reply, "k", std::nullopt},
      {&reply, "3.x", std::nullopt},
      {&reply, "1.0", std::nullopt},  // a string has no members
      {&object, "data.0.ordId", "42"},
      {&object, "data.+0.0", "zero"},  // a digit segment on an object is a key
      {&object, "0", "key zero"},
      {&object, "", "blank"},           // the empty path is one empty segment
      {&object, "data.", std::nullopt},
      {&object, "n", std::nullopt},
      {&object, "missing", std::nullopt},
      // A key given twice cannot be read with certainty, whatever the values.
      {&object, "twice", std::nullopt},
      {&object, "nested.twice", std::nullopt},
  };
  for (const Case& c : cases) {
    // json_value_text gives the empty text for a JSON null it is handed, so the missing text for
    // path 3 means that json_path_get itself turned the final null into a null pointer.
    EXPECT_EQ(json_value_text(json_path_get(*c.root, c.path)), c.text) << c.path;
  }
}

TEST(JsonPathGetTest, TextFormsOfValues) {
  const Json values = parsed(R"({"s": "BTC-USDT", "e": "", "i": -3, "u": 7, "f": 1.50, "t": true, "b": false,
    "o": {"b": 1, "a": [null]}, "a": [], "n": null})");
  // Absent and null differ here: a null pointer has no text, whereas a JSON null that was found
  // has the empty text.
  EXPECT_EQ(json_value_text(nullptr), std::nullopt);
  EXPECT_EQ(json_value_text(values.find("n")), "");
  EXPECT_EQ(json_value_text(values.find("s")), "BTC-USDT");
  EXPECT_EQ(json_value_text(values.find("e")), "");
  EXPECT_EQ(json_value_text(values.find("i")), "-3");
  EXPECT_EQ(json_value_text(values.find("u")), "7");
  // The text is made from the number and not copied from the source, so the trailing zero of 1.50
  // is gone.
  EXPECT_EQ(json_value_text(values.find("f")), "1.5");
  EXPECT_EQ(json_value_text(values.find("t")), "true");
  EXPECT_EQ(json_value_text(values.find("b")), "false");
  // Members keep the order of the source, b before a, and no blanks are written.
  EXPECT_EQ(json_value_text(values.find("o")), R"({"b":1,"a":[null]})");
  EXPECT_EQ(json_value_text(values.find("a")), "[]");
}

TEST(CondTest, TruthTable) {
  struct Case {
    std::string reply;
    // Tests that a row does not name stay unset and are skipped, so empty set to false is a test
    // of its own and not the same as leaving it out.
    Cond cond;
    bool holds;
  };
  const Cond error_empty{.path = "error", .empty = true};
  // The opposite of error_empty: the six replies tried with both conditions give swapped results.
  const Cond error_not_empty{.path = "error", .empty = false};
  const Cond count_gte_1{.path = "result.count", .gte = 1};
  const Cond status_eq{.path = "status", .eq = "CANCELED"};
  // Missing, null, "" and [] count as empty, but 0, false and {} do not. For gte a string is read
  // as a decimal number, with blanks around it allowed: " 2 " is 2 and "1e3" is 1000, while
  // "0x10", "NaN" and "one" fail the test. Fractions are not rounded, so 0.999 stays below 1. A
  // boolean or an array is not taken as a number, so true and [2] fail.
  const std::vector<Case> cases = {
      {R"({"error": []})", error_empty, true},
      {R"({"error": null})", error_empty, true},
      {R"({})", error_empty, true},
      {R"({"error": ""})", error_empty, true},
      {R"({"error": ["EOrder:Unknown order"]})", error_empty, false},
      {R"({"error": {}})", error_empty, false},  // an empty object is present and not empty
      {R"({"error": 0})", error_empty, false},
      {R"({"error": false})", error_empty, false},
      {R"({"error": []})", error_not_empty, false},
      {R"({"error": null})", error_not_empty, false},
      {R"({})", error_not_empty, false},
      {R"({"error": ""})", error_not_empty, false},
      {R"({"error": ["EOrder:Unknown order"]})", error_not_empty, true},
      {R"({"error": {}})", error_not_empty, true},
      {R"({"result": {"count": 1}})", count_gte_1, true},
      {R"({"result": {"count": "1"}})", count_gte_1, true},
      {R"({"result": {"count": " 2 "}})", count_gte_1, true},
      {R"({"result": {"count": 1.5}})", count_gte_1, true},
      {R"({"result": {"count": "1e3"}})", count_gte_1, true},
      {R"({"result": {"count": 0}})", count_gte_1, false},
      {R"({"result": {"count": 0.999}})", count_gte_1, false},
      {R"({"result": {"count": -4}})", count_gte_1, false},
      {R"({"result": {"count": "one"}})", count_gte_1, false},
      {R"({"result": {"count": "0x10"}})", count_gte_1, false},
      {R"({"result": {"count": "NaN"}})", count_gte_1, false},
      {R"({"result": {"count": true}})", count_gte_1, false},
      {R"({"result": {"count": [2]}})", count_gte_1, false},
      {R"({"result": {}})", count_gte_1, false},
      {R"({"status": "CANCELED"})", status_eq, true},
      {R"({"status": "canceled"})", status_eq, false},
      {R"({"status": null})", status_eq, false},
      {R"({})", status_eq, false},
      // Texts compare with the text form: a JSON true equals "true", a
      // number 0 equals "0".
      {R"({"results": [{"success": true}]})", Cond{.path = "results.0.success", .eq = "true"}, true},
      {R"({"results": [{"success": "true"}]})", Cond{.path = "results.0.success", .eq = "true"}, true},
      {R"({"code": 0})", Cond{.path = "code", .eq = "0"}, true},
      {R"({"code": 10001})", Cond{.path = "code", .eq = "0"}, false},
      // A condition that sets no test holds; one that sets several needs all.
      {R"({})", Cond{.path = "anything"}, true},
      {R"({"n": "5"})", Cond{.path = "n", .eq = "5", .empty = false, .gte = 5}, true},
      {R"({"n": "5"})", Cond{.path = "n", .eq = "5", .empty = false, .gte = 6}, false},
      {R"({"n": "5"})", Cond{.path = "n", .eq = "6", .empty = false, .gte = 5}, false},
  };
  // In the last rows the string "5" serves both as text and as number: eq 5, not empty and gte 5
  // hold together, while raising gte to 6 or changing eq to 6 makes the whole condition fail.
  for (const Case& c : cases) {
    EXPECT_EQ(cond_holds(c.cond, parsed(c.reply)), c.holds) << c.cond.path << " on " << c.reply;
  }
}

TEST(CondTest, EveryConditionOfTheListMustHoldAndAnEmptyListHolds) {
  // The two conditions are broken one at a time below: a count of 0 with an empty error list, then
  // an error with a count of 1. Either is enough for the list to fail.
  const std::vector<Cond> kraken_ok = {Cond{.path = "error", .empty = true}, Cond{.path = "result.count", .gte = 1}};
  EXPECT_TRUE(cancel_ok_holds({}, parsed("null")));
  EXPECT_TRUE(cancel_ok_holds(kraken_ok, parsed(R"({"error": [], "result": {"count": 1}})")));
  EXPECT_FALSE(cancel_ok_holds(kraken_ok, parsed(R"({"error": [], "result": {"count": 0}})")));
  EXPECT_FALSE(cancel_ok_holds(kraken_ok, parsed(R"({"error": ["EGeneral"], "result": {"count": 1}})")));
}

}  // namespace
}  // namespace korva
