// The twelve built-in exchange profiles against the tables they were written
// from, row by row. The texts are transcriptions, and a slip in one (a class,
// a path, a header, a condition) would change how real money moves, so every
// field that the tables give is checked here, each row written out again.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/exchanges/profile.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/exchanges/profile_testing.hpp"

namespace korva {
namespace {

using Texts = std::vector<std::string>;
using profile_testing::endpoint_text;
using profile_testing::order_text;
using Headers = std::vector<HeaderTemplate>;

// Holds the expected contents of the built-in exchange profiles as plain C++ rows and compares
// them with what the JSON texts parse to. The first test pairs text and row by position, parses
// the text, and flattens orders, endpoints and cancel conditions into one-line strings, so that a
// mismatch shows as readable text. Two helpers check the signing settings and the base addresses.
// The other tests go through the registry instead: one pins OKX's demo address, the last ties the
// registered profiles to the built-in list. The row table is constant and shared, so no test
// depends on another having run.
struct ExpectedHmac {
  std::string hash;
  // The rows use hex and base64 here; base64 belongs to OKX, Bitget and KuCoin. The comparison is
  // on exact text, so another spelling of the same encoding in a profile would fail.
  std::string encoding;
  // The template of the text that gets signed, where the order of the placeholders is as important
  // as their names: Bybit has {ts}{key}{recv}{payload}, OKX {ts}{method}{path_query}{body}. The \n
  // in the Gate row is a real newline once compiled, so the profile's JSON must decode to newlines
  // there too and not to a backslash and an n.
  std::string message;
  // The form of the {ts} placeholder, given by keyword: iso_ms for OKX, s for Gate, ms for several
  // others. A row that names no form keeps the default of std::string, and the profile must then
  // match that.
  std::string ts;
  // Set in two rows only, uuid for Bitstamp and ms for Bitfinex. Those are also the two rows whose
  // message template contains {nonce}, so the keyword and the placeholder have to be changed
  // together.
  std::string nonce;
  // Given as text, not as a number, since it is compared with the profile's own string. Bybit
  // alone sets it, to 5000, and its {recv} placeholder stands both in the signed message and in a
  // header. An absent value is not equal to an empty string, so the optional has to stay.
  std::optional<std::string> recv_window;
  // Set for Binance only, whose header list carries {key} but no {sig}: there the signature
  // travels as a query parameter called signature. In the other hmac rows a header holds {sig} and
  // this stays absent.
  std::optional<std::string> query_param;
  // Binance lists signature here, the very name that its query_param uses, so a change to one of
  // the two names needs the same change in the other.
  Texts drop_params;
  // Defaults to false so that rows can leave it out, which still checks that the profile has it
  // off. Bitstamp is the one row that turns it on, and it is also the one whose message template
  // contains {content_type}.
  bool omit_content_type_when_empty = false;
  // Name and value template pairs, compared as a vector: the same headers in another order count
  // as a mismatch, and so does a difference in letter case such as KEY against key.
  Headers headers;
  // Filled for OKX only, with x-simulated-trading set to 1. Because OKX's demo address equals its
  // live one, as a later test pins, this header is what tells a demo request from a live one in
  // that profile.
  Headers demo_headers;
};

// The rows fill this struct by position, without field names: handle, method, path, body,
// content_type, ok. The middle four are all strings, so swapping two of them here still compiles
// and silently gives the rows another meaning. Keep the order, or change the rows along with it.
struct ExpectedCancel {
  // Where the values for the cancel request come from, with the prefix req: or res: and then a
  // name or path. The position counts: the first entry is {0} in path and body, the second {1}.
  // For OKX, req:pair lands in "instId":"{0}" and res:data.0.ordId in "ordId":"{1}".
  Texts handle;
  std::string method;
  // Holds the query string too where the exchange wants one, and may use the handles out of order.
  // KuCoin has /api/v1/hf/orders/{1}?symbol={0}, with the order id from the second handle in the
  // path and the pair from the first in the query.
  std::string path;
  // The body template exactly as text, quotes included. Raw string literals keep the JSON
  // readable, so what stands between R"( and )" must equal the decoded string of the profile,
  // character for character.
  std::string body;
  std::string content_type;
  Texts ok;  // each condition as "path test=value"
};

// Rows name these fields with designated initializers, which C++20 accepts only in declaration
// order, so moving a field here stops the rows that name it from compiling. A field that a row
// leaves out gets its default: an absent optional or an empty container, and the profile is then
// required to have the same.
struct ExpectedProfile {
  // Used in three ways: to label failures of this row, to compare with the parsed id, and to
  // search the raw JSON text for the exact spelling of the id line.
  std::string id;
  std::string name;
  // Listed in the fixed order live, testnet, demo, because check_hosts builds its own list in that
  // order and compares the two as vectors. OKX is live and demo, Binance live and testnet.
  Texts environments;  // the members of `hosts` that are present
  // The parts of the credential, joined by colons. The rows with a third part,
  // key:secret:passphrase, are the ones whose headers use {passphrase} or {pass_hmac_b64}: OKX,
  // Bitget and KuCoin.
  std::string key_format;
  // Written in lower case even where the signing header itself is not: Binance signs with
  // X-MBX-APIKEY but lists x-mbx-apikey here. The registry test repeats the names of all twelve
  // profiles, so a change here has to be made there as well.
  Texts stand_in_headers;
  // Decides which of the next two fields a row fills. The rows with the family hmac also give an
  // ExpectedHmac; kraken, jwt_es256, gemini_payload and jsonrpc_body rows give none.
  std::string family;
  // Present for Gemini only. In the other rows it stays absent, and the comparison then fails if a
  // profile names a payload header that its table doesn't have.
  std::optional<std::string> payload_header;
  // Optional so that a row can say that there must be no such block at all. An empty ExpectedHmac
  // would mean something else: a block that is there with default values.
  std::optional<ExpectedHmac> hmac;
  // In each pair the role stands on the left and the exchange's own field on the right: for
  // Kraken, side=type and kind=ordertype mean that the side is found in the field type and the
  // order kind in ordertype. Bitstamp's map has no pair or side, since its buy and sell endpoints
  // supply them in their own maps, such as pair=$market side_fixed=buy.
  std::string order;                // the profile's order map, as order_text writes it
  // Name only classes that occur. The count is built from the endpoints met, so a class listed
  // here with 0 would never be equal to it. For Bitfinex 18+2+1+1+1+1+5 gives 29, which is also
  // the number of lines in its endpoint list, a handy check when a row is edited.
  std::map<std::string, int> classes;  // endpoints counted by class (the summary table)
  Texts endpoints;                  // "METHOD pattern class", with " {own order map}" where one is given;
                                    // empty where another file holds them
  ExpectedCancel cancel;
  // Compared with the profile and also used as a switch: whether it is empty must agree with
  // whether the profile's list of documentation addresses is empty.
  std::string docs_read;
};

// Turns a condition into the short form used in the rows: the path, then the tests that are set,
// in the fixed order empty, eq, gte. A path error with empty set to true becomes "error
// empty=true"; result.count with gte set to 1 becomes "result.count gte=1". If several tests were
// set, they would follow one another on the same line, so none can slip through unseen.
std::string cond_text(const Cond& c) {
  std::string out = c.path;
  // The first check asks whether the test is given, the inner one for its value. Both are needed,
  // since empty=false is a real condition (Bybit wants a result.orderId that is not empty) and
  // must not be taken for no condition.
  if (c.empty) out += std::string(" empty=") + (*c.empty ? "true" : "false");
  // The value is appended without quotes, so "code eq=0" for Crypto.com and "code eq=00000" for
  // Bitget keep their exact number of zeros, and a shortened code would show as a difference.
  if (c.eq) out += " eq=" + *c.eq;
  // Printed through std::to_string, so the rows have to write the number the way that function
  // does, as in gte=1.
  if (c.gte) out += " gte=" + std::to_string(*c.gte);
  return out;
}

// Every built-in profile as its table gives it, one row each.
const std::vector<ExpectedProfile> kExpectedProfiles = {
    {
        .id = "kraken",
        .name = "Kraken Spot",
        .environments = {"live"},
        .key_format = "key:secret",
        .stand_in_headers = {"api-key"},
        .family = "kraken",
        .order = "pair=pair side=type kind=ordertype volume=volume price=price priced=limit validate=validate",
        .classes = {{"cancel_all", 2}, {"cancel_order", 2}, {"market_data", 1}, {"place_order", 4}, {"read_account", 31}, {"withdraw", 1}},
        .endpoints = {},
        .cancel = {{"res:result.txid.0"},
                   "POST",
                   "/0/private/CancelOrder",
                   "nonce={nonce}&txid={0}",
                   "application/x-www-form-urlencoded",
                   {"error empty=true", "result.count gte=1"}},
        .docs_read = "2026-10-29",
    },
    {
        .id = "binance",
        .name = "Binance Spot",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"x-mbx-apikey"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "hex",
                             .message = "{query}{body}",
                             .query_param = "signature",
                             .drop_params = {"signature"},
                             .headers = {{"X-MBX-APIKEY", "{key}"}}},
        .order = "pair=symbol side=side kind=type volume=quantity price=price quote=quoteOrderQty side_lower "
                 "kind_lower priced=limit*",
        .classes = {{"cancel_all", 1}, {"cancel_order", 2}, {"market_data", 19}, {"place_order", 4}, {"read_account", 109}, {"withdraw", 1}},
        .endpoints = {},
        .cancel = {{"res:symbol", "res:orderId"},
                   "DELETE",
                   "/api/v3/order?symbol={0}&orderId={1}&timestamp={nonce}",
                   "",
                   "application/x-www-form-urlencoded",
                   {"status eq=CANCELED"}},
        .docs_read = "2026-10-29",
    },
    {
        .id = "coinbase",
        .name = "Coinbase Advanced Trade",
        .environments = {"live"},
        .key_format = "keyname:pem",
        .stand_in_headers = {"cb-access-key"},
        .family = "jwt_es256",
        .order = "pair=product_id side=side "
                 "kind_from="
                 "order_configuration{market_market_fok:market,market_market_ioc:market}else:limit "
                 "volume="
                 "order_configuration.market_market_ioc.base_size,"
                 "order_configuration.market_market_fok.base_size,"
                 "order_configuration.sor_limit_ioc.base_size,"
                 "order_configuration.limit_limit_gtc.base_size,"
                 "order_configuration.limit_limit_gtd.base_size,"
                 "order_configuration.limit_limit_fok.base_size,"
                 "order_configuration.twap_limit_gtd.base_size,"
                 "order_configuration.stop_limit_stop_limit_gtc.base_size,"
                 "order_configuration.stop_limit_stop_limit_gtd.base_size,"
                 "order_configuration.trigger_bracket_gtc.base_size,"
                 "order_configuration.trigger_bracket_gtd.base_size "
                 "price="
                 "order_configuration.sor_limit_ioc.limit_price,"
                 "order_configuration.limit_limit_gtc.limit_price,"
                 "order_configuration.limit_limit_gtd.limit_price,"
                 "order_configuration.limit_limit_fok.limit_price,"
                 "order_configuration.twap_limit_gtd.limit_price,"
                 "order_configuration.stop_limit_stop_limit_gtc.limit_price,"
                 "order_configuration.stop_limit_stop_limit_gtd.limit_price,"
                 "order_configuration.trigger_bracket_gtc.limit_price,"
                 "order_configuration.trigger_bracket_gtd.limit_price "
                 "quote="
                 "order_configuration.market_market_ioc.quote_size,"
                 "order_configuration.market_market_fok.quote_size,"
                 "order_configuration.sor_limit_ioc.quote_size,"
                 "order_configuration.limit_limit_gtc.quote_size,"
                 "order_configuration.limit_limit_gtd.quote_size,"
                 "order_configuration.limit_limit_fok.quote_size,"
                 "order_configuration.twap_limit_gtd.quote_size "
                 "side_lower priced=limit",
        .classes = {{"market_data", 9}, {"place_order", 3}, {"cancel_order", 1}, {"read_account", 48}, {"convert_to_fiat", 1}, {"transfer", 3}},
        .endpoints = {"GET /api/v3/brokerage/time market_data public",
                      "GET /api/v3/brokerage/market/* market_data public",
                      "POST /api/v3/brokerage/orders place_order",
                      "POST /api/v3/brokerage/orders/batch_cancel cancel_order",
                      "POST /api/v3/brokerage/orders/edit place_order {kind_fixed=limit volume=size price=price}",
                      "POST /api/v3/brokerage/orders/close_position place_order {kind_fixed=market volume=size}",
                      "POST /api/v3/brokerage/orders/edit_preview read_account",
                      "POST /api/v3/brokerage/orders/preview read_account",
                      "POST /api/v3/brokerage/convert/* convert_to_fiat",
                      "POST /api/v3/brokerage/portfolios/move_funds transfer",
                      "POST /api/v3/brokerage/cfm/sweeps/schedule transfer",
                      "GET /api/v3/brokerage/accounts read_account",
                      "GET /api/v3/brokerage/accounts/{account} read_account",
                      "GET /api/v3/brokerage/orders/historical/batch read_account",
                      "GET /api/v3/brokerage/orders/historical/fills read_account",
                      "GET /api/v3/brokerage/orders/historical/{order} read_account",
                      "GET /api/v3/brokerage/products read_account",
                      "GET /api/v3/brokerage/products/{product} read_account",
                      "GET /api/v3/brokerage/products/{product}/candles read_account",
                      "GET /api/v3/brokerage/products/{product}/ticker read_account",
                      "GET /api/v3/brokerage/best_bid_ask read_account",
                      "GET /api/v3/brokerage/product_book read_account",
                      "GET /api/v3/brokerage/transaction_summary read_account",
                      "GET /api/v3/brokerage/portfolios read_account",
                      "GET /api/v3/brokerage/portfolios/{portfolio} read_account",
                      "GET /api/v3/brokerage/convert/trade/{trade} read_account",
                      "GET /api/v3/brokerage/cfm/balance_summary read_account",
                      "GET /api/v3/brokerage/cfm/positions read_account",
                      "GET /api/v3/brokerage/cfm/positions/{product} read_account",
                      "GET /api/v3/brokerage/cfm/sweeps read_account",
                      "GET /api/v3/brokerage/cfm/intraday/current_margin_window read_account",
                      "GET /api/v3/brokerage/cfm/intraday/margin_setting read_account",
                      "GET /api/v3/brokerage/payment_methods read_account",
                      "GET /api/v3/brokerage/payment_methods/{method} read_account",
                      "GET /api/v3/brokerage/key_permissions read_account",
                      "GET /v2/currencies market_data public",
                      "GET /v2/currencies/crypto market_data public",
                      "GET /v2/time market_data public",
                      "GET /v2/exchange-rates market_data public",
                      "GET /v2/prices/{symbol}/buy market_data public",
                      "GET /v2/prices/{symbol}/sell market_data public",
                      "GET /v2/prices/{symbol}/spot market_data public",
                      "GET /v2/users/{user} read_account",
                      "GET /v2/accounts read_account",
                      "GET /v2/accounts/{account} read_account",
                      "GET /v2/accounts/{account}/addresses read_account",
                      "GET /v2/accounts/{account}/addresses/{address} read_account",
                      "GET /v2/accounts/{account}/addresses/{address}/transactions read_account",
                      "GET /v2/accounts/{account}/transactions read_account",
                      "GET /v2/accounts/{account}/transactions/{transaction} read_account",
                      "GET /v2/accounts/{account}/buys read_account",
                      "GET /v2/accounts/{account}/buys/{buy} read_account",
                      "GET /v2/accounts/{account}/sells read_account",
                      "GET /v2/accounts/{account}/sells/{sell} read_account",
                      "GET /v2/accounts/{account}/deposits read_account",
                      "GET /v2/accounts/{account}/deposits/{deposit} read_account",
                      "GET /v2/accounts/{account}/withdrawals read_account",
                      "GET /v2/accounts/{account}/withdrawals/{withdrawal} read_account",
                      "GET /v2/payment-methods read_account",
                      "GET /v2/payment-methods/{method} read_account",
                      "GET /v2/user read_account",
                      "GET /v2/user/auth read_account",
                      "GET /v2/subscriptions/coinbase-one read_account",
                      "* /v2/* transfer",
                      "GET /api/v3/brokerage/* read_account"},
        .cancel = {{"res:success_response.order_id"},
                   "POST",
                   "/api/v3/brokerage/orders/batch_cancel",
                   R"({"order_ids":["{0}"]})",
                   "application/json",
                   {"results.0.success eq=true"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "okx",
        .name = "OKX",
        .environments = {"live", "demo"},
        .key_format = "key:secret:passphrase",
        .stand_in_headers = {"ok-access-key"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "base64",
                             .message = "{ts}{method}{path_query}{body}",
                             .ts = "iso_ms",
                             .headers = {{"OK-ACCESS-KEY", "{key}"},
                                         {"OK-ACCESS-SIGN", "{sig}"},
                                         {"OK-ACCESS-TIMESTAMP", "{ts}"},
                                         {"OK-ACCESS-PASSPHRASE", "{passphrase}"}},
                             .demo_headers = {{"x-simulated-trading", "1"}}},
        .order = "pair=instId side=side kind=ordType volume=sz price=px unpriced=market "
                 "quote_if=tgtCcy==quote_ccy?sz",
        .classes = {{"cancel_all", 2}, {"cancel_order", 4}, {"market_data", 33}, {"place_order", 5}, {"read_account", 37}, {"sub_account", 1}, {"transfer", 1}, {"withdraw", 1}},
        .endpoints = {},
        .cancel = {{"req:pair", "res:data.0.ordId"},
                   "POST",
                   "/api/v5/trade/cancel-order",
                   R"({"instId":"{0}","ordId":"{1}"})",
                   "application/json",
                   {"data.0.sCode eq=0"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "bybit",
        .name = "Bybit V5",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"x-bapi-api-key"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "hex",
                             .message = "{ts}{key}{recv}{payload}",
                             .ts = "ms",
                             .recv_window = "5000",
                             .headers = {{"X-BAPI-API-KEY", "{key}"},
                                         {"X-BAPI-SIGN", "{sig}"},
                                         {"X-BAPI-TIMESTAMP", "{ts}"},
                                         {"X-BAPI-RECV-WINDOW", "{recv}"}}},
        .order = "pair=symbol side=side kind=orderType volume=qty price=price side_lower kind_lower "
                 "unpriced=market quote_if=marketUnit==quoteCoin?qty",
        .classes = {{"cancel_all", 2}, {"cancel_order", 2}, {"market_data", 28}, {"place_order", 4}, {"read_account", 55}, {"sub_account", 1}, {"transfer", 1}, {"withdraw", 1}},
        .endpoints = {},
        .cancel = {{"req:pair", "res:result.orderId"},
                   "POST",
                   "/v5/order/cancel",
                   R"({"category":"spot","symbol":"{0}","orderId":"{1}"})",
                   "application/json",
                   {"result.orderId empty=false"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "bitget",
        .name = "Bitget (spot v1, classic)",
        .environments = {"live"},
        .key_format = "key:secret:passphrase",
        .stand_in_headers = {"access-key"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "base64",
                             .message = "{ts}{method}{path_query}{body}",
                             .ts = "ms",
                             .headers = {{"ACCESS-KEY", "{key}"},
                                         {"ACCESS-SIGN", "{sig}"},
                                         {"ACCESS-TIMESTAMP", "{ts}"},
                                         {"ACCESS-PASSPHRASE", "{passphrase}"},
                                         {"locale", "en-US"}}},
        .order = "pair=symbol side=side kind=orderType volume=quantity price=price side_lower kind_lower "
                 "priced=limit",
        .classes = {{"place_order", 21}, {"cancel_order", 23}, {"cancel_all", 9}, {"read_account", 79}, {"withdraw", 1}, {"transfer", 2}, {"market_data", 17}, {"sub_account", 1}},
        .endpoints = {},
        .cancel = {{"req:pair", "res:data.orderId"},
                   "POST",
                   "/api/spot/v1/trade/cancel-order",
                   R"({"symbol":"{0}","orderId":"{1}"})",
                   "application/json",
                   {"code eq=00000"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "kucoin",
        .name = "KuCoin Spot",
        .environments = {"live"},
        .key_format = "key:secret:passphrase",
        .stand_in_headers = {"kc-api-key"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "base64",
                             .message = "{ts}{method}{path_query}{body}",
                             .ts = "ms",
                             .headers = {{"KC-API-KEY", "{key}"},
                                         {"KC-API-SIGN", "{sig}"},
                                         {"KC-API-TIMESTAMP", "{ts}"},
                                         {"KC-API-PASSPHRASE", "{pass_hmac_b64}"},
                                         {"KC-API-KEY-VERSION", "2"}}},
        .order = "pair=symbol side=side kind=type volume=size price=price quote=funds side_lower kind_lower "
                 "unpriced=market",
        .classes = {{"cancel_all", 8}, {"cancel_order", 9}, {"market_data", 24}, {"place_order", 12}, {"read_account", 59}, {"transfer", 1}, {"withdraw", 1}},
        .endpoints = {},
        .cancel = {{"req:pair", "res:data.orderId"},
                   "DELETE",
                   "/api/v1/hf/orders/{1}?symbol={0}",
                   "",
                   "application/json",
                   {"data.orderId empty=false"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "gate",
        .name = "Gate APIv4",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"key"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha512",
                             .encoding = "hex",
                             .message = "{method}\n{path}\n{query}\n{body_sha512_hex}\n{ts}",
                             .ts = "s",
                             .headers = {{"KEY", "{key}"}, {"Timestamp", "{ts}"}, {"SIGN", "{sig}"}}},
        .order = "pair=currency_pair side=side kind=type volume=amount price=price side_lower kind_lower "
                 "unpriced=market",
        .classes = {{"place_order", 11}, {"market_data", 70}, {"read_account", 25}, {"cancel_all", 11}, {"cancel_order", 10}, {"transfer", 4}, {"withdraw", 2}, {"sub_account", 4}},
        .endpoints = {},
        .cancel = {{"req:pair", "res:id"},
                   "DELETE",
                   "/api/v4/spot/orders/{1}?currency_pair={0}",
                   "",
                   "application/json",
                   {"status eq=cancelled"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "bitstamp",
        .name = "Bitstamp v2",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"x-auth"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha256",
                             .encoding = "hex",
                             .message = "BITSTAMP {key}{method}{host}{path}{query}{content_type}{nonce}{ts}v2{body}",
                             .ts = "ms",
                             .nonce = "uuid",
                             .omit_content_type_when_empty = true,
                             .headers = {{"X-Auth", "BITSTAMP {key}"},
                                         {"X-Auth-Signature", "{sig}"},
                                         {"X-Auth-Nonce", "{nonce}"},
                                         {"X-Auth-Timestamp", "{ts}"},
                                         {"X-Auth-Version", "v2"}}},
        .order = "volume=amount price=price priced=limit",
        .classes = {{"market_data", 15}, {"place_order", 7}, {"cancel_order", 1}, {"cancel_all", 2}, {"read_account", 34}, {"withdraw", 3}, {"transfer", 5}},
        .endpoints = {"GET /api/v2/trading-pairs-info market_data public",
                      "GET /api/v2/currencies market_data public",
                      "GET /api/v2/ticker market_data public",
                      "GET /api/v2/ticker/{m} market_data public",
                      "GET /api/v2/ticker_hour/{m} market_data public",
                      "GET /api/v2/order_book/{m} market_data public",
                      "GET /api/v2/transactions/{m} market_data public",
                      "GET /api/v2/ohlc/{m} market_data public",
                      "GET /api/v2/markets market_data public",
                      "GET /api/v2/eur_usd market_data public",
                      "GET /api/v2/travel_rule/vasps market_data public",
                      "GET /api/v2/funding_rate/{m} market_data public",
                      "GET /api/v2/funding_rate_history/{m} market_data public",
                      "GET /api/v2/derivatives/market_hours market_data public",
                      "GET /api/v2/derivatives/market_hours/{m} market_data public",
                      "POST /api/v2/buy/market/{market} place_order {pair=$market kind_fixed=market side_fixed=buy}",
                      "POST /api/v2/sell/market/{market} place_order {pair=$market kind_fixed=market side_fixed=sell}",
                      "POST /api/v2/buy/instant/{market} place_order {pair=$market kind_fixed=instant side_fixed=buy volume=$base quote=amount}",
                      "POST /api/v2/sell/instant/{market} place_order {pair=$market kind_fixed=instant side_fixed=sell quote_if=amount_in_counter==True?amount}",
                      "POST /api/v2/buy/{market} place_order {pair=$market kind_fixed=limit side_fixed=buy}",
                      "POST /api/v2/sell/{market} place_order {pair=$market kind_fixed=limit side_fixed=sell}",
                      "POST /api/v2/replace_order place_order {kind_fixed=limit}",
                      "POST /api/v2/cancel_order cancel_order",
                      "POST /api/v2/cancel_all_orders cancel_all",
                      "POST /api/v2/cancel_all_orders/{market} cancel_all",
                      "POST /api/v2/account_balances read_account",
                      "POST /api/v2/account_balances/{ccy} read_account",
                      "POST /api/v2/balance read_account",
                      "POST /api/v2/balance/{market} read_account",
                      "POST /api/v2/open_order read_account",
                      "POST /api/v2/open_orders read_account",
                      "POST /api/v2/open_orders/{market} read_account",
                      "POST /api/v2/order_status read_account",
                      "POST /api/v2/order_data read_account",
                      "POST /api/v2/account_order_data read_account",
                      "POST /api/v2/get_max_order_amount read_account",
                      "POST /api/v2/my_trading_pairs read_account",
                      "POST /api/v2/user_transactions read_account",
                      "POST /api/v2/user_transactions/{market} read_account",
                      "POST /api/v2/crypto-transactions read_account",
                      "POST /api/v2/btc_unconfirmed read_account",
                      "POST /api/v2/fees/trading read_account",
                      "POST /api/v2/fees/trading/{market} read_account",
                      "POST /api/v2/fees/withdrawal read_account",
                      "POST /api/v2/fees/withdrawal/{ccy} read_account",
                      "POST /api/v2/withdrawal-requests read_account",
                      "POST /api/v2/withdrawal/status read_account",
                      "POST /api/v2/liquidation_address/info read_account",
                      "POST /api/v2/{coin}_address read_account",
                      "GET /api/v2/trade_history read_account",
                      "GET /api/v2/trade_history/{market} read_account",
                      "GET /api/v2/crypto-transactions/deposits read_account",
                      "GET /api/v2/earn/subscriptions read_account",
                      "GET /api/v2/earn/transactions read_account",
                      "GET /api/v2/travel_rule/contacts read_account",
                      "GET /api/v2/contacts/{contact} read_account",
                      "GET /api/v2/travel_rule/utxo/xpub_registrations read_account",
                      "GET /api/v2/travel_rule/utxo/xpub_registrations/{registration} read_account",
                      "GET /api/v2/travel_rule/address_verification read_account",
                      "POST /api/v2/{coin}_withdrawal withdraw",
                      "POST /api/v2/withdrawal/open withdraw",
                      "POST /api/v2/crypto-transactions/deposits/{deposit}/reject withdraw",
                      "POST /api/v2/transfer-to-main transfer",
                      "POST /api/v2/transfer-from-main transfer",
                      "POST /api/v2/earn/subscribe transfer",
                      "POST /api/v2/earn/subscriptions/setting transfer",
                      "POST /api/v2/earn/unsubscribe transfer"},
        .cancel = {{"res:id"},
                   "POST",
                   "/api/v2/cancel_order/",
                   "id={0}",
                   "application/x-www-form-urlencoded",
                   {"id empty=false"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "bitfinex",
        .name = "Bitfinex v2",
        .environments = {"live"},
        .key_format = "key:secret",
        .stand_in_headers = {"bfx-apikey"},
        .family = "hmac",
        .hmac = ExpectedHmac{.hash = "sha384",
                             .encoding = "hex",
                             .message = "/api{path}{nonce}{body}",
                             .ts = "ms",
                             .nonce = "ms",
                             .headers = {{"bfx-nonce", "{nonce}"},
                                         {"bfx-apikey", "{key}"},
                                         {"bfx-signature", "{sig}"}}},
        .order = "pair=symbol kind=type volume=amount price=price kind_lower signed_volume priced=*limit*,*ioc*,*fok*",
        .classes = {{"market_data", 18}, {"place_order", 2}, {"cancel_order", 1}, {"cancel_all", 1}, {"withdraw", 1}, {"transfer", 1}, {"read_account", 5}},
        .endpoints = {"GET /v2/conf/* market_data public",
                      "GET /v2/platform/status market_data public",
                      "GET /v2/tickers market_data public",
                      "GET /v2/tickers/hist market_data public",
                      "GET /v2/ticker/* market_data public",
                      "GET /v2/trades/* market_data public",
                      "GET /v2/book/* market_data public",
                      "GET /v2/stats1/* market_data public",
                      "GET /v2/candles/* market_data public",
                      "GET /v2/status/* market_data public",
                      "GET /v2/liquidations/hist market_data public",
                      "GET /v2/rankings/* market_data public",
                      "GET /v2/pulse/hist market_data public",
                      "GET /v2/pulse/profile/{nickname} market_data public",
                      "GET /v2/funding/stats/* market_data public",
                      "GET /v2/ext/vasps market_data public",
                      "POST /v2/calc/trade/avg market_data public",
                      "POST /v2/calc/fx market_data public",
                      "POST /v2/auth/w/order/submit place_order",
                      "POST /v2/auth/w/order/update place_order",
                      "POST /v2/auth/w/order/cancel cancel_order",
                      "POST /v2/auth/w/order/cancel/multi cancel_all",
                      "POST /v2/auth/w/withdraw withdraw",
                      "POST /v2/auth/w/transfer transfer",
                      "POST /v2/auth/w/deposit/address read_account",
                      "POST /v2/auth/r/deposit/address/all read_account",
                      "POST /v2/auth/r/ext/wallets/transfers/free/count read_account",
                      "POST /v2/auth/calc/order/avail read_account",
                      "POST /v2/auth/r/* read_account"},
        .cancel = {{"res:4.0.0"},
                   "POST",
                   "/v2/auth/w/order/cancel",
                   R"({"id":{0}})",
                   "application/json",
                   {"1 eq=oc-req"}},
        .docs_read = "2026-10-30",
    },
    {
        .id = "gemini",
        .name = "Gemini REST v1",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"x-gemini-apikey"},
        .family = "gemini_payload",
        .payload_header = "x-gemini-payload",
        .order = "pair=symbol side=side kind=type volume=amount price=price side_lower kind_lower "
                 "priced=*limit*",
        .classes = {{"read_account", 51}, {"market_data", 29}, {"place_order", 1}, {"cancel_order", 4}, {"cancel_all", 2}, {"withdraw", 3}, {"transfer", 8}, {"address", 3}, {"sub_account", 1}},
        .endpoints = {"GET /v1/perpetuals/fundingpaymentreport/records.xlsx read_account",
                      "GET /v1/prediction-markets/terms/status read_account",
                      "GET /v1/prediction-markets/maker-rebate/summary/total read_account",
                      "GET /v1/prediction-markets/liquidity-rewards/summary/daily read_account",
                      "GET /v1/prediction-markets/liquidity-rewards/summary/total read_account",
                      "GET /v2/network/{token} read_account",
                      "GET /v2/networks/{network}/assets read_account",
                      "GET /v1/symbols market_data public",
                      "GET /v1/symbols/details/{symbol} market_data public",
                      "GET /v1/network/{token} market_data public",
                      "GET /v1/staking/rates market_data public",
                      "GET /v1/pubticker/{symbol} market_data public",
                      "GET /v1/feepromos market_data public",
                      "GET /v2/ticker/{symbol} market_data public",
                      "GET /v2/candles/{symbol}/{timeframe} market_data public",
                      "GET /v1/trades/{symbol} market_data public",
                      "GET /v1/auction/{symbol} market_data public",
                      "GET /v1/auction/{symbol}/history market_data public",
                      "GET /v1/pricefeed market_data public",
                      "GET /v1/fundingamount/{symbol} market_data public",
                      "GET /v1/fundingamountreport/records.xlsx market_data public",
                      "GET /v1/book/{symbol} market_data public",
                      "GET /v1/earn/rates market_data public",
                      "GET /v2/derivatives/candles/{symbol}/{timeframe} market_data public",
                      "GET /v2/fxrate/{symbol}/{timestamp} market_data public",
                      "GET /v1/riskstats/{symbol} market_data public",
                      "GET /v1/prediction-markets/events market_data public",
                      "GET /v1/prediction-markets/events/{event} market_data public",
                      "GET /v1/prediction-markets/events/{event}/strike market_data public",
                      "GET /v1/prediction-markets/categories market_data public",
                      "GET /v1/prediction-markets/volume/{date} market_data public",
                      "GET /v1/prediction-markets/volume/{date}/hourly market_data public",
                      "GET /v1/prediction-markets/terms market_data public",
                      "GET /v1/prediction-markets/maker-rebate/rates market_data public",
                      "GET /v1/prediction-markets/liquidity-rewards/config market_data public",
                      "GET /v1/prediction-markets/liquidity-rewards/events market_data public",
                      "POST /v1/order/new place_order",
                      "POST /v1/order/cancel cancel_order",
                      "POST /v1/order/cancel/all cancel_all",
                      "POST /v1/order/cancel/session cancel_all",
                      "POST /v1/clearing/cancel cancel_order",
                      "POST /v1/prediction-markets/order/cancel cancel_order",
                      "POST /v1/prediction-markets/order/batch/cancel cancel_order",
                      "POST /v1/order/status read_account",
                      "POST /v1/orders read_account",
                      "POST /v1/mytrades read_account",
                      "POST /v1/notionalvolume read_account",
                      "POST /v1/tradevolume read_account",
                      "POST /v1/balances read_account",
                      "POST /v1/balances/staking read_account",
                      "POST /v1/balances/earn read_account",
                      "POST /v1/notionalbalances/{currency} read_account",
                      "POST /v1/transfers read_account",
                      "POST /v2/transfers read_account",
                      "POST /v1/transactions read_account",
                      "POST /v1/addresses/{network} read_account",
                      "POST /v1/approvedaddresses/account/{network} read_account",
                      "POST /v1/withdraw/{currency}/feeestimate read_account",
                      "POST /v2/withdraw/{network}/{ticker}/feeestimate read_account",
                      "POST /v1/payments/methods read_account",
                      "POST /v1/staking/rewards read_account",
                      "POST /v1/staking/history read_account",
                      "POST /v1/earn/interest read_account",
                      "POST /v1/earn/history read_account",
                      "POST /v1/account read_account",
                      "POST /v1/account/list read_account",
                      "POST /v1/roles read_account",
                      "POST /v1/heartbeat read_account",
                      "POST /v1/custodyaccountfees read_account",
                      "POST /v1/margin read_account",
                      "POST /v1/margin/account read_account",
                      "POST /v1/margin/rates read_account",
                      "POST /v1/margin/order/preview read_account",
                      "POST /v1/instant/quote read_account",
                      "POST /v1/positions read_account",
                      "POST /v1/perpetuals/fundingpayment read_account",
                      "POST /v1/perpetuals/fundingpaymentreport/records.json read_account",
                      "POST /v1/clearing/status read_account",
                      "POST /v1/clearing/list read_account",
                      "POST /v1/clearing/broker/list read_account",
                      "POST /v1/clearing/trades read_account",
                      "POST /v1/prediction-markets/orders/active read_account",
                      "POST /v1/prediction-markets/orders/history read_account",
                      "POST /v1/prediction-markets/positions read_account",
                      "POST /v1/prediction-markets/positions/settled read_account",
                      "POST /v1/prediction-markets/metrics/volume read_account",
                      "POST /v1/prediction-markets/maker-rebate/payouts read_account",
                      "POST /v1/withdraw/* withdraw",
                      "POST /v2/withdraw/* withdraw",
                      "POST /v1/payments/sen/withdraw withdraw",
                      "POST /v1/payments/addbank transfer",
                      "POST /v1/payments/addbank/cad transfer",
                      "POST /v1/account/transfer/* transfer",
                      "POST /v1/staking/stake transfer",
                      "POST /v1/staking/unstake transfer",
                      "POST /v1/clearing/new transfer",
                      "POST /v1/clearing/confirm transfer",
                      "POST /v1/clearing/broker/new transfer",
                      "POST /v1/deposit/{network}/newaddress address",
                      "POST /v1/approvedaddresses/{network}/request address",
                      "POST /v1/approvedaddresses/{network}/remove address",
                      "POST /v1/account/create sub_account"},
        .cancel = {{"res:order_id"},
                   "POST",
                   "/v1/order/cancel",
                   R"({"order_id":"{0}"})",
                   "text/plain",
                   {"is_cancelled eq=true"}},
        .docs_read = "",
    },
    {
        .id = "cryptocom",
        .name = "Crypto.com Exchange v1",
        .environments = {"live", "testnet"},
        .key_format = "key:secret",
        .stand_in_headers = {"x-cryptocom-apikey"},
        .family = "jsonrpc_body",
        .order = "pair=params.instrument_name side=params.side kind=params.type volume=params.quantity "
                 "price=params.price quote=params.notional side_lower kind_lower priced=*limit*",
        .classes = {{"place_order", 6}, {"read_account", 53}, {"market_data", 5}, {"cancel_order", 3}, {"cancel_all", 2}, {"withdraw", 3}, {"transfer", 3}},
        .endpoints = {},
        .cancel = {{"res:result.order_id"},
                   "POST",
                   "/exchange/v1/private/cancel-order",
                   R"({"params":{"order_id":"{0}"}})",
                   "application/json",
                   {"code eq=0"}},
        .docs_read = "",
    },
};

// Hands out a reference to the constant table, not a copy. The order of its rows is part of the
// contract, because the first test matches row i with text i; a new profile must be put in at the
// position its text has.
const std::vector<ExpectedProfile>& expected_profiles() { return kExpectedProfiles; }

// Returns void because the ASSERT macros of GoogleTest leave the enclosing function with a plain
// return. Such a failure ends only this helper: the calling test records it and goes on with the
// rest of the row.
void check_hmac(const std::optional<Hmac_>& actual, const std::optional<ExpectedHmac>& expected) {
  // Presence is compared first, since the lines below dereference both optionals. A block that is
  // there on one side only fails here and leaves before anything is read from the missing one.
  ASSERT_EQ(actual.has_value(), expected.has_value());
  // Reached only when both sides agree, so an absent expectation means an absent actual block too:
  // for Kraken, Coinbase, Gemini and Crypto.com there is nothing more to compare.
  if (!expected) return;
  EXPECT_EQ(actual->hash, expected->hash);
  EXPECT_EQ(actual->encoding, expected->encoding);
  // Has no field in ExpectedHmac, because the same expectation holds for all rows. A profile that
  // needs another value calls for a new field in the struct and not for a looser check here.
  EXPECT_EQ(actual->secret_encoding, "");
  EXPECT_EQ(actual->message, expected->message);
  EXPECT_EQ(actual->ts, expected->ts);
  EXPECT_EQ(actual->nonce, expected->nonce);
  // Compares optional with optional, so absent equals absent and nothing has to be dereferenced.
  // The same goes for query_param on the next line.
  EXPECT_EQ(actual->recv_window, expected->recv_window);
  EXPECT_EQ(actual->query_param, expected->query_param);
  // A vector comparison, so names, number and order have to agree. For rows that list nothing it
  // proves that the profile drops no parameter.
  EXPECT_EQ(actual->drop_params, expected->drop_params);
  EXPECT_EQ(actual->omit_content_type_when_empty, expected->omit_content_type_when_empty);
  EXPECT_EQ(actual->headers, expected->headers);
  EXPECT_EQ(actual->demo_headers, expected->demo_headers);
}

// Checks two separate things: which environments a profile offers, against its row, and the shape
// of the addresses, by rules that are the same for every profile. The host names themselves are
// not in the rows and are not compared here.
void check_hosts(const Profile& p, const Texts& environments) {
  // Starts with live without a test, because the live host is a plain string and not an optional.
  // Whether it holds a usable address is found out in the loop below.
  Texts present = {"live"};
  if (p.hosts.testnet) present.push_back("testnet");
  if (p.hosts.demo) present.push_back("demo");
  // An EXPECT, so a wrong set of environments doesn't keep the addresses from being looked at in
  // the same run.
  EXPECT_EQ(present, environments);
  // Each base address is a scheme and a host name, nothing after it.
  for (const std::optional<std::string>& address : {std::optional<std::string>(p.hosts.live), p.hosts.testnet,
                                                    p.hosts.demo}) {
    // The testnet and demo entries are absent for some profiles, which is no error; their absence
    // has already been compared with the row above. The live host was wrapped in an optional only
    // so that the three could share one loop.
    if (!address) continue;
    // Has to be an ASSERT: the next line cuts off eight characters on the strength of it, and
    // substr throws if the text is shorter than that. A failure leaves the helper, so any
    // remaining addresses of this profile are skipped.
    ASSERT_TRUE(address->starts_with("https://")) << *address;
    const std::string host = address->substr(8);
    EXPECT_FALSE(host.empty()) << *address;
    // The characters stand for what may not follow or precede the host name: a slash starts a
    // path, ? a query, # a fragment, : a port, @ ends user information. A single trailing slash
    // fails too, and it would matter, as the request paths in the tables begin with a slash of
    // their own.
    EXPECT_EQ(host.find_first_of("/?#:@ "), std::string::npos) << *address;
  }
}

// Walks texts and rows side by side. A comparison that merely differs is an EXPECT, so one run
// shows the mismatches of many fields and profiles; an ASSERT is used only where the next lines
// could not run without it, and in this body it ends the whole test, later profiles included.
TEST(BuiltinProfilesTest, EveryTextParsesAndHoldsItsTableRows) {
  // The elements are views and own no characters. They are used both for parsing and for the raw
  // search for the id below.
  const std::vector<std::string_view> texts = builtin_profile_texts();
  const std::vector<ExpectedProfile>& rows = expected_profiles();
  // Guards the indexing in the loop: the bound is rows.size(), so with fewer texts than rows
  // texts[i] would read past the end. It also means that a built-in text cannot be added without a
  // row for it.
  ASSERT_EQ(texts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExpectedProfile& row = rows[i];
    // Adds the id to the message of any failure until the end of this pass of the loop, including
    // failures inside check_hosts and check_hmac. Those report a line in the helper, which alone
    // would not tell which profile was wrong.
    SCOPED_TRACE(row.id);
    // A text that does not parse fails here, with the reader's words, long
    // before the service could stop on it.
    auto parsed = profile_from_json_text(texts[i]);
    // The result is dereferenced right below, so this can't be an EXPECT. The message carries the
    // parser's error text, which is available only in the failing case, and the stream after an
    // ASSERT is evaluated only then.
    ASSERT_TRUE(parsed) << parsed.error().text();
    // A reference into parsed, which lives until the end of this pass, so nothing is copied and p
    // must not be kept beyond it.
    const Profile& p = *parsed;

    // The id in exactly the form that keeps extra profiles from replacing it.
    const std::string id_form = "\"id\": \"" + row.id + "\"";
    // Looks at the raw text on purpose: JSON allows any spacing around the colon, so a text with
    // "id":"okx" would parse to the right id and pass the next line, yet fail here, where exactly
    // one space is wanted after the colon.
    EXPECT_NE(texts[i].find(id_form), std::string_view::npos);
    EXPECT_EQ(p.id, row.id);
    EXPECT_EQ(p.name, row.name);
    // Takes the entire profile because it needs the three host fields; the row contributes only
    // the names of the environments.
    check_hosts(p, row.environments);
    EXPECT_EQ(p.key_format, row.key_format);
    // Exact in letter case and order, with no folding on either side, so the profile itself has to
    // hold the lower-case names that the row shows.
    EXPECT_EQ(p.stand_in_headers, row.stand_in_headers);

    EXPECT_EQ(p.sign.family, row.family);
    // Absent and empty are different here: a profile with an empty payload header name would not
    // match a row that gives none.
    EXPECT_EQ(p.sign.payload_header, row.payload_header);
    // If the helper stops early, the order map, endpoints and cancel request of this profile are
    // still checked, since its ASSERT returns only from the helper.
    check_hmac(p.sign.hmac, row.hmac);

    // order_text writes the map in one line, so both its tokens and their sequence are compared. A
    // failure prints the two strings, in which the differing token, say price=px against
    // price=price, is easy to find.
    EXPECT_EQ(order_text(p.order), row.order);

    // The two results are collected in one pass: the lines in the profile's own order for the list
    // comparison, and the number per class for the summary, which is checked for every profile.
    Texts endpoints;
    std::map<std::string, int> classes;
    for (const Endpoint& e : p.endpoints) {
      endpoints.push_back(endpoint_text(e));
      // The map creates a missing class with 0 and then adds one, so only classes that were met
      // appear. An unexpected class name therefore shows up as an extra key in the comparison.
      ++classes[e.class_];
    }
    // The endpoints of the profiles written from a client library's whole
    // API table are held row by row in profile_builtin_endpoints_test.cpp,
    // or call by call with the reading each must get in the tables under
    // testing/ccxt_endpoints.
    if (!row.endpoints.empty()) EXPECT_EQ(endpoints, row.endpoints);
    // Runs for the rows without an endpoint list too. Moving one Kraken endpoint from read_account
    // to withdraw, for example, would turn 31 and 1 into 30 and 2 and fail here.
    EXPECT_EQ(classes, row.classes);

    // Every built-in profile must be able to cancel the order it placed, so a missing block is a
    // failure and not a case to skip. It is an ASSERT since p.cancel is dereferenced from here on.
    ASSERT_TRUE(p.cancel);
    // The order is significant, because path and body refer to the handles by number. With
    // Binance's two swapped, the order id would land in symbol={0} and the symbol in orderId={1},
    // while the path itself still compared equal.
    EXPECT_EQ(p.cancel->handle, row.cancel.handle);
    EXPECT_EQ(p.cancel->request.method, row.cancel.method);
    EXPECT_EQ(p.cancel->request.path, row.cancel.path);
    // Sees whether a placeholder is quoted: Bitfinex has "id":{0}, which sends a number, while
    // Gemini has "order_id":"{0}", which sends a string. The two are different JSON types, so the
    // quotes may not be added or removed for looks.
    EXPECT_EQ(p.cancel->request.body, row.cancel.body);
    // Compared for the DELETE rows as well, and it need not follow from the body: Gemini's is
    // text/plain although its body is JSON.
    EXPECT_EQ(p.cancel->request.content_type, row.cancel.content_type);
    Texts ok;
    for (const Cond& c : p.cancel->ok) ok.push_back(cond_text(c));
    // The conditions are compared in the order in which the profile lists them, for Kraken first
    // "error empty=true", then "result.count gte=1". A dropped condition fails here, which matters
    // because a looser list would accept more answers as a successful cancel.
    EXPECT_EQ(ok, row.cancel.ok);

    EXPECT_EQ(p.docs.read, row.docs_read);
    // No row gives the wording of the note; it only has to be there, for each profile, whether or
    // not documentation was read.
    EXPECT_FALSE(p.docs.note.empty());
    // Documentation addresses are listed exactly when something was read.
    EXPECT_EQ(p.docs.urls.empty(), row.docs_read.empty());
  }
}

// The first test only asks that a demo address exists and has the right shape. This one pins its
// value, and does so through the registry, the way a profile is looked up by id, and not through
// the raw texts.
TEST(BuiltinProfilesTest, OkxDemoTradingUsesTheLiveAddress) {
  const auto okx = lookup_profile("okx");
  ASSERT_TRUE(okx);
  // The live address is wrapped so that two optionals are compared. If the demo address were
  // missing, this would fail as an ordinary mismatch and never dereference an empty optional.
  EXPECT_EQ(okx->hosts.demo, std::optional<std::string>(okx->hosts.live));
}

// Expects a registry that holds the built-in profiles and no others, so a profile registered
// earlier in the same process would break it. The header names follow the ids and not their own
// alphabet: x-mbx-apikey comes before bfx-apikey because binance sorts before bitfinex. Adding a
// built-in profile means adding to both lists at the matching position.
TEST(BuiltinProfilesTest, TheRegistryStartsWithTheTwelveInByteOrderOfTheirIds) {
  // Byte order compares character by character: bitfinex, bitget and bitstamp share "bit" and are
  // then ordered by f, g and s; gate precedes gemini because a is less than e.
  EXPECT_EQ(profile_ids(), (Texts{"binance", "bitfinex", "bitget", "bitstamp", "bybit", "coinbase", "cryptocom",
                                  "gate", "gemini", "kraken", "kucoin", "okx"}));
  // Profile after profile in id order.
  EXPECT_EQ(stand_in_header_names(),
            (Texts{"x-mbx-apikey", "bfx-apikey", "access-key", "x-auth", "x-bapi-api-key", "cb-access-key",
                   "x-cryptocom-apikey", "key",
                   "x-gemini-apikey", "api-key", "kc-api-key", "ok-access-key"}));
  // A second route to the same profiles, as finished objects and not as texts. It supplies the
  // values against which the registered ones are compared below.
  const std::vector<Profile> parsed = builtin_exchange_profiles();
  // The loop indexes the id array with positions taken from parsed, so the sizes have to agree
  // before it starts; a longer list would otherwise read beyond the array.
  ASSERT_EQ(parsed.size(), std::size(kBuiltinProfileIds));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    // Ties position to id: the built-in list must come in the order of kBuiltinProfileIds, not
    // merely contain the same ids.
    EXPECT_EQ(parsed[i].id, kBuiltinProfileIds[i]);
    const auto registered = lookup_profile(parsed[i].id);
    // A failed lookup ends the test here, before the result is dereferenced for the comparison.
    ASSERT_TRUE(registered);
    // Compares whole profiles with their own equality operator, so what the registry hands out for
    // an id has to equal the built-in profile and not just share its name.
    EXPECT_EQ(*registered, parsed[i]);
  }
}

}  // namespace
}  // namespace korva
