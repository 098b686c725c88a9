#pragma once
// Exchange profiles: the data records that say everything the broker knows
// of one crypto exchange (where its API lives, what its stored key looks
// like, where an agent may present a stand-in key, how a real request is
// signed, what each API call does, where an order's fields sit and how a
// placed order is cancelled). Supporting another exchange means writing
// another profile, not code.
//
// This header holds the records, their reader, the matching of a request to
// a profile's endpoints, the dotted paths into JSON values that order maps,
// cancel handles and cancel conditions use, and the evaluation of those
// conditions. The registry that holds the profiles is in
// profile_registry.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

// A header added to a real request: its name and a value template.
using HeaderTemplate = std::pair<std::string, std::string>;

// Base addresses (scheme and host) of the exchange's API per environment.
// Requests go to `live` unless the operator's override names another
// address; the other two are kept for the person's information.
struct Hosts {
  std::string live;
  std::optional<std::string> testnet;
  std::optional<std::string> demo;

  friend bool operator==(const Hosts&, const Hosts&) = default;
};

// Settings of the signing family "hmac".
struct Hmac_ {
  std::string hash;             // "sha256", "sha384" or "sha512"
  std::string encoding;         // "base64", else lower-case hex
  std::string secret_encoding;  // "base64": the stored secret is base64 text
  std::string message;          // template of the signed text
  std::string ts;               // "s", "iso_ms", else milliseconds
  std::string nonce;            // "uuid", "ms", else empty
  std::optional<std::string> recv_window;
  std::vector<HeaderTemplate> headers;
  std::vector<HeaderTemplate> demo_headers;  // only while the exchange runs in demo mode
  std::optional<std::string> query_param;    // the signature travels in the query under this name
  std::vector<std::string> drop_params;
  bool omit_content_type_when_empty = false;

  friend bool operator==(const Hmac_&, const Hmac_&) = default;
};

struct Sign {
  std::string family;  // "hmac", "kraken", "gemini_payload", "jsonrpc_body", "jwt_es256"
  std::optional<Hmac_> hmac;
  // A request header whose value carries the request's parameters as base64
  // of a JSON text.
  std::optional<std::string> payload_header;

  friend bool operator==(const Sign&, const Sign&) = default;
};

// The order type told by which key an object in the request holds.
struct KindFrom {
  std::string object;  // dotted path of the object
  // Key name to order type; of the keys the object holds, the first in
  // ascending byte order decides, hence the ordered map.
  std::map<std::string, std::string> has;
  std::string otherwise;

  friend bool operator==(const KindFrom&, const KindFrom&) = default;
};

// When the request gives its amount in the quote currency.
struct QuoteIf {
  std::string field;
  std::string eq;
  std::string amount;

  friend bool operator==(const QuoteIf&, const QuoteIf&) = default;
};

// Where an order's fields sit in a place-order request. Each list holds
// paths: "$name" reads the endpoint pattern's capture of that name, anything
// else is a dotted path for json_path_get.
struct OrderMap {
  std::vector<std::string> pair;
  std::vector<std::string> side;
  std::vector<std::string> kind;
  std::optional<std::string> kind_fixed;
  std::optional<std::string> side_fixed;
  std::optional<KindFrom> kind_from;
  std::vector<std::string> volume;
  std::vector<std::string> price;
  std::vector<std::string> quote;
  bool side_lower = false;
  bool kind_lower = false;
  bool signed_volume = false;
  std::vector<std::string> priced;    // order-type patterns that carry a price
  std::vector<std::string> unpriced;  // consulted only while `priced` is empty
  std::optional<std::string> validate;
  std::optional<QuoteIf> quote_if;
  // Where the order carries the client's own id for it, which the exchange
  // refuses to take twice: an order sent again under the same id is the
  // same order.
  std::vector<std::string> client_id;

  friend bool operator==(const OrderMap&, const OrderMap&) = default;
};

// One API call of the exchange: method ("*" for any), path pattern and what
// the call does.
struct Endpoint {
  std::string m;
  std::string p;
  std::string class_;  // the record's `class`, a word C++ keeps for itself
  std::optional<OrderMap> order;
  // Market data the exchange serves without a key: the call needs no
  // stand-in and goes out unsigned.
  bool public_ = false;  // the record's `public`
  // A place-order endpoint that takes a list of orders: the dotted path of
  // the list in the request, or the empty text when the body itself is the
  // list. Each order of the list is read through the order map and judged.
  std::optional<std::string> batch;
  // For a read the row names outright: the keys of its parameters that it
  // takes though they hold words of moving funds (a limit on how many
  // transfers to list). Any other such key still makes the call a
  // withdrawal.
  std::vector<std::string> keys;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Template of a cancel request; "{nonce}" and "{0}", "{1}", ... are filled
// in when an order is cancelled.
struct CancelReqT {
  std::string method;
  std::string path;
  std::string body;
  std::string content_type;

  friend bool operator==(const CancelReqT&, const CancelReqT&) = default;
};

// A condition on the JSON reply to a cancel request. Each test that is set
// must hold; a condition that sets none holds.
struct Cond {
  std::string path;
  std::optional<std::string> eq;
  std::optional<bool> empty;
  std::optional<std::int64_t> gte;

  friend bool operator==(const Cond&, const Cond&) = default;
};

struct Cancel {
  // Where the values that identify a placed order come from: "res:" and a
  // dotted path into the place-order reply, or "req:" and a key of the order
  // as it was classified.
  std::vector<std::string> handle;
  CancelReqT request;
  std::vector<Cond> ok;  // all must hold; an empty list holds

  friend bool operator==(const Cancel&, const Cancel&) = default;
};

// Where the profile's facts were read; no decision uses it.
struct Docs {
  std::vector<std::string> urls;
  std::string read;
  std::string note;

  friend bool operator==(const Docs&, const Docs&) = default;
};

// How the exchange itself answers a refused request, so that its clients
// read the broker's refusal as a refused request and not as a network
// failure: the status, and a body template in which every "{message}" in
// its strings becomes the refusal's English text. The refusal's own members are added
// under "korva".
struct RefusalShape {
  std::uint16_t status = 400;
  Json body;

  friend bool operator==(const RefusalShape&, const RefusalShape&) = default;
};

struct Profile {
  std::string id;
  std::string name;
  Hosts hosts;
  std::string key_format;
  std::vector<std::string> stand_in_headers;
  Sign sign;
  OrderMap order;
  std::vector<Endpoint> endpoints;  // tried in list order
  std::optional<Cancel> cancel;     // without it orders get no undo handle
  std::optional<RefusalShape> refusal;
  // Other names of one market, each alias to the exchange's own pair id
  // (upper case): "XBT/USD", "BTC/USD" and "XBTUSD" are all "XXBTZUSD".
  std::map<std::string, std::string> pairs;
  Docs docs;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// ---- Reading ----------------------------------------------------------------
// A profile is read through the record toolkit: keys match exactly, unknown
// keys are ignored, a repeated or missing key or a value of the wrong type is
// refused with a text that names the key and gives the line and column.
// Nothing beyond the JSON types is judged here: an unknown family, key
// format, class, hash or pattern fails only where it is used.
ReadResult<Profile> read_profile(const Json& v);
ReadResult<Profile> profile_from_json_text(std::string_view text);

// ---- Endpoints --------------------------------------------------------------

// The request path as endpoints are matched against it: the part before the
// first "?", every trailing "/" removed, ASCII letters lower-cased.
std::string path_for_matching(std::string_view path);

struct EndpointMatch {
  const Endpoint* endpoint = nullptr;  // points into the profile
  // The segments captured by "{name}" pattern segments, in lower case; a
  // later capture of the same name replaces an earlier one. A pattern
  // segment "{name}text" matches a segment that ends in the text after
  // something more, and captures that something.
  std::map<std::string, std::string> captures;
};

// The first endpoint, in list order, whose method (ignoring ASCII case, or
// "*") and pattern match the request; none when no endpoint does. The path
// may carry a query; it is brought into the matching form here.
std::optional<EndpointMatch> match_endpoint(const Profile& profile, std::string_view method,
                                            std::string_view path);

// ---- Paths into JSON values -------------------------------------------------

// The value at a dotted path, or none (nullptr). A segment of decimal digits
// (one leading "+" allowed) that reads as a 64-bit unsigned number indexes
// an array; every other segment, and a digit segment on an object, is an
// object key. A JSON null at the end counts as none. A key that an object
// holds more than once cannot be read with certainty, so it gives none.
const Json* json_path_get(const Json& value, std::string_view path);

// The member of that name of an object that holds it exactly once; none for
// any other value, a missing member or one given more than once. Unlike
// json_path_get a null member is returned as it is.
const Json* json_member(const Json& value, std::string_view key);

// The text form of a value: none stays none, null gives the empty text, a
// string its own text, anything else its compact JSON text.
std::optional<std::string> json_value_text(const Json* value);

// A JSON number as a 64-bit float, or a JSON text that, trimmed of white
// space, is a plain decimal number (an optional sign, digits, one point, an
// optional exponent) whose value is finite; none for anything else: "nan",
// "inf", "infinity", hexadecimal, an overflow to infinity, other values.
std::optional<double> number_of(const Json* value);

// ---- Cancel conditions --------------------------------------------------------

// Whether the condition holds on a cancel reply: `empty`, then `eq`, then
// `gte`, each only when set.
bool cond_holds(const Cond& cond, const Json& reply);

// Whether every condition of the list holds; an empty list holds.
bool cancel_ok_holds(const std::vector<Cond>& ok, const Json& reply);

}  // namespace korva
