#pragma once
// What a call to a crypto exchange does, read from the exchange's profile:
// market data, an account read, a cancel, a validation-only order, a placed
// order with its amount in cents, a withdrawal, or a call nobody knows.
// Every call that moves funds out of the trading account, or only looks as
// if it might, is a withdrawal, which the broker always refuses; so is a
// call the profile names with any class this reader does not know.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/broker/call/classified_call.hpp"
#include "core/broker/exchanges/profile.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The words whose presence in a squashed path or body key makes a call a
// withdrawal, whatever the profile's endpoints say, but for a read the
// profile names by its whole path and method.
inline constexpr std::string_view kMoneyMoveWords[] = {"withdraw", "transfer",   "send",   "payout",
                                                       "address",  "subaccount", "apikey", "movefunds"};

// Markers of public market data in a path no endpoint names.
inline constexpr std::string_view kPublicMarkers[] = {"/public/", "/market/", "/ticker", "/depth",
                                                      "/exchangeinfo", "/klines", "/trades", "/book",
                                                      "/ping", "/time", "/instruments"};

// The envelope keys of the "jsonrpc_body" signing family, which every call
// of such an exchange carries and which say nothing of what it does.
inline constexpr std::string_view kJsonRpcEnvelopeKeys[] = {"api_key", "sig", "nonce", "id", "method"};

// Classifies one call to the exchange of this profile. A call that moves,
// or may move, funds is a withdrawal whatever the endpoints say, except that
// a row of a reading class naming exactly this call (one method, no "*" in
// its pattern) is a read though its own path text holds a money-move word:
// only what its braces capture and the body's keys count then. The path is the
// decoded path form with its query; the method is matched ignoring case
// against endpoints, but only "GET" exactly counts as a public read. A read
// the profile names (its row gives the call exactly, or the call is a GET
// under the row's wildcard or capture) is not judged by the words of its
// path, so a read of the deposit address or the withdrawal history stays a
// read; every other call is a withdrawal when its path or a body key holds
// a money-move word. A
// place-order body that gives any key twice is not recognised, and a limit
// price that is there but is no finite number is kept as text in the input,
// so that the order policy cannot take the order for a market order.
ClassifiedCall classify_exchange_call(const Profile& profile, std::string_view method, std::string_view path,
                                      const Json& body);

// "%" escapes decoded in two passes (each time invalid UTF-8 replaced by
// U+FFFD), then only ASCII letters and digits kept, lower-cased.
std::string squash_text(std::string_view text);

// Every object key of the body in order, walking arrays and objects down to
// nesting depth 4 (the body itself is depth 0).
std::vector<std::string> body_keys(const Json& body);

// Whether the call moves, or may move, funds: the squashed matching path or
// any squashed body key holds a money-move word. For the "jsonrpc_body"
// family the body's top-level envelope keys are left out.
bool looks_like_money_move(const Profile& profile, std::string_view path, const Json& body);

// The body half of that test: whether any squashed body key (envelope keys
// of the "jsonrpc_body" family left out) holds a money-move word.
bool body_moves_money(const Profile& profile, const Json& body);

// The profile's order map with an endpoint's own map laid over it: a list
// that is not empty replaces, a field present replaces, a flag set in either
// is set.
OrderMap merged_order_map(const OrderMap& profile_order, const std::optional<OrderMap>& endpoint_order);

// The first value the paths give: "$name" a capture (as text), anything
// else a dotted path into the body whose value is present and not null.
std::optional<Json> first_value(const std::vector<std::string>& paths,
                                const std::map<std::string, std::string>& captures, const Json& body);

// Whether the order type matches a pattern: both lower-cased; "*x*"
// contains, "*x" ends with, "x*" starts with, otherwise equal.
bool matches_any_pattern(std::string_view order_type, const std::vector<std::string>& patterns);

// The withdrawal call: {"path": path} and whichever of "amount", "amt",
// "asset", "coin", "currency", "ccy" and "address" the body has at its top
// level, copied.
ClassifiedCall withdraw_call(const Profile& profile, std::string_view path, const Json& body);

// The order's notional (in the quote currency) times 100, rounded half away
// from zero, clamped to the largest 64-bit value; none for a negative or
// non-finite notional.
std::optional<std::int64_t> amount_cents_of(double notional);

// The client's own ids of the orders a place-order call carries, where the
// order map names their place: one order's id, or a batch's ids joined by
// line feeds in their order. None when the call places no order, or when
// an order of it carries no id.
std::optional<std::string> order_client_ids(const Profile& profile, std::string_view method, std::string_view path,
                                            const Json& body);

}  // namespace korva
