#pragma once
// The JSON value every record of the system is built into and read from.
//
// Objects keep their members in the order they were added (or, when read,
// in document order, repeated keys included), so one value type serves the
// canonical writer (which sorts keys itself), the declared-order writers and
// the strict reader. This header is deliberately light: the parser library
// stays inside the reader's source file.

#include <cstdint>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korva {

// Where a value ended in the text it was read from: the line and column of
// its last byte (the closing quote or bracket, the last digit). Lines count
// from 1; columns count bytes from 1 within the line. Zero for values built
// in memory.
struct JsonPos {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

class Json {
 public:
  enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Array = std::vector<Json>;
  using Member = std::pair<std::string, Json>;
  using Object = std::vector<Member>;

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Json(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Json(U u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(double d) : v_(d) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(Array a) : v_(std::move(a)) {}
  Json(Object o) : v_(std::move(o)) {}

  static Json array() { return Json(Array{}); }
  static Json object() { return Json(Object{}); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  // Int holds values built from signed integers and negative numbers read
  // from text; Uint holds unsigned values and non-negative numbers read.
  bool is_integer() const { return type() == Type::Int || type() == Type::Uint; }
  bool is_float() const { return type() == Type::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Accessors; calling one for the wrong type is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first member with this key, or null when this is not an object or
  // has no such member.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);

  // Sets a member of an object: replaces the first member with the key, or
  // appends one. A null value turns into an empty object first. Gives back
  // the member's value (not the object), so a nested object can be filled in
  // place; calls therefore do not chain.
  Json& set(std::string_view key, Json value);

  // Appends to an array. A null value turns into an empty array first.
  Json& push_back(Json value);

  std::size_t size() const;  // members or elements; 0 for scalars

  JsonPos pos() const { return pos_; }
  void set_pos(JsonPos p) { pos_ = p; }

  // Deep equality of content. Positions do not count; the member order of
  // objects does, because the declared-order writers show it.
  friend bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
  JsonPos pos_;
};

// ---- Writers ----------------------------------------------------------------
// Strings that are not valid UTF-8 are written with each broken sequence
// replaced by U+FFFD, so a writer never fails on text from outside.

// The canonical text: object keys sorted by their UTF-8 bytes at every depth,
// compact, escapes \" \\ \b \f \n \r \t and \u00xx (lower-case hex) for the
// other control characters, everything else raw. Integers in plain decimal;
// a float in its shortest round-trip form, NaN and infinities as null.
std::string canonical_json(const Json& value);

// Compact text with object members in their stored order.
std::string json_compact(const Json& value);

// The first `max_bytes` bytes of json_compact(value), or all of it when it
// is shorter, without writing the rest: for a caller that only needs the
// start of a text that may run to megabytes. The cut may split a character.
std::string json_compact_start(const Json& value, std::size_t max_bytes);

// Pretty text with object members in their stored order: two-space
// indentation, a blank after each colon, one member or element per line,
// empty arrays and objects as [] and {}, no line break at the end.
std::string json_pretty(const Json& value);

// Text with every broken UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The member's string value, or the empty text when the value is not an
// object, the member is absent or not a string. Borrows; does not copy.
std::string_view json_str_ref(const Json& object, std::string_view key);

// A JSON integer that fits a signed 64-bit value; none for any other value
// or none at all.
std::optional<std::int64_t> json_int64(const Json* value);

}  // namespace korva
