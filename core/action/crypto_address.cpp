#include "core/action/crypto_address.hpp"

#include <algorithm>
#include <array>

#include "core/foundation/ascii_text.hpp"
#include "core/foundation/keccak.hpp"

namespace korva {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Const = 1;
constexpr std::uint32_t kBech32mConst = 0x2BC830A3;

std::uint32_t bech32_polymod_step(std::uint32_t chk, std::uint8_t value) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  const std::uint32_t top = chk >> 25;
  chk = ((chk & 0x1ffffff) << 5) ^ value;
  for (int i = 0; i < 5; ++i) {
    if ((top >> i) & 1) chk ^= kGen[i];
  }
  return chk;
}

}  // namespace

bool eip55_checksum_ok(std::string_view hex40) {
  if (hex40.size() != 40 || !std::all_of(hex40.begin(), hex40.end(), is_hex_digit)) return false;
  const auto hash = keccak256(as_bytes(ascii_lower(hex40)));
  for (std::size_t i = 0; i < 40; ++i) {
    const char c = hex40[i];
    if (!is_lower(c) && !is_upper(c)) continue;
    const std::uint8_t nibble = (i % 2 == 0) ? (hash[i / 2] >> 4) : (hash[i / 2] & 0x0f);
    if (is_upper(c) != (nibble >= 8)) return false;
  }
  return true;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  // Big-number conversion, little-endian while it grows; the texts mined
  // here are at most a few dozen characters, so quadratic work is fine.
  Bytes number;
  std::size_t leading_zeros = 0;
  while (leading_zeros < text.size() && text[leading_zeros] == '1') ++leading_zeros;
  for (char c : text) {
    const std::size_t digit = kBase58Alphabet.find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (std::uint8_t& b : number) {
      carry += 58u * b;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry != 0) {
      number.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  Bytes out(leading_zeros, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  return out;
}

bool base58check_ok(std::string_view text) {
  const auto bytes = base58_decode(text);
  if (!bytes || bytes->size() < 5) return false;
  const std::size_t body = bytes->size() - 4;
  const auto once = sha256(std::span<const std::uint8_t>(bytes->data(), body));
  const auto twice = sha256(once);
  return std::equal(twice.begin(), twice.begin() + 4, bytes->begin() + static_cast<std::ptrdiff_t>(body));
}

std::optional<Bech32Variant> bech32_variant(std::string_view text) {
  const bool has_lower = std::any_of(text.begin(), text.end(), is_lower);
  const bool has_upper = std::any_of(text.begin(), text.end(), is_upper);
  if (has_lower && has_upper) return std::nullopt;
  const std::string s = ascii_lower(text);
  const std::size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  const std::string_view hrp = std::string_view(s).substr(0, sep);
  const std::string_view data = std::string_view(s).substr(sep + 1);
  if (data.size() <= 5) return std::nullopt;
  for (char c : hrp) {
    if (c < 33 || c > 126) return std::nullopt;
  }
  std::uint32_t chk = 1;
  for (char c : hrp) chk = bech32_polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  chk = bech32_polymod_step(chk, 0);
  for (char c : hrp) chk = bech32_polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  for (char c : data) {
    const std::size_t v = kBech32Charset.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    chk = bech32_polymod_step(chk, static_cast<std::uint8_t>(v));
  }
  if (chk == kBech32Const) return Bech32Variant::Bech32;
  if (chk == kBech32mConst) return Bech32Variant::Bech32m;
  return std::nullopt;
}

std::optional<std::string> crypto_address_value(std::string_view candidate) {
  const std::string_view t = trim_ascii_space(candidate);
  if (t.size() == 42 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    const std::string_view digits = t.substr(2);
    if (std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
      const bool mixed = std::any_of(digits.begin(), digits.end(), is_lower) &&
                         std::any_of(digits.begin(), digits.end(), is_upper);
      if (mixed && !eip55_checksum_ok(digits)) return std::nullopt;
      return "0x" + ascii_lower(digits);
    }
  }
  if (!t.empty() && (t[0] == '1' || t[0] == '3') && t.size() >= 26 && t.size() <= 35) {
    if (!base58check_ok(t)) return std::nullopt;
    return std::string(t);
  }
  std::string lower = ascii_lower(t);
  if (!lower.starts_with("bc1") && !lower.starts_with("tb1")) return std::nullopt;
  if (!bech32_variant(t)) return std::nullopt;
  return lower;
}

}  // namespace korva
