#pragma once
// Records written straight as canonical JSON text. A record written on
// every decision costs as much again when it is first built as a Json value
// and then written by canonical_json; its writer lays out the members itself,
// in canonical order, and the bytes are those canonical_json gives for the
// same value: strings escaped and made valid UTF-8 the same way, integers in
// plain decimal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/foundation/json_out.hpp"

namespace korva {

// A member name written as it stands: a literal whose bytes need no escape
// (printable ASCII, neither quotation mark nor backslash), checked when the
// program is compiled.
class CanonicalKey {
 public:
  template <std::size_t N>
  consteval CanonicalKey(const char (&text)[N]) : text_(text, N - 1) {
    for (const char c : text_) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') throw "a canonical key must need no escape";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Text that is the canonical JSON of a value: made only by canonical_json
// (through of()) and by CanonicalObject, so that whoever hashes or signs it
// need not write it again.
class CanonicalJsonText {
 public:
  static CanonicalJsonText of(const Json& value) { return CanonicalJsonText(canonical_json(value)); }

  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  friend class CanonicalObject;
  explicit CanonicalJsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One JSON object, written member by member. Members come in canonical
// order: at every depth each key is greater, byte for byte, than the one
// before it. A key out of that order is a fault of the writer's code and
// stops the program, since the text would hash differently from the value's
// canonical text.
//
// An array keeps the order its items are written in, as canonical_json
// keeps it. Its items are strings, booleans and arrays; a member written
// inside an array, or an item outside one, is a fault of the caller too.
class CanonicalObject {
 public:
  // `expected` is the room taken at once.
  explicit CanonicalObject(std::size_t expected = 256);

  void string(CanonicalKey key, std::string_view value);
  void integer(CanonicalKey key, std::int64_t value);
  void unsigned_integer(CanonicalKey key, std::uint64_t value);
  void null(CanonicalKey key);
  // Opens an object as the member's value; its members follow, then end().
  void object(CanonicalKey key);
  // Opens an array as the member's value; its items follow, then end().
  void array(CanonicalKey key);

  // Items of the innermost open array.
  void string_item(std::string_view value);
  void bool_item(bool value);
  // Opens an array as the next item; its items follow, then end().
  void array_item();

  // Closes the innermost object or array.
  void end();

  // Closes the outermost object and gives the text. Objects or arrays still
  // open are a fault of the caller, as above.
  CanonicalJsonText finish() &&;

 private:
  void key(CanonicalKey key);
  void item();
  void open(bool array);

  static constexpr std::size_t kMaxDepth = 8;
  json_detail::Out out_;
  // The last key written at each open depth; empty before the first.
  std::array<std::string_view, kMaxDepth> last_{};
  std::array<bool, kMaxDepth> any_{};
  // Whether the container open at each depth is an array.
  std::array<bool, kMaxDepth> array_{};
  std::size_t depth_ = 0;
};

}  // namespace korva
