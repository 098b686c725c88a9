#include "tools/korva/jsonc.hpp"

#include <optional>
#include <vector>

#include "core/foundation/json_read.hpp"
#include "tools/korva/claude_hooks.hpp"

namespace korva {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at `i`, just past its
// closing quote; none when it does not close.
std::optional<std::size_t> string_end(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at `i` in blanked text (strict JSON and
// white space): past its last byte.
std::optional<std::size_t> value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::nullopt;
  if (t[i] == '"') return string_end(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        auto end = string_end(t, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

struct MemberSpan {
  std::string key;
  std::size_t begin = 0;  // the value's first byte
  std::size_t end = 0;    // past its last byte
};

// The members of the object whose "{" is at `open`, with their values' byte
// ranges; none when the text is not such an object.
std::optional<std::vector<MemberSpan>> object_members(std::string_view t, std::size_t open) {
  if (open >= t.size() || t[open] != '{') return std::nullopt;
  std::vector<MemberSpan> out;
  std::size_t i = skip_space(t, open + 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    const auto key_end = string_end(t, i);
    if (!key_end) return std::nullopt;
    auto key = parse_json(t.substr(i, *key_end - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skip_space(t, *key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    const auto end = value_end(t, i);
    if (!end) return std::nullopt;
    out.push_back(MemberSpan{key->as_string(), i, *end});
    i = skip_space(t, *end);
    if (i < t.size() && t[i] == '}') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skip_space(t, i + 1);
  }
  return std::nullopt;
}

// Pretty JSON for a value that starts at `at` in the text: its later lines
// indented like the line it starts on, with the text's own line ending.
std::string placed_text(std::string_view text, std::size_t at, const Json& value) {
  const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
  std::size_t start = line == std::string_view::npos ? 0 : line + 1;
  std::string indent;
  while (start < at && (text[start] == ' ' || text[start] == '\t')) indent += text[start++];
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  for (char c : json_pretty(value)) {
    if (c == '\n') {
      out += eol + indent;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> jsonc_blanked(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  if (out.starts_with(kBom)) {
    out.replace(0, kBom.size(), std::string(kBom.size(), ' '));
    i = kBom.size();
  }
  // The last comma seen outside strings and comments with nothing but white
  // space and comments after it so far, when it follows a value: a comma
  // right after "{", "[" or another comma is no trailing comma, and stays
  // for the strict reader to refuse.
  std::optional<std::size_t> comma;
  char before = '\0';  // the last byte outside white space and comments
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      const auto end = string_end(out, i);
      if (!end) return std::unexpected("a string does not close");
      comma.reset();
      before = '"';
      i = *end;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n' && out[i] != '\r') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::size_t close = out.find("*/", i + 2);
      if (close == std::string::npos) return std::unexpected("a comment does not end");
      for (std::size_t k = i; k < close + 2; ++k) {
        if (out[k] != '\n' && out[k] != '\r') out[k] = ' ';
      }
      i = close + 2;
    } else if (c == ',') {
      if (before == '{' || before == '[' || before == ',') {
        comma.reset();
      } else {
        comma = i;
      }
      before = c;
      ++i;
    } else if (c == '}' || c == ']') {
      if (comma) out[*comma] = ' ';
      comma.reset();
      before = c;
      ++i;
    } else {
      if (!is_space(c)) {
        comma.reset();
        before = c;
      }
      ++i;
    }
  }
  return out;
}

std::expected<Json, std::string> read_jsonc_settings(std::string_view text) {
  auto blanked = jsonc_blanked(text);
  if (!blanked) return std::unexpected("it is not valid JSON with comments: " + blanked.error());
  return read_settings_json(*blanked);
}

std::expected<std::string, std::string> jsonc_replace_members(std::string_view text, std::string_view member,
                                                              const Json& object) {
  constexpr std::string_view kNotInPlace = "it cannot be changed in place";
  auto blanked = jsonc_blanked(text);
  if (!blanked || !object.is_object()) return std::unexpected(std::string(kNotInPlace));
  const auto top = object_members(*blanked, skip_space(*blanked, 0));
  if (!top) return std::unexpected(std::string(kNotInPlace));
  const MemberSpan* holder = nullptr;
  for (const MemberSpan& m : *top) {
    if (m.key == member) holder = &m;
  }
  if (holder == nullptr) return std::unexpected(std::string(kNotInPlace));
  const auto inner = object_members(*blanked, holder->begin);
  const Json::Object& wanted = object.as_object();
  if (!inner || inner->size() != wanted.size()) return std::unexpected(std::string(kNotInPlace));

  std::string out(text);
  // From the last member to the first, so earlier offsets stay good.
  for (std::size_t k = inner->size(); k-- > 0;) {
    const MemberSpan& m = (*inner)[k];
    if (m.key != wanted[k].first) return std::unexpected(std::string(kNotInPlace));
    auto old = parse_json(std::string_view(*blanked).substr(m.begin, m.end - m.begin));
    if (old && *old == wanted[k].second) continue;
    out.replace(m.begin, m.end - m.begin, placed_text(text, m.begin, wanted[k].second));
  }
  return out;
}

}  // namespace korva
