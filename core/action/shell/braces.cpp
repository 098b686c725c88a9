// Brace expansion as bash does it before a command runs ("{a,b}",
// "{1..3}"), bounded so that a word cannot grow without end.

#include "core/action/shell/braces.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

// Brace expansion is followed this far: more words from one word, or
// braces inside braces deeper than this, make the word unreadable.
constexpr std::size_t kMaxBraceWords = 64;
constexpr unsigned kMaxBraceNesting = 8;

// The end of the quoted run or escape that starts at `i`, or `i` itself
// when nothing starts there. A run left open reaches the end of the word.
std::size_t skip_quoted(std::string_view w, std::size_t i) {
  const char c = w[i];
  if (c == '\\') return std::min(i + 2, w.size());
  if (c == '\'') {
    const std::size_t close = w.find('\'', i + 1);
    return close == std::string_view::npos ? w.size() : close + 1;
  }
  if (c == '"') {
    std::size_t j = i + 1;
    while (j < w.size() && w[j] != '"') j += w[j] == '\\' ? 2 : 1;
    return std::min(j + 1, w.size());
  }
  if (c == '$' && i + 1 < w.size() && w[i + 1] == '{') {
    // A parameter expansion: its braces are not a brace expansion.
    unsigned depth = 0;
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (w[j] == '\\') {
        ++j;
      } else if (w[j] == '{') {
        ++depth;
      } else if (w[j] == '}' && --depth == 0) {
        return j + 1;
      }
    }
    return w.size();
  }
  return i;
}

struct BraceGroup {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> commas;  // top-level commas inside the group
};

// One end of a sequence expression: a whole number or a single letter.
struct SequenceEnd {
  long long number = 0;
  bool letter = false;
  std::size_t width = 0;  // the zero-padded width, 0 when not padded
};

std::optional<SequenceEnd> sequence_end(std::string_view s) {
  if (s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]))) return SequenceEnd{s[0], true, 0};
  std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  long long v = 0;
  for (std::size_t j = i; j < s.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    v = v * 10 + (s[j] - '0');
  }
  const bool padded = s.size() - i > 1 && s[i] == '0';
  return SequenceEnd{s[0] == '-' ? -v : v, false, padded ? s.size() : 0};
}

// The words of a sequence expression "a..b" or "a..b..step"; none when the
// text is not one (the shell then keeps the braces), an empty list in
// `too_many` when it makes more words than followed.
std::optional<std::vector<std::string>> sequence_words(std::string_view body, bool& too_many) {
  const std::size_t dots = body.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view rest = body.substr(dots + 2);
  const std::size_t dots2 = rest.find("..");
  const auto first = sequence_end(body.substr(0, dots));
  const auto last = sequence_end(rest.substr(0, dots2));
  if (!first || !last || first->letter != last->letter) return std::nullopt;
  long long step = 1;
  if (dots2 != std::string_view::npos) {
    const auto s = sequence_end(rest.substr(dots2 + 2));
    if (!s || s->letter) return std::nullopt;
    step = s->number < 0 ? -s->number : s->number;
    if (step == 0) step = 1;
  }
  const long long span = first->number <= last->number ? last->number - first->number : first->number - last->number;
  if (span / step + 1 > static_cast<long long>(kMaxBraceWords)) {
    too_many = true;
    return std::vector<std::string>{};
  }
  const std::size_t width = std::max(first->width, last->width);
  std::vector<std::string> out;
  const long long dir = first->number <= last->number ? step : -step;
  for (long long v = first->number, k = 0; k <= span / step; v += dir, ++k) {
    if (first->letter) {
      out.emplace_back(1, static_cast<char>(v));
      continue;
    }
    std::string digits = std::to_string(v < 0 ? -v : v);
    const std::size_t sign = v < 0 ? 1 : 0;
    if (width > digits.size() + sign) digits.insert(0, width - digits.size() - sign, '0');
    out.push_back(v < 0 ? "-" + digits : digits);
  }
  return out;
}

// The first group in the word the shell expands, from `from`, with the
// words it stands for; none when the word holds none.
struct FoundGroup {
  BraceGroup group;
  std::vector<std::string> alternatives;
  bool too_many = false;
};

std::optional<FoundGroup> first_brace_group(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    if (const std::size_t end = skip_quoted(w, i); end != i) {
      i = end;
      continue;
    }
    if (w[i] != '{') {
      ++i;
      continue;
    }
    // The matching close at the same level, noting the commas of this level.
    BraceGroup g;
    g.open = i;
    unsigned depth = 1;
    std::size_t j = i + 1;
    while (j < w.size() && depth > 0) {
      if (const std::size_t end = skip_quoted(w, j); end != j) {
        j = end;
        continue;
      }
      if (w[j] == '{') ++depth;
      if (w[j] == '}' && --depth == 0) break;
      if (w[j] == ',' && depth == 1) g.commas.push_back(j);
      ++j;
    }
    if (depth == 0) {
      g.close = j;
      FoundGroup found;
      found.group = g;
      if (!g.commas.empty()) {
        std::size_t start = g.open + 1;
        for (std::size_t c : g.commas) {
          found.alternatives.emplace_back(w.substr(start, c - start));
          start = c + 1;
        }
        found.alternatives.emplace_back(w.substr(start, g.close - start));
        if (found.alternatives.size() > kMaxBraceWords) found.too_many = true;
        return found;
      }
      if (auto seq = sequence_words(w.substr(g.open + 1, g.close - g.open - 1), found.too_many)) {
        found.alternatives = std::move(*seq);
        return found;
      }
    }
    ++i;
  }
  return std::nullopt;
}

bool expand_into(std::string_view w, unsigned depth, std::vector<std::string>& out) {
  if (w.find('{') == std::string_view::npos) {
    if (!w.empty()) out.emplace_back(w);
    return out.size() <= kMaxBraceWords;
  }
  std::optional<FoundGroup> found = first_brace_group(w);
  if (!found) {
    if (!w.empty()) out.emplace_back(w);
    return out.size() <= kMaxBraceWords;
  }
  if (found->too_many || depth >= kMaxBraceNesting) return false;
  const std::string_view prefix = w.substr(0, found->group.open);
  const std::string_view suffix = w.substr(found->group.close + 1);
  for (const std::string& alt : found->alternatives) {
    std::string next;
    next.reserve(prefix.size() + alt.size() + suffix.size());
    next.append(prefix).append(alt).append(suffix);
    if (!expand_into(next, depth + 1, out)) return false;
  }
  return true;
}

}  // namespace

bool has_brace_expansion(std::string_view word) {
  return word.find('{') != std::string_view::npos && first_brace_group(word).has_value();
}

std::optional<std::vector<std::string>> expand_braces(std::string_view word) {
  std::vector<std::string> out;
  if (!expand_into(word, 0, out)) return std::nullopt;
  return out;
}

std::optional<std::string> expand_braces_in_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t total = 0;
  for (std::string_view chunk : shell_chunks(line)) {
    std::optional<std::vector<std::string>> words = expand_braces(chunk);
    if (!words) return std::nullopt;
    total += words->size();
    if (total > 4 * kMaxBraceWords) return std::nullopt;
    for (const std::string& w : *words) {
      if (!out.empty()) out.push_back(' ');
      out.append(w);
    }
  }
  return out;
}

bool exceeds_reading_bounds(std::string_view command) {
  constexpr std::size_t kMaxWildParts = 64;    // folders a word with wildcards may span
  constexpr std::size_t kMaxWildcards = 512;   // wildcards in a whole line
  constexpr int kMaxBraceDepth = 16;           // braces inside braces
  // The bytes the bounds count; every other byte is passed over at once.
  enum : unsigned char { kOther, kWildcard, kSlash, kOpen, kClose, kWordEnd };
  static constexpr auto kinds = [] {
    std::array<unsigned char, 256> k{};
    for (const char c : {'*', '?', '['}) k[static_cast<unsigned char>(c)] = kWildcard;
    k['/'] = kSlash;
    k['{'] = kOpen;
    k['}'] = kClose;
    for (const char c : {' ', '\t', '\n', ';', '|', '&'}) k[static_cast<unsigned char>(c)] = kWordEnd;
    return k;
  }();
  std::size_t wildcards = 0;
  std::size_t slashes = 0;  // in the current word
  bool wild = false;        // the current word holds a wildcard
  int braces = 0;
  for (const char c : command) {
    switch (kinds[static_cast<unsigned char>(c)]) {
      case kOther:
        continue;
      case kWildcard:
        wild = true;
        if (++wildcards > kMaxWildcards) return true;
        break;
      case kSlash:
        ++slashes;
        break;
      case kOpen:
        if (++braces > kMaxBraceDepth) return true;
        break;
      case kClose:
        if (braces > 0) --braces;
        break;
      default:
        slashes = 0;
        wild = false;
        break;
    }
    if (wild && slashes > kMaxWildParts) return true;
  }
  return false;
}

}  // namespace korva
