// What in a command's text reaches for secrets: credentials pasted into it,
// variables and /proc files that hold them, words that name secret files,
// and files a web call sends.

#include "core/action/shell/classifier_parts.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "core/action/path_class.hpp"
#include "core/action/path_pattern.hpp"
#include "core/action/secret_signs.hpp"
#include "core/action/shell/braces.hpp"
#include "core/action/shell/options.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {

using namespace shell_parts;

namespace {

using text::contains;

}  // namespace

namespace shell_parts {

const Regex& secret_variable_pattern() {
  static const Regex re(
      "(?i)[$%]\\{?env:?[A-Za-z0-9_]*(key|token|secret|password|passwd)|[$]\\{?[A-Za-z0-9_]*(key|token|secret|"
      "password|passwd)\\b");
  return re;
}

// Credentials pasted into a command: a model provider's secret key, Amazon
// access key ids (long-lived and temporary), GitHub tokens (classic and
// fine-grained), Slack tokens, Stripe's live and test secret and restricted
// keys, GitLab, npm, PyPI, Hugging Face, SendGrid and Google API keys, and
// a PEM private key. Case matters. JSON Web Tokens are found by
// has_web_token.
const Regex& secret_token_pattern() {
  static const Regex re(
      "sk-[A-Za-z0-9_-]{16,}"
      "|(?:AKIA|ASIA|AGPA|AIDA|AROA|ANPA)[0-9A-Z]{16}"
      "|gh[pousr]_[A-Za-z0-9]{30,}"
      "|github_pat_[A-Za-z0-9_]{22,}"
      "|xox[bpaers]-[A-Za-z0-9-]{10,}"
      "|xapp-[0-9]-[A-Za-z0-9-]{10,}"
      "|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,}"
      "|whsec_[A-Za-z0-9]{20,}"
      "|glpat-[A-Za-z0-9_-]{20,}"
      "|npm_[A-Za-z0-9]{36}"
      "|pypi-[A-Za-z0-9_-]{50,}"
      "|hf_[A-Za-z0-9]{30,}"
      "|SG\\.[A-Za-z0-9_-]{16,}\\.[A-Za-z0-9_-]{16,}"
      "|AIza[0-9A-Za-z_-]{35}"
      "|-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----");
  return re;
}

// Whether the text holds a piece every credential of the pattern above
// begins with, so that the pattern is run only where it can meet. One walk
// over the text: each piece begins or ends with one of a few bytes that
// are rare in commands ('A', 'x', '-', '_', '.'), and only there is the
// text looked at further.
bool may_hold_secret_token(std::string_view command) {
  static constexpr std::array<bool, 256> kMarkBytes = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : {'A', 'x', '-', '_', '.'}) t[c] = true;
    return t;
  }();
  // Byte by byte, from the byte after the mark: most marks meet no piece
  // and are left at the first byte compared.
  const auto at = [&](std::size_t i, std::string_view piece) {
    if (command.size() - i < piece.size()) return false;
    for (std::size_t k = 1; k < piece.size(); ++k) {
      if (command[i + k] != piece[k]) return false;
    }
    return true;
  };
  // Whether the piece ends with byte i, compared from the byte before it.
  const auto ends_at = [&](std::size_t i, std::string_view piece) {
    if (i + 1 < piece.size()) return false;
    const std::size_t start = i + 1 - piece.size();
    for (std::size_t k = piece.size() - 1; k-- > 0;) {
      if (command[start + k] != piece[k]) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (!kMarkBytes[static_cast<unsigned char>(command[i])]) continue;
    switch (command[i]) {
      case 'A':
        for (std::string_view piece : {"AKIA", "ASIA", "AGPA", "AIDA", "AROA", "ANPA", "AIza"}) {
          if (at(i, piece)) return true;
        }
        break;
      case 'x':
        if (at(i, "xox") || at(i, "xapp-")) return true;
        break;
      case '-':
        if (at(i, "-----BEGIN") || ends_at(i, "sk-") || ends_at(i, "glpat-") || ends_at(i, "pypi-")) return true;
        break;
      case '_':
        if (at(i, "_live_") || at(i, "_test_")) return true;
        if (ends_at(i, "github_pat_") || ends_at(i, "whsec_") || ends_at(i, "npm_") || ends_at(i, "hf_")) return true;
        // gh followed by one of p, o, u, s, r and '_'.
        if (i >= 3 && command[i - 3] == 'g' && command[i - 2] == 'h' &&
            std::string_view("pousr").find(command[i - 1]) != std::string_view::npos) {
          return true;
        }
        break;
      case '.':
        if (ends_at(i, "SG.")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Programs made to print the whole environment, which holds the agent's
// and the person's keys: awk's ENVIRON, perl's %ENV, Python's os.environ,
// Ruby's ENV, node's process.env taken whole, PHP's getenv() and $_ENV,
// jq's (and its kin's) env and $ENV, ps with BSD's e, and export, declare
// or typeset listing what is exported. Code that reads one variable whose
// name marks a secret (os.environ["API_KEY"], $ENV.GITHUB_TOKEN) prints
// that secret.
//
// Each family is its own pattern, run only when the text holds the word
// the pattern cannot match without: one pattern of all of them has no
// word to look for first and is tried at every position of every line.
namespace {

// ENVIRON, %ENV and Ruby's ENV: every one holds "ENV".
const Regex& environment_word_pattern() {
  static const Regex re(
      "\\bENVIRON\\b|%ENV\\b|\\bENV\\.(?:to_[ahs]|inspect|each|keys|values|map|select|sort|dup|clone)\\b|"
      "\\b(?:p|pp|puts|print)\\s*\\(?\\s*ENV\\b(?!\\s*\\[)");
  return re;
}

// os.environ, process.env, Deno.env and Bun.env: every one holds ".env".
const Regex& environment_object_pattern() {
  static const Regex re(
      "\\bos\\.environ\\b(?!\\s*\\[|\\.get\\b)|\\bprocess\\.env\\b(?!\\s*[.\\[?])|"
      "\\bDeno\\.env\\.toObject|\\bBun\\.env\\b(?!\\s*[.\\[])");
  return re;
}

// PHP's environment and server arrays, and getenv with no name.
const Regex& php_environment_pattern() {
  static const Regex re("\\$_(?:ENV|SERVER)\\b|\\bgetenv\\s*\\(\\s*\\)");
  return re;
}

// A variable read by its name in code: the name, in group 1, after env,
// strenv, $ENV, ENVIRON, environ or getenv and the bracket, dot or call
// that takes a member, quoted or not.
const Regex& environment_member_pattern() {
  static const Regex re(
      "(?i)(?:\\$env|\\b(?:str)?env|\\benviron|\\bgetenv|\\benvironment)"
      "(?:\\s*\\.\\s*(?:get|fetch|getenv)\\b)?\\s*[.\\[({]\\s*(?:\\\\?['\"])?\\s*([a-z_][a-z0-9_]*)");
  return re;
}

// Whether the text may take a variable by name: "env" or "environ" (in
// lower or upper case, as the languages spell them) with a bracket, dot
// or call after it. Most lines have none, and the member pattern is run
// only where one stands.
bool may_take_environment_member(std::string_view command) {
  for (const std::string_view mark : {std::string_view("nv"), std::string_view("NV")}) {
    for (std::size_t at = command.find(mark); at != std::string_view::npos; at = command.find(mark, at + 2)) {
      if (at == 0 || (command[at - 1] | 0x20) != 'e') continue;
      std::size_t next = at + 2;
      if (next + 4 <= command.size() && text::starts_with_ci(command.substr(next), "iron")) next += 4;
      if (next < command.size() &&
          (command[next] == '.' || command[next] == '[' || command[next] == '(' || command[next] == '{')) {
        return true;
      }
    }
  }
  return false;
}

bool reads_secret_variable_by_name(std::string_view command) {
  if (!may_take_environment_member(command)) return false;
  const auto found = environment_member_pattern().find_all(command);
  if (!found) return false;
  for (const RegexMatch& m : *found) {
    if (names_secret_variable_name(m.group(command, 1))) return true;
  }
  return false;
}

const Regex& jq_environment_pattern() {
  static const Regex re("(?:^|[\\s;&|(`])(?:go|ya)?(?:jq|jaq|yq)\\b[^|;&]*(?:\\$ENV\\b(?!\\s*\\.)|(?<![\\w.$])env\\b(?!\\s*\\.))");
  return re;
}

const Regex& ps_environment_pattern() {
  static const Regex re("(?:^|[\\s;&|(`])ps(?:\\s+[^\\s;&|]+)*?\\s+[auxwjlfv]*e[auxwjlfv]*(?=\\s|$|[;&|)])");
  return re;
}

const Regex& exported_list_pattern() {
  static const Regex re("(?:^|[\\s;&|(`])(?:export|declare|typeset)\\s+-[a-z]*p");
  return re;
}

// A byte that may begin or be part of what the patterns take for white
// space: ASCII's, and any byte of a multibyte character (Unicode spaces).
bool may_be_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || static_cast<unsigned char>(c) >= 0x80;
}

// Whether "ps" stands in the text as a command word followed by white
// space, as the ps pattern needs it.
bool has_ps_word(std::string_view command) {
  for (std::size_t at = command.find("ps"); at != std::string_view::npos; at = command.find("ps", at + 1)) {
    if (at + 2 >= command.size() || !may_be_space(command[at + 2])) continue;
    if (at == 0) return true;
    const char before = command[at - 1];
    if (may_be_space(before) || before == ';' || before == '&' || before == '|' || before == '(' || before == '`') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool dumps_environment(std::string_view command) {
  const auto has = [&](std::string_view word) { return command.find(word) != std::string_view::npos; };
  if (has("ENV") && matches(environment_word_pattern(), command)) return true;
  if (has(".env") && matches(environment_object_pattern(), command)) return true;
  // The families below all need "env" or "ENV" in the text (environ,
  // getenv and $_ENV included), save PHP's $_SERVER: most lines have
  // neither, and are done with after two looks.
  const bool nv = has("nv") || has("NV");
  if (nv && (has("jq") || has("jaq") || has("yq")) && (has("env") || has("ENV")) &&
      matches(jq_environment_pattern(), command)) {
    return true;
  }
  if ((nv || has("$_SERVER")) && (has("$_") || has("getenv")) && matches(php_environment_pattern(), command)) return true;
  if (nv && reads_secret_variable_by_name(command)) return true;
  if (has_ps_word(command) && matches(ps_environment_pattern(), command)) return true;
  return (has("export") || has("declare") || has("typeset")) && matches(exported_list_pattern(), command);
}

// A process's secrets under /proc where the process is named by a command
// substitution or variable that white space cuts into several words.
const Regex& proc_secret_pattern() {
  static const Regex re(
      "(?i)/proc/(?:[^/\\s]*|\\$\\([^)]*\\)|\\$\\{[^}]*\\}|`[^`]*`)/(?:task/[^/\\s]+/)?"
      "(?:(?:environ|mem)(?![\\w.-])|(?:root|cwd|fd|map_files)/)");
  return re;
}

// Whether the text holds "/proc/" in any letter case: the process-secret
// pattern needs it, and most commands have no such text, so the pattern is
// run only when it can meet.
bool mentions_proc(std::string_view command) {
  for (std::size_t at = command.find('/'); at != std::string_view::npos && at + 6 <= command.size();
       at = command.find('/', at + 1)) {
    if (text::starts_with_ci(command.substr(at), "/proc/")) return true;
  }
  return false;
}

}  // namespace shell_parts

namespace {

bool word_names_a_secret_file(std::string_view chunk);

// What a byte is to the word walk of names_a_secret_file: ASCII white
// space, a quote, backslash or brace (the word is not plain), a byte of a
// wider character (which may be white space, and is a sign of a secret
// file's name), a plain byte that is such a sign (secret_signs), or
// another plain byte.
enum WordByte : std::uint8_t { kPlain = 0, kWhite, kQuoting, kWide, kSign };

constexpr std::array<std::uint8_t, 256> kWordBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    if (secret_signs::kSigns[c] != secret_signs::kNone) t[c] = kSign;
  }
  for (unsigned c = 0x09; c <= 0x0D; ++c) t[c] = kWhite;
  t[' '] = kWhite;
  for (const unsigned char c : {'"', '\'', '\\', '{'}) t[c] = kQuoting;
  for (unsigned c = 0x80; c < 256; ++c) t[c] = kWide;
  return t;
}();

// Whether a word with quotes or escapes may name a secret file as written
// or as the shell reads it. The reading only drops quotes and backslashes,
// so each text word_names_a_secret_file looks at keeps the signs of a
// secret file's name (a dot, "id_", "proc" and the like) in the word with
// all of them dropped: when that word has none, no reading has any. A long
// word is not shortened and is read in full.
bool quoted_word_may_name_secret_file(std::string_view chunk) {
  std::array<char, 256> kept;
  if (chunk.size() > kept.size()) return true;
  std::size_t n = 0;
  for (const char c : chunk) {
    if (c != '"' && c != '\'' && c != '\\') kept[n++] = c;
  }
  return may_name_secret_file(std::string_view(kept.data(), n));
}

}  // namespace

namespace shell_parts {

// Whether some word names a file that holds secrets: the word as written,
// as the shell reads it (quotes and escapes gone), the file read with a '<'
// glued to it, and the value of an option or setting (--file=..., if=...).
bool names_a_secret_file(std::string_view command) {
  // The words split_white_space gives, walked in place.
  const std::size_t n = command.size();
  const auto white_at = [&](std::size_t i) -> std::size_t {
    const auto kind = kWordBytes[static_cast<unsigned char>(command[i])];
    return kind == kWhite ? 1 : kind == kWide ? text::wide_white_space_at(command, i) : 0;
  };
  std::size_t i = 0;
  while (i < n) {
    if (const std::size_t w = white_at(i); w > 0) {
      i += w;
      continue;
    }
    const std::size_t start = i;
    // Without quotes, escapes or braces the word is read as written, and
    // what it holds after a '<' or '=' is a part of it; without a sign of
    // a secret file's name it names none.
    bool plain = true;
    bool signs = false;
    for (; i < n; ++i) {
      const auto kind = kWordBytes[static_cast<unsigned char>(command[i])];
      if (kind == kPlain) continue;
      if (kind == kSign) {
        signs = true;
        continue;
      }
      if (kind == kWhite || (kind == kWide && text::wide_white_space_at(command, i) > 0)) break;
      if (kind == kQuoting) plain = false;
      if (kind == kWide) signs = true;
    }
    const std::string_view chunk = command.substr(start, i - start);
    if (plain) {
      if (signs && may_name_secret_file(chunk) && word_names_a_secret_file(chunk)) return true;
      continue;
    }
    if (quoted_word_may_name_secret_file(chunk) && word_names_a_secret_file(chunk)) return true;
    // Each word braces expand into is a path of its own.
    if (chunk.find('{') != std::string_view::npos && has_brace_expansion(chunk)) {
      if (const auto words = expand_braces(chunk)) {
        for (const std::string& w : *words) {
          if (word_names_a_secret_file(w)) return true;
        }
      }
    }
  }
  return false;
}

}  // namespace shell_parts

namespace {

bool word_names_a_secret_file(std::string_view chunk) {
  {
    const std::string_view word = text::strip_quotes(chunk);
    if (is_secret_file(word)) return true;
    std::string unquoted;
    std::string_view read = word;
    if (std::any_of(chunk.begin(), chunk.end(), [](char c) { return c == '"' || c == '\'' || c == '\\'; })) {
      unquoted = read_shell_path_word(chunk).text;
      read = unquoted;
      if (read != word && is_secret_file(read)) return true;
    }
    if (const std::size_t lt = read.rfind('<'); lt != std::string_view::npos && is_secret_file(read.substr(lt + 1))) {
      return true;
    }
    if (const std::size_t eq = read.find('='); eq != std::string_view::npos && is_secret_file(read.substr(eq + 1))) {
      return true;
    }
  }
  return false;
}

// ---- Files a web call sends -------------------------------------------------

// The files a web client sends from, as written: curl's -d, --data* and
// --json with @FILE, -F and --form with NAME=@FILE or NAME=<FILE, -T and
// --upload-file, -K and --config; wget's --post-file and --body-file;
// httpie's and xh's NAME@FILE, NAME=@FILE, NAME:=@FILE and @FILE. Standard
// input ("-") is left out: a redirect names its file on the line.
std::vector<std::string> sent_files(std::string_view name, std::span<const std::string> args) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view file) {
    if (!file.empty() && file != "-") out.emplace_back(file);
  };
  if (name == "curl") {
    // A file sent as data or as a form part is marked with '@' or '<' in
    // the option's value, which is one of the words; most calls have none.
    const bool marked = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return std::any_of(a.begin(), a.end(), [](char c) { return c == '@' || c == '<'; });
    });
    for (std::string_view opt : {"-d", "--data", "--data-ascii", "--data-binary", "--data-urlencode", "--json"}) {
      if (!marked) break;
      for (const std::string& v : option_values(args, opt)) {
        // --data-urlencode takes NAME@FILE as well as @FILE.
        const std::size_t at = v.find('@');
        if (at != std::string::npos && (at == 0 || opt == "--data-urlencode")) add(std::string_view(v).substr(at + 1));
      }
    }
    for (std::string_view opt : {"-F", "--form"}) {
      if (!marked) break;
      for (const std::string& v : option_values(args, opt)) {
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos || eq + 1 >= v.size() || (v[eq + 1] != '@' && v[eq + 1] != '<')) continue;
        std::string_view file = std::string_view(v).substr(eq + 2);
        file = file.substr(0, file.find(';'));
        add(text::strip_quotes(file));
      }
    }
    // -T and -K may stand in a cluster of letters, and a long option may be
    // shortened to any start of its name: only words that could be one of
    // them are worth the full reading.
    const bool names_file_option = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      if (a.size() < 2 || a[0] != '-') return false;
      if (a[1] != '-') return a.find_first_of("TK") != std::string::npos;
      return a.size() > 2 && (a[2] == 'u' || a[2] == 'c');
    });
    for (std::string_view opt : {"-T", "--upload-file", "-K", "--config"}) {
      if (!names_file_option) break;
      for (const std::string& v : option_values(args, opt)) add(v);
    }
  } else if (name == "wget") {
    for (std::string_view opt : {"--post-file", "--body-file"}) {
      for (const std::string& v : option_values(args, opt)) add(v);
    }
  } else if (in_list(name, {"http", "https", "xh", "xhs"})) {
    for (const std::string& a : args) {
      if (a.starts_with('-')) continue;
      if (a.starts_with('@')) {
        add(std::string_view(a).substr(1));
        continue;
      }
      const std::size_t at = a.find('@');
      if (at == std::string::npos || at == 0 || contains(std::string_view(a).substr(0, at), "://")) continue;
      add(std::string_view(a).substr(at + 1));
    }
  }
  return out;
}

}  // namespace

namespace shell_parts {

// Whether a file a web call sends holds secrets, read as written and with
// $HOME as ~.
bool sends_a_secret_file(std::string_view name, std::span<const std::string> args) {
  for (const std::string& file : sent_files(name, args)) {
    std::string path = file;
    for (std::string_view home : {"$HOME", "${HOME}"}) {
      if (path.starts_with(home)) {
        std::string moved(1, '~');
        moved.append(path, home.size());
        path = std::move(moved);
      }
    }
    if (is_secret_file(path)) return true;
  }
  return false;
}

}  // namespace shell_parts

}  // namespace korva
