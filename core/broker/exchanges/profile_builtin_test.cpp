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

namespace korva {
namespace {

using Texts = std::vector<std::string>;
using Headers = std::vector<HeaderTemplate>;

struct ExpectedHmac {
  std::string hash;
  std::string encoding;
  std::string message;
  std::string ts;
  std::string nonce;
  std::optional<std::string> recv_window;
  std::optional<std::string> query_param;
  Texts drop_params;
  bool omit_content_type_when_empty = false;
  Headers headers;
  Headers demo_headers;
};

struct ExpectedCancel {
  Texts handle;
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;
  Texts ok;  // each condition as "path test=value"
};

struct ExpectedProfile {
  std::string id;
  std::string name;
  Texts environments;  // the members of `hosts` that are present
  std::string key_format;
  Texts stand_in_headers;
  std::string family;
  std::optional<std::string> payload_header;
  std::optional<ExpectedHmac> hmac;
  std::string order;                // the profile's order map, as order_text writes it
  std::map<std::string, int> classes;  // endpoints counted by class (the summary table)
  Texts endpoints;                  // "METHOD pattern class", with " {own order map}" where one is given
  ExpectedCancel cancel;
  std::string docs_read;
};

std::string list_text(const Texts& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// Every field of an order map that is not at its default, in declaration
// order, so two maps read the same exactly when they are equal.
std::string order_text(const OrderMap& o) {
  std::vector<std::string> parts;
  auto list = [&parts](std::string_view name, const Texts& items) {
    if (!items.empty()) parts.push_back(std::string(name) + "=" + list_text(items));
  };
  auto text = [&parts](std::string_view name, const std::optional<std::string>& value) {
    if (value) parts.push_back(std::string(name) + "=" + *value);
  };
  auto flag = [&parts](std::string_view name, bool value) {
    if (value) parts.push_back(std::string(name));
  };
  list("pair", o.pair);
  list("side", o.side);
  list("kind", o.kind);
  text("kind_fixed", o.kind_fixed);
  text("side_fixed", o.side_fixed);
  if (o.kind_from) {
    std::string has;
    for (const auto& [key, kind] : o.kind_from->has) has += (has.empty() ? "" : ",") + key + ":" + kind;
    parts.push_back("kind_from=" + o.kind_from->object + "{" + has + "}else:" + o.kind_from->otherwise);
  }
  list("volume", o.volume);
  list("price", o.price);
  list("quote", o.quote);
  flag("side_lower", o.side_lower);
  flag("kind_lower", o.kind_lower);
  flag("signed_volume", o.signed_volume);
  list("priced", o.priced);
  list("unpriced", o.unpriced);
  text("validate", o.validate);
  if (o.quote_if) {
    parts.push_back("quote_if=" + o.quote_if->field + "==" + o.quote_if->eq + "?" + o.quote_if->amount);
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

std::string endpoint_text(const Endpoint& e) {
  std::string out = e.m + " " + e.p + " " + e.class_;
  if (e.public_) out += " public";
  if (e.batch) out += " batch=" + *e.batch;
  if (e.order) out += " {" + order_text(*e.order) + "}";
  return out;
}

std::string cond_text(const Cond& c) {
  std::string out = c.path;
  if (c.empty) out += std::string(" empty=") + (*c.empty ? "true" : "false");
  if (c.eq) out += " eq=" + *c.eq;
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
        .classes = {{"place_order", 2}, {"market_data", 1}, {"cancel_order", 1}, {"cancel_all", 1}, {"withdraw", 1}, {"read_account", 6}},
        .endpoints = {"POST /0/private/addorderbatch place_order batch=orders",
                      "GET /0/public/* market_data public",
                      "POST /0/private/addorder place_order",
                      "POST /0/private/cancelorder cancel_order",
                      "POST /0/private/cancelall cancel_all",
                      "POST /0/private/withdraw withdraw",
                      "POST /0/private/balance read_account",
                      "POST /0/private/balanceex read_account",
                      "POST /0/private/openorders read_account",
                      "POST /0/private/closedorders read_account",
                      "POST /0/private/queryorders read_account",
                      "POST /0/private/tradeshistory read_account"},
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
        .classes = {{"market_data", 10}, {"read_account", 7}, {"place_order", 1}, {"cancel_order", 1}, {"cancel_all", 1}, {"withdraw", 1}},
        .endpoints = {"GET /api/v3/ticker/price market_data public",
                      "GET /api/v3/ticker/24hr market_data public",
                      "GET /api/v3/ticker/bookticker market_data public",
                      "GET /api/v3/depth market_data public",
                      "GET /api/v3/exchangeinfo market_data public",
                      "GET /api/v3/time market_data public",
                      "GET /api/v3/ping market_data public",
                      "GET /api/v3/klines market_data public",
                      "GET /api/v3/trades market_data public",
                      "GET /api/v3/avgprice market_data public",
                      "GET /sapi/v1/capital/config/getall read_account",
                      "GET /sapi/v1/margin/allpairs read_account",
                      "GET /sapi/v1/margin/isolated/allpairs read_account",
                      "GET /api/v3/openorders read_account",
                      "GET /api/v3/account read_account",
                      "GET /api/v3/order read_account",
                      "GET /api/v3/allorders read_account",
                      "POST /api/v3/order place_order",
                      "DELETE /api/v3/order cancel_order",
                      "DELETE /api/v3/openorders cancel_all",
                      "POST /sapi/v1/capital/withdraw/apply withdraw"},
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
                 "kind_from=order_configuration{market_market_ioc:market}else:limit "
                 "volume=order_configuration.market_market_ioc.base_size,"
                 "order_configuration.limit_limit_gtc.base_size "
                 "price=order_configuration.limit_limit_gtc.limit_price "
                 "quote=order_configuration.market_market_ioc.quote_size,"
                 "order_configuration.limit_limit_gtc.quote_size "
                 "side_lower priced=limit",
        .classes = {{"read_account", 4}, {"market_data", 4}, {"place_order", 1}, {"cancel_order", 1}, {"convert_to_fiat", 1}, {"transfer", 2}},
        .endpoints = {"GET /v2/accounts read_account",
                      "GET /v2/accounts/{account} read_account",
                      "GET /v2/currencies market_data public",
                      "GET /v2/currencies/crypto market_data public",
                      "GET /v2/exchange-rates market_data public",
                      "GET /api/v3/brokerage/market/* market_data public",
                      "POST /api/v3/brokerage/orders place_order",
                      "POST /api/v3/brokerage/orders/batch_cancel cancel_order",
                      "POST /api/v3/brokerage/orders/preview read_account",
                      "POST /api/v3/brokerage/convert/* convert_to_fiat",
                      "POST /api/v3/brokerage/portfolios/* transfer",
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
        .classes = {{"place_order", 2}, {"read_account", 3}, {"market_data", 2}, {"cancel_order", 2}, {"cancel_all", 1}, {"transfer", 1}, {"sub_account", 1}},
        .endpoints = {"POST /api/v5/trade/batch-orders place_order batch=",
                      "GET /api/v5/asset/currencies read_account",
                      "GET /api/v5/market/* market_data public",
                      "GET /api/v5/public/* market_data public",
                      "POST /api/v5/trade/order place_order",
                      "POST /api/v5/trade/cancel-order cancel_order",
                      "POST /api/v5/trade/cancel-batch-orders cancel_order",
                      "POST /api/v5/trade/mass-cancel cancel_all",
                      "* /api/v5/asset/* transfer",
                      "* /api/v5/users/* sub_account",
                      "GET /api/v5/account/* read_account",
                      "GET /api/v5/trade/* read_account"},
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
        .classes = {{"place_order", 2}, {"read_account", 5}, {"market_data", 1}, {"cancel_order", 1}, {"cancel_all", 1}, {"transfer", 1}, {"sub_account", 1}},
        .endpoints = {"POST /v5/order/create-batch place_order batch=request",
                      "GET /v5/user/query-api read_account",
                      "GET /v5/asset/coin/query-info read_account",
                      "GET /v5/market/* market_data public",
                      "POST /v5/order/create place_order",
                      "POST /v5/order/cancel cancel_order",
                      "POST /v5/order/cancel-all cancel_all",
                      "* /v5/asset/* transfer",
                      "* /v5/user/* sub_account",
                      "GET /v5/order/* read_account",
                      "GET /v5/account/* read_account",
                      "GET /v5/execution/* read_account"},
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
        .classes = {{"place_order", 21}, {"cancel_order", 23}, {"cancel_all", 9}, {"read_account", 42}, {"withdraw", 1}, {"transfer", 2}, {"market_data", 17}, {"sub_account", 1}},
        .endpoints = {"POST /api/v2/spot/trade/batch-orders place_order batch=orderList {volume=size}",
                      "POST /api/v3/trade/place-batch place_order batch= {volume=qty}",
                      "POST /api/spot/v1/trade/batch-orders place_order batch=orderList",
                      "POST /api/v2/mix/order/batch-place-order place_order batch=orderList {volume=size}",
                      "POST /api/mix/v1/order/batch-orders place_order batch=orderDataList {volume=size}",
                      "POST /api/v2/margin/{mode}/batch-place-order place_order batch=orderList {volume=baseSize quote=quoteSize}",
                      "POST /api/margin/v1/{mode}/order/batchplaceorder place_order batch=orderList {volume=baseQuantity quote=quoteAmount}",
                      "POST /api/v2/spot/trade/place-order place_order {volume=size}",
                      "POST /api/v2/spot/trade/cancel-replace-order place_order {volume=size}",
                      "POST /api/v2/spot/trade/place-plan-order place_order {volume=size price=executePrice}",
                      "POST /api/v2/spot/trade/modify-plan-order place_order {volume=size price=executePrice}",
                      "POST /api/v2/spot/trade/cancel-order cancel_order",
                      "POST /api/v2/spot/trade/batch-cancel-order cancel_order",
                      "POST /api/v2/spot/trade/cancel-plan-order cancel_order",
                      "POST /api/v2/spot/trade/batch-cancel-plan-order cancel_order",
                      "POST /api/v2/spot/trade/cancel-symbol-order cancel_all",
                      "GET /api/v3/account/settings read_account",
                      "POST /api/v3/trade/place-order place_order {volume=qty}",
                      "POST /api/v3/trade/modify-order place_order {kind_fixed=limit volume=qty}",
                      "POST /api/v3/trade/cancel-order cancel_order", "POST /api/v3/trade/cancel-batch cancel_order",
                      "POST /api/v3/trade/cancel-strategy-order cancel_order",
                      "POST /api/v3/trade/cancel-symbol-order cancel_all",
                      "POST /api/v3/trade/countdown-cancel-all cancel_all",
                      "POST /api/v3/account/max-open-available read_account",
                      "POST /api/v3/account/withdrawal withdraw",
                      "POST /api/v2/mix/order/place-order place_order {volume=size}",
                      "POST /api/v2/mix/order/modify-order place_order {kind_fixed=limit volume=newSize price=newPrice}",
                      "POST /api/v2/mix/order/cancel-order cancel_order",
                      "POST /api/v2/mix/order/batch-cancel-orders cancel_order",
                      "POST /api/v2/mix/order/cancel-plan-order cancel_order",
                      "POST /api/v2/mix/order/cancel-all-orders cancel_all",
                      "POST /api/mix/v1/order/placeorder place_order {volume=size}",
                      "POST /api/mix/v1/order/cancel-order cancel_order",
                      "POST /api/mix/v1/order/cancel-batch-orders cancel_order",
                      "POST /api/mix/v1/plan/cancelplan cancel_order",
                      "POST /api/mix/v1/order/cancel-symbol-orders cancel_all",
                      "POST /api/mix/v1/order/cancel-all-orders cancel_all",
                      "POST /api/mix/v1/plan/cancelsymbolplan cancel_all",
                      "POST /api/mix/v1/plan/cancelallplan cancel_all",
                      "POST /api/mix/v1/account/sub-account-contract-assets read_account",
                      "POST /api/mix/v1/account/open-count read_account",
                      "POST /api/mix/v1/trace/mytraderlist read_account",
                      "POST /api/mix/v1/trace/myfollowerlist read_account",
                      "POST /api/mix/v1/trace/public/getfollowerconfig read_account",
                      "POST /api/mix/v1/trace/report/order/historylist read_account",
                      "POST /api/mix/v1/trace/report/order/currentlist read_account",
                      "POST /api/mix/v1/trace/querytradertpslratioconfig read_account",
                      "POST /api/v2/margin/{mode}/place-order place_order {volume=baseSize quote=quoteSize}",
                      "POST /api/v2/margin/{mode}/cancel-order cancel_order",
                      "POST /api/v2/margin/{mode}/batch-cancel-order cancel_order",
                      "POST /api/v2/margin/{mode}/account/query-flash-repay-status read_account",
                      "POST /api/margin/v1/{mode}/order/placeorder place_order {volume=baseQuantity quote=quoteAmount}",
                      "POST /api/margin/v1/{mode}/order/cancelorder cancel_order",
                      "POST /api/margin/v1/{mode}/order/batchcancelorder cancel_order",
                      "POST /api/margin/v1/{mode}/account/riskrate read_account",
                      "POST /api/margin/v1/{mode}/account/maxborrowableamount read_account",
                      "POST /api/margin/v1/{mode}/account/queryflashrepaystatus read_account",
                      "POST /api/v2/broker/customer-asset read_account",
                      "POST /api/v2/broker/customer-deposit read_account",
                      "POST /api/v2/broker/customer-list read_account",
                      "POST /api/v2/broker/customer-trade-volume read_account", "POST /api/v2/spot/wallet/* transfer",
                      "GET /api/v2/public/* market_data public", "GET /api/v2/spot/public/* market_data public",
                      "GET /api/v2/spot/market/* market_data public", "GET /api/v2/mix/market/* market_data public",
                      "GET /api/v2/margin/currencies market_data public",
                      "GET /api/v2/margin/market/* market_data public",
                      "GET /api/v2/earn/loan/public/* market_data public", "GET /api/v3/market/* market_data public",
                      "GET /api/v3/stockplus/market/* market_data public",
                      "GET /api/v3/reality/market/* market_data public",
                      "GET /api/v3/account/custom-collateral-coins market_data public",
                      "GET /api/spot/v1/market/* market_data public", "GET /api/spot/v1/public/* market_data public",
                      "GET /api/spot/v1/notice/* market_data public", "GET /api/mix/v1/market/* market_data public",
                      "GET /api/margin/v1/public/* market_data public",
                      "GET /api/margin/v1/{mode}/public/* market_data public",
                      "POST /api/spot/v1/trade/orders place_order",
                      "POST /api/spot/v1/plan/placeplan place_order {volume=size price=executePrice}",
                      "POST /api/spot/v1/plan/modifyplan place_order {volume=size price=executePrice}",
                      "POST /api/spot/v1/trade/cancel-order cancel_order",
                      "POST /api/spot/v1/trade/cancel-order-v2 cancel_order",
                      "POST /api/spot/v1/trade/cancel-batch-orders cancel_order",
                      "POST /api/spot/v1/trade/cancel-batch-orders-v2 cancel_order",
                      "POST /api/spot/v1/plan/cancelplan cancel_order",
                      "POST /api/spot/v1/plan/batchcancelplan cancel_order",
                      "POST /api/spot/v1/trade/cancel-symbol-order cancel_all",
                      "POST /api/spot/v1/trade/orderinfo read_account",
                      "POST /api/spot/v1/trade/open-orders read_account",
                      "POST /api/spot/v1/trade/history read_account", "POST /api/spot/v1/trade/fills read_account",
                      "POST /api/spot/v1/plan/currentplan read_account",
                      "POST /api/spot/v1/plan/historyplan read_account",
                      "POST /api/spot/v1/convert/quoted-price read_account",
                      "POST /api/spot/v1/trace/order/ordercurrentlist read_account",
                      "POST /api/spot/v1/trace/order/orderhistorylist read_account",
                      "POST /api/spot/v1/trace/order/spotinfolist read_account",
                      "POST /api/spot/v1/trace/config/gettradersettings read_account",
                      "POST /api/spot/v1/trace/config/getfollowersettings read_account",
                      "POST /api/spot/v1/trace/user/mytraders read_account",
                      "POST /api/spot/v1/trace/user/myfollowers read_account",
                      "POST /api/spot/v1/trace/user/gettraderinfo read_account",
                      "POST /api/spot/v1/trace/getremovablefollower read_account",
                      "POST /api/spot/v1/trace/profit/totalprofitinfo read_account",
                      "POST /api/spot/v1/trace/profit/totalprofitlist read_account",
                      "POST /api/spot/v1/trace/profit/profithislist read_account",
                      "POST /api/spot/v1/trace/profit/profithisdetaillist read_account",
                      "POST /api/spot/v1/trace/profit/waitprofitdetaillist read_account",
                      "POST /api/spot/v1/wallet/* transfer", "POST /api/user/* sub_account",
                      "POST /api/spot/v1/account/sub-account-spot-assets read_account",
                      "POST /api/spot/v1/account/bills read_account", "GET /api/* read_account"},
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
        .classes = {{"place_order", 4}, {"read_account", 8}, {"market_data", 4}, {"cancel_all", 2}, {"cancel_order", 2}, {"withdraw", 1}, {"transfer", 1}},
        .endpoints = {"POST /api/v1/orders/multi place_order batch=orderList",
                      "POST /api/v1/hf/orders/multi place_order batch=orderList",
                      "GET /api/ua/v1/account/mode read_account",
                      "GET /api/v1/isolated/symbols market_data public",
                      "GET /api/v1/hf/accounts/opened read_account",
                      "POST /api/v1/orders place_order",
                      "DELETE /api/v1/orders cancel_all",
                      "DELETE /api/v1/orders/{id} cancel_order",
                      "GET /api/v1/orders read_account",
                      "GET /api/v1/orders/* read_account",
                      "GET /api/v2/symbols market_data public",
                      "GET /api/v3/currencies market_data public",
                      "GET /api/v3/margin/symbols read_account",
                      "GET /api/v1/market/* market_data public",
                      "POST /api/v1/hf/orders place_order",
                      "DELETE /api/v1/hf/orders/cancelall cancel_all",
                      "DELETE /api/v1/hf/orders/{id} cancel_order",
                      "GET /api/v1/hf/orders/* read_account",
                      "GET /api/v1/accounts read_account",
                      "GET /api/v1/accounts/* read_account",
                      "* /api/v3/withdrawals withdraw",
                      "* /api/ua/* transfer"},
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
        .classes = {{"place_order", 11}, {"market_data", 70}, {"read_account", 7}, {"cancel_all", 11}, {"cancel_order", 10}, {"transfer", 4}, {"withdraw", 2}, {"sub_account", 4}},
        .endpoints = {"POST /api/v4/spot/batch_orders place_order batch=",
                      "POST /api/v4/spot/amend_batch_orders place_order batch=",
                      "POST /api/v4/futures/{settle}/batch_orders place_order batch= {pair=contract}",
                      "POST /api/v4/futures/{settle}/funding_rates market_data public",
                      "GET /api/v4/account/detail read_account",
                      "GET /api/v4/wallet/currency_chains market_data public",
                      "GET /api/v4/unified/currencies market_data public",
                      "GET /api/v4/unified/history_loan_rate market_data public",
                      "GET /api/v4/spot/currencies market_data public",
                      "GET /api/v4/spot/currencies/{currency} market_data public",
                      "GET /api/v4/spot/currency_pairs market_data public",
                      "GET /api/v4/spot/currency_pairs/{pair} market_data public",
                      "GET /api/v4/spot/tickers market_data public", "GET /api/v4/spot/order_book market_data public",
                      "GET /api/v4/spot/trades market_data public",
                      "GET /api/v4/spot/candlesticks market_data public", "GET /api/v4/spot/time market_data public",
                      "GET /api/v4/spot/insurance_history market_data public",
                      "GET /api/v4/margin/uni/currency_pairs market_data public",
                      "GET /api/v4/margin/uni/currency_pairs/{pair} market_data public",
                      "GET /api/v4/margin/loan_margin_tiers market_data public",
                      "GET /api/v4/margin/currency_pairs market_data public",
                      "GET /api/v4/margin/currency_pairs/{pair} market_data public",
                      "GET /api/v4/margin/funding_book market_data public",
                      "GET /api/v4/margin/cross/currencies market_data public",
                      "GET /api/v4/margin/cross/currencies/{currency} market_data public",
                      "GET /api/v4/flash_swap/currency_pairs market_data public",
                      "GET /api/v4/flash_swap/currencies market_data public",
                      "GET /api/v4/futures/{settle}/contracts market_data public",
                      "GET /api/v4/futures/{settle}/contracts/{contract} market_data public",
                      "GET /api/v4/futures/{settle}/order_book market_data public",
                      "GET /api/v4/futures/{settle}/trades market_data public",
                      "GET /api/v4/futures/{settle}/candlesticks market_data public",
                      "GET /api/v4/futures/{settle}/premium_index market_data public",
                      "GET /api/v4/futures/{settle}/tickers market_data public",
                      "GET /api/v4/futures/{settle}/funding_rate market_data public",
                      "GET /api/v4/futures/{settle}/insurance market_data public",
                      "GET /api/v4/futures/{settle}/contract_stats market_data public",
                      "GET /api/v4/futures/{settle}/index_constituents/{index} market_data public",
                      "GET /api/v4/futures/{settle}/liq_orders market_data public",
                      "GET /api/v4/futures/{settle}/risk_limit_tiers market_data public",
                      "GET /api/v4/futures/{settle}/adl_risk_states market_data public",
                      "GET /api/v4/delivery/{settle}/contracts market_data public",
                      "GET /api/v4/delivery/{settle}/contracts/{contract} market_data public",
                      "GET /api/v4/delivery/{settle}/order_book market_data public",
                      "GET /api/v4/delivery/{settle}/trades market_data public",
                      "GET /api/v4/delivery/{settle}/candlesticks market_data public",
                      "GET /api/v4/delivery/{settle}/tickers market_data public",
                      "GET /api/v4/delivery/{settle}/insurance market_data public",
                      "GET /api/v4/delivery/{settle}/risk_limit_tiers market_data public",
                      "GET /api/v4/options/underlyings market_data public",
                      "GET /api/v4/options/expirations market_data public",
                      "GET /api/v4/options/contracts market_data public",
                      "GET /api/v4/options/contracts/{contract} market_data public",
                      "GET /api/v4/options/settlements market_data public",
                      "GET /api/v4/options/settlements/{contract} market_data public",
                      "GET /api/v4/options/order_book market_data public",
                      "GET /api/v4/options/tickers market_data public",
                      "GET /api/v4/options/underlying/tickers/{underlying} market_data public",
                      "GET /api/v4/options/candlesticks market_data public",
                      "GET /api/v4/options/underlying/candlesticks market_data public",
                      "GET /api/v4/options/trades market_data public",
                      "GET /api/v4/earn/uni/currencies market_data public",
                      "GET /api/v4/earn/uni/currencies/{currency} market_data public",
                      "GET /api/v4/earn/dual/investment_plan market_data public",
                      "GET /api/v4/earn/structured/products market_data public",
                      "GET /api/v4/earn/dual/project-recommend market_data public",
                      "GET /api/v4/earn/fixed-term/product market_data public",
                      "GET /api/v4/earn/fixed-term/product/{asset}/list market_data public",
                      "GET /api/v4/loan/collateral/currencies market_data public",
                      "GET /api/v4/loan/multi_collateral/currencies market_data public",
                      "GET /api/v4/loan/multi_collateral/ltv market_data public",
                      "GET /api/v4/loan/multi_collateral/fixed_rate market_data public",
                      "GET /api/v4/loan/multi_collateral/current_rate market_data public",
                      "POST /api/v4/spot/orders place_order", "PATCH /api/v4/spot/orders/{id} place_order",
                      "POST /api/v4/spot/cross_liquidate_orders place_order",
                      "POST /api/v4/spot/price_orders place_order {pair=market side=put.side kind=put.type volume=put.amount price=put.price}",
                      "DELETE /api/v4/spot/orders cancel_all", "DELETE /api/v4/spot/orders/{id} cancel_order",
                      "POST /api/v4/spot/cancel_batch_orders cancel_order",
                      "POST /api/v4/spot/countdown_cancel_all cancel_all",
                      "DELETE /api/v4/spot/price_orders cancel_all",
                      "DELETE /api/v4/spot/price_orders/{id} cancel_order",
                      "DELETE /api/v4/spot/pov_orders cancel_all", "DELETE /api/v4/spot/pov_orders/{id} cancel_order",
                      "POST /api/v4/futures/{settle}/orders place_order {pair=contract}",
                      "PUT /api/v4/futures/{settle}/orders/{id} place_order {pair=contract}",
                      "DELETE /api/v4/futures/{settle}/orders cancel_all",
                      "DELETE /api/v4/futures/{settle}/orders/{id} cancel_order",
                      "POST /api/v4/futures/{settle}/batch_cancel_orders cancel_order",
                      "POST /api/v4/futures/{settle}/countdown_cancel_all cancel_all",
                      "DELETE /api/v4/futures/{settle}/price_orders cancel_all",
                      "DELETE /api/v4/futures/{settle}/price_orders/{id} cancel_order",
                      "POST /api/v4/delivery/{settle}/orders place_order {pair=contract}",
                      "DELETE /api/v4/delivery/{settle}/orders cancel_all",
                      "DELETE /api/v4/delivery/{settle}/orders/{id} cancel_order",
                      "DELETE /api/v4/delivery/{settle}/price_orders cancel_all",
                      "DELETE /api/v4/delivery/{settle}/price_orders/{id} cancel_order",
                      "POST /api/v4/options/orders place_order {pair=contract}",
                      "DELETE /api/v4/options/orders cancel_all", "DELETE /api/v4/options/orders/{id} cancel_order",
                      "POST /api/v4/options/countdown_cancel_all cancel_all",
                      "POST /api/v4/unified/portfolio_calculator read_account",
                      "GET /api/v4/spot/accounts read_account", "GET /api/v4/spot/open_orders read_account",
                      "GET /api/v4/spot/orders read_account", "GET /api/v4/spot/orders/{id} read_account",
                      "POST /api/v4/wallet/transfers transfer", "POST /api/v4/wallet/sub_account_transfers transfer",
                      "POST /api/v4/wallet/sub_account_to_sub_account transfer", "POST /api/v4/push transfer",
                      "* /api/v4/withdrawals withdraw", "* /api/v4/withdrawals/* withdraw",
                      "POST /api/v4/sub_accounts sub_account", "POST /api/v4/sub_accounts/* sub_account",
                      "PUT /api/v4/sub_accounts/* sub_account", "DELETE /api/v4/sub_accounts/* sub_account",
                      "GET /api/v4/* read_account"},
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
        .classes = {{"market_data", 6}, {"place_order", 4}, {"cancel_order", 1}, {"cancel_all", 2}, {"read_account", 5}},
        .endpoints = {"GET /api/v2/trading-pairs-info market_data public",
                      "GET /api/v2/currencies market_data public",
                      "GET /api/v2/ticker/{m} market_data public",
                      "GET /api/v2/order_book/{m} market_data public",
                      "GET /api/v2/transactions/{m} market_data public",
                      "GET /api/v2/markets market_data public",
                      "POST /api/v2/buy/market/{market} place_order {pair=$market kind_fixed=market side_fixed=buy}",
                      "POST /api/v2/sell/market/{market} place_order {pair=$market kind_fixed=market side_fixed=sell}",
                      "POST /api/v2/buy/{market} place_order {pair=$market kind_fixed=limit side_fixed=buy}",
                      "POST /api/v2/sell/{market} place_order {pair=$market kind_fixed=limit side_fixed=sell}",
                      "POST /api/v2/cancel_order cancel_order",
                      "POST /api/v2/cancel_all_orders cancel_all",
                      "POST /api/v2/cancel_all_orders/{market} cancel_all",
                      "POST /api/v2/account_balances read_account",
                      "POST /api/v2/account_balances/{ccy} read_account",
                      "POST /api/v2/open_orders read_account",
                      "POST /api/v2/open_orders/{market} read_account",
                      "POST /api/v2/order_status read_account"},
        .cancel = {{"res:id"},
                   "POST",
                   "/api/v2/cancel_order",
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
        .order = "pair=symbol kind=type volume=amount price=price kind_lower signed_volume priced=*limit*",
        .classes = {{"market_data", 5}, {"place_order", 1}, {"cancel_order", 1}, {"cancel_all", 1}, {"withdraw", 1}, {"transfer", 1}, {"read_account", 1}},
        .endpoints = {"GET /v2/conf/* market_data public",
                      "GET /v2/ticker/* market_data public",
                      "GET /v2/tickers market_data public",
                      "GET /v2/book/* market_data public",
                      "GET /v2/platform/status market_data public",
                      "POST /v2/auth/w/order/submit place_order",
                      "POST /v2/auth/w/order/cancel cancel_order",
                      "POST /v2/auth/w/order/cancel/multi cancel_all",
                      "POST /v2/auth/w/withdraw withdraw",
                      "POST /v2/auth/w/transfer transfer",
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
        .order = "pair=symbol side=side kind=type volume=amount price=price side_lower kind_lower priced=*limit*",
        .classes = {{"market_data", 5}, {"place_order", 1}, {"cancel_order", 1}, {"cancel_all", 2}, {"withdraw", 1}, {"address", 1}, {"transfer", 1}, {"read_account", 4}},
        .endpoints = {"GET /v1/symbols/details/* market_data public",
                      "GET /v1/pubticker/* market_data public",
                      "GET /v1/book/* market_data public",
                      "GET /v1/symbols market_data public",
                      "GET /v1/trades/* market_data public",
                      "POST /v1/order/new place_order",
                      "POST /v1/order/cancel cancel_order",
                      "POST /v1/order/cancel/all cancel_all",
                      "POST /v1/order/cancel/session cancel_all",
                      "POST /v1/withdraw/* withdraw",
                      "POST /v1/addresses/* address",
                      "POST /v1/account/transfer/* transfer",
                      "POST /v1/orders read_account",
                      "POST /v1/order/status read_account",
                      "POST /v1/mytrades read_account",
                      "POST /v1/balances read_account"},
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
        .classes = {{"place_order", 6}, {"read_account", 53}, {"market_data", 4}, {"cancel_order", 3}, {"cancel_all", 2}, {"withdraw", 3}, {"transfer", 3}},
        .endpoints = {"POST /exchange/v1/private/create-order-list place_order batch=params.order_list {pair=instrument_name side=side kind=type volume=quantity price=price quote=notional}",
                      "POST /v2/private/create-order-list place_order batch=params.order_list {pair=instrument_name side=side kind=type volume=quantity price=price quote=notional}",
                      "POST /exchange/v1/private/get-currency-networks read_account",
                      "GET /exchange/v1/public/* market_data public",
                      "POST /exchange/v1/public/staking/get-conversion-rate market_data public",
                      "GET /v2/public/* market_data public", "GET /v1/public/get-announcements market_data public",
                      "POST /exchange/v1/private/create-order place_order",
                      "POST /exchange/v1/private/amend-order place_order {kind_fixed=limit volume=params.new_quantity price=params.new_price}",
                      "POST /exchange/v1/private/close-position place_order",
                      "POST /exchange/v1/private/cancel-order cancel_order",
                      "POST /exchange/v1/private/cancel-order-list cancel_order",
                      "POST /exchange/v1/private/cancel-all-orders cancel_all",
                      "POST /exchange/v1/private/create-withdrawal withdraw",
                      "POST /exchange/v1/private/fiat/fiat-create-withdraw withdraw",
                      "POST /exchange/v1/private/create-subaccount-transfer transfer",
                      "POST /exchange/v1/private/create-isolated-margin-transfer transfer",
                      "POST /exchange/v1/private/get-account-summary read_account",
                      "POST /exchange/v1/private/get-open-orders read_account",
                      "POST /exchange/v1/private/get-order-detail read_account",
                      "POST /exchange/v1/private/get-order-history read_account",
                      "POST /exchange/v1/private/get-trades read_account",
                      "POST /exchange/v1/private/user-balance read_account",
                      "POST /exchange/v1/private/user-balance-history read_account",
                      "POST /exchange/v1/private/get-positions read_account",
                      "POST /exchange/v1/private/get-transactions read_account",
                      "POST /exchange/v1/private/get-subaccount-balances read_account",
                      "POST /exchange/v1/private/get-order-list read_account",
                      "POST /exchange/v1/private/get-deposit-address read_account",
                      "POST /exchange/v1/private/get-accounts read_account",
                      "POST /exchange/v1/private/get-withdrawal-history read_account",
                      "POST /exchange/v1/private/get-deposit-history read_account",
                      "POST /exchange/v1/private/get-fee-rate read_account",
                      "POST /exchange/v1/private/get-instrument-fee-rate read_account",
                      "POST /exchange/v1/private/get-fee-credit-balances read_account",
                      "POST /exchange/v1/private/get-cancel-on-disconnect read_account",
                      "POST /exchange/v1/private/fiat/fiat-deposit-info read_account",
                      "POST /exchange/v1/private/fiat/fiat-deposit-history read_account",
                      "POST /exchange/v1/private/fiat/fiat-withdraw-history read_account",
                      "POST /exchange/v1/private/fiat/fiat-transaction-quota read_account",
                      "POST /exchange/v1/private/fiat/fiat-transaction-limit read_account",
                      "POST /exchange/v1/private/fiat/fiat-get-bank-accounts read_account",
                      "POST /exchange/v1/private/staking/get-staking-position read_account",
                      "POST /exchange/v1/private/staking/get-staking-instruments read_account",
                      "POST /exchange/v1/private/staking/get-open-stake read_account",
                      "POST /exchange/v1/private/staking/get-stake-history read_account",
                      "POST /exchange/v1/private/staking/get-reward-history read_account",
                      "POST /exchange/v1/private/staking/get-open-convert read_account",
                      "POST /exchange/v1/private/staking/get-convert-history read_account",
                      "POST /exchange/v1/private/bot/get-trading-bots read_account",
                      "POST /exchange/v1/private/bot/get-trading-bot-executions read_account",
                      "POST /v2/private/create-order place_order", "POST /v2/private/cancel-order cancel_order",
                      "POST /v2/private/cancel-all-orders cancel_all", "POST /v2/private/create-withdrawal withdraw",
                      "POST /v2/private/create-subaccount-transfer transfer",
                      "POST /v2/private/get-cancel-on-disconnect read_account",
                      "POST /v2/private/get-withdrawal-history read_account",
                      "POST /v2/private/get-currency-networks read_account",
                      "POST /v2/private/get-deposit-history read_account",
                      "POST /v2/private/get-deposit-address read_account",
                      "POST /v2/private/export/get-export-requests read_account",
                      "POST /v2/private/export/download-export-output read_account",
                      "POST /v2/private/get-account-summary read_account",
                      "POST /v2/private/get-order-history read_account",
                      "POST /v2/private/get-open-orders read_account",
                      "POST /v2/private/get-order-detail read_account", "POST /v2/private/get-trades read_account",
                      "POST /v2/private/get-accounts read_account",
                      "POST /v2/private/get-subaccount-balances read_account",
                      "POST /v2/private/otc/get-otc-user read_account",
                      "POST /v2/private/otc/get-instruments read_account",
                      "POST /v2/private/otc/get-quote-history read_account",
                      "POST /v2/private/otc/get-trade-history read_account"},
        .cancel = {{"res:result.order_id"},
                   "POST",
                   "/exchange/v1/private/cancel-order",
                   R"({"params":{"order_id":"{0}"}})",
                   "application/json",
                   {"code eq=0"}},
        .docs_read = "",
    },
};

const std::vector<ExpectedProfile>& expected_profiles() { return kExpectedProfiles; }

void check_hmac(const std::optional<Hmac_>& actual, const std::optional<ExpectedHmac>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (!expected) return;
  EXPECT_EQ(actual->hash, expected->hash);
  EXPECT_EQ(actual->encoding, expected->encoding);
  EXPECT_EQ(actual->secret_encoding, "");
  EXPECT_EQ(actual->message, expected->message);
  EXPECT_EQ(actual->ts, expected->ts);
  EXPECT_EQ(actual->nonce, expected->nonce);
  EXPECT_EQ(actual->recv_window, expected->recv_window);
  EXPECT_EQ(actual->query_param, expected->query_param);
  EXPECT_EQ(actual->drop_params, expected->drop_params);
  EXPECT_EQ(actual->omit_content_type_when_empty, expected->omit_content_type_when_empty);
  EXPECT_EQ(actual->headers, expected->headers);
  EXPECT_EQ(actual->demo_headers, expected->demo_headers);
}

void check_hosts(const Profile& p, const Texts& environments) {
  Texts present = {"live"};
  if (p.hosts.testnet) present.push_back("testnet");
  if (p.hosts.demo) present.push_back("demo");
  EXPECT_EQ(present, environments);
  // Each base address is a scheme and a host name, nothing after it.
  for (const std::optional<std::string>& address : {std::optional<std::string>(p.hosts.live), p.hosts.testnet,
                                                    p.hosts.demo}) {
    if (!address) continue;
    ASSERT_TRUE(address->starts_with("https://")) << *address;
    const std::string host = address->substr(8);
    EXPECT_FALSE(host.empty()) << *address;
    EXPECT_EQ(host.find_first_of("/?#:@ "), std::string::npos) << *address;
  }
}

TEST(BuiltinProfilesTest, EveryTextParsesAndHoldsItsTableRows) {
  const std::vector<std::string_view> texts = builtin_profile_texts();
  const std::vector<ExpectedProfile>& rows = expected_profiles();
  ASSERT_EQ(texts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExpectedProfile& row = rows[i];
    SCOPED_TRACE(row.id);
    // A text that does not parse fails here, with the reader's words, long
    // before the service could stop on it.
    auto parsed = profile_from_json_text(texts[i]);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Profile& p = *parsed;

    // The id in exactly the form that keeps extra profiles from replacing it.
    const std::string id_form = "\"id\": \"" + row.id + "\"";
    EXPECT_NE(texts[i].find(id_form), std::string_view::npos);
    EXPECT_EQ(p.id, row.id);
    EXPECT_EQ(p.name, row.name);
    check_hosts(p, row.environments);
    EXPECT_EQ(p.key_format, row.key_format);
    EXPECT_EQ(p.stand_in_headers, row.stand_in_headers);

    EXPECT_EQ(p.sign.family, row.family);
    EXPECT_EQ(p.sign.payload_header, row.payload_header);
    check_hmac(p.sign.hmac, row.hmac);

    EXPECT_EQ(order_text(p.order), row.order);

    Texts endpoints;
    std::map<std::string, int> classes;
    for (const Endpoint& e : p.endpoints) {
      endpoints.push_back(endpoint_text(e));
      ++classes[e.class_];
    }
    EXPECT_EQ(endpoints, row.endpoints);
    EXPECT_EQ(classes, row.classes);

    ASSERT_TRUE(p.cancel);
    EXPECT_EQ(p.cancel->handle, row.cancel.handle);
    EXPECT_EQ(p.cancel->request.method, row.cancel.method);
    EXPECT_EQ(p.cancel->request.path, row.cancel.path);
    EXPECT_EQ(p.cancel->request.body, row.cancel.body);
    EXPECT_EQ(p.cancel->request.content_type, row.cancel.content_type);
    Texts ok;
    for (const Cond& c : p.cancel->ok) ok.push_back(cond_text(c));
    EXPECT_EQ(ok, row.cancel.ok);

    EXPECT_EQ(p.docs.read, row.docs_read);
    EXPECT_FALSE(p.docs.note.empty());
    // Documentation addresses are listed exactly when something was read.
    EXPECT_EQ(p.docs.urls.empty(), row.docs_read.empty());
  }
}

TEST(BuiltinProfilesTest, OkxDemoTradingUsesTheLiveAddress) {
  const auto okx = lookup_profile("okx");
  ASSERT_TRUE(okx);
  EXPECT_EQ(okx->hosts.demo, std::optional<std::string>(okx->hosts.live));
}

TEST(BuiltinProfilesTest, TheRegistryStartsWithTheTwelveInByteOrderOfTheirIds) {
  EXPECT_EQ(profile_ids(), (Texts{"binance", "bitfinex", "bitget", "bitstamp", "bybit", "coinbase", "cryptocom",
                                  "gate", "gemini", "kraken", "kucoin", "okx"}));
  // Profile after profile in id order.
  EXPECT_EQ(stand_in_header_names(),
            (Texts{"x-mbx-apikey", "bfx-apikey", "access-key", "x-auth", "x-bapi-api-key", "cb-access-key",
                   "x-cryptocom-apikey", "key",
                   "x-gemini-apikey", "api-key", "kc-api-key", "ok-access-key"}));
  const std::vector<Profile> parsed = builtin_exchange_profiles();
  ASSERT_EQ(parsed.size(), std::size(kBuiltinProfileIds));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_EQ(parsed[i].id, kBuiltinProfileIds[i]);
    const auto registered = lookup_profile(parsed[i].id);
    ASSERT_TRUE(registered);
    EXPECT_EQ(*registered, parsed[i]);
  }
}

}  // namespace
}  // namespace korva
