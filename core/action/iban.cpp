#include "core/action/iban.hpp"

#include <array>
#include <utility>

namespace korva {
namespace {

constexpr std::array<std::pair<std::string_view, std::size_t>, 30> kCountryLengths = {{
    {"RO", 24}, {"DE", 22}, {"FR", 27}, {"IT", 27}, {"ES", 24}, {"NL", 18}, {"BE", 16}, {"AT", 20},
    {"PT", 25}, {"IE", 22}, {"GB", 22}, {"PL", 28}, {"HU", 28}, {"BG", 22}, {"CZ", 24}, {"SK", 24},
    {"GR", 27}, {"CH", 21}, {"SE", 24}, {"DK", 18}, {"FI", 18}, {"NO", 15}, {"LU", 20}, {"HR", 21},
    {"SI", 19}, {"LT", 20}, {"LV", 21}, {"EE", 20}, {"CY", 28}, {"MT", 31},
}};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::size_t> iban_country_length(std::string_view country) {
  for (const auto& [code, length] : kCountryLengths) {
    if (code == country) return length;
  }
  return std::nullopt;
}

std::optional<std::string> iban_compact(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '-') continue;
    s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (s.size() < 15 || s.size() > 34) return std::nullopt;
  for (char c : s) {
    if (!is_upper(c) && !is_digit(c)) return std::nullopt;
  }
  if (!is_upper(s[0]) || !is_upper(s[1]) || !is_digit(s[2]) || !is_digit(s[3])) return std::nullopt;
  if (auto length = iban_country_length(std::string_view(s).substr(0, 2)); length && *length != s.size()) {
    return std::nullopt;
  }
  // The number is far too long for any integer type; folding the remainder
  // in digit by digit gives the same result.
  unsigned remainder = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[(i + 4) % s.size()];
    if (is_digit(c)) {
      remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
    } else {
      remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
    }
  }
  if (remainder != 1) return std::nullopt;
  return s;
}

}  // namespace korva
