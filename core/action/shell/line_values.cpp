#include "core/action/shell/line_values.hpp"
#include "core/action/shell/reading_budget.hpp"
#include "core/action/shell/stack_tilde.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

namespace korva {
namespace {

constexpr unsigned kMaxDepth = 4;
constexpr std::size_t kMaxValue = 4096;            // the longest value a variable is settled to
constexpr std::size_t kMaxGrowth = 64 * 1024;      // the most a line may grow by what is put in
constexpr unsigned kMaxLookups = 64;               // readlink and realpath asked of the file system

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool breaks_word(char c) {
  return blank(c) || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

// The index just past the construct that starts at `i`: "$(...)", "${...}"
// or a backquoted body. npos when it is not closed within the text (or is
// nested too deep to follow).
std::size_t construct_end(std::string_view s, std::size_t i, unsigned depth = 0);

// The index just past the double-quoted run whose opening quote is at `i`.
std::size_t double_quoted_end(std::string_view s, std::size_t i, unsigned depth) {
  std::size_t j = i + 1;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '"') {
      return j + 1;
    } else if ((c == '$' && j + 1 < s.size() && (s[j + 1] == '(' || s[j + 1] == '{')) || c == '`') {
      const std::size_t end = construct_end(s, j, depth + 1);
      if (end == std::string_view::npos) return end;
      j = end;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

std::size_t construct_end(std::string_view s, std::size_t i, unsigned depth) {
  if (depth > 8) return std::string_view::npos;
  if (s[i] == '`') {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '`') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  const char open = s[i + 1];
  const char close = open == '(' ? ')' : '}';
  int level = 0;
  std::size_t j = i + 2;
  while (j < s.size()) {
    const char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '\'' && open == '(') {
      const std::size_t q = s.find('\'', j + 1);
      if (q == std::string_view::npos) return q;
      j = q + 1;
      continue;
    }
    if (c == '"') {
      j = double_quoted_end(s, j, depth);
      if (j == std::string_view::npos) return j;
      continue;
    }
    if ((c == '$' && j + 1 < s.size() && (s[j + 1] == '(' || s[j + 1] == '{')) || c == '`') {
      const std::size_t end = construct_end(s, j, depth + 1);
      if (end == std::string_view::npos) return end;
      j = end;
      continue;
    }
    if (c == open) {
      ++level;
    } else if (c == close) {
      if (level == 0) return j + 1;
      --level;
    }
    ++j;
  }
  return std::string_view::npos;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool redirect = false;       // the target of a redirection
  bool command_start = false;  // the first word of a simple command
};

// The words of the text, with quotes, escapes and expansions kept inside
// the word they belong to.
std::vector<Span> scan_words(std::string_view s) {
  std::vector<Span> out;
  bool command_start = true;
  bool redirect = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c)) {
      ++i;
      continue;
    }
    if (c == '>' || c == '<') {
      redirect = true;
      while (i < s.size() && (s[i] == '>' || s[i] == '<' || s[i] == '&' || s[i] == '|')) ++i;
      continue;
    }
    if (breaks_word(c)) {
      command_start = true;
      redirect = false;
      ++i;
      continue;
    }
    Span span;
    span.begin = i;
    span.redirect = redirect;
    span.command_start = command_start && !redirect;
    while (i < s.size() && !breaks_word(s[i])) {
      const char d = s[i];
      if (d == '\\') {
        i += 2;
      } else if (d == '\'') {
        const std::size_t q = s.find('\'', i + 1);
        i = q == std::string_view::npos ? s.size() : q + 1;
      } else if (d == '"') {
        const std::size_t q = double_quoted_end(s, i, 0);
        i = q == std::string_view::npos ? s.size() : q;
      } else if ((d == '$' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == '{')) || d == '`') {
        const std::size_t q = construct_end(s, i);
        i = q == std::string_view::npos ? s.size() : q;
      } else {
        ++i;
      }
    }
    span.end = std::min(i, s.size());
    // A descriptor number glued to a redirection (2>x) belongs to it.
    if (i < s.size() && (s[i] == '>' || s[i] == '<')) {
      bool digits = true;
      for (std::size_t k = span.begin; k < span.end; ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
      if (digits) continue;
    }
    out.push_back(span);
    if (!redirect) command_start = false;
    redirect = false;
  }
  return out;
}

struct Value {
  bool literal = false;
  std::string text;  // the literal itself, or the shell text to put in
};

// The shell's reading of a word without expansions: quotes removed, escapes
// taken.
std::string unquoted(std::string_view w) {
  std::string out;
  std::size_t i = 0;
  while (i < w.size()) {
    const char c = w[i];
    if (c == '\'') {
      const std::size_t q = w.find('\'', i + 1);
      const std::size_t end = q == std::string_view::npos ? w.size() : q;
      out.append(w.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < w.size() && w[i] != '"') {
        if (w[i] == '\\' && i + 1 < w.size() && (w[i + 1] == '"' || w[i + 1] == '\\' || w[i + 1] == '$' || w[i + 1] == '`')) {
          ++i;
        }
        out.push_back(w[i]);
        ++i;
      }
      ++i;
    } else if (c == '\\' && i + 1 < w.size()) {
      out.push_back(w[i + 1]);
      i += 2;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Whether anything in the text is still expanded by the shell: '$' or a
// backquote outside single quotes and not escaped.
bool still_expands(std::string_view w) {
  bool in_double = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && !in_double) {
      const std::size_t q = w.find('\'', i + 1);
      if (q == std::string_view::npos) return false;
      i = q;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '`' || (c == '$' && i + 1 < w.size() && (name_start(w[i + 1]) || w[i + 1] == '(' || w[i + 1] == '{'))) {
      return true;
    }
  }
  return false;
}

std::string quoted_for(std::string_view literal, bool in_double) {
  std::string out;
  if (in_double) {
    for (const char c : literal) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  out.push_back('\'');
  for (const char c : literal) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::optional<long> parse_offset(std::string_view t) {
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    t.remove_prefix(1);
  }
  if (t.empty() || t.size() > 6) return std::nullopt;
  long n = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// ${value:offset} and ${value:offset:length}, as bash counts them.
std::optional<std::string> substring(const std::string& value, std::string_view range) {
  const std::size_t colon = range.find(':');
  const std::string_view first = range.substr(0, colon);
  // "${x:-word}" is a default, not an offset.
  if (!first.empty() && first.front() == '-') return std::nullopt;
  const std::optional<long> offset = parse_offset(first);
  if (!offset) return std::nullopt;
  const long size = static_cast<long>(value.size());
  long from = *offset < 0 ? size + *offset : *offset;
  if (from < 0 || from > size) return std::string();
  long to = size;
  if (colon != std::string_view::npos) {
    const std::optional<long> length = parse_offset(range.substr(colon + 1));
    if (!length) return std::nullopt;
    to = *length < 0 ? size + *length : from + *length;
    if (to < from) return std::nullopt;  // bash reports an error
    to = std::min(to, size);
  }
  return value.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

// Whether what follows a variable's name inside "${...}" gives a default or
// an alternative (":-", "-", ":=", "=", ":+", "+", ":?", "?"): the value is
// the variable's or that text, as for a plain variable.
bool default_form(std::string_view rest) {
  if (rest.starts_with(':')) rest.remove_prefix(1);
  return !rest.empty() && (rest[0] == '-' || rest[0] == '=' || rest[0] == '+' || rest[0] == '?');
}

// Programs whose output is a path or a part of one, or that build text
// from parts: a substitution by one of them stands for a path.
bool prints_paths(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kNames = {
      "readlink", "realpath", "dirname", "basename", "pwd",  "printf", "echo", "find", "ls",     "which", "mktemp",
      "tr",       "sed",      "awk",     "cut",      "rev",  "head",   "tail", "xargs", "base64", "xxd",  "command"};
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

std::string last_name(std::string_view word) {
  std::string w = unquoted(word);
  const std::size_t slash = w.rfind('/');
  return slash == std::string::npos ? w : w.substr(slash + 1);
}

// Whether each simple command's assignments (by the index of its first
// word) last for the rest of the line, as bash keeps them: only an
// assignment that stands alone (or after export and the like) at the top
// of the line, run for certain, and not in a pipeline or the background.
// In a subshell, a group, a loop or branch, after && or ||, before a
// command word or next to a pipe the value may or may not be there later.
std::vector<bool> assignments_last(std::string_view s, const std::vector<Span>& spans) {
  std::vector<bool> out(spans.size(), false);
  int parens = 0;
  int compound = 0;
  const auto pipes_or_branches = [](std::string_view gap, bool before) {
    for (std::size_t k = 0; k < gap.size(); ++k) {
      const char c = gap[k];
      const char next = k + 1 < gap.size() ? gap[k + 1] : '\0';
      const char prev = k > 0 ? gap[k - 1] : '\0';
      if ((c == '|' && next == '|') || (c == '&' && next == '&')) {
        if (before) return true;  // run only when the command before it succeeded, or failed
        ++k;
      } else if (c == '|') {
        return true;  // a pipeline's member runs in a subshell
      } else if (c == '&' && next != '>' && prev != '>' && prev != '<') {
        if (!before) return true;  // run in the background
      }
    }
    return false;
  };
  std::size_t i = 0;
  while (i < spans.size()) {
    if (!spans[i].command_start) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < spans.size() && !spans[j].command_start) ++j;
    const std::size_t gap_from = i == 0 ? 0 : spans[i - 1].end;
    const std::string_view before = s.substr(gap_from, spans[i].begin - gap_from);
    const std::size_t after_to = j < spans.size() ? spans[j].begin : s.size();
    const std::string_view after = s.substr(spans[j - 1].end, after_to - spans[j - 1].end);
    for (const char c : before) {
      if (c == '(') ++parens;
      if (c == ')' && parens > 0) --parens;
    }
    bool command_word = false;
    std::string_view first;
    for (std::size_t k = i; k < j; ++k) {
      if (spans[k].redirect) continue;
      const std::string_view w = s.substr(spans[k].begin, spans[k].end - spans[k].begin);
      std::size_t n = 0;
      while (n < w.size() && name_char(w[n])) ++n;
      const bool assignment = n > 0 && name_start(w[0]) && n < w.size() &&
                              (w[n] == '=' || (w[n] == '+' && n + 1 < w.size() && w[n + 1] == '='));
      if (assignment) continue;
      first = w;
      command_word = !(w == "export" || w == "declare" || w == "local" || w == "readonly" || w == "typeset");
      break;
    }
    out[i] = parens == 0 && compound == 0 && !command_word && !pipes_or_branches(before, true) &&
             !pipes_or_branches(after, false);
    if (first == "if" || first == "while" || first == "until" || first == "case" || first == "for" ||
        first == "select" || first == "{" || first == "function") {
      ++compound;
    } else if ((first == "fi" || first == "done" || first == "esac" || first == "}") && compound > 0) {
      --compound;
    }
    i = j;
  }
  return out;
}

class Reader {
 public:
  Reader(const std::optional<std::string>& home, const std::optional<std::string>& cwd) : home_(home), cwd_(cwd) {}

  LineValues read(std::string_view command) {
    LineValues out;
    std::string text;
    std::size_t copied = 0;
    bool in_prefix = false;
    bool declaring = false;
    bool changes_folder = false;  // the simple command is cd, pushd or popd
    const std::vector<Span> spans = scan_words(command);
    const std::vector<bool> lasting = assignments_last(command, spans);
    bool applies = false;  // the assignments of this simple command last for the words after it
    for (std::size_t si = 0; si < spans.size(); ++si) {
      if (reading_budget_spent()) overflow_ = true;
      if (overflow_) break;
      const Span& span = spans[si];
      const std::string spelled = with_stack_tilde_spelled(command.substr(span.begin, span.end - span.begin));
      const std::string_view word = spelled;
      if (span.command_start) {
        in_prefix = true;
        declaring = false;
        changes_folder = false;
        applies = lasting[si];
      }
      if (in_prefix) {
        // After a change of folder the working folder is no longer known.
        const std::string name = last_name(word);
        if (name == "cd" || name == "pushd" || name == "popd" || name == "chdir") {
          moved_ = true;
          changes_folder = true;
        }
      }
      word_given_ = false;
      std::string rewritten = rewrite(word, 0);
      text.append(command.substr(copied, span.begin - copied));
      text += rewritten;
      copied = span.end;
      if (overflow_ || text.size() > command.size() + kMaxGrowth) break;
      // Variables set before the command word, or by a declaring builtin.
      bool assigned = false;
      std::size_t n = 0;
      while (n < word.size() && name_char(word[n])) ++n;
      const bool appends = n + 1 < word.size() && word[n] == '+' && word[n + 1] == '=';
      const bool assignment_shaped = n > 0 && name_start(word[0]) && n < word.size() && (word[n] == '=' || appends);
      if ((in_prefix || declaring) && assignment_shaped) {
        const std::string name(word.substr(0, n));
        // An array (x=(...)) is not followed; nor is a value given where
        // bash may not keep it (a subshell, a pipeline, a branch, before a
        // command, under a name reference).
        const bool array = span.end < command.size() && command[span.end] == '(';
        if (!applies || array || nameref_) {
          make_ambiguous(name);
        } else {
          Value value = value_of(word.substr(n + (appends ? 2 : 1)));
          if (appends) {
            const auto it = known_.find(name);
            if (it == known_.end() || !it->second.literal || !value.literal) {
              make_ambiguous(name);
              value.text.clear();
            } else {
              value.text = it->second.text + value.text;
            }
          }
          // A value doubled by each assignment would grow without bound:
          // past the bound the variable is left unsettled.
          if (ambiguous_.contains(name) && appends) {
            // left as it is: its value cannot be told
          } else if (value.text.size() <= kMaxValue) {
            known_[name] = std::move(value);
            ambiguous_.erase(name);
          } else {
            known_.erase(name);
          }
        }
        assigned = true;
      } else if (in_prefix && (word == "export" || word == "declare" || word == "local" || word == "readonly" ||
                               word == "typeset")) {
        declaring = true;
      } else if (declaring && word.starts_with('-')) {
        // declare -n makes a name stand for another variable.
        if (word.find('n') != std::string_view::npos) nameref_ = true;
        assigned = true;
      } else if (assignment_shaped && !in_prefix) {
        // An assignment bash may or may not make (after a keyword, in a
        // branch): the name's value can no longer be told.
        make_ambiguous(std::string(word.substr(0, n)));
      }
      // A reserved word before the command (while read f, if read -r x)
      // leaves the command word still to come.
      const bool keyword = in_prefix && !assigned &&
                           (word == "while" || word == "until" || word == "if" || word == "elif" || word == "then" ||
                            word == "do" || word == "else" || word == "!" || word == "time" || word == "{");
      if (in_prefix && !assigned && !keyword) note_data_variables(spans, si, command);
      if (!assigned && !keyword) in_prefix = false;
      // An assignment is judged where its variable is used.
      if (!assigned) note_uncertain(rewritten, span.redirect, changes_folder, out.uncertain);
      if (!assigned && word_given_) {  // and with the variable as the environment has it
        keep_given_words_ = true;
        note_uncertain(rewrite(word, 0), span.redirect, changes_folder, out.uncertain);
        keep_given_words_ = false;
      }
    }
    text.append(command.substr(copied));
    if (overflow_ || text.size() > command.size() + kMaxGrowth) {
      // More was put in than any line needs: the line is read as written,
      // and what it builds counts as a path that cannot be shown.
      UncertainWord word;
      word.uncertain = true;
      word.path_shaped = true;
      word.whole = true;
      out.uncertain.push_back(std::move(word));
      out.text = std::string(command);
      return out;
    }
    out.changed = text != command;
    out.text = std::move(text);
    return out;
  }

 private:
  Value value_of(std::string_view written) {
    // Inside a value $HOME is settled too, so that the value is a literal.
    in_value_ = true;
    std::string v = rewrite(written, 0);
    in_value_ = false;
    if (still_expands(v)) return Value{false, std::move(v)};
    std::string literal = unquoted(v);
    // A leading ~ in an assignment is the home folder.
    if (home_ && (written == "~" || written.starts_with("~/"))) literal = *home_ + literal.substr(1);
    return Value{true, std::move(literal)};
  }

  // The name's value can no longer be told from the text: words that use
  // it are uncertain.
  void make_ambiguous(const std::string& name) {
    known_.erase(name);
    ambiguous_.insert(name);
  }

  // Variables a builtin sets from data the line does not show (read,
  // mapfile, printf -v, getopts) have values that cannot be told; a for
  // loop's variable takes the words of its list, which are read as words
  // of the line.
  void note_data_variables(const std::vector<Span>& spans, std::size_t at, std::string_view command) {
    const std::string name = last_name(command.substr(spans[at].begin, spans[at].end - spans[at].begin));
    const bool reads = name == "read" || name == "mapfile" || name == "readarray" || name == "getopts";
    const bool prints = name == "printf";
    const bool loops = name == "for" || name == "select";
    if (!reads && !prints && !loops) return;
    bool after_v = false;
    for (std::size_t k = at + 1; k < spans.size() && !spans[k].command_start; ++k) {
      if (spans[k].redirect) continue;
      const std::string_view w = command.substr(spans[k].begin, spans[k].end - spans[k].begin);
      bool is_name = !w.empty() && name_start(w[0]);
      for (const char c : w) is_name = is_name && name_char(c);
      if (loops) {
        if (is_name) known_.erase(std::string(w));
        return;
      }
      if (prints) {
        if (after_v && is_name) make_ambiguous(std::string(w));
        after_v = w == "-v";
        if (!after_v && !w.starts_with('-')) return;
        continue;
      }
      if (is_name) make_ambiguous(std::string(w));
    }
    if (name == "mapfile" || name == "readarray") make_ambiguous("MAPFILE");
    if (name == "read") make_ambiguous("REPLY");
  }

  std::optional<std::string> literal_of(const std::string& name) const {
    if (const auto it = known_.find(name); it != known_.end()) {
      if (it->second.literal) return it->second.text;
      return std::nullopt;
    }
    if (name == "HOME" && home_) return *home_;
    if (name == "PWD" && cwd_ && !moved_) return *cwd_;
    return std::nullopt;
  }

  // The word with what the line settles put in.
  std::string rewrite(std::string_view w, unsigned depth) {
    std::string out;
    bool in_double = false;
    std::size_t i = 0;
    while (i < w.size()) {
      if (out.size() > w.size() + kMaxGrowth) {
        overflow_ = true;
        return std::string(w);
      }
      const char c = w[i];
      if (c == '\\') {
        out.append(w.substr(i, 2));
        i += 2;
        continue;
      }
      if (c == '\'' && !in_double) {
        const std::size_t q = w.find('\'', i + 1);
        const std::size_t end = q == std::string_view::npos ? w.size() : q + 1;
        out.append(w.substr(i, end - i));
        i = end;
        continue;
      }
      if (c == '"') {
        in_double = !in_double;
        out.push_back(c);
        ++i;
        continue;
      }
      if (c == '$' && i + 1 < w.size() && name_start(w[i + 1])) {
        std::size_t j = i + 1;
        while (j < w.size() && name_char(w[j])) ++j;
        const std::string name(w.substr(i + 1, j - i - 1));
        if (const auto it = known_.find(name); it != known_.end()) {
          out += it->second.literal ? quoted_for(it->second.text, in_double) : it->second.text;
        } else if (const std::optional<std::string> value =
                       name == "PWD" || (in_value_ && name == "HOME") ? literal_of(name) : std::nullopt) {
          out += quoted_for(*value, in_double);
        } else {
          out.append(w.substr(i, j - i));
        }
        i = j;
        continue;
      }
      const bool opens = (c == '$' && i + 1 < w.size() && (w[i + 1] == '(' || w[i + 1] == '{')) || c == '`';
      if (!opens) {
        out.push_back(c);
        ++i;
        continue;
      }
      const std::size_t end = construct_end(w, i);
      if (end == std::string_view::npos || depth >= kMaxDepth) {
        const std::size_t stop = end == std::string_view::npos ? w.size() : end;
        out.append(w.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (c == '$' && w[i + 1] == '{') {
        out += parameter(w.substr(i + 2, end - i - 3), w.substr(i, end - i), in_double, depth);
      } else if (c == '$' && i + 2 < w.size() && w[i + 2] == '(') {
        out.append(w.substr(i, end - i));  // arithmetic gives a number
      } else {
        const bool backquoted = c == '`';
        const std::string_view body = backquoted ? w.substr(i + 1, end - i - 2) : w.substr(i + 2, end - i - 3);
        const std::string inner = rewrite(body, depth + 1);
        if (const std::optional<std::string> printed = output_of(inner)) {
          out += quoted_for(*printed, in_double);
        } else {
          out += backquoted ? "`" + inner + "`" : "$(" + inner + ")";
        }
      }
      i = end;
    }
    return out;
  }

  // "${...}" with `inner` between the braces.
  std::string parameter(std::string_view inner, std::string_view written, bool in_double, unsigned depth) {
    std::size_t n = 0;
    while (n < inner.size() && name_char(inner[n])) ++n;
    if (n == 0 || !name_start(inner[0])) return std::string(written);
    const std::string name(inner.substr(0, n));
    if (n < inner.size() && default_form(inner.substr(n))) {
      return value_or_word(name, inner.substr(n), written, in_double, depth);
    }
    if (n == inner.size()) {
      if (const auto it = known_.find(name); it != known_.end()) {
        return it->second.literal ? quoted_for(it->second.text, in_double) : it->second.text;
      }
      if (name == "PWD" || (in_value_ && name == "HOME")) {
        if (const std::optional<std::string> value = literal_of(name)) return quoted_for(*value, in_double);
      }
      return std::string(written);
    }
    if (inner[n] == ':') {
      if (const std::optional<std::string> value = literal_of(name)) {
        if (const std::optional<std::string> cut = substring(*value, inner.substr(n + 1))) {
          return quoted_for(*cut, in_double);
        }
      }
    }
    return std::string(written);
  }

  // "${name-word}" and its kin (":-", "=", ":=", "+", ":+"): the variable's
  // value or the word, expanded. Where the line does not settle which, the
  // word is put in, and the word is read as written too; "=" may set the
  // variable to it, so its later uses cannot be told. "?" runs nothing else.
  std::string value_or_word(const std::string& name, std::string_view form, std::string_view written,
                            bool in_double, unsigned depth) {
    const bool colon = form.front() == ':';
    const char op = form[colon ? 1 : 0];
    const std::string_view word = form.substr(colon ? 2 : 1);
    const std::optional<std::string> value = ambiguous_.contains(name) ? std::nullopt : literal_of(name);
    if (op == '?' || (!value && keep_given_words_)) return std::string(written);
    if (op == '=' && !value) make_ambiguous(name);
    const bool tilde = home_ && word.starts_with('~') && (word.size() == 1 || word[1] == '/');
    const std::string expanded = tilde ? quoted_for(*home_, in_double) + rewrite(word.substr(1), depth + 1)
                                       : rewrite(word, depth + 1);
    word_given_ = word_given_ || !value;
    if (!value) return expanded;
    const bool set = !(colon && value->empty());
    if (op == '+') return set ? expanded : std::string();
    return set ? quoted_for(*value, in_double) : expanded;
  }

  // What a substitution's body prints, when it is plain text the reader
  // can work out: echo and printf of literals, dirname and basename of a
  // literal, readlink and realpath of a path that is there.
  std::optional<std::string> output_of(std::string_view body) {
    if (still_expands(body)) return std::nullopt;
    std::vector<std::string> words;
    for (const Span& span : scan_words(body)) {
      const std::string_view w = body.substr(span.begin, span.end - span.begin);
      if (span.redirect) return std::nullopt;
      std::string u = unquoted(w);
      if (home_ && (w == "~" || w.starts_with("~/"))) u = *home_ + u.substr(1);
      words.push_back(std::move(u));
    }
    // Anything between the words but blanks (a pipe, a list) is a program
    // of its own.
    for (const char c : body) {
      if (c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '\n') {
        return std::nullopt;
      }
    }
    if (words.empty()) return std::nullopt;
    const std::string& program = words[0];
    std::optional<std::string> printed;
    if (program == "pwd" && words.size() == 1) {
      if (!cwd_ || moved_) return std::nullopt;
      printed = *cwd_;
    } else if (program == "echo") {
      std::size_t k = 1;
      while (k < words.size() && (words[k] == "-n" || words[k] == "-E")) ++k;
      if (k < words.size() && words[k].starts_with('-')) return std::nullopt;
      std::string text;
      for (std::size_t first = k; k < words.size(); ++k) {
        if (k > first) text.push_back(' ');
        text += words[k];
      }
      printed = text;
    } else if (program == "printf") {
      if (words.size() < 2 || words[1].starts_with('-')) return std::nullopt;
      printed = formatted(words[1], std::span<const std::string>(words).subspan(2));
    } else if (program == "dirname" && words.size() == 2 && !words[1].starts_with('-')) {
      std::string p = words[1];
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      const std::size_t slash = p.rfind('/');
      printed = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : p.substr(0, slash);
    } else if (program == "basename" && words.size() == 2 && !words[1].starts_with('-')) {
      std::string p = words[1];
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      const std::size_t slash = p.rfind('/');
      printed = slash == std::string::npos ? p : p.substr(slash + 1);
    } else if ((program == "readlink" || program == "realpath") && words.size() >= 2) {
      const std::string& target = words.back();
      bool resolve = program == "realpath";
      for (std::size_t k = 1; k + 1 < words.size(); ++k) {
        if (words[k] == "-f" || words[k] == "-e" || words[k] == "-m" || words[k] == "--canonicalize") {
          resolve = true;
        } else if (words[k] != "-n" && words[k] != "-s" && words[k] != "-q") {
          return std::nullopt;
        }
      }
      if (target.empty() || target.starts_with('-')) return std::nullopt;
      std::string path = target;
      if (!path.starts_with('/')) {
        if (!cwd_ || moved_) return std::nullopt;
        path = *cwd_ + "/" + path;
      }
      if (path.size() >= PATH_MAX || lookups_ >= kMaxLookups) return std::nullopt;
      ++lookups_;
      if (resolve) {
        char buffer[PATH_MAX];
        if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
        printed = std::string(buffer);
      } else {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
        if (n < 0) return std::nullopt;
        printed = std::string(buffer, static_cast<std::size_t>(n));
      }
    }
    if (!printed) return std::nullopt;
    // The shell drops trailing line breaks; other white space would split
    // the word where the text does not show it.
    while (!printed->empty() && printed->back() == '\n') printed->pop_back();
    for (const char c : *printed) {
      if (blank(c) || c == '\n' || c == '\r') return std::nullopt;
    }
    return printed;
  }

  // printf with a format of plain text, %s and %%; the format is used again
  // while arguments are left, as printf does.
  static std::optional<std::string> formatted(const std::string& format, std::span<const std::string> args) {
    std::string out;
    std::size_t next = 0;
    do {
      for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '\\') return std::nullopt;
        if (c != '%') {
          out.push_back(c);
          continue;
        }
        if (i + 1 >= format.size()) return std::nullopt;
        const char conversion = format[++i];
        if (conversion == '%') {
          out.push_back('%');
        } else if (conversion == 's') {
          if (next < args.size()) out += args[next];
          ++next;
        } else {
          return std::nullopt;
        }
      }
      if (out.size() > 4096) return std::nullopt;
    } while (next < args.size() && format.find("%s") != std::string::npos);
    return out;
  }

  // Records the word when what it stands for still depends on an
  // expansion that cannot be evaluated with certainty.
  // A folder change whose target the text cannot show reads nothing; the
  // words after it are read in a folder that is not known (`to_folder`). A
  // substitution by find or ls that is a whole word stands for the files
  // they list, which the reader of found files follows to their folder.
  void note_uncertain(std::string_view w, bool redirect, bool to_folder, std::vector<UncertainWord>& out) const {
    UncertainWord word;
    word.path_shaped = redirect;
    bool uncertain = false;
    bool unsettled = false;
    bool lists_files = false;
    bool literal_text = false;
    bool in_double = false;
    const auto literal = [&](char c, bool wild) {
      word.pattern.text.push_back(c);
      word.pattern.active.push_back(wild);
      literal_text = true;
      if (c == '/') word.path_shaped = true;
    };
    const auto anything = [&] {
      if (word.pattern.text.ends_with("**") && word.pattern.active.back()) return;
      word.pattern.text += "**";
      word.pattern.active.push_back(true);
      word.pattern.active.push_back(true);
    };
    const auto home = [&]() {
      if (!home_) {
        anything();
        return;
      }
      for (const char c : *home_) literal(c, false);
    };
    std::size_t i = 0;
    if (w.starts_with('~') && (w.size() == 1 || w[1] == '/')) {
      word.path_shaped = true;
      home();
      i = 1;
    }
    while (i < w.size()) {
      const char c = w[i];
      if (c == '\\') {
        if (i + 1 < w.size()) literal(w[i + 1], false);
        i += 2;
        continue;
      }
      if (c == '\'' && !in_double) {
        const std::size_t q = w.find('\'', i + 1);
        const std::size_t end = q == std::string_view::npos ? w.size() : q;
        for (std::size_t k = i + 1; k < end; ++k) literal(w[k], false);
        i = end + 1;
        continue;
      }
      if (c == '"') {
        in_double = !in_double;
        ++i;
        continue;
      }
      if (c == '$' && i + 1 < w.size() && name_start(w[i + 1])) {
        std::size_t j = i + 1;
        while (j < w.size() && name_char(w[j])) ++j;
        const std::string_view name = w.substr(i + 1, j - i - 1);
        if (name == "HOME") {
          home();
        } else {
          anything();
          unsettled = true;
          if (cannot_be_told(name)) {
            uncertain = true;
            word.path_shaped = true;
          }
        }
        i = j;
        continue;
      }
      if (c == '$' && i + 1 < w.size() && ((w[i + 1] >= '0' && w[i + 1] <= '9') || w[i + 1] == '@' || w[i + 1] == '*')) {
        // Positional parameters: set --, shift and the caller give them.
        anything();
        uncertain = true;
        word.path_shaped = true;
        i += 2;
        continue;
      }
      const bool opens = (c == '$' && i + 1 < w.size() && (w[i + 1] == '(' || w[i + 1] == '{')) || c == '`';
      if (!opens) {
        literal(c, !in_double && (c == '*' || c == '?' || c == '['));
        ++i;
        continue;
      }
      const std::size_t found = construct_end(w, i);
      const std::size_t end = found == std::string_view::npos ? w.size() : found;
      if (found == std::string_view::npos) {
        uncertain = true;
      } else if (c == '$' && w[i + 1] == '{') {
        const std::string_view inner = w.substr(i + 2, end - i - 3);
        std::size_t n = 0;
        while (n < inner.size() && name_char(inner[n])) ++n;
        if (n == inner.size() && n > 0) {
          if (inner == "HOME") {
            home();
            i = end;
            continue;
          }
          unsettled = true;
          if (cannot_be_told(inner)) {
            uncertain = true;
            word.path_shaped = true;
          }
        } else if (inner.starts_with('#') && inner.size() > 1) {
          // A length: digits.
        } else if (n > 0 && default_form(inner.substr(n))) {
          // The variable's value, or the text given for its absence.
          unsettled = true;
          if (cannot_be_told(inner.substr(0, n))) {
            uncertain = true;
            word.path_shaped = true;
          }
        } else {
          // A cut, a replacement, a change of case, an indirection.
          uncertain = true;
          word.path_shaped = true;
        }
      } else if (c == '$' && i + 2 < w.size() && w[i + 2] == '(') {
        // Arithmetic: a number.
      } else {
        uncertain = true;
        const std::string_view body = c == '`' ? w.substr(i + 1, end - i - 2) : w.substr(i + 2, end - i - 3);
        // The program whose output the word takes: the last of a pipeline.
        std::string_view last = body;
        if (const std::size_t bar = body.rfind('|'); bar != std::string_view::npos) last = body.substr(bar + 1);
        const std::vector<Span> spans = scan_words(last);
        for (const Span& span : spans) {
          const std::string name = last_name(last.substr(span.begin, span.end - span.begin));
          if (name.find('=') != std::string::npos) continue;
          if (prints_paths(name)) word.path_shaped = true;
          if (name == "find" || name == "ls") lists_files = true;
          break;
        }
      }
      anything();
      i = end;
    }
    if (!uncertain && !unsettled) return;
    word.uncertain = uncertain;
    word.whole = !literal_text;
    if (word.whole && !redirect && (to_folder || lists_files)) word.path_shaped = false;
    word.text = std::string(w);
    out.push_back(std::move(word));
  }

  // A variable whose value the line makes unknowable: one it sets where
  // bash may not keep it, the folder after a change the reader does not
  // follow, and the folder before it.
  bool cannot_be_told(std::string_view name) const {
    if (name == "OLDPWD" || (name == "PWD" && moved_)) return true;
    return !ambiguous_.empty() && ambiguous_.contains(std::string(name));
  }

  std::optional<std::string> home_;
  std::optional<std::string> cwd_;
  std::map<std::string, Value> known_;
  // Variables the line sets where bash may or may not keep the value, or
  // from data it does not show.
  std::set<std::string> ambiguous_;
  bool nameref_ = false;  // declare -n: a name stands for another variable
  bool moved_ = false;  // a folder change came earlier on the line
  unsigned lookups_ = 0;
  bool overflow_ = false;  // more was put in than the bound allows
  bool in_value_ = false;  // reading the value of an assignment
  bool word_given_ = false;        // a "${name-word}" of an unsettled variable was put in
  bool keep_given_words_ = false;  // reading the word again with the variable as it stands
};

}  // namespace

bool may_hold_expansions(std::string_view command) {
  if (command.find('$') != std::string_view::npos || command.find('`') != std::string_view::npos) return true;
  // A tilde that names a folder of the shell's stack (~+, ~-, ~N).
  for (std::size_t t = command.find('~'); t != std::string_view::npos; t = command.find('~', t + 1)) {
    if (stack_tilde_length(command.substr(t)) > 0) return true;
  }
  return false;
}

LineValues line_values(std::string_view command, const std::optional<std::string>& home,
                       const std::optional<std::string>& cwd) {
  if (!may_hold_expansions(command)) return LineValues{std::string(command), false, {}};
  return Reader(home, cwd).read(command);
}

}  // namespace korva
