#include "core/foundation/jsonc.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/foundation/json_read.hpp"
#include "core/foundation/json_repeated.hpp"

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

// A comment inside a value that is rewritten, with the member it annotates:
// the member whose key follows it, or, for a comment after other text on
// its line, the member before it.
struct PlacedComment {
  std::string text;
  std::string key;  // empty when no member is named around it
  bool trailing = false;
};

// The key of the member whose key string starts at `i` in blanked text,
// when the string there is a key (a ":" follows it).
std::optional<std::string> key_at(std::string_view blanked, std::size_t i) {
  const auto end = string_end(blanked, i);
  if (!end) return std::nullopt;
  const std::size_t colon = skip_space(blanked, *end);
  if (colon >= blanked.size() || blanked[colon] != ':') return std::nullopt;
  auto key = parse_json(blanked.substr(i, *end - i));
  if (!key || !key->is_string()) return std::nullopt;
  return key->as_string();
}

std::vector<PlacedComment> comments_in(std::string_view text, std::string_view blanked, std::size_t begin,
                                       std::size_t end) {
  std::vector<PlacedComment> out;
  std::string last_key;
  std::size_t i = begin;
  while (i < end) {
    if (blanked[i] == '"') {
      if (auto key = key_at(blanked, i)) last_key = *key;
      const auto next = string_end(blanked, i);
      if (!next) break;
      i = *next;
      continue;
    }
    const bool comment = blanked[i] == ' ' && text[i] == '/' && i + 1 < end && (text[i + 1] == '/' || text[i + 1] == '*');
    if (!comment) {
      ++i;
      continue;
    }
    std::size_t stop = i + 2;
    if (text[i + 1] == '/') {
      while (stop < end && text[stop] != '\n' && text[stop] != '\r') ++stop;
    } else {
      const std::size_t close = text.find("*/", i + 2);
      stop = close == std::string_view::npos ? end : std::min(end, close + 2);
    }
    PlacedComment c;
    c.text = std::string(text.substr(i, stop - i));
    for (std::size_t k = i; k > begin;) {
      --k;
      if (text[k] == '\n' || text[k] == '\r') break;
      if (!is_space(blanked[k])) {
        c.trailing = true;
        break;
      }
    }
    if (c.trailing) {
      c.key = last_key;
    } else {
      for (std::size_t k = stop; k < end; ++k) {
        if (blanked[k] != '"') continue;
        if (auto key = key_at(blanked, k)) {
          c.key = *key;
          break;
        }
        const auto next = string_end(blanked, k);
        if (!next) break;
        k = *next - 1;
      }
    }
    out.push_back(std::move(c));
    i = stop;
  }
  return out;
}

// The rewritten value's text with the old value's comments put back beside
// the members they annotated: a comment that stood on its own line goes on
// its own line before the member's key, one that followed a member goes at
// the end of that member's first line. A comment whose member is gone goes
// before the value's first member. Nothing of the person's is dropped.
std::string with_comments(std::string placed, const std::vector<PlacedComment>& comments, const std::string& eol) {
  struct Insert {
    std::size_t at;
    std::string text;
  };
  std::vector<Insert> inserts;
  const auto line_start = [&](std::size_t at) {
    const std::size_t nl = placed.rfind('\n', at == 0 ? 0 : at - 1);
    return at == 0 || nl == std::string::npos ? std::size_t{0} : nl + 1;
  };
  const auto indent_at = [&](std::size_t start) {
    std::string indent;
    while (start < placed.size() && (placed[start] == ' ' || placed[start] == '\t')) indent += placed[start++];
    return indent;
  };
  for (const PlacedComment& c : comments) {
    std::size_t key_at_pos = std::string::npos;
    if (!c.key.empty()) key_at_pos = placed.find(json_compact(Json(c.key)) + ":");
    if (key_at_pos == std::string::npos) {
      // Before the first member: on the line after the value's first line.
      const std::size_t first_eol = placed.find('\n');
      if (first_eol == std::string::npos) {
        inserts.push_back(Insert{0, c.text + eol});
      } else {
        const std::size_t start = first_eol + 1;
        inserts.push_back(Insert{start, indent_at(start) + c.text + eol});
      }
      continue;
    }
    const std::size_t start = line_start(key_at_pos);
    if (!c.trailing) {
      inserts.push_back(Insert{start, indent_at(start) + c.text + eol});
      continue;
    }
    std::size_t line_end = placed.find('\n', key_at_pos);
    if (line_end == std::string::npos) {
      inserts.push_back(Insert{placed.size(), " " + c.text + eol + indent_at(start)});
      continue;
    }
    if (line_end > 0 && placed[line_end - 1] == '\r') --line_end;
    inserts.push_back(Insert{line_end, " " + c.text});
  }
  // Applied from the last place to the first; at one place the later
  // comment goes in first, so the comments keep their order.
  std::stable_sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) { return a.at < b.at; });
  for (std::size_t k = inserts.size(); k-- > 0;) placed.insert(inserts[k].at, inserts[k].text);
  return placed;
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

std::expected<Json, std::string> read_settings_json(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected("it is not valid UTF-8");
  auto parsed = parse_json(bytes);
  if (!parsed) return std::unexpected("it is not valid JSON");
  if (!parsed->is_object()) return std::unexpected("it is not a JSON object");
  if (has_repeated_member(*parsed)) return std::unexpected("it repeats a member, so it cannot be read with certainty");
  return std::move(*parsed);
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
    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const auto comments = comments_in(text, *blanked, m.begin, m.end);
    out.replace(m.begin, m.end - m.begin, with_comments(placed_text(text, m.begin, wanted[k].second), comments, eol));
  }
  return out;
}

}  // namespace korva
