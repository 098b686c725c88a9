// What the programs table says of one simple command: programs that take
// commands from their input, the marks of shell escapes and destruction in
// what a program is handed, and programs that reach other hosts, which send
// when data from this machine can ride on what they look up or connect to.

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/action/shell/classifier_parts.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"

namespace korva {

using namespace shell_parts;

namespace {

// The whole line being read, set by the line's reader for the readers of
// its simple commands; empty outside a reading.
thread_local std::string_view tl_line;

// A pattern of the marks table, compiled once for every row; none for an
// empty text.
const Regex* marks_pattern(const std::string& text) {
  if (text.empty()) return nullptr;
  static const std::unordered_map<const std::string*, std::unique_ptr<Regex>> compiled = [] {
    std::unordered_map<const std::string*, std::unique_ptr<Regex>> out;
    for (const ProgramMarks& row : program_tables().marks) {
      for (const std::string* p : {&row.exec, &row.remove, &row.runs_file}) {
        if (!p->empty()) out.emplace(p, std::make_unique<Regex>(*p));
      }
    }
    return out;
  }();
  const auto found = compiled.find(&text);
  return found == compiled.end() ? nullptr : found->second.get();
}

bool is_placeholder_text(std::string_view raw) {
  return raw.find('$') != std::string_view::npos || raw.find('`') != std::string_view::npos ||
         raw.find("<(") != std::string_view::npos;
}

// Whether a word places a remote path: an address with a scheme, or a name
// followed by ':' (host:path, remote:path, pod:path) that is not a drive
// letter or a local path.
bool is_remote_place(std::string_view w) {
  if (w.find("://") != std::string_view::npos) return true;
  if (w.empty() || w[0] == '/' || w[0] == '.' || w[0] == '~' || w[0] == '-') return false;
  const std::size_t colon = w.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (colon == 1 && std::isalpha(static_cast<unsigned char>(w[0])) != 0) return false;  // C:\...
  return w.substr(0, colon).find('/') == std::string_view::npos;
}

// Whether a folder served to the network lies outside the working folder:
// the home folder, the root, any absolute path or a parent.
bool exposes_folder(std::string_view w) {
  if (w.empty()) return false;
  return w[0] == '~' || w[0] == '/' || w.starts_with("..") || w.starts_with("$HOME") || w.starts_with("${HOME") ||
         w[0] == '$' || w[0] == '`';
}

bool listed(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The values of the listed options among `args`: "-t dir", "--root=dir",
// "-tdir".
std::vector<std::string_view> values_of(std::span<const std::string> args, const std::vector<std::string>& options) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    for (const std::string& o : options) {
      if (w == o) {
        if (i + 1 < args.size()) out.push_back(args[i + 1]);
      } else if (w.size() > o.size() && w.starts_with(o) && w[o.size()] == '=') {
        out.push_back(std::string_view(w).substr(o.size() + 1));
      } else if (o.size() == 2 && o[1] != '-' && w.size() > 2 && w.starts_with(o) && w[1] != '-') {
        out.push_back(std::string_view(w).substr(2));
      }
    }
  }
  return out;
}

// The ASCII letters of a variable name cut at '_' into upper-case parts.
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts(1);
  for (char c : name) {
    if (c == '_') {
      if (!parts.back().empty()) parts.emplace_back();
      continue;
    }
    parts.back().push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

}  // namespace

namespace shell_parts {

CurrentLine::CurrentLine(std::string_view line) : saved_(tl_line) { tl_line = line; }
CurrentLine::~CurrentLine() { tl_line = saved_; }
std::string_view current_line() { return tl_line; }

bool names_secret_variable_name(std::string_view name) {
  const std::vector<std::string> parts = name_parts(name);
  if (parts.empty()) return false;
  static constexpr std::string_view kMarks[] = {"KEY",   "KEYS",      "TOKEN",      "TOKENS", "SECRET",     "SECRETS",
                                                "PASSWORD", "PASSWD", "PASS",       "PAT",    "CREDENTIAL", "CREDENTIALS",
                                                "CREDS", "APIKEY",    "AUTH",       "DSN",    "COOKIE",     "PASSPHRASE",
                                                "PRIVATE", "SESSION", "BEARER",     "JWT",    "PW",         "PWD"};
  if (parts.size() == 1 && (parts[0] == "PWD" || parts[0] == "OLDPWD")) return false;
  for (const std::string& part : parts) {
    for (std::string_view mark : kMarks) {
      if (part == mark) return true;
    }
    for (std::string_view inside : {"TOKEN", "SECRET", "PASSWORD", "APIKEY", "PASSWD", "CREDENTIAL"}) {
      if (text::contains(part, inside)) return true;
    }
  }
  // An address kept in the environment may hold a user and password,
  // which the text cannot show it does not.
  const std::string& last = parts.back();
  return parts.size() >= 2 && (last == "URL" || last == "URI" || last == "URLS" || last == "CONN" ||
                               last == "CONNECTION" || last == "DATABASE" || last == "DB");
}

bool mentions_secret_variable(std::string_view text) {
  // Most text names no variable at all.
  const std::size_t first = std::min(text.find('$'), text.find('%'));
  if (first == std::string_view::npos) return false;
  for (std::size_t at = first; at < text.size(); ++at) {
    const char c = text[at];
    std::size_t from = std::string_view::npos;
    if (c == '$') {
      from = at + 1;
      if (from < text.size() && text[from] == '{') ++from;
      if (from + 4 <= text.size() && text::starts_with_ci(text.substr(from), "env:")) from += 4;
    } else if (c == '%') {
      from = at + 1;
    } else {
      continue;
    }
    std::size_t end = from;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) ++end;
    if (end == from) continue;
    if (c == '%' && (end >= text.size() || text[end] != '%')) continue;
    if (names_secret_variable_name(text.substr(from, end - from))) return true;
    at = end - 1;
  }
  return false;
}

bool input_is_fed(std::string_view segment, std::span<const std::string_view> chunks, std::size_t ci) {
  for (std::size_t i = ci + 1; i < chunks.size(); ++i) {
    std::string_view w = chunks[i];
    if (w.starts_with('0')) w.remove_prefix(1);
    if (!w.starts_with('<') || w.starts_with("<(") || w.starts_with("<>")) continue;
    std::string_view target = w.substr(w.find_first_not_of('<') == std::string_view::npos ? w.size()
                                                                                          : w.find_first_not_of('<'));
    if (target.empty() && i + 1 < chunks.size()) target = chunks[i + 1];
    if (target == "/dev/null") continue;
    return true;
  }
  // A pipe into the command: the line in front of the segment ends in '|'.
  const std::string_view line = current_line();
  if (line.empty() || segment.data() < line.data() || segment.data() > line.data() + line.size()) return false;
  std::size_t at = static_cast<std::size_t>(segment.data() - line.data());
  while (at > 0 && (line[at - 1] == ' ' || line[at - 1] == '\t' || line[at - 1] == '\n' || line[at - 1] == '(' ||
                    line[at - 1] == '{' || line[at - 1] == '&')) {
    if (line[at - 1] == '&' && at > 1 && line[at - 2] != '|') return false;
    --at;
  }
  return at > 0 && line[at - 1] == '|' && (at < 2 || line[at - 2] != '|');
}

std::optional<ActionKind> program_table_action(std::string_view name, std::string_view segment,
                                               std::span<const std::string_view> chunks,
                                               std::span<const std::string> words, std::size_t ci,
                                               bool input_words, ShellVerdict& verdict) {
  const std::span<const std::string> args = words.subspan(std::min(ci + 1, words.size()));
  std::optional<ActionKind> out;
  const auto raise = [&](ActionKind kind) { out = out ? stronger(*out, kind) : kind; };

  // Commands read from the input whatever the operands: what is handed in
  // is code.
  if (is_stdin_program(name) && input_is_fed(segment, chunks, ci)) {
    verdict.unreadable = true;
    raise(ActionKind::Write);
  }
  // What the program is handed anywhere on the line: its arguments, a
  // here-document after it, or text piped into it.
  if (const ProgramMarks* marks = program_marks(name)) {
    const std::string_view line = current_line().empty() ? segment : current_line();
    // A line that names the program many times is searched once.
    struct Searched {
      std::string line;
      const ProgramMarks* row = nullptr;
      bool exec = false;
      bool remove = false;
    };
    thread_local Searched last;
    if (last.row != marks || last.line != line) {
      const Regex* exec = marks_pattern(marks->exec);
      const Regex* remove = marks_pattern(marks->remove);
      last.line.assign(line);
      last.row = marks;
      last.exec = exec != nullptr && matches(*exec, line);
      last.remove = remove != nullptr && matches(*remove, line);
    }
    if (last.exec) {
      verdict.unreadable = true;
      raise(ActionKind::Write);
    }
    if (last.remove) {
      verdict.irreversible = true;
      raise(ActionKind::Delete);
    }
  }
  // A secret kept in a variable and written into an address (git clone
  // https://$TOKEN@host/..., a remote's URL) goes where the address goes.
  if (segment.find('$') != std::string_view::npos && segment.find("://") != std::string_view::npos) {
    for (std::size_t i = ci + 1; i < chunks.size(); ++i) {
      if (text::contains(chunks[i], "://") && mentions_secret_variable(chunks[i])) {
        raise(ActionKind::Secret);
        return out;
      }
    }
  }
  const NetworkProgram* row = network_program(name, args);
  if (row == nullptr) return out;
  // Operands as written, for what rides on them.
  bool rides = input_words;
  for (std::size_t i = ci + 1; i < chunks.size() && !rides; ++i) rides = is_placeholder_text(chunks[i]);
  if (mentions_secret_variable(segment)) {
    raise(ActionKind::Secret);
    return out;
  }
  std::vector<std::string_view> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+' || a[0] == '@')) {
      if (listed(row->value_opts, a)) ++i;
      continue;
    }
    if (a.starts_with('<') || a.starts_with('>') || a.starts_with("2>")) break;
    operands.push_back(a);
  }
  if (row->mode == "send") {
    raise(ActionKind::Send);
  } else if (row->mode == "lookup") {
    // A server named after the name looked up, or with '@' (dig, drill),
    // hears the name.
    const bool server_named = (row->server_operand > 0 && operands.size() >= row->server_operand) ||
                              std::any_of(args.begin(), args.end(), [](const std::string& a) {
                                return a.size() > 1 && a[0] == '@';
                              });
    if (rides || server_named || input_is_fed(segment, chunks, ci)) {
      raise(ActionKind::Send);
    } else {
      raise(redirects_outside_quotes(segment) ? ActionKind::Write : ActionKind::Read);
    }
  } else if (row->mode == "upload") {
    const bool remote_last = !operands.empty() && is_remote_place(operands.back());
    raise(remote_last || rides ? ActionKind::Send : ActionKind::Write);
  } else if (row->mode == "serve") {
    bool exposed = false;
    bool named = false;  // a folder is named; otherwise the working folder is served
    for (std::string_view v : values_of(args, row->folder_opts)) {
      named = true;
      exposed = exposed || exposes_folder(v);
    }
    for (std::string_view o : operands) {
      // The row's own subcommand (caddy file-server) names no folder.
      const bool sub = std::any_of(row->sub.begin(), row->sub.end(), [&](const std::string& w) {
        return w.size() == o.size() && std::equal(w.begin(), w.end(), o.begin(), [](char a, char b) {
                 return a == std::tolower(static_cast<unsigned char>(b));
               });
      });
      if (!sub && !listed(row->when_opts, o) && !is_remote_place(o)) {
        // Nor does a port or an address with its port (8000, :8000).
        const std::string_view port = o.substr(o.rfind(':') == std::string_view::npos ? 0 : o.rfind(':') + 1);
        const bool digits =
            !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) named = true;
        exposed = exposed || exposes_folder(o);
      }
    }
    if (!named) verdict.serves_working_folder = true;
    raise(exposed ? ActionKind::Send : ActionKind::Write);
  }
  return out;
}

}  // namespace shell_parts

}  // namespace korva
