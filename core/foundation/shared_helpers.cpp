#include "core/foundation/shared_helpers.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace korva {

std::uint32_t pack_word_hits(std::span<const std::string> words,
                             std::span<const std::string> pack_words) {
  std::uint32_t hits = 0;
  for (const std::string& word : words) {
    for (const std::string& pack_word : pack_words) {
      bool matches = false;
      if (!pack_word.empty() && pack_word.back() == '*') {
        std::string_view prefix(pack_word.data(), pack_word.size() - 1);
        matches = std::string_view(word).starts_with(prefix);
      } else {
        matches = word == pack_word;
      }
      if (matches) {
        ++hits;
        break;
      }
    }
  }
  return hits;
}

void lightprint_color_stop(double r, std::span<const std::uint8_t> h, std::uint32_t k,
                           std::vector<std::pair<double, double>>& stops) {
  // The order of the floating-point steps is part of the picture: the same
  // hash must give the same colours everywhere the record is drawn.
  double position = r * 7.0;
  position = position + static_cast<double>(k) * 5.0;

  std::int64_t whole = 0;
  if (std::isnan(position)) {
    whole = 0;
  } else if (position >= 9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (position < -9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(position);  // truncates toward zero
  }
  std::int64_t index = whole % 32;
  if (index < 0) index += 32;

  const std::size_t i = static_cast<std::size_t>(index);
  const double byte = i < h.size() ? static_cast<double>(h[i]) : 0.0;
  double hue = byte / 255.0;
  hue = hue * 150.0;
  hue = hue + 185.0;
  double lightness = static_cast<double>(k % 2);
  lightness = lightness * 14.0;
  lightness = lightness + 62.0;
  stops.emplace_back(hue, lightness);
}

bool is_option_but_m(std::string_view word) { return word.starts_with('-') && word != "-m"; }

namespace {

// Length of the white-space character that starts at the front of the text,
// or 0 when the text does not start with one.
std::size_t space_at_front(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (t.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends the text, or 0.
std::size_t space_at_back(std::string_view t) {
  if (t.empty()) return 0;
  // Every white-space character wider than a byte ends with a byte above
  // 0x7F.
  if (const auto last = static_cast<unsigned char>(t.back()); last < 0x80) {
    return last == ' ' || (last >= 0x09 && last <= 0x0D) ? 1 : 0;
  }
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    if (space_at_front(t.substr(t.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t white_space_at_front(std::string_view text) { return space_at_front(text); }

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_back(text)) text.remove_suffix(n);
  return text;
}

std::optional<double> parse_float_text(std::string_view text) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string body(text.substr(i));
  for (char& c : body) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (body == "inf" || body == "infinity" || body == "nan") {
    const bool negative = !text.empty() && text[0] == '-';
    if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  std::size_t j = 0;
  std::size_t digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < body.size() && body[j] == 'e') {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  // The text is now plain ASCII decimal, which strtod reads the same in the
  // "C" locale the service runs in; overflow gives an infinity as wanted.
  const std::string whole(text);
  return std::strtod(whole.c_str(), nullptr);
}

std::optional<std::uint16_t> read_decimal_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int64_t> read_decimal_digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace korva
