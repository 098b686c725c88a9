// What awk and sed programs do besides printing what they read: run
// commands, write or read files, or edit in place.

#include "core/action/shell/text_programs.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/action/shell/options.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_awk(std::string_view name) {
  return name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "original-awk";
}

bool is_sed(std::string_view name) { return name == "sed" || name == "gsed"; }

bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether an awk program runs a command or writes a file: system(), a pipe
// into or out of a command (print | "cmd", "cmd" | getline, |&), output
// redirection of print and printf other than to standard output or error,
// and gawk's "@" (indirect calls, @include, @load), which can reach any of
// these. Strings, regular expressions and comments are passed over; where
// '/' could be a division or a regular expression it is taken for a
// division, so that nothing is passed over that awk would run.
bool awk_program_acts(std::string_view p) {
  bool operand = false;  // the last token ends an operand: a '/' now divides
  bool in_print = false;
  int print_depth = 0;
  int depth = 0;
  std::size_t i = 0;
  const auto skip_string = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t j = from + 1; j < p.size(); ++j) {
      if (p[j] == '\\') {
        ++j;
      } else if (p[j] == '"') {
        return j + 1;
      } else if (p[j] == '\n') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      i += 2;
    } else if (c == '#') {
      while (i < p.size() && p[i] != '\n') ++i;
    } else if (c == '"') {
      const auto end = skip_string(i);
      if (!end) return true;
      i = *end;
      operand = true;
    } else if (c == '/' && !operand) {
      std::size_t j = i + 1;
      while (j < p.size() && p[j] != '/' && p[j] != '\n') j += p[j] == '\\' ? 2 : 1;
      if (j >= p.size() || p[j] != '/') return true;
      i = j + 1;
      operand = true;
    } else if (c == '|') {
      if (i + 1 < p.size() && p[i + 1] == '|') {
        i += 2;
        operand = false;
      } else {
        return true;
      }
    } else if (c == '>') {
      if (in_print && depth == print_depth) {
        std::size_t j = i + 1;
        if (j < p.size() && p[j] == '>') ++j;
        while (j < p.size() && (p[j] == ' ' || p[j] == '\t')) ++j;
        const std::string_view target = p.substr(j);
        if (!target.starts_with("\"/dev/stdout\"") && !target.starts_with("\"/dev/stderr\"")) return true;
      }
      ++i;
      operand = false;
    } else if (c == '@') {
      return true;
    } else if (ident_start(c)) {
      std::size_t j = i;
      while (j < p.size() && ident_char(p[j])) ++j;
      const std::string_view word = p.substr(i, j - i);
      if (word == "system") return true;
      if (word == "print" || word == "printf") {
        in_print = true;
        print_depth = depth;
      }
      // A regular expression may follow these words; after any other name
      // a '/' is read as a division.
      operand = !(word == "print" || word == "printf" || word == "return" || word == "else" || word == "do" ||
                  word == "in" || word == "case");
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) || p[i] == '.')) ++i;
      operand = true;
    } else if (c == '(' || c == '[') {
      ++depth;
      ++i;
      operand = false;
    } else if (c == ')' || c == ']') {
      --depth;
      ++i;
      operand = true;
    } else if (c == ';' || c == '\n' || c == '{' || c == '}') {
      if (depth <= print_depth) in_print = false;
      ++i;
      operand = false;
    } else if ((c == '+' || c == '-') && i + 1 < p.size() && p[i + 1] == c) {
      // x++ / 2 divides; taking it for an operand keeps a division from
      // being passed over as a regular expression.
      i += 2;
      operand = true;
    } else {
      ++i;
      operand = false;
    }
  }
  return false;
}

// The rest of the sed script's line from `i` (a file name or text), and
// `i` moved past it.
std::string_view sed_line_rest(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const std::size_t start = i;
  while (i < s.size() && s[i] != '\n') ++i;
  return s.substr(start, i - start);
}

bool sed_standard_stream(std::string_view file) { return file == "/dev/stdout" || file == "/dev/stderr"; }

// Reads a sed script as GNU sed does, for the commands that run a program
// (e, the e flag of s), write a file (w, W, the w flag of s) or read one
// (r, R). Anything not understood makes the script unreadable.
void read_sed_script(std::string_view s, ProgramVerdict& v) {
  std::size_t i = 0;
  const auto fail = [&] { v.unreadable = true; };
  // A delimited part (a regular expression or replacement) from just past
  // its opening delimiter; false when it does not close.
  const auto skip_delimited = [&](char delim) {
    while (i < s.size() && s[i] != delim) {
      if (s[i] == '\\') ++i;
      if (i >= s.size()) return false;
      if (s[i] == '\n' && delim != '\n') return false;
      ++i;
    }
    if (i >= s.size()) return false;
    ++i;
    return true;
  };
  const auto address = [&]() -> bool {
    if (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '~')) {
      ++i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
      return true;
    }
    if (i < s.size() && s[i] == '$') {
      ++i;
      return true;
    }
    if (i < s.size() && (s[i] == '/' || s[i] == '\\')) {
      char delim = '/';
      if (s[i] == '\\') {
        if (++i >= s.size()) return false;
        delim = s[i];
      }
      ++i;
      if (!skip_delimited(delim)) return false;
      while (i < s.size() && (s[i] == 'I' || s[i] == 'M')) ++i;
      return true;
    }
    return true;
  };
  while (i < s.size() && !v.unreadable) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '{' || c == '}' || c == '!') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (!address()) return fail();
    if (i < s.size() && s[i] == ',') {
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (!address()) return fail();
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '!')) ++i;
    if (i >= s.size()) return;
    const char cmd = s[i++];
    switch (cmd) {
      case '{': case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H': case 'n': case 'N':
      case 'p': case 'P': case 'x': case 'z': case 'F': case ';': case '\n':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        while (i < s.size() && (s[i] == ' ' || std::isdigit(static_cast<unsigned char>(s[i])))) ++i;
        break;
      case 'a': case 'i': case 'c':
        // Text to the end of the line; a backslash at the end of a line
        // carries it on.
        while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
        break;
      case ':': case 'b': case 't': case 'T': case 'v':
        while (i < s.size() && s[i] != '\n' && s[i] != ';' && s[i] != '}') ++i;
        break;
      case 'r': case 'R':
        v.read_files.emplace_back(sed_line_rest(s, i));
        break;
      case 'w': case 'W': {
        const std::string_view file = sed_line_rest(s, i);
        if (file.empty()) return fail();
        if (!sed_standard_stream(file)) v.written_files.emplace_back(file);
        break;
      }
      case 's': case 'y': {
        if (i >= s.size() || s[i] == '\n' || s[i] == '\\') return fail();
        const char delim = s[i++];
        if (!skip_delimited(delim) || !skip_delimited(delim)) return fail();
        if (cmd == 'y') break;
        while (i < s.size()) {
          const char f = s[i];
          if (f == 'g' || f == 'p' || f == 'i' || f == 'I' || f == 'm' || f == 'M' ||
              std::isdigit(static_cast<unsigned char>(f))) {
            ++i;
          } else if (f == 'w') {
            ++i;
            const std::string_view file = sed_line_rest(s, i);
            if (file.empty()) return fail();
            if (!sed_standard_stream(file)) v.written_files.emplace_back(file);
            break;
          } else if (f == ';' || f == '\n' || f == '}' || f == ' ' || f == '\t' || f == '\r' || f == '#') {
            break;
          } else {
            // e runs the pattern space as a command; anything else is not
            // known.
            return fail();
          }
        }
        break;
      }
      default:
        // e runs a command; other letters are not known.
        return fail();
    }
  }
}

// The options of awk: which take a value, and the ones that make the
// program unreadable from the text (a program file, a library, an
// extension, output files of the profiler and the variable dump).
void read_awk_command(std::span<const std::string> words, std::size_t ci, ProgramVerdict& v) {
  std::vector<std::size_t> sources;
  std::size_t i = ci + 1;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w.starts_with("--")) {
      const std::string_view name = std::string_view(w).substr(2, w.find('=') == std::string::npos ? std::string::npos
                                                                                                  : w.find('=') - 2);
      const bool glued = w.find('=') != std::string::npos;
      const auto is = [&](std::string_view full) { return !name.empty() && full.starts_with(name); };
      if (is("field-separator") || is("assign")) {
        if (!glued) ++i;
      } else if (is("source")) {
        if (!glued) {
          ++i;
          sources.push_back(i);
        } else {
          v.unreadable = v.unreadable || awk_program_acts(std::string_view(w).substr(w.find('=') + 1));
        }
      } else if (in_list(name, {"characters-as-bytes", "traditional", "copyright", "gen-pot", "help", "bignum",
                                "use-lc-numeric", "non-decimal-data", "optimize", "posix", "re-interval",
                                "no-optimize", "sandbox", "lint", "version", "csv"})) {
      } else {
        v.unreadable = true;  // --file, --exec, --include, --load, --profile, ... or not known
        return;
      }
      continue;
    }
    bool value_taken = false;
    for (std::size_t k = 1; k < w.size() && !value_taken; ++k) {
      const char c = w[k];
      if (c == 'F' || c == 'v' || c == 'e') {
        value_taken = true;
        if (k + 1 < w.size()) {
          if (c == 'e') v.unreadable = v.unreadable || awk_program_acts(std::string_view(w).substr(k + 1));
        } else {
          ++i;
          if (c == 'e') sources.push_back(i);
        }
      } else if (std::string_view("bcCghkMNOPrsStVn").find(c) == std::string_view::npos) {
        v.unreadable = true;  // -f, -E, -i, -l, -o, -p, -d, -W, -L and letters not known
        return;
      }
    }
  }
  if (sources.empty()) sources.push_back(i);
  for (std::size_t at : sources) {
    if (at >= words.size()) {
      v.unreadable = true;
      return;
    }
    v.program_words.push_back(at);
    if (awk_program_acts(words[at])) v.unreadable = true;
  }
}

void read_sed_command(std::span<const std::string> words, std::size_t ci, ProgramVerdict& v) {
  std::vector<std::size_t> scripts;
  std::size_t i = ci + 1;
  std::vector<std::string_view> glued_scripts;
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      if (scripts.empty() && glued_scripts.empty()) {
        scripts.push_back(i);
        continue;
      }
      continue;  // a file operand
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const auto is = [&](std::string_view full) { return !name.empty() && full.starts_with(name); };
      if (is("in-place")) {
        v.in_place = true;
      } else if (is("expression")) {
        if (eq == std::string::npos) {
          scripts.push_back(++i);
        } else {
          glued_scripts.push_back(std::string_view(w).substr(eq + 1));
        }
      } else if (is("line-length")) {
        if (eq == std::string::npos) ++i;
      } else if (!in_list(name, {"quiet", "silent", "regexp-extended", "separate", "unbuffered", "null-data", "posix",
                                  "debug", "sandbox", "follow-symlinks", "binary", "help", "version"})) {
        v.unreadable = true;  // --file or an option not known
        return;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'i') {
        v.in_place = true;  // the rest of the word is the backup suffix
        break;
      }
      if (c == 'e' || c == 'l') {
        if (k + 1 < w.size()) {
          if (c == 'e') glued_scripts.push_back(std::string_view(w).substr(k + 1));
        } else {
          ++i;
          if (c == 'e') scripts.push_back(i);
        }
        break;
      }
      if (std::string_view("nErsuzb").find(c) == std::string_view::npos) {
        v.unreadable = true;  // -f or a letter not known
        return;
      }
    }
  }
  for (std::string_view g : glued_scripts) read_sed_script(g, v);
  for (std::size_t at : scripts) {
    if (at >= words.size()) {
      v.unreadable = true;
      return;
    }
    v.program_words.push_back(at);
    read_sed_script(words[at], v);
  }
  if (scripts.empty() && glued_scripts.empty()) v.unreadable = true;
}

}  // namespace

std::optional<ProgramVerdict> read_text_program(std::span<const std::string> words, std::size_t ci,
                                                std::string_view name) {
  if (ci >= words.size()) return std::nullopt;
  ProgramVerdict v;
  if (is_awk(name)) {
    read_awk_command(words, ci, v);
  } else if (is_sed(name)) {
    read_sed_command(words, ci, v);
  } else {
    return std::nullopt;
  }
  return v;
}

}  // namespace korva
