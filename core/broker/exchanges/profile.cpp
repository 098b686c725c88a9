/*
 * Reads exchange profiles from JSON, matches a request to one of a profile's endpoints, and looks
 * up and tests values in JSON replies. The record readers build on one another from small pieces
 * up to read_profile, and an error in an inner record is handed outward until the whole profile is
 * refused. Matching first brings the request path into one form, then walks the endpoints in list
 * order and stops at the first fit. The cancel conditions rest on json_path_get, whose null
 * pointer for "no such value" is accepted by the text and number conversions after it. Nothing
 * here keeps state between calls, but several results point into the arguments they came from.
 */
#include "core/broker/exchanges/profile.hpp"

#include <charconv>
#include <cmath>
#include <utility>

#include "core/foundation/ascii_text.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

ReadResult<std::vector<std::string>> read_texts(const Json& v) { return read_list<std::string>(v, read_string); }

ReadResult<HeaderTemplate> read_header(const Json& v) { return read_pair<std::string>(v, read_string); }

ReadResult<std::vector<HeaderTemplate>> read_headers(const Json& v) {
  return read_list<HeaderTemplate>(v, read_header);
}

ReadResult<Hosts> read_hosts(const Json& v) {
  Hosts h;
  // The record readers below follow the same steps: the fields are filled in a local record, and
  // the record is returned only when read_record reports no error. A half-filled record therefore
  // never reaches the caller. The JSON key is given as text beside the member, so renaming a
  // member does not change the format, while changing the text does.
  if (auto err = read_record(v, "struct Hosts",
                             {required("live", h.live, read_string), optional("testnet", h.testnet, read_string),
                              optional("demo", h.demo, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return h;
}

ReadResult<Hmac_> read_hmac(const Json& v) {
  Hmac_ h;
  // Texts such as the hash and the encoding are taken as written. An unknown value passes this
  // reader and matters only to the code that uses it.
  if (auto err = read_record(
          v, "struct Hmac_",
          {required("hash", h.hash, read_string), required("encoding", h.encoding, read_string),
           defaulted("secret_encoding", h.secret_encoding, read_string), required("message", h.message, read_string),
           defaulted("ts", h.ts, read_string), defaulted("nonce", h.nonce, read_string),
           optional("recv_window", h.recv_window, read_string), defaulted("headers", h.headers, read_headers),
           defaulted("demo_headers", h.demo_headers, read_headers),
           optional("query_param", h.query_param, read_string), defaulted("drop_params", h.drop_params, read_texts),
           defaulted("omit_content_type_when_empty", h.omit_content_type_when_empty, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  return h;
}

ReadResult<Sign> read_sign(const Json& v) {
  Sign s;
  if (auto err = read_record(v, "struct Sign",
                             {required("family", s.family, read_string), optional("hmac", s.hmac, read_hmac),
                              optional("payload_header", s.payload_header, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return s;
}

ReadResult<std::map<std::string, std::string>> read_text_map(const Json& v) {
  auto members = read_map<std::string>(v, read_string);
  if (!members) return std::unexpected(std::move(members.error()));
  std::map<std::string, std::string> out;
  // Moves the entries into an ordered map, so that later walks over it go in ascending byte order
  // of the key, which KindFrom depends on. Should a key come twice, the later value would replace
  // the earlier one.
  for (auto& [key, value] : *members) out.insert_or_assign(std::move(key), std::move(value));
  return out;
}

ReadResult<KindFrom> read_kind_from(const Json& v) {
  KindFrom k;
  if (auto err = read_record(v, "struct KindFrom",
                             {required("object", k.object, read_string), required("has", k.has, read_text_map),
                              defaulted("otherwise", k.otherwise, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return k;
}

ReadResult<QuoteIf> read_quote_if(const Json& v) {
  QuoteIf q;
  if (auto err = read_record(v, "struct QuoteIf",
                             {required("field", q.field, read_string), required("eq", q.eq, read_string),
                              required("amount", q.amount, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return q;
}

ReadResult<OrderMap> read_order_map(const Json& v) {
  OrderMap o;
  if (auto err = read_record(
          v, "struct OrderMap",
          {defaulted("pair", o.pair, read_texts), defaulted("side", o.side, read_texts),
           defaulted("kind", o.kind, read_texts), optional("kind_fixed", o.kind_fixed, read_string),
           optional("side_fixed", o.side_fixed, read_string), optional("kind_from", o.kind_from, read_kind_from),
           defaulted("volume", o.volume, read_texts), defaulted("price", o.price, read_texts),
           defaulted("quote", o.quote, read_texts), defaulted("side_lower", o.side_lower, read_bool),
           defaulted("kind_lower", o.kind_lower, read_bool), defaulted("signed_volume", o.signed_volume, read_bool),
           defaulted("priced", o.priced, read_texts), defaulted("unpriced", o.unpriced, read_texts),
           optional("validate", o.validate, read_string), optional("quote_if", o.quote_if, read_quote_if),
           defaulted("client_id", o.client_id, read_texts)})) {
    return std::unexpected(std::move(*err));
  }
  return o;
}

ReadResult<Endpoint> read_endpoint(const Json& v) {
  Endpoint e;
  // An endpoint may bring its own order map, read by the same reader as the profile's general one.
  // Here it stays unset when the key is absent, while the profile's is then an empty OrderMap, so
  // the two cases can be told apart.
  if (auto err = read_record(v, "struct Endpoint",
                             {required("m", e.m, read_string), required("p", e.p, read_string),
                              required("class", e.class_, read_string),
                              optional("order", e.order, read_order_map),
                              defaulted("public", e.public_, read_bool), optional("batch", e.batch, read_string),
                              defaulted("keys", e.keys, read_texts)})) {
    return std::unexpected(std::move(*err));
  }
  return e;
}

ReadResult<CancelReqT> read_cancel_request(const Json& v) {
  CancelReqT r;
  if (auto err = read_record(v, "struct CancelReqT",
                             {required("method", r.method, read_string), required("path", r.path, read_string),
                              defaulted("body", r.body, read_string),
                              required("content_type", r.content_type, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

ReadResult<Cond> read_cond(const Json& v) {
  Cond c;
  if (auto err = read_record(v, "struct Cond",
                             {required("path", c.path, read_string), optional("eq", c.eq, read_string),
                              optional("empty", c.empty, read_bool), optional("gte", c.gte, read_i64)})) {
    return std::unexpected(std::move(*err));
  }
  return c;
}

ReadResult<Cancel> read_cancel(const Json& v) {
  Cancel c;
  if (auto err = read_record(
          v, "struct Cancel",
          {required("handle", c.handle, read_texts), required("request", c.request, read_cancel_request),
           required("ok", c.ok, [](const Json& x) { return read_list<Cond>(x, read_cond); })})) {
    return std::unexpected(std::move(*err));
  }
  return c;
}

ReadResult<RefusalShape> read_refusal(const Json& v) {
  RefusalShape r;
  // The body is kept as the JSON value it is, with no check of its shape. The lambda names its
  // return type because a plain return of x would give a Json, not the ReadResult a field reader
  // must give.
  if (auto err = read_record(v, "struct RefusalShape",
                             {required("status", r.status, read_u16),
                              required("body", r.body, [](const Json& x) -> ReadResult<Json> { return x; })})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

ReadResult<Docs> read_docs(const Json& v) {
  Docs d;
  if (auto err = read_record(v, "struct Docs",
                             {defaulted("urls", d.urls, read_texts), defaulted("read", d.read, read_string),
                              defaulted("note", d.note, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return d;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Comparing sizes first spares the two lower-cased copies when the lengths already differ;
  // lower-casing ASCII letters never changes a length.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The pieces of a text between the separators; "" gives one empty piece.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  // The pieces are views into the given text, so that text must outlive them. Empty pieces are
  // kept: "/a//b" split at "/" gives "", "a", "" and "b".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    // When the separator is the last character, start now equals the size. The next find then
    // fails and substr gives the empty last piece, which is still within its allowed range.
    start = at + 1;
  }
}

// Matches one endpoint's pattern against the request's segments.
bool pattern_matches(std::string_view pattern, const std::vector<std::string_view>& request,
                     std::map<std::string, std::string>& captures) {
  // The request's segments are already in lower case while the pattern is compared as written, so
  // literal text in a pattern must be lower case to match. A leading "/" gives an empty first
  // segment on both sides, and these match each other. On a false return captures may already hold
  // entries, so the caller must discard them.
  const std::vector<std::string_view> segments = split_at(pattern, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string_view seg = segments[i];
    if (seg == "*" && i + 1 == segments.size()) return true;
    if (i >= request.size()) return false;
    // A segment that opens a brace without closing it leaves close at npos and is compared as
    // literal text below.
    const std::size_t close = seg.starts_with('{') ? seg.find('}') : std::string_view::npos;
    if (close != std::string_view::npos && close + 1 == seg.size()) {
      captures.insert_or_assign(std::string(seg.substr(1, close - 1)), std::string(request[i]));
    } else if (close != std::string_view::npos) {
      // A braced name with text after it ("{coin}_address") takes in the
      // part of a segment before that text, for an exchange that names one
      // call per currency; the part taken in is never empty.
      const std::string_view tail = seg.substr(close + 1);
      // For "{coin}_address" the tail has 8 characters. "btc_address" has 11, so its first 3,
      // "btc", are captured; "_address" alone has just 8 and is refused. The size test also keeps
      // the subtraction below from wrapping.
      if (request[i].size() <= tail.size() || !request[i].ends_with(tail)) return false;
      captures.insert_or_assign(std::string(seg.substr(1, close - 1)),
                                std::string(request[i].substr(0, request[i].size() - tail.size())));
    } else if (seg != request[i]) {
      return false;
    }
  }
  // Every pattern segment has matched and there was no final "*", so a request with segments left
  // over is a longer path and must not match.
  return request.size() == segments.size();
}

// An array index: decimal digits with at most one leading "+", within 64
// unsigned bits.
std::optional<std::uint64_t> index_segment(std::string_view segment) {
  std::string_view digits = segment;
  // from_chars does not take a leading "+", so it is removed here. Only one is: "++1" still has a
  // "+" left and fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits, such as 18446744073709551616, is reported through ec and gives
  // none instead of a wrapped index.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

ReadResult<Profile> read_profile(const Json& v) {
  Profile p;
  if (auto err = read_record(
          v, "struct Profile",
          {required("id", p.id, read_string), required("name", p.name, read_string),
           required("hosts", p.hosts, read_hosts), required("key_format", p.key_format, read_string),
           required("stand_in_headers", p.stand_in_headers, read_texts), required("sign", p.sign, read_sign),
           defaulted("order", p.order, read_order_map),
           required("endpoints", p.endpoints, [](const Json& x) { return read_list<Endpoint>(x, read_endpoint); }),
           optional("cancel", p.cancel, read_cancel), optional("refusal", p.refusal, read_refusal),
           defaulted("pairs", p.pairs, read_text_map), defaulted("docs", p.docs, read_docs)})) {
    return std::unexpected(std::move(*err));
  }
  return p;
}

ReadResult<Profile> profile_from_json_text(std::string_view text) {
  return read_from_text<Profile>(text, read_profile);
}

std::string path_for_matching(std::string_view path) {
  // Without a "?" find gives npos and substr takes the whole path. "/API/v2/Orders/?x=1" becomes
  // "/api/v2/orders", and a lone "/" becomes the empty text.
  std::string_view before_query = path.substr(0, path.find('?'));
  while (before_query.ends_with('/')) before_query.remove_suffix(1);
  return ascii_lower(before_query);
}

std::optional<EndpointMatch> match_endpoint(const Profile& profile, std::string_view method, std::string_view path) {
  // The segments below are views into this string, so it has to be a named variable that lives
  // until the loop is done.
  const std::string request_path = path_for_matching(path);
  const std::vector<std::string_view> request = split_at(request_path, '/');
  for (const Endpoint& endpoint : profile.endpoints) {
    if (endpoint.m != "*" && !equal_ignoring_ascii_case(endpoint.m, method)) continue;
    // A new match for each endpoint, so that names captured by a pattern that failed halfway do
    // not show up in the result of a later one.
    EndpointMatch match;
    if (pattern_matches(endpoint.p, request, match.captures)) {
      // The address is that of an element of profile.endpoints: the profile must outlive the
      // match, and its list must not be changed meanwhile.
      match.endpoint = &endpoint;
      return match;
    }
  }
  return std::nullopt;
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, member] : value.as_object()) {
    if (name != key) continue;
    // The scan goes on after the first hit because only a full pass shows that the name is not
    // repeated.
    if (found != nullptr) return nullptr;
    found = &member;
  }
  return found;
}

const Json* json_path_get(const Json& value, std::string_view path) {
  const Json* current = &value;
  // For "result.0.id" on {"result":[{"id":"7"}]} the steps are the member "result", element 0,
  // then the member "id". An empty path is not the whole value: it splits into one empty segment,
  // which asks for a member named "".
  for (const std::string_view segment : split_at(path, '.')) {
    if (current->is_array()) {
      const auto index = index_segment(segment);
      if (!index) return nullptr;  // a key on an array names nothing
      const Json::Array& elements = current->as_array();
      if (*index >= elements.size()) return nullptr;
      current = &elements[static_cast<std::size_t>(*index)];
    } else {
      // This also ends the walk on a text, a number or a null in the middle of the path, since
      // json_member gives none for anything but an object.
      current = json_member(*current, segment);
      if (current == nullptr) return nullptr;
    }
  }
  return current->is_null() ? nullptr : current;
}

std::optional<std::string> json_value_text(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // json_path_get never hands over a null, so this case serves pointers obtained in other ways,
  // such as from json_member.
  if (value->is_null()) return std::string();
  if (value->is_string()) return value->as_string();
  return json_compact(*value);
}

std::optional<double> number_of(const Json* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> n;
  switch (value->type()) {
    // A 64-bit integer beyond 2^53 may lose its last digits in a double, so the result suits
    // comparisons of size, not exact identifiers.
    case Json::Type::Int: n = static_cast<double>(value->as_int()); break;
    case Json::Type::Uint: n = static_cast<double>(value->as_uint()); break;
    case Json::Type::Float: n = value->as_float(); break;
    case Json::Type::String: n = parse_float_text(trim_white_space(value->as_string())); break;
    default: break;
  }
  // Only a plain finite number reads. The text reader also takes "nan",
  // "inf" and "infinity", and a long run of digits can overflow to an
  // infinity; none of those is a price or an amount anyone can check, and a
  // NaN would slip through every comparison made with it.
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

bool cond_holds(const Cond& cond, const Json& reply) {
  const Json* value = json_path_get(reply, cond.path);
  // This asks whether the test is set, not what it demands. A missing value counts as empty, as do
  // "" and [], but {} and 0 do not. So empty=true holds when the path leads nowhere, and
  // empty=false demands that something is there.
  if (cond.empty) {
    const bool is_empty = value == nullptr || (value->is_string() && value->as_string().empty()) ||
                          (value->is_array() && value->as_array().empty());
    if (is_empty != *cond.empty) return false;
  }
  if (cond.eq) {
    // The comparison is between texts, so eq "0" accepts both the number 0 and the text "0", and
    // eq "true" accepts the JSON true. A missing value fails.
    const std::optional<std::string> text = json_value_text(value);
    if (!text || *text != *cond.eq) return false;
  }
  if (cond.gte) {
    // Texts count as numbers here too: with gte 1, a reply that holds "1" passes just as 1 does,
    // while a missing or unreadable value fails.
    const std::optional<double> n = number_of(value);
    // A NaN compares false, so it never counts as large enough.
    if (!n || !(*n >= static_cast<double>(*cond.gte))) return false;
  }
  return true;
}

bool cancel_ok_holds(const std::vector<Cond>& ok, const Json& reply) {
  for (const Cond& cond : ok) {
    if (!cond_holds(cond, reply)) return false;
  }
  return true;
}

}  // namespace korva
