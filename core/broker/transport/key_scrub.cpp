#include "core/broker/transport/key_scrub.hpp"

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

constexpr std::size_t kShortestForm = 8;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view key, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string json_escaped(std::string_view key) {
  std::string out;
  for (const char ch : key) {
    if (ch == '/') {
      out += "\\/";
    } else if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

// The base64 characters that depend on the key's bytes alone when the key
// starts `offset` bytes into a 3-byte group: the first group is dropped when
// it mixes in bytes before the key, and the last when it mixes in bytes
// after it.
void add_base64_cores(std::vector<std::string>& forms, std::string_view key) {
  for (std::size_t offset = 0; offset < 3; ++offset) {
    Bytes bytes(offset, 0);
    bytes.insert(bytes.end(), key.begin(), key.end());
    const std::size_t whole_groups = bytes.size() / 3;
    const std::size_t begin = offset == 0 ? 0 : 4;
    const std::size_t end = whole_groups * 4;
    for (const std::string& encoded : {base64_encode(bytes), base64url_encode(bytes)}) {
      if (end > begin && end <= encoded.size()) forms.push_back(encoded.substr(begin, end - begin));
    }
  }
  const Bytes raw(key.begin(), key.end());
  forms.push_back(base64_encode(raw));
  forms.push_back(base64url_encode(raw));
}

}  // namespace

std::vector<std::string> key_forms(std::string_view key) {
  std::vector<std::string> forms;
  if (key.empty()) return forms;
  forms.emplace_back(key);
  forms.push_back(json_escaped(key));
  forms.push_back(percent_encoded(key, true));
  forms.push_back(percent_encoded(key, false));
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  const std::string hex = hex_lower(raw);
  forms.push_back(hex);
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  forms.push_back(upper);
  add_base64_cores(forms, key);
  std::erase_if(forms, [key](const std::string& form) { return form.size() < kShortestForm && form != key; });
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

std::string scrub_key(std::string_view text, std::string_view key, std::string_view mark) {
  std::string out(text);
  for (const std::string& form : key_forms(key)) {
    // Replaced left to right; the search goes on after the mark, so a mark
    // that happened to hold the form could not loop.
    for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + mark.size())) {
      out.replace(at, form.size(), mark);
    }
  }
  return out;
}

bool holds_key(std::string_view text, std::string_view key) {
  for (const std::string& form : key_forms(key)) {
    if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace korva
