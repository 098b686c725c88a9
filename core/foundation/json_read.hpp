#pragma once
// The strict JSON reader and the record-reading toolkit.
//
// Every reader of a record goes through these helpers, so the error texts are
// the same everywhere:
//   missing field `{name}`
//   duplicate field `{name}`
//   unknown variant `{name}`, expected {names}
//   invalid type: {found}, expected {expectation}
//   invalid value: integer `{n}`, expected {width}
//   invalid length {n}, expected {expectation}
//   trailing characters
// where {found} is one of: string "{text}", integer `{n}`, floating point
// `{x}`, boolean `{b}`, unit value, sequence, map.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

struct ReadError {
  std::string message;  // one of the texts above, or the parser's text
  JsonPos pos;          // where it was found; zero when unknown
  // Member names and [index] steps from the outermost record to the failing
  // value, outermost first ("layers", "[0]", "rules", "[1]"). Readers of text
  // forms that show a path (the YAML form) use it; the JSON form does not.
  std::vector<std::string> path;

  // The message, then " at line L column C" when the position is known.
  std::string text() const;
  // The path as written in messages: "layers[0].rules[1]"; empty at the top.
  std::string path_text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// ---- The strict reader --------------------------------------------------
// Parses exactly one JSON value; only white space may follow it. Objects keep
// document order and repeated keys; integers stay integers (Int for negative,
// Uint otherwise), numbers with a fraction or exponent and integers beyond
// 64 bits become Float ("-0" too, as the negative zero). Every value carries
// its position. Strings must be valid UTF-8; a byte-order mark is refused;
// nesting deeper than 128 arrays and objects fails with "recursion limit
// exceeded". A syntax error gives a short text of the problem with the
// position where the reader stopped; anything but white space after the
// value gives "trailing characters" at its first byte.
ReadResult<Json> parse_json(std::string_view text);

// ---- Describing what was found ------------------------------------------
// {found} of the invalid-type text for a value.
std::string describe_found(const Json& value);

ReadError invalid_type(const Json& found, std::string_view expectation);
ReadError missing_field(std::string_view name, JsonPos pos);
ReadError duplicate_field(std::string_view name, JsonPos pos);
ReadError invalid_length(std::size_t n, std::string_view expectation, JsonPos pos);
ReadError trailing_characters(JsonPos pos);
// "unknown variant `x`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> names, JsonPos pos);

// ---- Scalars ------------------------------------------------------------
// Each reads one value or fails with the texts above.
ReadResult<std::string> read_string(const Json& v);                 // "a string"
ReadResult<bool> read_bool(const Json& v);                          // "a boolean"
ReadResult<std::uint16_t> read_u16(const Json& v);                  // "u16"
ReadResult<std::uint32_t> read_u32(const Json& v);                  // "u32"
ReadResult<std::uint64_t> read_u64(const Json& v);                  // "u64"
ReadResult<std::int64_t> read_i64(const Json& v);                   // "i64"
ReadResult<std::int32_t> read_i32(const Json& v);                   // "i32"
ReadResult<std::uint8_t> read_u8(const Json& v);                    // "u8"
ReadResult<double> read_f64(const Json& v);                         // "f64"

// A plain enumeration: the wire name as a string, or an object whose single
// member is the wire name with null as its value. Gives the index of the
// name in `names`. `expectation` names the type for the invalid-type text.
// In the object form a non-null value fails with the invalid-type text
// expecting "unit", and an object without exactly one member with
// "invalid value: map, expected map with a single key".
ReadResult<std::size_t> read_enum(const Json& v, std::span<const std::string_view> names,
                                  std::string_view expectation);

// ---- Lists and maps -----------------------------------------------------
// A list of any length, each element read by `read_one`; a failing element
// adds "[i]" to the error path.
template <class T, class F>
ReadResult<std::vector<T>> read_list(const Json& v, F&& read_one);

// A pair of two elements ("a tuple of size 2"): fewer fail with the
// invalid-length text, more as trailing characters.
template <class T, class F>
ReadResult<std::pair<T, T>> read_pair(const Json& v, F&& read_one);

// An object read as a map from text keys to values, in document order; a
// repeated key keeps the last value. "a map" when it is no object.
template <class T, class F>
ReadResult<std::vector<std::pair<std::string, T>>> read_map(const Json& v, F&& read_one);

// ---- Records ------------------------------------------------------------
// A record is read by declaring its fields in declared order. Each field has
// a presence and a reader that stores into the record being built:
//
//   Rule r;  // members with defaults already hold them
//   auto err = read_record(v, "struct Rule", {
//       required("id", r.id, read_string),
//       optional("agent", r.agent, read_string),
//       defaulted("on_exceed", r.on_exceed, read_on_exceed),
//       ...});
//
// Object form: members in document order; unknown keys are skipped with
// their values; a repeated known key fails with the duplicate-field text
// before its value is looked at; a failing value ends the read (its field
// name is added to the path). At the end the first required field that did
// not come fails with the missing-field text. Optional fields read null as
// absent. Missing and repeated fields are reported at the record's own
// position (the path names the record, not the field). Array form: the elements are the fields in declared order; an
// array that ends before a field that is not defaulted fails with
// "invalid length {n}, expected {expectation} with {count} elements"; extra
// elements fail as trailing characters. Any other type fails with the
// invalid-type text naming the expectation.
enum class Presence { Required, Optional, Defaulted };

struct FieldSpec {
  std::string_view name;
  Presence presence;
  std::function<std::optional<ReadError>(const Json&)> read;  // stores on success
};

template <class T, class F>
FieldSpec required(std::string_view name, T& out, F&& read_one);
template <class T, class F>
FieldSpec optional(std::string_view name, std::optional<T>& out, F&& read_one);
template <class T, class F>
FieldSpec defaulted(std::string_view name, T& out, F&& read_one);

// Gives no error when the record read; otherwise the first failure.
std::optional<ReadError> read_record(const Json& v, std::string_view expectation,
                                     std::initializer_list<FieldSpec> fields);

// ---- Tagged values ------------------------------------------------------
// An adjacently tagged value: an object with the tag key and the content key
// in either order (other keys skipped, a repeated one refused), or an array
// of exactly two elements [name, content]. Gives the variant's index and its
// content (null when absent, left to the caller to check). Fails with the
// unknown-variant text for a name outside `names`, with the missing-field
// text for no tag, and with the invalid-type or invalid-length texts (a tag
// that is no string is expected as "variant identifier"; a short array is
// "invalid length {n}, expected {expectation}", a long one fails as
// trailing characters).
struct Tagged {
  std::size_t index = 0;
  const Json* content = nullptr;  // null when the content key did not come
  JsonPos pos;                    // the position of the whole value
  std::string_view content_key;   // as given to read_tagged; names the content in error paths
};
ReadResult<Tagged> read_tagged(const Json& v, std::string_view expectation, std::string_view tag_key,
                               std::string_view content_key, std::span<const std::string_view> names);

// The same, with the content read in document order: `read_content` is
// called as soon as the tag and the content are both known (or, when no
// content comes, once the members are gone through), before any later
// member is looked at, so a bad content is reported ahead of a repeated key
// that follows it.
using TaggedContentReader = std::function<std::optional<ReadError>(const Tagged&)>;
ReadResult<Tagged> read_tagged(const Json& v, std::string_view expectation, std::string_view tag_key,
                               std::string_view content_key, std::span<const std::string_view> names,
                               const TaggedContentReader& read_content);

// For a variant without data: the content must be absent or null, else the
// invalid-type text with the expectation "unit variant {Type}::{Value}",
// found at the content (its key is added to the error path).
std::optional<ReadError> expect_unit_content(const Tagged& t, std::string_view unit_expectation);

// For a variant with data: the content must have come, else the
// missing-field text for the content key.
ReadResult<const Json*> expect_content(const Tagged& t, std::string_view content_key);

// Parses text and reads it as one record: parse_json, then `read`.
template <class T, class F>
ReadResult<T> read_from_text(std::string_view text, F&& read);

}  // namespace korva

#include "core/foundation/json_read_impl.hpp"
