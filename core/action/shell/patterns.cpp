#include "core/action/shell/patterns.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "core/action/text_scan.hpp"

namespace korva {
namespace {

bool is_base64url(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// One pass: every interpreter name inside a chain of options leads to the
// same end of that chain, so each chain is walked once and its outcome
// remembered. A backtracking engine would walk it again from every name,
// which a long command full of "-sh" options turns quadratic.
bool feeds_inline_script(std::string_view s) {
  if (s.find('<') == std::string_view::npos) return false;  // every feed begins with '<'
  static constexpr std::array<std::string_view, 19> kNames = {
      "sh",  "bash", "zsh",    "dash", "ksh", "fish", "pwsh", "powershell", "cmd",      "py",
      "node", "nodejs", "deno", "bun", "perl", "ruby", "php",  "lua",        "osascript"};
  const std::size_t n = s.size();
  const auto ws = [&](std::size_t i) { return i < n ? text::white_space_at(s, i) : 0; };
  const auto skip_ws = [&](std::size_t i) {
    while (std::size_t w = ws(i)) i += w;
    return i;
  };
  // Non-ASCII bytes count as non-word characters: that can only find more
  // interpreter names, never fewer.
  const auto word_char = [&](std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    return c < 0x80 && (std::isalnum(c) || c == '_');
  };
  const auto terminal_at = [&](std::size_t i) {
    const std::string_view rest = s.substr(std::min(i, n));
    if (rest.starts_with("<<<") || rest.starts_with("<(")) return true;
    if (!rest.starts_with("<<")) return false;
    if (i + 2 < n && s[i + 2] == '-') return true;
    return skip_ws(i + 2) < n;
  };
  // 0 not yet known, 1 the chain from here reaches a feed, 2 it does not.
  std::vector<std::uint8_t> outcome(n + 1, 0);
  std::vector<std::size_t> visited;
  const auto chain_from = [&](std::size_t pos) {
    visited.clear();
    bool found = false;
    while (true) {
      if (outcome[pos] != 0) {
        found = outcome[pos] == 1;
        break;
      }
      visited.push_back(pos);
      if (terminal_at(pos)) {
        found = true;
        break;
      }
      if (pos >= n || s[pos] != '-' || pos + 1 >= n || ws(pos + 1) != 0) break;
      std::size_t q = pos + 1;
      while (q < n && ws(q) == 0) ++q;
      if (q >= n) break;  // an option must be followed by white space
      pos = skip_ws(q);
    }
    for (std::size_t v : visited) outcome[v] = found ? 1 : 2;
    return found;
  };

  // A name must be followed by ".exe" or white space, never by a letter, so
  // the whole run of letters at a word start is the name (python may add
  // digits and dots). Some positions give two ends: python3.exe may end
  // before or after its last dot.
  std::size_t name_ends[2];
  char letters[11];
  for (std::size_t p = 0; p < n; ++p) {
    if (!word_char(p) || (p > 0 && word_char(p - 1))) continue;
    std::size_t q = p;
    while (q < n && q - p <= 10 && std::isalpha(static_cast<unsigned char>(s[q]))) ++q;
    const std::size_t len = q - p;
    if (len < 2 || len > 10) continue;
    for (std::size_t i = 0; i < len; ++i) letters[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[p + i])));
    const std::string_view word(letters, len);
    std::size_t count = 0;
    if (word == "python") {
      std::size_t e = q;
      while (e < n && ((s[e] >= '0' && s[e] <= '9') || s[e] == '.')) ++e;
      name_ends[count++] = e;
      if (e > q) name_ends[count++] = e - 1;
    } else if (std::find(kNames.begin(), kNames.end(), word) != kNames.end()) {
      name_ends[count++] = q;
    }
    for (std::size_t k = 0; k < count; ++k) {
      std::size_t e = name_ends[k];
      for (int with_exe = 0; with_exe < 2; ++with_exe) {
        std::size_t end = e;
        if (with_exe == 1) {
          if (!text::starts_with_ci(s.substr(std::min(e, n)), ".exe")) continue;
          end = e + 4;
        }
        if (ws(end) == 0) continue;
        if (chain_from(skip_ws(end))) return true;
      }
    }
  }
  return false;
}

// "eyJ" is the encoding of the opening of a JSON object. A backtracking
// engine would try every "eyJ" inside one long run of base64url characters
// against the whole run; the run lengths, counted once from the right,
// answer each "eyJ" at once.
bool has_web_token(std::string_view s) {
  if (s.find("eyJ") == std::string_view::npos) return false;
  // run[i]: how many base64url characters start at i.
  std::vector<std::uint32_t> run(s.size() + 1, 0);
  for (std::size_t i = s.size(); i-- > 0;) run[i] = is_base64url(s[i]) ? run[i + 1] + 1 : 0;
  for (std::size_t p = 0; p + 3 <= s.size(); ++p) {
    if (s[p] != 'e' || s[p + 1] != 'y' || s[p + 2] != 'J') continue;
    const std::size_t first = p + 3;
    if (run[first] < 10) continue;
    const std::size_t dot = first + run[first];
    if (dot >= s.size() || s[dot] != '.') continue;
    const std::size_t second = dot + 1;
    if (run[second] < 10) continue;
    const std::size_t end = second + run[second];
    if (end < s.size() && s[end] == '.') return true;
  }
  return false;
}

}  // namespace korva
