/*
 * Turns an outgoing exchange call into its signed form: sign_exchange_request splits the key text,
 * picks a signer by the profile's family string and returns a SignedRequest or an error string.
 * The clock and the random bytes arrive in SignInput, so timestamps and nonces follow from the
 * input alone. The hmac family is driven by data, expanding the profile's message and header
 * templates from one placeholder table, while the other signers lay out their message in code.
 * Signers may rewrite the path or the body, so the caller has to send the returned ones rather
 * than its own.
 */
#include "core/broker/exchanges/exchange_sign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "core/foundation/ascii_text.hpp"
#include "core/broker/exchanges/es256.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/base64_standard.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

// Matched as a prefix, so a value with parameters such as "; charset=UTF-8" after it also counts
// as a form.
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// The exchange's current API and the older one its clients still name; in
// both the call's method is the path after the prefix.
constexpr std::string_view kJsonRpcPrefixes[] = {"/exchange/v1/", "/v2/"};
constexpr std::string_view kBodyNotObject = "the body must be a JSON object";

// Without a '?' find gives npos and the whole path comes back. The result is a view into the
// argument and must not outlive it.
std::string_view before_query(std::string_view path) { return path.substr(0, path.find('?')); }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives 128 hex digits, or an empty string if the digest call fails, since length is then zero.
std::string sha512_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha512(), nullptr) != 1) length = 0;
  return hex_lower(std::span<const std::uint8_t>(digest, length));
}

// The MAC as the family names it; the hash name is checked by hmac_bytes.
std::expected<Bytes, std::string> mac_of(std::string_view hash, std::span<const std::uint8_t> key,
                                         std::string_view message) {
  return hmac_bytes(hash, key, as_bytes(message));
}


// Whether a template of the family mentions the placeholder, so that the
// digests of a large body are only computed where a template uses them.
bool mentioned(const Hmac_& hmac, std::string_view braced) {
  if (hmac.message.find(braced) != std::string::npos) return true;
  // Only the values are searched, because header names are copied to the request without
  // expansion.
  for (const auto& [name, value] : hmac.headers) {
    if (value.find(braced) != std::string::npos) return true;
  }
  return false;
}

// Works in two stages: every value but the signature goes into the table and the message is
// expanded and MACed, then the headers are expanded with the signature at hand. The cleaned query
// and body are used both for signing and for the returned request.
std::expected<SignedRequest, std::string> sign_hmac(const Profile& profile, const SignInput& in,
                                                    const Credentials& creds) {
  if (!profile.sign.hmac) return std::unexpected(std::string("profile has no hmac settings"));
  const Hmac_& hmac = *profile.sign.hmac;

  const std::string_view full_path = in.path;
  const std::size_t question = full_path.find('?');
  const std::string_view path = full_path.substr(0, question);
  const std::string_view raw_query = question == std::string_view::npos ? "" : full_path.substr(question + 1);
  // Drops the caller's own copies of the listed parameters before anything is signed. Even with an
  // empty list this tidies separators, so "a=1&&b=2" becomes "a=1&b=2", and that form is what gets
  // signed and sent.
  const std::string query = remove_params(raw_query, hmac.drop_params);

  std::string body = in.body;
  // The check for an empty list keeps such a body byte for byte; remove_params would otherwise
  // still collapse doubled '&' signs.
  if (in.content_type.starts_with(kFormContentType) && !hmac.drop_params.empty()) {
    body = remove_params(utf8_lossy(in.body), hmac.drop_params);
  }

  Bytes secret;
  if (hmac.secret_encoding == "base64") {
    std::optional<Bytes> decoded = base64_standard_decode(trim_white_space(creds.secret));
    if (!decoded) return std::unexpected(std::string("secret is not base64"));
    secret = std::move(*decoded);
  } else {
    secret.assign(creds.secret.begin(), creds.secret.end());
  }

  std::string method = ascii_upper(in.method);
  std::string path_query(path);
  if (!query.empty()) {
    path_query += '?';
    path_query += query;
  }
  std::string body_text = utf8_lossy(body);
  // The query without its '?' for GET and DELETE, the body text for other methods, so one template
  // can serve both kinds of call.
  std::string payload = in.method == "GET" || in.method == "DELETE" ? query : body_text;
  std::string pass_hmac_b64;
  // A MAC of the passphrase keyed with the secret, for templates that send it in place of the
  // plain passphrase.
  if (!creds.passphrase.empty()) {
    auto pass_mac = mac_of("sha256", secret, creds.passphrase);
    if (!pass_mac) return std::unexpected(pass_mac.error());
    pass_hmac_b64 = base64_encode(*pass_mac);
  }
  // Judged after parameters were dropped, so a form body that held nothing else counts as empty
  // here.
  const bool no_content_type = body.empty() && hmac.omit_content_type_when_empty;

  PlaceholderTable table;
  table.reserve(16);
  table.emplace_back("key", creds.key);
  table.emplace_back("passphrase", creds.passphrase);
  // The timestamp and nonce are computed once, so the signed message and the headers carry
  // identical values.
  table.emplace_back("ts", sign_timestamp(hmac.ts, in.now_ms));
  table.emplace_back("nonce", sign_nonce(hmac.nonce, in.now_ms, in.random));
  table.emplace_back("method", std::move(method));
  table.emplace_back("path", std::string(path));
  table.emplace_back("query", query);
  table.emplace_back("path_query", std::move(path_query));
  table.emplace_back("body", std::move(body_text));
  table.emplace_back("payload", std::move(payload));
  // Hashes body, the bytes that will be sent; body_text has already been moved into the table. An
  // unmentioned digest is left as an empty string.
  table.emplace_back("body_sha512_hex", mentioned(hmac, "{body_sha512_hex}") ? sha512_hex(body) : std::string());
  table.emplace_back("body_sha256_hex", mentioned(hmac, "{body_sha256_hex}") ? sha256_hex(body) : std::string());
  table.emplace_back("host", in.host);
  table.emplace_back("content_type", no_content_type ? std::string() : in.content_type);
  table.emplace_back("recv", hmac.recv_window.value_or(""));
  table.emplace_back("pass_hmac_b64", std::move(pass_hmac_b64));

  // No signature exists yet, so a "{sig}" in the message template stays as plain text.
  const std::string message = fill_template(hmac.message, table, std::nullopt);
  auto mac = mac_of(hmac.hash, secret, message);
  if (!mac) return std::unexpected(mac.error());
  const std::string sig = hmac.encoding == "base64" ? base64_encode(*mac) : hex_lower(*mac);

  SignedRequest out;
  for (const auto& [name, value] : hmac.headers) out.headers.emplace_back(name, fill_template(value, table, sig));
  // Demo headers are added as they stand, without template expansion.
  if (in.demo) {
    for (const auto& header : hmac.demo_headers) out.headers.push_back(header);
  }
  out.path_and_query = std::string(path);
  // The signature goes last, after the query that was available for signing: path "/o", query
  // "a=1" and parameter name "s" give "/o?a=1&s=" followed by the signature.
  if (hmac.query_param) {
    out.path_and_query += '?';
    if (!query.empty()) {
      out.path_and_query += query;
      out.path_and_query += '&';
    }
    out.path_and_query += *hmac.query_param;
    out.path_and_query += '=';
    out.path_and_query += sig;
  } else if (!query.empty()) {
    out.path_and_query += '?';
    out.path_and_query += query;
  }
  out.body = std::move(body);
  out.no_content_type = no_content_type;
  // Wipes this function's decoded copy; the text form in creds is wiped by sign_exchange_request.
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

// The MAC is HMAC-SHA512, keyed with the decoded secret, over the path without its query followed
// by SHA-256 of nonce plus body. The nonce is the one already in the form body, not the clock, and
// the path and body are returned unchanged.
std::expected<SignedRequest, std::string> sign_kraken(const SignInput& in, const Credentials& creds) {
  const std::string body_text = utf8_lossy(in.body);
  std::string nonce;
  std::size_t start = 0;
  // The first "nonce=" piece wins and its value is used as written, without percent decoding. On
  // the last piece end equals the size, so start moves past it and the loop stops.
  while (start <= body_text.size()) {
    std::size_t end = body_text.find('&', start);
    if (end == std::string::npos) end = body_text.size();
    const std::string_view piece = std::string_view(body_text).substr(start, end - start);
    if (piece.starts_with("nonce=")) {
      nonce = std::string(piece.substr(6));
      break;
    }
    start = end + 1;
  }
  std::optional<Bytes> key = base64_standard_decode(trim_white_space(creds.secret));
  if (!key) return std::unexpected(std::string("kraken secret is not base64"));
  const std::array<std::uint8_t, 32> inner = sha256(as_bytes(nonce + body_text));
  std::string message(before_query(in.path));
  // The 32 raw digest bytes are appended, not their hex form. They may include zero bytes, hence
  // the explicit length.
  message.append(reinterpret_cast<const char*>(inner.data()), inner.size());
  auto mac = mac_of("sha512", *key, message);
  // Wiped before the result is checked, so the failure path is covered too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!mac) return std::unexpected(mac.error());
  SignedRequest out;
  out.path_and_query = in.path;
  out.body = in.body;
  out.headers.emplace_back("API-Key", creds.key);
  out.headers.emplace_back("API-Sign", base64_encode(*mac));
  return out;
}

// Sets the member, first removing every member of that name, so that no
// copy the agent put there travels beside the signed one.
void replace_member(Json& object, std::string_view key, Json value) {
  std::erase_if(object.as_object(), [&](const Json::Member& m) { return m.first == key; });
  object.as_object().emplace_back(std::string(key), std::move(value));
}

// The whole call travels in headers: the JSON object is serialized, base64 encoded and sent as the
// payload header, and the returned body is never filled in. The query is left out of the returned
// path.
std::expected<SignedRequest, std::string> sign_gemini(const SignInput& in, const Credentials& creds) {
  auto object = parse_json_object_body(in.body);
  if (!object) return std::unexpected(object.error());
  const std::string path(before_query(in.path));
  replace_member(*object, "request", Json(path));
  replace_member(*object, "nonce", Json(in.now_ms));
  const std::string payload = canonical_json(*object);
  const std::string b64 = base64_encode(as_bytes(payload));
  // The MAC covers the base64 text, not the JSON, so the payload header must carry this same
  // string.
  auto mac = mac_of("sha384", as_bytes(creds.secret), b64);
  if (!mac) return std::unexpected(mac.error());
  SignedRequest out;
  out.path_and_query = path;
  out.headers.emplace_back("Content-Type", "text/plain");
  out.headers.emplace_back("X-GEMINI-APIKEY", creds.key);
  out.headers.emplace_back("X-GEMINI-PAYLOAD", b64);
  out.headers.emplace_back("X-GEMINI-SIGNATURE", hex_lower(*mac));
  out.headers.emplace_back("Cache-Control", "no-cache");
  out.no_content_type = true;
  return out;
}

std::string jsonrpc_route_error() {
  const auto cryptocom = lookup_profile("cryptocom");
  return "not a " + (cryptocom ? cryptocom->name : std::string("Crypto.com Exchange v1")) + " route";
}

// Derives the method name from the path, signs it together with the id, key, params and nonce, and
// builds a new body around the result. "/v2/Private/Get-X/?a=1" gives the method "private/get-x".
std::expected<SignedRequest, std::string> sign_jsonrpc(const SignInput& in, const Credentials& creds) {
  // Trimming the slashes also ensures the method is not empty: a bare "/v2/" becomes "/v2",
  // matches no prefix and is refused.
  std::string_view path = before_query(in.path);
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto prefix = std::find_if(std::begin(kJsonRpcPrefixes), std::end(kJsonRpcPrefixes),
                                   [&](std::string_view p) { return path.starts_with(p); });
  if (prefix == std::end(kJsonRpcPrefixes)) return std::unexpected(jsonrpc_route_error());
  const std::string method = ascii_lower(path.substr(prefix->size()));
  auto object = parse_json_object_body(in.body);
  if (!object) return std::unexpected(object.error());

  // Missing params count as an empty object, which adds nothing to the signed message.
  Json params = Json::object();
  if (const Json* given = object->find("params")) params = *given;
  std::uint64_t id = in.now_ms;
  // The caller's id is kept only if it is a non-negative integer; a string, a fraction or a
  // negative number leaves the clock value in place.
  if (const Json* given = object->find("id")) {
    if (given->type() == Json::Type::Uint) id = given->as_uint();
    if (given->type() == Json::Type::Int && given->as_int() >= 0) id = static_cast<std::uint64_t>(given->as_int());
  }
  const std::uint64_t nonce = in.now_ms;
  // The parts are joined without separators in this fixed order. The id, params and nonce here
  // must be the very values placed in the body below.
  const std::string message =
      method + std::to_string(id) + creds.key + param_string(params) + std::to_string(nonce);
  auto mac = mac_of("sha256", as_bytes(creds.secret), message);
  if (!mac) return std::unexpected(mac.error());

  // Built from scratch, so other top-level members of the caller's body are not sent.
  Json body = Json::object();
  body.set("api_key", Json(creds.key));
  body.set("id", Json(id));
  body.set("method", Json(method));
  body.set("nonce", Json(nonce));
  body.set("params", std::move(params));
  body.set("sig", Json(hex_lower(*mac)));
  SignedRequest out;
  out.path_and_query = std::string(before_query(in.path));
  out.body = canonical_json(body);
  return out;
}

// Puts a short-lived token in the Authorization header. The ES256 signature covers the encoded
// header and claims joined by a dot, so both are serialized once and that same string is reused in
// the token.
std::expected<SignedRequest, std::string> sign_jwt_es256(const SignInput& in, const Credentials& creds) {
  auto scalar = p256_scalar_from_pem(creds.secret);
  if (!scalar) return std::unexpected(scalar.error());
  // JWT times are whole seconds: 1700000000999 ms gives nbf 1700000000 and exp 1700000120, a life
  // of two minutes.
  const std::uint64_t now_s = in.now_ms / 1000;
  Json header = Json::object();
  header.set("alg", Json("ES256"));
  header.set("kid", Json(creds.key));
  header.set("nonce", Json(hex_lower(in.random)));
  header.set("typ", Json("JWT"));
  Json claims = Json::object();
  claims.set("exp", Json(now_s + 120));
  claims.set("iss", Json("cdp"));
  claims.set("nbf", Json(now_s));
  claims.set("sub", Json(creds.key));
  // Ties the token to one method, host and path. The query is still sent but is not part of the
  // claim.
  claims.set("uri", Json(ascii_upper(in.method) + " " + in.host + std::string(before_query(in.path))));
  const std::string signing_input =
      base64url_encode(as_bytes(canonical_json(header))) + "." + base64url_encode(as_bytes(canonical_json(claims)));
  auto signature = es256_sign(*scalar, as_bytes(signing_input));
  OPENSSL_cleanse(scalar->data(), scalar->size());
  if (!signature) return std::unexpected(signature.error());
  SignedRequest out;
  out.path_and_query = in.path;
  out.body = in.body;
  out.headers.emplace_back("Authorization", "Bearer " + signing_input + "." + base64url_encode(*signature));
  return out;
}

// Writes the last two decimal digits with a leading zero, so 7 gives "07".
void append_two(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

// Only the separators are checked; a part between them may be empty and is passed on as such.
std::expected<Credentials, std::string> split_credentials(std::string_view key_format, std::string_view key_text) {
  Credentials creds;
  // Splits at the first colon only, so "a:b:c" gives key "a" and secret "b:c".
  if (key_format == "key:secret") {
    const std::size_t colon = key_text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("the key must be key:secret"));
    creds.key = std::string(key_text.substr(0, colon));
    creds.secret = std::string(key_text.substr(colon + 1));
    return creds;
  }
  // Further colons belong to the passphrase: "a:b:c:d" gives key "a", secret "b" and passphrase
  // "c:d".
  if (key_format == "key:secret:passphrase") {
    const std::size_t first = key_text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : key_text.find(':', first + 1);
    if (second == std::string_view::npos) {
      return std::unexpected(std::string("the key must be key:secret:passphrase"));
    }
    creds.key = std::string(key_text.substr(0, first));
    creds.secret = std::string(key_text.substr(first + 1, second - first - 1));
    creds.passphrase = std::string(key_text.substr(second + 1));
    return creds;
  }
  if (key_format == "keyname:pem") {
    const std::size_t colon = key_text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("the key must be keyname:pem"));
    creds.key = std::string(key_text.substr(0, colon));
    const std::string_view pem = key_text.substr(colon + 1);
    // Unescaping never lengthens the text, so this reservation is enough and the secret's buffer
    // does not move while it is filled.
    creds.secret.reserve(pem.size());
    for (std::size_t i = 0; i < pem.size(); ++i) {
      // Turns a backslash followed by 'n' into a real line break, which lets a PEM key be stored
      // on one line. A backslash at the very end is copied as it is.
      if (pem[i] == '\\' && i + 1 < pem.size() && pem[i + 1] == 'n') {
        creds.secret += '\n';
        ++i;
      } else {
        creds.secret += pem[i];
      }
    }
    return creds;
  }
  return std::unexpected("unknown key format " + std::string(key_format));
}

std::expected<SignedRequest, std::string> sign_exchange_request(const Profile& profile, const SignInput& input) {
  auto creds = split_credentials(profile.key_format, input.key_text);
  if (!creds) return std::unexpected(creds.error());
  // Each branch assigns to out instead of returning, so that the wipe of the secret below runs
  // whatever the signer's outcome.
  std::expected<SignedRequest, std::string> out;
  const std::string& family = profile.sign.family;
  if (family == "kraken") {
    out = sign_kraken(input, *creds);
  } else if (family == "jwt_es256") {
    out = sign_jwt_es256(input, *creds);
  } else if (family == "hmac") {
    out = sign_hmac(profile, input, *creds);
  } else if (family == "gemini_payload") {
    out = sign_gemini(input, *creds);
  } else if (family == "jsonrpc_body") {
    out = sign_jsonrpc(input, *creds);
  } else {
    out = std::unexpected("unknown signing family " + family);
  }
  OPENSSL_cleanse(creds->secret.data(), creds->secret.size());
  return out;
}

// A single pass from left to right. Inserted values are not scanned again, so a body that contains
// "{key}" stays as it is. Unknown names remain as text, which lets templates hold JSON: with ts
// "5", the template {"a":{ts}} becomes {"a":5}.
std::string fill_template(std::string_view template_text, const PlaceholderTable& table,
                          std::optional<std::string_view> signature) {
  std::string out;
  out.reserve(template_text.size() + 64);
  std::size_t i = 0;
  while (i < template_text.size()) {
    const std::size_t open = template_text.find('{', i);
    if (open == std::string_view::npos) break;
    out.append(template_text.substr(i, open - i));
    const std::size_t close = template_text.find_first_of("{}", open + 1);
    if (close == std::string_view::npos || template_text[close] == '{') {
      // No name closes here; the brace is plain text.
      out += '{';
      i = open + 1;
      continue;
    }
    const std::string_view name = template_text.substr(open + 1, close - open - 1);
    const std::string* value = nullptr;
    for (const auto& [table_name, table_value] : table) {
      if (table_name == name) {
        value = &table_value;
        break;
      }
    }
    if (value != nullptr) {
      out += *value;
      i = close + 1;
    } else if (signature && name == "sig") {
      out += *signature;
      i = close + 1;
    } else {
      // Only the brace is emitted; scanning resumes right after it, so the unknown name follows as
      // ordinary text.
      out += '{';
      i = open + 1;
    }
  }
  if (i < template_text.size()) out.append(template_text.substr(i));
  return out;
}

// Keeps the order and spelling of the remaining pieces. Names are compared as written, without
// percent decoding: dropping "sig" from "a=1&&b&sig=x" gives "a=1&b".
std::string remove_params(std::string_view text, const std::vector<std::string>& names) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // Advanced before the two skips below, which would otherwise loop on the same piece.
    start = end + 1;
    if (piece.empty()) continue;
    const std::string_view name = piece.substr(0, piece.find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

// Flattens a value into text without quotes, brackets or separators, with object members in name
// order and array elements in their own: {"b":[1,2],"a":"x"} gives "axb12".
std::string param_string(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: return "null";
    case Json::Type::String: return value.as_string();
    case Json::Type::Array: {
      std::string out;
      for (const Json& element : value.as_array()) out += param_string(element);
      return out;
    }
    case Json::Type::Object: {
      // Sorting pointers leaves the caller's object in its own order and avoids copying the
      // members.
      std::vector<const Json::Member*> members;
      for (const Json::Member& member : value.as_object()) members.push_back(&member);
      std::stable_sort(members.begin(), members.end(),
                       [](const Json::Member* a, const Json::Member* b) { return a->first < b->first; });
      std::string out;
      for (const Json::Member* member : members) {
        out += member->first;
        out += param_string(member->second);
      }
      return out;
    }
    default: return json_compact(value);
  }
}

// A blank body counts as an empty object, so calls without a body can be signed. Broken JSON and
// JSON of another type give the same error.
std::expected<Json, std::string> parse_json_object_body(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kBodyNotObject));
  return std::move(*parsed);
}

// Gives seconds for "s", an ISO 8601 UTC time for "iso_ms" and plain milliseconds for any other
// form. As "iso_ms", 1700000000123 becomes "2023-11-14T22:13:20.123Z".
std::string sign_timestamp(std::string_view form, std::uint64_t now_ms) {
  if (form == "s") return std::to_string(now_ms / 1000);
  if (form != "iso_ms") return std::to_string(now_ms);
  const std::uint64_t ms = now_ms % 1000;
  const std::uint64_t total_s = now_ms / 1000;
  const std::uint64_t day_s = total_s % 86400;
  // Days since 1970-01-01 to the proleptic Gregorian date (Howard
  // Hinnant's civil_from_days).
  const std::int64_t z = static_cast<std::int64_t>(total_s / 86400) + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year; hence the added year below.
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::string out = std::to_string(year);
  if (out.size() < 4) out.insert(0, 4 - out.size(), '0');
  out += '-';
  append_two(out, month);
  out += '-';
  append_two(out, day);
  out += 'T';
  append_two(out, static_cast<unsigned>(day_s / 3600));
  out += ':';
  append_two(out, static_cast<unsigned>(day_s / 60 % 60));
  out += ':';
  append_two(out, static_cast<unsigned>(day_s % 60));
  out += '.';
  // The milliseconds need three digits: 45 is written as '0' and then "45".
  out += static_cast<char>('0' + ms / 100);
  append_two(out, static_cast<unsigned>(ms % 100));
  out += 'Z';
  return out;
}

// Gives the clock for "ms", a version 4 UUID made from the supplied random bytes for "uuid", and
// an empty string for any other form.
std::string sign_nonce(std::string_view form, std::uint64_t now_ms, const std::array<std::uint8_t, 16>& random) {
  if (form == "ms") return std::to_string(now_ms);
  if (form != "uuid") return "";
  std::array<std::uint8_t, 16> bytes = random;
  // Sets the version nibble to 4 and, in byte 8, the top two bits to binary 10, the standard UUID
  // variant. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace korva
