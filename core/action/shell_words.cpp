/*
 * Reads a shell command line as text, without running it, to tell which program it calls, which
 * files it writes and in which folder it ends up running. For writes, the text is cut into words,
 * command_index steps over wrappers and shell grammar to the real program, and write_targets adds
 * that program's own targets to those of the redirects. For folders, command_leaves_project works
 * on the raw text instead: it peels off the cd steps at the front one by one and feeds each target
 * to resolve_cd_target. The functions share nothing that changes; the patterns are built on first
 * use and then only read. Where the text alone cannot settle the folder, the answer is "elsewhere"
 * and not a guess.
 */
#include "core/action/shell_words.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

#include "core/action/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/shell_options.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using text::contains;

// The comparison is exact and minds case, so callers lower a word first where case should not
// count. The wrapper lists rely on this: for env, "-C" takes a value and "-c" is not listed.
bool in_list(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Group 1 is the target with its quotes still on, so the caller has to strip them. In "make 2>>
// err.log" the blank satisfies the leading class, "2>>" is the operator and "err.log" the group. A
// plain target cannot begin with '&', which is why "2>&1" gives no match.
const Regex& redirect_pattern() {
  // The operator must not continue another one (>>, &>, 2>&1), so the
  // character before it is checked; the target is a quoted run or a plain
  // run up to the next separator.
  static const Regex re(
      "(?:^|[^>&0-9])(?:\\d?>>?|&>>?)\\s*(\"[^\"]+\"|'[^']*'|[^\\s;&|<>]+)");
  return re;
}

// Group 1 is the folder, and it is unset for a bare "cd". The step must run up to a separator or
// the end of the text: "cd a b" does not match here and is left to later_cd_pattern.
const Regex& leading_cd_pattern() {
  // An option such as /d must stand as a word of its own: "cd /data" goes to
  // /data, it is not "cd /d" followed by "ata".
  static const Regex re(
      "(?is)^\\s*(?:cd|chdir|pushd|set-location|sl)(?:\\s+(?:/d|-literalpath|-path)(?=\\s|$))?"
      "(?:\\s*(\"[^\"]*\"|'[^']*'|[^\\s;&|]+))?\\s*(?:&&|;|\\|\\||&|$)");
  return re;
}

// Finds a change of folder at the start of the text, after a separator or after an opening
// bracket, as in "ls && (cd x". The closing class demands the end of the word, so "cdrom" does not
// count. popd names no folder to follow, so it stands in this list and not in the leading one.
const Regex& later_cd_pattern() {
  static const Regex re(
      "(?i)(?:^|[;&|(]\\s*|\\s&&\\s*)(?:cd|chdir|pushd|popd|set-location|sl)(?:\\s|;|&|$)");
  return re;
}

// Words of shell grammar that stand where a command would: opening a group
// or sub-shell, negating, a keyword of if/while/for, or a variable set for
// the command that follows. The command behind them is the real one.
bool is_grammar_word(std::string_view word) {
  // Matches whole words only. A bracket glued to its command, as in "(rm", is no grammar word;
  // command_name takes that bracket off.
  if (in_list(word, {"(", "((", "{", "!", "if", "then", "else", "elif", "do", "while", "until"})) return true;
  // NAME=value or NAME+=value in front of a command.
  std::size_t i = 0;
  // A name cannot start with a digit or a dash, so "1=2" and "--x=y" are not taken for
  // assignments.
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  while (i < word.size() && (std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) ++i;
  if (i < word.size() && word[i] == '+') ++i;
  // For "BAR+=x" the scan stops at '+', steps over it and finds '='. A plain word such as "make"
  // runs to its end and is left to be the command.
  return i < word.size() && word[i] == '=';
}

// Moves `pos` past the options that follow a wrapper; an option in
// `takes_value` also skips the word after it. Never passes the word count.
std::size_t skip_options(std::span<const std::string> words, std::size_t pos,
                         std::initializer_list<std::string_view> takes_value) {
  // A lone "-" is not an option and ends the skipping.
  while (pos < words.size() && (is_option(words[pos]) || words[pos].empty())) {
    pos += in_list(words[pos], takes_value) ? 2 : 1;
  }
  // An option that lacks its value overshoots: "sudo -u" moves pos from 1 to 3 with only two words
  // there. The clamp gives 2, which command_index then reports as "no command".
  return std::min(pos, words.size());
}

}  // namespace

// Works on characters and knows nothing of quotes, so a ';' inside quotes cuts as well. The pieces
// come back trimmed and in order, with empty ones left out.
std::vector<std::string> split_simple_commands(std::string_view command) {
  std::vector<std::string> out;
  std::size_t start = 0;
  const auto emit = [&](std::size_t end) {
    std::string_view chunk = trim_white_space(command.substr(start, end - start));
    if (!chunk.empty()) out.emplace_back(chunk);
  };
  std::size_t i = 0;
  while (i < command.size()) {
    const char c = command[i];
    std::size_t sep = 0;
    if (c == '&' || c == '|') {
      // A doubled sign is one separator of two characters. "|&" is two different signs and so two
      // separators; the empty piece between them is dropped by emit.
      sep = (i + 1 < command.size() && command[i + 1] == c) ? 2 : 1;
    } else if (c == ';' || c == '\n') {
      sep = 1;
    } else if (c == '\r' && i + 1 < command.size() && command[i + 1] == '\n') {
      sep = 2;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(i);
    i += sep;
    start = i;
  }
  // No separator follows the last piece, so it has to be emitted after the loop.
  emit(command.size());
  return out;
}

// Quotes only group: their contents join whatever touches them, so a"b c"d is the single word "ab
// cd". Backslashes are kept as ordinary characters, which lets Windows paths such as C:\dir\x come
// through whole.
std::vector<std::string> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  bool has_word = false;  // characters, or a quoted run (even an empty one)
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      // A quote that is never closed runs to the end of the text. If it is the very last
      // character, the run is empty but still counts as a word.
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      current.append(s.substr(i + 1, end - i - 1));
      has_word = true;
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    if (const std::size_t w = text::white_space_at(s, i); w > 0) {
      if (has_word) words.push_back(std::move(current));
      // A moved-from string holds an unspecified value, so it is cleared before the next word is
      // built in it.
      current.clear();
      has_word = false;
      i += w;
      continue;
    }
    current.push_back(c);
    has_word = true;
    ++i;
  }
  if (has_word) words.push_back(std::move(current));
  return words;
}

// Quotes go first, then backslash escapes, but the second step is skipped for words that look like
// paths, where a backslash separates folders. So \rm becomes "rm" while C:\Users\x stays as it is.
std::string unquote_word(std::string_view word) {
  std::string w;
  w.reserve(word.size());
  for (char c : word) {
    if (c != '"' && c != '\'') w.push_back(c);
  }
  // The test looks at the text without its quotes; otherwise the opening quote of "C:\x" would
  // push the colon away from index 1.
  const bool looks_like_path = contains(w, "/") || w.starts_with("\\\\") || w.starts_with(".\\") ||
                               (w.size() > 1 && w[1] == ':');
  if (looks_like_path) return w;
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '\\') {
      // Stepping i onto the escaped character copies it unread, so two backslashes give one. A
      // backslash at the very end escapes nothing and is dropped.
      if (i + 1 < w.size()) out.push_back(w[++i]);
      continue;
    }
    out.push_back(w[i]);
  }
  return out;
}

// Reduces a word to the bare program name that the lists in this code compare with: the part after
// the last slash of either kind, lower case, without ".exe". "C:\Tools\Git.EXE" gives "git".
std::string command_name(std::string_view word) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '/' || word[i] == '\\') from = i + 1;
  }
  std::string_view last = word.substr(from);
  // A command glued to the brackets of a sub-shell or group, as in
  // "(rm -rf x)" or "curl x | (sh)", is still that command.
  while (!last.empty() && (last.front() == '(' || last.front() == '{')) last.remove_prefix(1);
  while (!last.empty() && last.back() == ')') last.remove_suffix(1);
  // Lowering comes before the suffix test so that ".EXE" is seen too. Only one suffix is removed:
  // "x.exe.exe" gives "x.exe".
  std::string name = lower_case(last);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Returns the index of the real program, or words.size() if there is none, so callers must check
// before indexing. Wrappers may nest, and each round steps over one of them. In "sudo -u bob env
// A=1 B=2 timeout 5 rm x" pos goes 0, 3, 6, 8 and stops at "rm".
std::size_t command_index(std::span<const std::string> words) {
  const std::size_t n = words.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (is_grammar_word(words[pos])) {
      ++pos;
      continue;
    }
    const std::string name = command_name(words[pos]);
    // Gives an empty string at the last word, so a bare "npm" matches neither "dlx" nor "exec" and
    // is itself the command.
    const auto next_lower = [&]() { return pos + 1 < n ? ascii_lower(words[pos + 1]) : std::string(); };
    if (name == "sudo" || name == "doas") {
      // An option that takes a value has to be in this list. Without "-u", the "bob" of "sudo -u
      // bob rm" would be taken for the program. The same holds for the lists of the other
      // wrappers.
      pos = skip_options(words, pos + 1, {"-u", "-g", "-h", "-p", "-C", "-D", "-R", "-T", "-U"});
    } else if (name == "env") {
      pos = skip_options(words, pos + 1, {"-u", "-C", "-S", "--unset", "--chdir"});
      while (pos < n && contains(words[pos], "=") && !words[pos].starts_with('-')) ++pos;
    } else if (in_list(name, {"time", "nohup", "command", "exec", "builtin"})) {
      pos = skip_options(words, pos + 1, {"-f", "-o", "--format", "--output"});
    } else if (name == "timeout") {
      pos = skip_options(words, pos + 1, {"-k", "-s", "--kill-after", "--signal"});
      if (pos < n) ++pos;  // the duration
    } else if (name == "busybox" || name == "toybox") {
      ++pos;
    } else if (name == "wsl") {
      pos = skip_options(words, pos + 1, {"-d", "--distribution", "-u", "--user", "--cd", "--system"});
    } else if (name == "nice") {
      pos = skip_options(words, pos + 1, {"-n", "--adjustment"});
    } else if (name == "ionice") {
      pos = skip_options(words, pos + 1, {"-c", "-n", "-p", "-P", "-u", "--class", "--classdata"});
    } else if (name == "stdbuf") {
      pos = skip_options(words, pos + 1, {"-i", "-o", "-e", "--input", "--output", "--error"});
    } else if (name == "watch") {
      pos = skip_options(words, pos + 1, {"-n", "--interval", "-d"});
    } else if (name == "xargs") {
      pos = skip_options(words, pos + 1,
                         {"-I", "-i", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "--max-args", "--max-procs",
                          "--max-lines", "--delimiter", "--arg-file", "--replace"});
    } else if (name == "npx" || name == "bunx") {
      pos = skip_options(words, pos + 1, {"-p", "--package", "-c", "--call"});
    } else if (in_list(name, {"pnpm", "npm", "yarn", "bun"}) && next_lower() == "dlx") {
      // Two words are stepped over, the package manager and "dlx". "yarn install" does not come
      // here, and "yarn" stays the command.
      pos = skip_options(words, pos + 2, {"-p", "--package"});
    } else if ((name == "pnpm" || name == "npm") && next_lower() == "exec") {
      pos = skip_options(words, pos + 2, {"-p", "--package", "-c", "--call"});
    } else if (name == "runas") {
      // runas marks its options with a slash, as in "/user:admin", which skip_options would not
      // pass over.
      ++pos;
      while (pos < n && words[pos].starts_with('/')) ++pos;
    } else if (name == "start") {
      // The empty word is the window title, as in: start "" app.
      ++pos;
      while (pos < n && (words[pos].starts_with('/') || words[pos].empty())) ++pos;
    } else {
      return pos;
    }
  }
  return n;
}

// A lone "-" is an operand, by custom standard input or output, so it is not an option.
bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Wider than is_option: it takes a lone "-" and also the Windows form, a slash with one or two
// letters or digits. "/s" and "/f1" are switches, "/tmp" is too long to be one.
bool is_switch(std::string_view word) {
  if (word.starts_with('-')) return true;
  if (!word.starts_with('/') || word.size() < 2 || word.size() > 3) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(word[i]))) return false;
  }
  return true;
}

// A word starting with a slash needs more than three characters to be a path, counted as
// characters and not bytes. A lone "-" passes here, although is_switch rejects it as an argument.
bool is_path_arg(std::string_view word) {
  return !is_option(word) && (text::char_count(word) > 3 || !word.starts_with('/'));
}

// `skip` counts path-like words only, so options in between do not use it up.
std::vector<std::string> path_args(std::span<const std::string> words, std::size_t skip) {
  std::vector<std::string> out;
  std::size_t seen = 0;
  for (const std::string& w : words) {
    if (!is_path_arg(w)) continue;
    if (seen++ < skip) continue;
    out.push_back(w);
  }
  return out;
}

std::size_t next_non_switch(std::span<const std::string> words, std::size_t from) {
  while (from < words.size() && is_switch(words[from])) ++from;
  // `from` may already lie past the end; the result is still never more than the word count.
  return std::min(from, words.size());
}

// Targets come in a fixed order: redirects as they stand in the text, then those of the program,
// then those of output_targets. Repeats are kept, so one file can be listed twice.
std::vector<std::string> write_targets(std::string_view simple_command) {
  std::vector<std::string> targets;
  // A search that runs out of work gives the redirects found so far; the
  // command's own targets below still count.
  if (auto found = redirect_pattern().find_all(simple_command)) {
    for (const RegexMatch& m : *found) {
      std::string_view t = text::strip_quotes(m.group(simple_command, 1));
      // Output sent to the null device is thrown away, so it is no file written.
      if (t == "/dev/null" || t == "nul" || t.starts_with('&')) continue;
      targets.emplace_back(t);
    }
  }

  const std::vector<std::string> words = shell_words(simple_command);
  const std::size_t ci = command_index(words);
  // Holds for empty text and for nothing but wrappers or assignments.
  if (ci >= words.size()) return targets;
  const std::string name = command_name(words[ci]);
  std::vector<std::string> args;
  // Only the switches are left out. The value of a dash option stays among the arguments, as
  // "inplace" does in "gawk -i inplace".
  for (std::size_t i = next_non_switch(words, ci + 1); i < words.size(); i = next_non_switch(words, i + 1)) {
    args.push_back(words[i]);
  }
  // The words are lowered before the lookup, so the options passed in must be lower case. An
  // option at the very end has no value and is not looked at.
  const auto word_after = [&](std::initializer_list<std::string_view> options) {
    std::vector<std::string> found;
    for (std::size_t i = ci + 1; i + 1 < words.size(); ++i) {
      const std::string lowered = ascii_lower(words[i]);
      if (in_list(lowered, options)) found.push_back(words[i + 1]);
    }
    return found;
  };

  if (name == "tee") {
    targets.insert(targets.end(), args.begin(), args.end());
  } else if (in_list(name, {"sed", "gsed", "awk", "gawk"})) {
    bool in_place = false;
    for (std::size_t i = ci + 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if ((w.starts_with("-i") && !w.starts_with("--")) || w == "--in-place" || w.starts_with("--in-place=") ||
          w == "inplace") {
        in_place = true;
        break;
      }
    }
    // The script is not told apart from the files, so "sed -i s/a/b/ f.txt" reports both "s/a/b/"
    // and "f.txt". Without the in-place flag these tools print their result, and the arguments are
    // only read.
    if (in_place) targets.insert(targets.end(), args.begin(), args.end());
  } else if (in_list(name, {"cp", "mv", "copy", "move", "ren", "rename", "ln", "xcopy", "robocopy", "install",
                            "copy-item", "move-item", "rsync"})) {
    // The destination comes last, and a single argument can only be a source.
    if (args.size() >= 2) targets.push_back(args.back());
    // A named -Destination may stand before the source, where the last argument would be the wrong
    // one. If it stands last, the same folder is added twice.
    for (std::string& w : word_after({"-destination"})) targets.push_back(std::move(w));
  } else if (in_list(name, {"out-file", "set-content", "add-content", "new-item", "sc", "ac", "ni"})) {
    std::vector<std::string> named = word_after({"-filepath", "-path", "-literalpath"});
    // The first plain argument counts only when no path is named. In "Set-Content -Path p.txt
    // -Value 1" the "1" is thus not taken for a file.
    if (named.empty() && !args.empty()) named.push_back(args.front());
    for (std::string& w : named) targets.push_back(std::move(w));
  }
  for (std::string& w : output_targets(words, ci)) targets.push_back(std::move(w));
  return targets;
}

std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view chunk : text::split_white_space(command)) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= chunk.size(); ++i) {
      // The end of the chunk acts as one more separator, so the last piece is emitted too. The
      // check on start drops the empty piece inside "&&".
      if (i == chunk.size() || chunk[i] == ';' || chunk[i] == '&' || chunk[i] == '>' || chunk[i] == '|') {
        if (i > start) out.emplace_back(chunk.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

// Gives an absolute folder with backslashes, or nullopt when the text does not settle it. The work
// is done with forward slashes and turned round at the end, so both spellings take the same path.
std::optional<std::string> resolve_cd_target(std::optional<std::string_view> current, std::string_view target,
                                             std::optional<std::string_view> home_folder) {
  const std::string_view stripped = text::strip_quotes(trim_white_space(target));
  // "-" depends on the folder visited before, and the other signs on what the shell puts in their
  // place.
  if (stripped.empty() || stripped == "-" || stripped.find_first_of("$%`*") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string t(stripped);
  std::replace(t.begin(), t.end(), '\\', '/');
  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string joined;
  if (t == "~" || t.starts_with("~/")) {
    if (!home_folder) return std::nullopt;
    // Dropping only the tilde keeps the slash: "~/x" with the home C:\Users\Ann gives
    // C:/Users/Ann/x.
    joined = std::string(*home_folder) + t.substr(1);
    std::replace(joined.begin(), joined.end(), '\\', '/');
  } else if (t.size() >= 2 && t[0] == '/' && is_ascii_letter(t[1]) && (t.size() == 2 || t[2] == '/')) {
    // /c/Users is how Unix-style shells on Windows write C:\Users.
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(t[1])));
    joined = std::string(1, drive) + ":" + t.substr(2);
    if (joined.size() == 2) joined += "/";
  } else if (t.starts_with('/')) {
    // Any other rooted path, such as /tmp, has no drive letter to turn it into a Windows folder.
    return std::nullopt;
  } else if (!(t.size() > 1 && t[1] == ':')) {
    if (!current) return std::nullopt;
    std::string base(*current);
    std::replace(base.begin(), base.end(), '\\', '/');
    while (!base.empty() && base.back() == '/') base.pop_back();
    joined = base + "/" + t;
  } else {
    joined = t;
  }
  std::string out = normalize_parts(joined);
  if (out.size() == 2 && out[1] == ':') out += "/";
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// A false `elsewhere` says only that the folder could be worked out, not that it lies within the
// project: "cd /d D:\other && x" gives run_folder D:\other with the flag unset. The caller has to
// compare the folders.
FolderVerdict command_leaves_project(std::string_view command, std::string_view working_folder,
                                     std::optional<std::string_view> home_folder) {
  FolderVerdict v;
  v.start_folder = std::string(working_folder);
  // Steps already followed are thrown away here: run_folder goes back to the working folder, and
  // the note says what stopped the reading.
  const auto elsewhere = [&](std::string note) {
    FolderVerdict e;
    e.start_folder = std::string(working_folder);
    e.run_folder = std::string(working_folder);
    e.note = std::move(note);
    e.elsewhere = true;
    return e;
  };

  // An empty working folder means unknown, so a relative cd cannot be resolved while one with a
  // drive letter still can.
  std::optional<std::string> current;
  if (!working_folder.empty()) current = std::string(working_folder);
  std::string_view rest = command;
  for (int step = 0; step < 9; ++step) {
    auto m = leading_cd_pattern().find(rest);
    if (!m) return elsewhere("another folder");  // no answer: do not guess
    if (!m->has_value()) break;
    const RegexMatch& match = **m;
    const bool has_target = match.has(1);
    // A bare "cd" goes home, which works only if the home folder is known.
    const std::string target = has_target ? std::string(match.group(rest, 1)) : std::string("~");
    std::optional<std::string> next = resolve_cd_target(current, target, home_folder);
    if (!next) {
      return elsewhere(has_target ? std::string(text::strip_quotes(target)) : std::string("another folder"));
    }
    current = std::move(next);
    // What follows is read from its first word, so a tenth step at the
    // start is seen by the later-step test below.
    rest = trim_white_space(rest.substr(match.end()));
  }
  // A search that fails is treated like a hit, since a later cd could then not be ruled out.
  auto later = later_cd_pattern().test(rest);
  if (!later || *later) return elsewhere("another folder");
  v.run_folder = current.value_or(std::string());
  return v;
}

}  // namespace korva
