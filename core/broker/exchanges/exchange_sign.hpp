#pragma once
// Signing of exchange requests. Once the decision has allowed a call to an
// exchange, the forwarder swaps the stand-in key for the person's real
// credentials in the form that exchange demands: an HMAC over a text the
// profile describes, Kraken's own scheme, Gemini's signed payload header,
// Crypto.com's signed JSON-RPC body or a Coinbase ES256 token. The result
// may rewrite the path, replace the body and adds the exchange's headers.
//
// Signing is a pure function of the profile and its input: the time and the
// random bytes are given by the caller, so a test can check every byte.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/exchanges/profile.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"

namespace korva {

struct SignInput {
  std::string method;        // as the agent sent it
  std::string path;          // with its query, as it will be sent
  std::string body;          // bytes
  std::string host;          // the Host header value the forwarder sends
  std::string key_text;      // the real credential stored for the exchange
  std::string content_type;  // "" when none
  std::uint64_t now_ms = 0;
  bool demo = false;  // the crypto policy runs this exchange in demo mode
  // Fresh random bytes for the schemes that need them (a version-4 UUID
  // nonce, the ES256 token's header nonce); the service fills them from the
  // system's random source.
  std::array<std::uint8_t, 16> random{};
};

struct SignedRequest {
  std::string path_and_query;
  std::string body;  // bytes
  std::vector<std::pair<std::string, std::string>> headers;
  bool no_content_type = false;  // the forwarder writes no Content-Type line

  friend bool operator==(const SignedRequest&, const SignedRequest&) = default;
};

// The stored key text split by the profile's key format. The text is never
// trimmed here; each scheme trims where it must.
struct Credentials {
  std::string key;
  std::string secret;
  std::string passphrase;
};

std::expected<Credentials, std::string> split_credentials(std::string_view key_format, std::string_view key_text);

// The signed request, or one of the fixed error texts; nothing is to be sent
// upstream on an error.
std::expected<SignedRequest, std::string> sign_exchange_request(const Profile& profile, const SignInput& input);

// The placeholders of the "hmac" family, in table order.
using PlaceholderTable = std::vector<std::pair<std::string_view, std::string>>;

// The template with each "{name}" of the table, and "{sig}" when a
// signature is given, replaced by its value. The template is scanned once:
// an inserted value is never searched again, so a value that itself holds
// "{ts}" stays as it is. A braced name outside the table stays unchanged.
std::string fill_template(std::string_view template_text, const PlaceholderTable& table,
                          std::optional<std::string_view> signature);

// The "&"-separated pieces of the text without empty pieces and without the
// pieces whose name (the text before the first "=", or the whole piece) is
// one of the names; nothing is decoded.
std::string remove_params(std::string_view text, const std::vector<std::string>& names);

// Crypto.com's parameter string: null is "null", a text itself, an array its
// elements' strings, an object each key (in byte order) and its value's
// string, anything else its compact JSON text.
std::string param_string(const Json& value);

// The body as a JSON object; an empty body or one of blanks, tabs, CR and LF
// only is the empty object. Else "the body must be a JSON object".
std::expected<Json, std::string> parse_json_object_body(std::string_view body);

// The timestamp forms: "s" whole seconds, "iso_ms" the UTC date and time to
// the millisecond ("1970-01-01T00:00:00.000Z"), anything else milliseconds.
std::string sign_timestamp(std::string_view form, std::uint64_t now_ms);

// The nonce forms: "uuid" a version-4 UUID of the random bytes, "ms" the
// milliseconds, anything else the empty text.
std::string sign_nonce(std::string_view form, std::uint64_t now_ms, const std::array<std::uint8_t, 16>& random);

}  // namespace korva
