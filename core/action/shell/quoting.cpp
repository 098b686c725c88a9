// How the shell reads one simple command as written: quotes left open,
// expansions outside single quotes, brackets and case patterns around the
// command, function bodies, ANSI-C strings, and a shell's command string.

#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/action/char_set.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace shell_parts {

// The command line a POSIX shell is given after -c: the first word of the
// rest with its quotes and backslashes taken away as the outer shell takes
// them (so an escaped substitution in double quotes runs inside), followed
// by the words after it as they stand: those are the script's arguments,
// read as more of its text rather than passed over. A quote left open runs
// to the end (the line was cut at a separator inside it); $'...' cannot be
// followed here and makes the command unreadable.
std::string command_string(std::string_view rest, ShellVerdict& verdict) {
  rest = trim_white_space(rest);
  std::string out;
  out.reserve(rest.size());
  std::size_t i = 0;
  const auto fallback = [&] {
    verdict.unreadable = true;
    return std::string(text::strip_quotes(rest));
  };
  while (i < rest.size() && text::white_space_at(rest, i) == 0) {
    const char c = rest[i];
    if (c == '\\') {
      if (i + 1 < rest.size()) out.push_back(rest[i + 1]);
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = std::min(rest.find('\'', i + 1), rest.size());
      out.append(rest.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < rest.size() && rest[j] != '"') {
        if (rest[j] == '\\' && j + 1 < rest.size() &&
            (rest[j + 1] == '$' || rest[j + 1] == '`' || rest[j + 1] == '"' || rest[j + 1] == '\\')) {
          ++j;
        }
        out.push_back(rest[j]);
        ++j;
      }
      i = j + 1;
    } else if (c == '$' && i + 1 < rest.size() && rest[i + 1] == '\'') {
      return fallback();
    } else {
      out.push_back(c);
      ++i;
    }
  }
  if (i < rest.size()) out.append(rest.substr(i));
  return out;
}

// Whether the word as written leaves a quote open: the simple command was
// cut at a separator inside it.
bool quote_left_open(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return true;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < chunk.size() && chunk[j] != '"') j += chunk[j] == '\\' ? 2 : 1;
      if (j >= chunk.size()) return true;
      i = j;
    }
  }
  return false;
}

// Whether the shell expands something in the word before the program sees
// it: $ or a backquote outside single quotes.
bool expands_outside_single_quotes(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '$' || c == '`') {
      return true;
    }
  }
  return false;
}

// Whether a '>' stands outside quotes: the program's own comparisons and
// redirections are in its quoted text.
bool redirects_outside_quotes(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = segment.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '>') {
      return true;
    }
  }
  return false;
}

// A function definition at the command position: "name() body",
// "name () body" or "function name [()] body". Gives where the body
// begins in the segment, past the braces or bracket that open it.
std::optional<std::size_t> function_body_start(std::string_view segment, std::span<const std::string_view> chunks,
                                               std::span<const std::string> words, std::size_t ci) {
  if (ci >= chunks.size()) return std::nullopt;
  const bool keyword = words[ci] == "function" && ci + 1 < chunks.size();
  // Without the keyword a function's name is followed by "()".
  if (!keyword && segment.find('(') == std::string_view::npos) return std::nullopt;
  const std::string_view name_chunk = keyword ? chunks[ci + 1] : chunks[ci];
  std::size_t pos = static_cast<std::size_t>(name_chunk.data() - segment.data());
  const std::size_t name_start = pos;
  // The name ends at white space or at one of ( ) { } < > ; & | ' " ` $ = \.
  static constexpr std::array<bool, 256> kNameEnds = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'(', ')', '{', '}', '<', '>', ';', '&', '|', '\'', '"', '`', '$', '=', '\\'}) t[c] = true;
    return t;
  }();
  while (pos < segment.size() && !kNameEnds[static_cast<unsigned char>(segment[pos])] &&
         text::white_space_at(segment, pos) == 0) {
    ++pos;
  }
  if (pos == name_start) return std::nullopt;
  const auto skip_blanks = [&] {
    while (pos < segment.size() && text::white_space_at(segment, pos) > 0) pos += text::white_space_at(segment, pos);
  };
  skip_blanks();
  if (pos < segment.size() && segment[pos] == '(') {
    ++pos;
    skip_blanks();
    if (pos >= segment.size() || segment[pos] != ')') return std::nullopt;
    ++pos;
  } else if (!keyword) {
    return std::nullopt;
  }
  for (skip_blanks(); pos < segment.size() && (segment[pos] == '{' || segment[pos] == '('); skip_blanks()) ++pos;
  return pos;
}

// Where a case arm's pattern ends in the command word as written: just
// past its first ')' outside quotes and escapes. None when the word holds
// no such ')' or a substitution comes first.
std::optional<std::size_t> pattern_end(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < chunk.size() && chunk[j] != '"') j += chunk[j] == '\\' ? 2 : 1;
      if (j >= chunk.size()) return std::nullopt;
      i = j;
    } else if ((c == '$' || c == '<' || c == '>') && i + 1 < chunk.size() && chunk[i + 1] == '(') {
      return std::nullopt;
    } else if (c == ')') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// Whether the shell makes the command word from more than its letters: a
// variable or substitution anywhere in it, or a file-name pattern that
// the shell replaces by the names it matches.
bool builds_command_name(std::string_view chunk) {
  // Only these bytes can begin an expansion or a pattern, or quote one.
  if (!has_any(chunk, "\\\"'$`*?[(")) return false;
  if (chunk == "[" || chunk == "[[") return false;
  bool double_quoted = false;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (c == '\\') {
      ++i;
    } else if (c == '"') {
      double_quoted = !double_quoted;
    } else if (c == '\'' && !double_quoted) {
      const std::size_t close = chunk.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (c == '$' || c == '`') {
      return true;
    } else if (!double_quoted && (c == '*' || c == '?')) {
      return true;
    } else if (!double_quoted && c == '[' && chunk.find(']', i + 1) != std::string_view::npos) {
      return true;
    } else if (!double_quoted && c == '(' && i > 0 && std::string_view("@+!").find(chunk[i - 1]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether the shell keeps together words that were cut here: bash splits
// words only at blanks and tabs, so a vertical tab, form feed, carriage
// return or other blank at or before the command word makes it a word of
// another name.
bool joins_command_word(std::string_view segment, std::span<const std::string_view> chunks, std::size_t ci) {
  const std::size_t last = std::min(ci + 1, chunks.size());
  for (std::size_t i = 0; i < last; ++i) {
    const char* from = chunks[i].data() + chunks[i].size();
    const char* to = i + 1 < chunks.size() ? chunks[i + 1].data() : segment.data() + segment.size();
    for (const char* p = from; p < to; ++p) {
      if (*p != ' ' && *p != '\t') return true;
    }
  }
  return false;
}

// The simple command without the brackets of the sub-shells it opens and
// closes: '(' at its start, also right after a keyword as in "if(rm x)",
// and the ')' at its end that close no bracket of its own. bash reads a
// bracket as an operator, so "(git push)" is git with the subcommand push.
// The text itself when there are none.
std::string_view without_brackets(std::string_view segment) {
  static constexpr std::string_view kKeywords[] = {"if", "elif", "while", "until", "then", "else", "do", "time",
                                                   "coproc"};
  std::string_view t = segment;
  for (bool changed = true; changed;) {
    changed = false;
    t = trim_white_space(t);
    if (t.starts_with('(')) {
      t.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view k : kKeywords) {
      if (t.size() > k.size() && t.starts_with(k) && t[k.size()] == '(') {
        t.remove_prefix(k.size() + 1);
        changed = true;
        break;
      }
    }
  }
  // The closers at the end that are left over once the brackets inside
  // are paired; quoted text holds none.
  long open = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = t.find(c, i + 1);
      if (close == std::string_view::npos) return t;
      i = close;
    } else if (c == '(') {
      ++open;
    } else if (c == ')') {
      --open;
    }
  }
  while (open < 0 && !t.empty() && (t.back() == ')' || t.back() == ' ' || t.back() == '\t')) {
    if (t.back() == ')') ++open;
    t.remove_suffix(1);
  }
  return t;
}

// The simple command with each ANSI-C string $'...' written as the
// single-quoted text bash makes of it, and each locale string $"..." as
// the double-quoted one. None when there is neither; `unreadable` is set
// when an escape cannot be followed with certainty (a character beyond
// ASCII, or a NUL).
std::optional<std::string> decode_dollar_quotes(std::string_view s, bool& unreadable) {
  if (s.find('$') == std::string_view::npos) return std::nullopt;
  if (s.find("$'") == std::string_view::npos && s.find("$\"") == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  bool in_double = false;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(c);
      out.push_back(s[++i]);
      continue;
    }
    if (!in_double && c == '\'') {
      const std::size_t close = s.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.append(s.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '"') {
      in_double = !in_double;
      out.push_back(c);
      continue;
    }
    if (in_double || c != '$' || i + 1 >= s.size() || (s[i + 1] != '\'' && s[i + 1] != '"')) {
      out.push_back(c);
      continue;
    }
    if (s[i + 1] == '"') {
      // A locale string reads as a double-quoted one unless a message
      // catalog translates it.
      out.push_back('"');
      in_double = true;
      ++i;
      continue;
    }
    std::string text;
    std::size_t j = i + 2;
    bool closed = false;
    for (; j < s.size(); ++j) {
      char d = s[j];
      if (d == '\'') {
        closed = true;
        break;
      }
      if (d != '\\' || j + 1 >= s.size()) {
        text.push_back(d);
        continue;
      }
      const char e = s[++j];
      int value = -1;
      switch (e) {
        case 'a': value = 7; break;
        case 'b': value = 8; break;
        case 'e': case 'E': value = 27; break;
        case 'f': value = 12; break;
        case 'n': value = 10; break;
        case 'r': value = 13; break;
        case 't': value = 9; break;
        case 'v': value = 11; break;
        case '\\': case '\'': case '"': case '?': value = e; break;
        case 'x': {
          value = 0;
          int digits = 0;
          while (digits < 2 && j + 1 < s.size() && hex(s[j + 1]) >= 0) value = value * 16 + hex(s[++j]), ++digits;
          if (digits == 0) value = -2;
          break;
        }
        case 'c':
          if (j + 1 < s.size()) value = s[++j] & 0x1F;
          break;
        default:
          if (e >= '0' && e <= '7') {
            value = e - '0';
            for (int k = 0; k < 2 && j + 1 < s.size() && s[j + 1] >= '0' && s[j + 1] <= '7'; ++k) {
              value = value * 8 + (s[++j] - '0');
            }
          } else {
            value = -2;  // \u, \U and the rest
          }
      }
      if (value <= 0 || value > 0x7F) {
        unreadable = true;
        value = '?';
      }
      text.push_back(static_cast<char>(value));
    }
    // A string left open was cut at a separator inside it; the pieces
    // after the cut are read as commands of their own.
    out.push_back('\'');
    for (char d : text) {
      if (d == '\'') {
        out += "'\\''";
      } else {
        out.push_back(d);
      }
    }
    out.push_back('\'');
    i = closed ? j : s.size();
  }
  return out;
}

// A backslash inside a command word is an escape to bash (r\m runs rm,
// /bin/r\m runs /bin/rm) and a folder separator to Windows. The word is
// read both ways; when they name different programs, which one runs
// cannot be told. A leading backslash (\rm) names the same program both
// ways, and a path from a drive or a network share runs only as a path.
bool command_word_reads_two_ways(std::string_view chunk) {
  if (chunk.find('\\') == std::string_view::npos) return false;
  const std::string_view w = text::strip_quotes(chunk);
  if (w.find('\\', 1) == std::string_view::npos) return false;
  if ((w.size() > 2 && w[1] == ':') || w.starts_with("\\\\")) return false;
  std::string escaped;
  std::string separated;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '"' || w[i] == '\'') continue;
    separated.push_back(w[i]);
    if (w[i] == '\\' && i + 1 < w.size()) {
      escaped.push_back(w[++i]);
      separated.push_back(w[i]);
      continue;
    }
    escaped.push_back(w[i]);
  }
  return command_name(escaped) != command_name(separated);
}

}  // namespace shell_parts

}  // namespace korva
