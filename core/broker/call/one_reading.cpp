/*
 * Finds calls whose query and body parameters could be read in more than one way, and turns a body
 * into JSON. Form and query text is cut at '&' and '=' while still raw and only then decoded, so
 * an encoded separator stays inside its key or value. The whole-call check looks at the query
 * alone, then a form body alone, then compares the two, and returns the first fault it meets. The
 * functions share no state between calls.
 */
#include "core/broker/call/one_reading.hpp"

#include <algorithm>
#include <set>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kAccessToken = "access_token";

// The pieces are views into the text and last only as long as it does; "a=1&&b&" gives "a=1" and
// "b".
std::vector<std::string_view> pieces_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    if (!piece.empty()) out.push_back(piece);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

bool form_type(std::string_view content_type) {
  return content_type.starts_with("application/x-www-form-urlencoded");
}

// The top-level keys of the body as the service would read them, each with
// the text a reader of the query would see for it: a form value decoded, a
// JSON string's own text, a JSON number's compact text. Any other JSON value
// (a list, an object, true, false, null) has no such text.
using BodyMembers = std::vector<std::pair<std::string, std::optional<std::string>>>;

// None stands for a JSON body with a repeated key. A body that does not parse gives no members, so
// nothing in it can clash with the query.
std::optional<BodyMembers> body_members(std::string_view body, std::string_view content_type) {
  BodyMembers members;
  if (form_type(content_type)) {
    for (auto& [key, value] : form_pairs(body)) members.emplace_back(std::move(key), std::move(value));
    return members;
  }
  auto parsed = parse_json(body);
  if (!parsed) return members;
  if (json_has_repeated_key(*parsed)) return std::nullopt;
  if (parsed->is_object()) {
    for (const auto& [key, value] : parsed->as_object()) {
      std::optional<std::string> text;
      if (value.is_string()) text = value.as_string();
      if (value.is_number()) text = json_compact(value);
      members.emplace_back(key, std::move(text));
    }
  }
  return members;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string_view piece : pieces_of(text)) {
    const std::size_t eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

bool list_key(std::string_view key) { return key.size() > 2 && key.ends_with("[]"); }

std::optional<ReadingFault> form_fault(std::string_view text, const std::vector<std::string>& ignored) {
  std::set<std::string> seen;
  for (const std::string_view piece : pieces_of(text)) {
    const std::size_t eq = piece.find('=');
    // The key is decoded before it is compared, so "amount=1&%61mount=2" gives "amount" twice and
    // is a repeat.
    const std::string key = form_decode(piece.substr(0, eq));
    if (std::find(ignored.begin(), ignored.end(), key) != ignored.end()) continue;
    // Checked on the raw piece, so "%3B" passes as part of a value while a bare ';' is a fault.
    if (piece.find(';') != std::string_view::npos) return ReadingFault::SplitPiece;
    if (!seen.insert(key).second && !list_key(key)) return ReadingFault::RepeatedKey;
  }
  return std::nullopt;
}

bool json_has_repeated_key(const Json& value) {
  if (value.is_array()) {
    return std::any_of(value.as_array().begin(), value.as_array().end(), json_has_repeated_key);
  }
  if (!value.is_object()) return false;
  std::vector<std::string_view> keys;
  for (const auto& [key, member] : value.as_object()) {
    keys.push_back(key);
    if (json_has_repeated_key(member)) return true;
  }
  // Sorting puts equal keys side by side: a, b, a becomes a, a, b. Keys are gathered per object,
  // so two sibling objects may share one.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

std::optional<ReadingFault> call_reading_fault(std::string_view query, std::string_view body,
                                               std::string_view content_type) {
  const std::vector<std::string> ignored{std::string(kAccessToken)};
  if (auto fault = form_fault(query, ignored)) return fault;
  if (form_type(content_type)) {
    if (auto fault = form_fault(body)) return fault;
  }
  const auto members = body_members(body, content_type);
  if (!members) return ReadingFault::RepeatedKey;
  // A key the query and the body both give as the same text reads the same
  // wherever the service takes it from (some clients send a change of an
  // order both ways); with two texts, or a body value that is no text, there
  // is no one reading.
  for (const auto& [key, value] : form_pairs(query)) {
    if (key == kAccessToken) continue;
    const auto same_key = [&](const auto& member) { return member.first == key; };
    // Goes on past the first match, as a list key may stand in the body several times:
    // "expand[]=a" in the query agrees with the first of "expand[]=a&expand[]=b" and fails on the
    // second.
    for (auto at = std::find_if(members->begin(), members->end(), same_key); at != members->end();
         at = std::find_if(std::next(at), members->end(), same_key)) {
      // A member without text is unequal to every query value, so a JSON true never matches "true"
      // in the query.
      if (at->second != value) return ReadingFault::QueryAndBody;
    }
  }
  return std::nullopt;
}

// "%41+%zz" becomes "A %zz": 4 * 16 + 1 is 65, the letter A, while z is no hexadecimal digit, so
// that '%' is copied alone.
std::string form_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Repaired only once all bytes are decoded, since one character may span several escapes, as in
  // "%C3%A9".
  return utf8_lossy(out);
}

std::optional<Json> form_or_json_body(std::string_view body, std::string_view content_type) {
  if (content_type.starts_with("application/x-www-form-urlencoded")) {
    Json fields = Json::object();
    for (const auto& [key, value] : form_pairs(utf8_lossy(body))) {
      Json* found = fields.find(key);
      if (list_key(key)) {
        if (found == nullptr) found = &fields.set(key, Json::array());
        found->push_back(Json(value));
      } else if (found != nullptr) {
        return std::nullopt;
      } else {
        fields.set(key, Json(value));
      }
    }
    return fields;
  }
  if (auto parsed = parse_json(body)) return std::move(*parsed);
  // A null value, unlike the none above, says that the body did not read as JSON.
  return Json(nullptr);
}

}  // namespace korva
