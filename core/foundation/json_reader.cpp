// The strict JSON reader: nlohmann's SAX parser builds our own value type,
// which keeps member order and repeated keys and gives every value the
// position where it ended.
//
// Positions follow the usual convention of streaming JSON readers: "line L
// column C" names the last byte the reader had consumed, lines counted from 1 at line feeds and columns
// counting bytes from 1 within the line (0 right after a line feed). For a
// value that is the last byte of the value (the closing quote or bracket,
// the last digit); for a syntax error the byte at which the reader gave up;
// for trailing characters the first byte that is not white space.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/foundation/json_read.hpp"
#include "core/foundation/json_read_paths.hpp"

namespace korva {
namespace {

// Nesting deeper than this is refused while parsing, so the recursive
// readers and writers that walk a parsed value never run deep on hostile
// input.
constexpr std::size_t kMaxDepth = 128;

// What the parser has taken from the text so far. The lexer reads one byte
// ahead to find the end of a number; `at_end` tells whether that look-ahead
// ran into the end of the text, in which case the number's last digit is the
// last byte of the text.
struct Consumed {
  const char* base = nullptr;
  std::size_t count = 0;
  bool at_end = false;
};

// A byte iterator over the text that tells `Consumed` how far the parser has
// read. nlohmann's iterator input compares against the end before every byte
// it takes, which is where the end of the text shows.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, Consumed* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    consumed_->count = static_cast<std::size_t>(p_ - consumed_->base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    if (a.p_ != b.p_) return false;
    a.consumed_->at_end = true;
    return true;
  }

 private:
  const char* p_;
  Consumed* consumed_;
};

// Turns byte offsets into line and column. Offsets asked for while parsing
// only grow, so the counter walks the text once.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  // The position after the first `offset` bytes were consumed.
  JsonPos after(std::size_t offset) {
    if (offset > text_.size()) offset = text_.size();
    if (offset < index_) *this = LineCounter(text_);
    for (; index_ < offset; ++index_) {
      if (text_[index_] == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    return JsonPos{line_, column_};
  }

 private:
  std::string_view text_;
  std::size_t index_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 0;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann's message reads "[json.exception.parse_error.101] parse error at
// line 1, column 4: syntax error while parsing value - invalid literal; last
// read: 'tru,'". Only the problem itself is kept ("invalid literal"): our
// error carries its own position, and the echo of the bytes read could hold
// anything, broken UTF-8 included.
std::string syntax_message(std::string_view what) {
  std::string_view text = what;
  if (const auto dash = text.find(" - "); dash != std::string_view::npos) {
    text.remove_prefix(dash + 3);
  } else if (const auto colon = text.find(": "); colon != std::string_view::npos) {
    text.remove_prefix(colon + 2);
  }
  if (const auto echo = text.find("; last read: '"); echo != std::string_view::npos) {
    text = text.substr(0, echo);
  }
  if (text.empty()) return "syntax error";
  return std::string(text);
}

class Builder {
 public:
  explicit Builder(std::string_view text, const Consumed& consumed)
      : text_(text), consumed_(consumed), lines_(text) {}

  bool null() { return add(Json(nullptr), false); }
  bool boolean(bool b) { return add(Json(b), false); }
  bool number_integer(std::int64_t i) {
    // Non-negative numbers arrive as unsigned, so a signed zero can only be
    // "-0". No integer holds its sign, so it becomes the negative zero it
    // denotes, a float.
    if (i == 0) return add(Json(-0.0), true);
    return add(Json(i), true);
  }
  bool number_unsigned(std::uint64_t u) { return add(Json(u), true); }
  bool number_float(double d, const std::string& /*text*/) {
    // nlohmann refuses an infinite result itself (see parse_error); this
    // guard keeps the value type free of one whatever the library does.
    if (!std::isfinite(d)) return fail("number out of range", lines_.after(number_end()));
    return add(Json(d), true);
  }
  bool string(std::string& s) { return add(Json(std::move(s)), false); }
  bool binary(nlohmann::json::binary_t& /*b*/) { return fail("unexpected binary value", lines_.after(here())); }

  bool start_object(std::size_t /*size*/) { return open(Json::object()); }
  bool key(std::string& k) {
    stack_.back()->as_object().emplace_back(std::move(k), Json());
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    if (root_done_) {
      // The value was whole; the parser complained about what follows it.
      error_ = trailing_error();
      if (error_) return false;
    }
    // 406 is nlohmann's "number overflow": a number beyond the range of a
    // double, which JSON cannot hold and writing back would turn into null.
    std::string message = ex.id == 406 ? std::string("number out of range") : syntax_message(ex.what());
    error_ = ReadError{std::move(message), lines_.after(position), {}};
    return false;
  }

  // "trailing characters" at the first byte after the value that is not
  // white space, if there is one.
  std::optional<ReadError> trailing_error() {
    std::size_t i = root_end_;
    while (i < text_.size() && is_json_space(text_[i])) ++i;
    if (i == text_.size()) return std::nullopt;
    return trailing_characters(lines_.after(i + 1));
  }

  bool has_error() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }
  Json take_root() { return std::move(root_); }

 private:
  std::size_t here() const { return consumed_.count; }
  // A number ends one byte before the look-ahead that ended it, unless that
  // look-ahead found the end of the text.
  std::size_t number_end() const { return consumed_.at_end ? consumed_.count : consumed_.count - 1; }

  Json* slot() {
    if (stack_.empty()) return &root_;
    Json& top = *stack_.back();
    if (top.is_array()) return &top.as_array().emplace_back();
    return &top.as_object().back().second;
  }

  void finished(std::size_t end) {
    if (stack_.empty()) {
      root_done_ = true;
      root_end_ = end;
    }
  }

  bool add(Json value, bool number) {
    const std::size_t end = number ? number_end() : here();
    value.set_pos(lines_.after(end));
    *slot() = std::move(value);
    finished(end);
    return true;
  }

  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", lines_.after(here()));
    Json* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }

  bool close() {
    Json* s = stack_.back();
    s->set_pos(lines_.after(here()));
    stack_.pop_back();
    finished(here());
    return true;
  }

  bool fail(std::string message, JsonPos pos) {
    error_ = ReadError{std::move(message), pos, {}};
    return false;
  }

  std::string_view text_;
  const Consumed& consumed_;
  LineCounter lines_;
  Json root_;
  // The open arrays and objects, innermost last. A child lives inside its
  // parent's vector, which does not change while the child is open, so the
  // pointers stay valid.
  std::vector<Json*> stack_;
  bool root_done_ = false;
  std::size_t root_end_ = 0;
  std::optional<ReadError> error_;
};

}  // namespace

ReadResult<Json> parse_json(std::string_view text) {
  if (std::optional<Json> quick = detail::parse_json_quick(text)) return std::move(*quick);
  return detail::parse_json_complete(text);
}

ReadResult<Json> detail::parse_json_complete(std::string_view text) {
  // nlohmann skips a byte-order mark at the start. JSON texts exchanged
  // between programs carry none, and a strict reader takes it for what it
  // is, a stray byte before the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(ReadError{"expected value", JsonPos{1, 1}, {}});
  }
  Consumed consumed{text.data(), 0, false};
  Builder builder(text, consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The SAX interface reports errors through the handler; should the
    // library still throw (memory, say), it must not cross our boundary.
    return std::unexpected(ReadError{e.what(), JsonPos{}, {}});
  }
  if (builder.has_error()) return std::unexpected(builder.take_error());
  if (!ok) return std::unexpected(ReadError{"syntax error", JsonPos{}, {}});
  // nlohmann's lexer takes a NUL byte for the end of the input, so it would
  // accept "{}\0anything"; what follows the value is checked here again.
  if (auto trailing = builder.trailing_error()) return std::unexpected(std::move(*trailing));
  return builder.take_root();
}

}  // namespace korva
