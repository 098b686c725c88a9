// The quick path of the strict JSON reader.
//
// Ledger bodies, records and settings are canonical or pretty JSON of one
// plain shape, and reading them through the general parser cost far more
// than the value built from them. This reader takes that shape in one pass
// over the bytes. It never decides that a text is wrong: at the first byte it
// does not take in stride (a number with a fraction, a \u escape, a control
// character, a broken UTF-8 sequence, deep nesting, anything out of place) it
// gives up, and the complete reader reads the text from the start. So it
// accepts only texts the complete reader accepts, and must give the same
// value for them, down to the positions.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/json_read_paths.hpp"
#include "core/foundation/utf8.hpp"

namespace korva::detail {
namespace {

// Below the complete reader's own limit, so a text that nests deeper is
// always judged by that reader.
constexpr int kQuickMaxDepth = 64;

// Integers of up to this many digits cannot overflow 64 bits; longer ones
// (and every number with a fraction or exponent) take the complete path.
constexpr int kQuickMaxDigits = 18;

class QuickReader {
 public:
  explicit QuickReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()), line_start_(text.data()) {}

  std::optional<Json> read() {
    skip_space();
    Json root;
    if (!value(root)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return root;
  }

 private:
  // Lines count line feeds only and columns count bytes from the last one,
  // as the complete reader's positions do.
  JsonPos pos_of(const char* last) const {
    return JsonPos{line_, static_cast<std::uint32_t>(last - line_start_ + 1)};
  }

  void skip_space() {
    while (p_ != end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = p_;
      } else {
        return;
      }
    }
  }

  bool value(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        out.set_pos(pos_of(p_ - 1));
        return true;
      }
      case 't': return literal("true", Json(true), out);
      case 'f': return literal("false", Json(false), out);
      case 'n': return literal("null", Json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, Json v, Json& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(v);
    out.set_pos(pos_of(p_ - 1));
    return true;
  }

  bool number(Json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    std::uint64_t n = 0;
    if (*p_ == '0') {
      // "-0" is the negative zero, a float: left to the complete reader.
      if (negative) return false;
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      int digits = 0;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > kQuickMaxDigits) return false;
        n = n * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
    } else {
      return false;
    }
    if (p_ != end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      out = Json(-static_cast<std::int64_t>(n));
    } else {
      out = Json(n);
    }
    out.set_pos(pos_of(p_ - 1));
    return true;
  }

  // Reads a string from its opening quote; `p_` ends after the closing one.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        ++p_;
      } else if (c == '\\') {
        out.append(run, p_);
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: return false;  // \u and anything else
        }
        ++p_;
        run = p_;
      } else if (c >= 0x80) {
        const std::size_t len = utf8_front(std::string_view(p_, static_cast<std::size_t>(end_ - p_))).first;
        if (len == 0) return false;
        p_ += len;
      } else {
        return false;  // control characters and DEL
      }
    }
  }

  bool object(Json& out) {
    if (++depth_ > kQuickMaxDepth) return false;
    ++p_;
    out = Json::object();
    Json::Object& members = out.as_object();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      out.set_pos(pos_of(p_));
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      members.emplace_back(std::move(key), Json());
      if (!value(members.back().second)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != '}') return false;
      out.set_pos(pos_of(p_));
      ++p_;
      --depth_;
      return true;
    }
  }

  bool array(Json& out) {
    if (++depth_ > kQuickMaxDepth) return false;
    ++p_;
    out = Json::array();
    Json::Array& elements = out.as_array();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      out.set_pos(pos_of(p_));
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!value(elements.emplace_back())) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != ']') return false;
      out.set_pos(pos_of(p_));
      ++p_;
      --depth_;
      return true;
    }
  }

  const char* p_;
  const char* const end_;
  const char* line_start_;
  std::uint32_t line_ = 1;
  int depth_ = 0;
};

}  // namespace

std::optional<Json> parse_json_quick(std::string_view text) {
  // Positions are 32-bit; a text that could overflow them is left to the
  // complete reader, whatever it makes of it.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return QuickReader(text).read();
}

}  // namespace korva::detail
