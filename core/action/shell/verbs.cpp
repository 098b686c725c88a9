/*
 * Turns one embedded JSON document into typed tables of shell commands and answers look-ups on
 * them by command name, by arguments or by file key. The private readers each build one row and
 * hand the first error up, the public text readers pick one top-level key of the document, and the
 * table accessors parse it on first use and keep the result until the program ends. The look-up
 * functions build indexes over those tables whose keys and pointers refer to the rows themselves,
 * so a table must stay unchanged once it is built. A table that cannot be read ends the program
 * through fatal at its first use.
 */
#include "core/action/shell/verbs.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/foundation/lower_case.hpp"
#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

// Used both to find the embedded document and to begin the messages passed to fatal.
constexpr std::string_view kTablePath = "config/shell-verbs.json";

ReadResult<std::vector<std::string>> read_strings(const Json& v) {
  return read_list<std::string>(v, read_string);
}

// The outer list holds alternative patterns, the inner one the words of a single pattern in order.
ReadResult<std::vector<std::vector<std::string>>> read_patterns(const Json& v) {
  return read_list<std::vector<std::string>>(v, read_strings);
}

// The members are bound by reference and filled while the record is read, so the row may be half
// filled when an error comes back; it is returned only once that error is ruled out.
ReadResult<Verb> read_verb(const Json& v) {
  Verb verb;
  if (auto err = read_record(v, "struct Verb",
                             {required("cmd", verb.cmd, read_strings), required("when", verb.when, read_patterns),
                              required("action", verb.action, read_string),
                              defaulted("irreversible", verb.irreversible, read_bool),
                              defaulted("targets", verb.targets, read_string),
                              defaulted("unless", verb.unless, read_patterns)})) {
    return std::unexpected(std::move(*err));
  }
  return verb;
}

ReadResult<Launcher> read_launcher(const Json& v) {
  Launcher l;
  if (auto err = read_record(v, "struct Launcher",
                             {required("cmd", l.cmd, read_strings), required("sub", l.sub, read_strings),
                              defaulted("value_opts", l.value_opts, read_strings),
                              defaulted("file_arg", l.file_arg, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  return l;
}

ReadResult<Build> read_build(const Json& v) {
  Build b;
  if (auto err = read_record(v, "struct Build",
                             {required("cmd", b.cmd, read_strings), defaulted("sub", b.sub, read_strings),
                              defaulted("arg_any", b.arg_any, read_strings),
                              defaulted("file_opts", b.file_opts, read_strings),
                              defaulted("dir_opts", b.dir_opts, read_strings), required("files", b.files, read_strings),
                              defaulted("hint", b.hint, read_strings), required("label", b.label, read_string),
                              defaulted("lines", b.lines, read_string),
                              defaulted("script_folder", b.script_folder, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  // Kept in step with files: the key at an index is the lower-case form of the file at the same
  // index, so "Makefile" gives "makefile".
  for (const std::string& f : b.files) b.file_keys.push_back(lower_case(f));
  return b;
}

ReadResult<RunsFiles> read_runs_files(const Json& v) {
  RunsFiles r;
  if (auto err = read_record(
          v, "struct RunsFiles",
          {defaulted("launchers", r.launchers,
                     [](const Json& x) { return read_list<Launcher>(x, read_launcher); }),
           required("interpreters", r.interpreters, read_strings),
           required("builds", r.builds, [](const Json& x) { return read_list<Build>(x, read_build); })})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

ReadResult<OptionRule> read_option_rule(const Json& v) {
  OptionRule r;
  if (auto err = read_record(v, "struct OptionRule",
                             {required("cmd", r.cmd, read_strings), defaulted("sub", r.sub, read_strings),
                              required("opts", r.opts, read_strings), defaulted("values", r.values, read_strings)})) {
    return std::unexpected(std::move(*err));
  }
  // Only a dash with one character after it yields a letter: "-o" adds 'o', while "--output" and a
  // bare "--" add nothing. The letter keeps its case, and the full spelling stays in opts.
  for (const std::string& o : r.opts) {
    if (o.size() == 2 && o[0] == '-' && o[1] != '-') r.value_letters.push_back(o[1]);
  }
  return r;
}

ReadResult<std::vector<OptionRule>> read_option_rules(const Json& v) {
  return read_list<OptionRule>(v, read_option_rule);
}

ReadResult<OptionTables> read_options(const Json& v) {
  OptionTables t;
  if (auto err = read_record(v, "struct Options",
                             {required("runs_program", t.runs_program, read_option_rules),
                              required("sends", t.sends, read_option_rules),
                              required("writes", t.writes, read_option_rules),
                              required("program_variables", t.program_variables, read_strings)})) {
    return std::unexpected(std::move(*err));
  }
  // Variable names are compared without regard to case.
  for (std::string& name : t.program_variables) {
    for (char& c : name) {
      // Only ASCII letters change, whatever the locale: "Path_1" becomes "PATH_1". A name compared
      // with this list byte by byte has to be raised to upper case first.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return t;
}

ReadResult<ProgramWrapper> read_program_wrapper(const Json& v) {
  ProgramWrapper w;
  // Read as a signed 64-bit number first, so that a negative or very large value can be clamped
  // before it is narrowed.
  std::int64_t operands = 0;
  if (auto err = read_record(v, "struct ProgramWrapper",
                             {required("cmd", w.cmd, read_strings), defaulted("sub", w.sub, read_strings),
                              defaulted("value_opts", w.value_opts, read_strings),
                              defaulted("line_opts", w.line_opts, read_strings),
                              defaulted("rest_opts", w.rest_opts, read_strings),
                              defaulted("operands", operands, read_i64),
                              defaulted("command_words", w.command_words, read_bool),
                              defaulted("reparsed", w.reparsed, read_bool),
                              defaulted("detached", w.detached, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  // Out-of-range counts are pulled to the nearest bound instead of being refused: -1 becomes 0 and
  // 9 becomes 4. Casting -1 straight to unsigned would give a huge count.
  w.operands = static_cast<unsigned>(std::clamp<std::int64_t>(operands, 0, 4));
  return w;
}

ReadResult<ProgramMarks> read_program_marks(const Json& v) {
  ProgramMarks m;
  // The JSON key "delete" fills the member remove, since delete is a C++ keyword and cannot name a
  // member.
  if (auto err = read_record(v, "struct ProgramMarks",
                             {required("cmd", m.cmd, read_strings), defaulted("exec", m.exec, read_string),
                              defaulted("delete", m.remove, read_string),
                              defaulted("runs_file", m.runs_file, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return m;
}

ReadResult<NetworkProgram> read_network_program(const Json& v) {
  NetworkProgram p;
  std::int64_t server = 0;
  if (auto err = read_record(v, "struct NetworkProgram",
                             {required("cmd", p.cmd, read_strings), defaulted("sub", p.sub, read_strings),
                              defaulted("when_opts", p.when_opts, read_strings),
                              defaulted("folder_opts", p.folder_opts, read_strings),
                              defaulted("value_opts", p.value_opts, read_strings),
                              defaulted("server_operand", server, read_i64),
                              required("mode", p.mode, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  // Clamped before the cast for the same reason as a wrapper's operands, here to 0 through 8.
  p.server_operand = static_cast<std::size_t>(std::clamp<std::int64_t>(server, 0, 8));
  return p;
}

ReadResult<ProgramTables> read_programs(const Json& v) {
  ProgramTables t;
  if (auto err = read_record(
          v, "struct Programs",
          {defaulted("interpreters", t.interpreters, read_strings), defaulted("shells", t.shells, read_strings),
           defaulted("stdin_programs", t.stdin_programs, read_strings),
           defaulted("wrappers", t.wrappers, [](const Json& x) { return read_list<ProgramWrapper>(x, read_program_wrapper); }),
           defaulted("marks", t.marks, [](const Json& x) { return read_list<ProgramMarks>(x, read_program_marks); }),
           defaulted("network", t.network,
                     [](const Json& x) { return read_list<NetworkProgram>(x, read_network_program); })})) {
    return std::unexpected(std::move(*err));
  }
  return t;
}

// The four table accessors all start from this text. fatal is relied on not to return, because the
// line after it dereferences the result.
std::string_view embedded_table() {
  auto text = embedded_file(kTablePath);
  if (!text) fatal(std::string(kTablePath) + " is valid: the table is not embedded");
  return *text;
}

}  // namespace

// Takes the text as a parameter, so a table can be read from other text and its error handled by
// the caller; only verbs_table turns an error into a fatal one. The lambda names just the key
// "verbs", as the other table readers name just theirs.
ReadResult<std::vector<Verb>> read_verbs_table(std::string_view text) {
  return read_from_text<std::vector<Verb>>(text, [](const Json& v) -> ReadResult<std::vector<Verb>> {
    std::vector<Verb> verbs;
    if (auto err = read_record(
            v, "struct Table",
            {required("verbs", verbs, [](const Json& x) { return read_list<Verb>(x, read_verb); })})) {
      return std::unexpected(std::move(*err));
    }
    return verbs;
  });
}

ReadResult<RunsFiles> read_runs_files_table(std::string_view text) {
  return read_from_text<RunsFiles>(text, [](const Json& v) -> ReadResult<RunsFiles> {
    RunsFiles r;
    if (auto err = read_record(v, "struct RunsFilesDoc", {required("runs_files", r, read_runs_files)})) {
      return std::unexpected(std::move(*err));
    }
    return r;
  });
}

ReadResult<OptionTables> read_option_tables(std::string_view text) {
  return read_from_text<OptionTables>(text, [](const Json& v) -> ReadResult<OptionTables> {
    OptionTables t;
    if (auto err = read_record(v, "struct OptionsDoc", {required("options", t, read_options)})) {
      return std::unexpected(std::move(*err));
    }
    return t;
  });
}

ReadResult<ProgramTables> read_program_tables(std::string_view text) {
  return read_from_text<ProgramTables>(text, [](const Json& v) -> ReadResult<ProgramTables> {
    ProgramTables t;
    if (auto err = read_record(v, "struct ProgramsDoc", {required("programs", t, read_programs)})) {
      return std::unexpected(std::move(*err));
    }
    return t;
  });
}

// The first call parses the table, and C++ makes other threads wait until that is done. Later
// calls view the same vector, so pointers to its rows may be kept while the program runs.
std::span<const Verb> verbs_table() {
  static const std::vector<Verb> table = [] {
    auto r = read_verbs_table(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    // The value inside the result is an lvalue, so without the move the whole table would be
    // copied.
    return std::move(*r);
  }();
  return table;
}

// Parses the document separately from verbs_table, so a bad "runs_files" section shows only when
// this table is first asked for.
const RunsFiles& runs_files_table() {
  static const RunsFiles table = [] {
    auto r = read_runs_files_table(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

const OptionTables& option_tables() {
  static const OptionTables table = [] {
    auto r = read_option_tables(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

const ProgramTables& program_tables() {
  static const ProgramTables table = [] {
    auto r = read_program_tables(embedded_table());
    if (!r) fatal(std::string(kTablePath) + " is valid: " + r.error().text());
    return std::move(*r);
  }();
  return table;
}

// An entry ending in '*' stands for every name that begins with the rest of it: "py*" takes
// "python3" and also "py" itself, and a lone "*" takes any name. A star elsewhere in an entry is
// an ordinary character, and case counts.
bool listed_name(std::span<const std::string> list, std::string_view name) {
  for (const std::string& entry : list) {
    if (entry.ends_with('*') ? name.starts_with(std::string_view(entry).substr(0, entry.size() - 1)) : entry == name) {
      return true;
    }
  }
  return false;
}

namespace {

// The rows of one list by the names they give, first row first. Keys view
// the names inside the table, which lives as long as the program. Most
// commands are in no list, which the names' shapes mostly tell before a
// look-up.
template <typename Row>
struct RowsByName {
  std::unordered_map<std::string_view, std::vector<const Row*>> rows;
  // Has to be given every key of rows, since find trusts its "no" without looking in the map. A
  // "yes" settles nothing, and the map then decides.
  NameShapes shapes;

  // Returns null when no row gives the name. A list it does return has at least one row, because
  // rows_by_name pushes a row as soon as it creates a key; callers rely on this when they take
  // front().
  const std::vector<const Row*>* find(std::string_view name) const {
    if (!shapes.may_hold(name)) return nullptr;
    const auto found = rows.find(name);
    return found == rows.end() ? nullptr : &found->second;
  }
};

// The result points into the argument, which must therefore outlive it and not be changed; a
// temporary vector would leave the keys and pointers dangling. Names are taken literally here, a
// trailing '*' included.
template <typename Row>
RowsByName<Row> rows_by_name(const std::vector<Row>& rows) {
  RowsByName<Row> out;
  for (const Row& row : rows) {
    for (const std::string& name : row.cmd) {
      out.rows[name].push_back(&row);
      out.shapes.add(name);
    }
  }
  return out;
}

// Equal length is checked first, which keeps entry[i] in range and means that an empty word equals
// only an empty entry. The casts to unsigned char are needed because std::tolower is undefined for
// negative values other than EOF.
bool has_ascii_ci(std::span<const std::string> list, std::string_view word) {
  for (const std::string& entry : list) {
    if (entry.size() != word.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(entry[i])) == std::tolower(static_cast<unsigned char>(word[i]));
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

const ProgramWrapper* program_wrapper(std::string_view name) {
  // Building the index calls program_tables first, so the table is complete before pointers to its
  // rows are taken, and it is destroyed after the index at exit.
  static const auto index = rows_by_name(program_tables().wrappers);
  const auto* found = index.find(name);
  // When several rows give the same name, the one that stands first in the table wins.
  return found == nullptr ? nullptr : found->front();
}

const ProgramMarks* program_marks(std::string_view name) {
  static const auto index = rows_by_name(program_tables().marks);
  const auto* found = index.find(name);
  return found == nullptr ? nullptr : found->front();
}

// Walks the rows that give the name in table order and returns the first whose sub and when_opts
// both hold, an empty list setting no condition. A row with neither condition hides the later rows
// of the same name, so narrower rows have to stand before it.
const NetworkProgram* network_program(std::string_view name, std::span<const std::string> args) {
  static const auto index = rows_by_name(program_tables().network);
  const auto* found = index.find(name);
  if (found == nullptr) return nullptr;
  std::string_view first;
  for (const std::string& a : args) {
    // Skips words that look like options, "--" among them; a lone "-" is kept as an operand. If no
    // word is left, first stays empty.
    if (a.size() > 1 && a[0] == '-') continue;
    first = a;
    break;
  }
  for (const NetworkProgram* row : *found) {
    if (!row->sub.empty() && !has_ascii_ci(row->sub, first)) continue;
    if (!row->when_opts.empty()) {
      const bool any = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
        for (const std::string& o : row->when_opts) {
          // A one-letter option also counts with its value joined on: "-L" is met by "-L" and by
          // "-Lx". A long option has to be equal, so "--listen" is not met by "--listen=x".
          if (a == o || (a.starts_with(o) && o.starts_with('-') && !o.starts_with("--") && o.size() == 2)) return true;
        }
        return false;
      });
      if (!any) continue;
    }
    return row;
  }
  return nullptr;
}

bool is_stdin_program(std::string_view name) {
  // Asked for every simple command: the full names are looked up, and
  // only the few names given by their beginning are tried one by one.
  struct Index {
    std::unordered_set<std::string_view> exact;
    NameShapes shapes;
    std::vector<std::string_view> prefixes;
  };
  static const Index index = [] {
    Index out;
    for (const std::string& entry : program_tables().stdin_programs) {
      if (entry.ends_with('*')) {
        // The view is made before the cut, so the prefix points into the table's string; substr on
        // the std::string itself would return a temporary and leave the stored view dangling.
        out.prefixes.push_back(std::string_view(entry).substr(0, entry.size() - 1));
      } else {
        out.exact.insert(entry);
        out.shapes.add(entry);
      }
    }
    return out;
  }();
  if (index.shapes.may_hold(name) && index.exact.contains(name)) return true;
  return std::any_of(index.prefixes.begin(), index.prefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); });
}

// Gathers the three kinds of rule for one command in a single entry, each list in table order. A
// command without rules gets a shared empty entry, so the result can be used without a check.
const CommandOptionRules& option_rules(std::string_view command) {
  // Keys view the names inside the table, which lives as long as the
  // program.
  struct Index {
    std::unordered_map<std::string_view, CommandOptionRules> rules;
    NameShapes shapes;
  };
  static const Index index = [] {
    Index out;
    const OptionTables& t = option_tables();
    // The member pointer tells which of the three lists to fill, so a command named in several
    // tables ends up with one entry holding them all.
    const auto add = [&out](const std::vector<OptionRule>& list, std::vector<const OptionRule*> CommandOptionRules::*member) {
      for (const OptionRule& rule : list) {
        for (const std::string& name : rule.cmd) {
          std::vector<const OptionRule*>& rules = out.rules[name].*member;
          out.shapes.add(name);
          // A rule that repeats a name in its cmd is stored once for it. Looking at the last
          // element is enough, because all names of one rule are handled before the next rule
          // starts.
          if (rules.empty() || rules.back() != &rule) rules.push_back(&rule);
        }
      }
    };
    add(t.runs_program, &CommandOptionRules::runs_program);
    add(t.sends, &CommandOptionRules::sends);
    add(t.writes, &CommandOptionRules::writes);
    return out;
  }();
  // Static because it is returned by reference; a local object would be gone when the caller read
  // it.
  static const CommandOptionRules none;
  if (!index.shapes.may_hold(command)) return none;
  const auto found = index.rules.find(command);
  return found == index.rules.end() ? none : found->second;
}

// The file patterns of every build in one flat list, lowered once. Whoever compares with them must
// bring a lower-case key, as is_build_task_file does not lower its own.
std::span<const std::string> task_file_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Build& b : runs_files_table().builds) {
      for (const std::string& f : b.files) out.push_back(lower_case(f));
    }
    return out;
  }();
  return names;
}

// Looks only at what follows the last '/' of the key, so the folders play no part. Without a star
// the name must equal the pattern.
bool anywhere_name_matches(std::string_view key, std::string_view pattern) {
  const std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Each piece between the stars must follow the one before; the first
  // begins the name and the last ends it.
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return name == pattern;
  const std::string_view head = pattern.substr(0, star);
  if (!name.starts_with(head)) return false;
  // The matched head is cut off so that later pieces cannot overlap it: for "ab*ba" the name "aba"
  // leaves just "a", which does not end in "ba".
  name.remove_prefix(head.size());
  pattern.remove_prefix(star + 1);
  // Takes the earliest place for each middle piece, which leaves the most text for the rest. With
  // "a*b*c" and "axbyc", the head leaves "xbyc", the piece "b" is found at 1 and leaves "yc", and
  // the last piece "c" ends it.
  while ((star = pattern.find('*')) != std::string_view::npos) {
    const std::string_view piece = pattern.substr(0, star);
    const std::size_t at = name.find(piece);
    if (at == std::string_view::npos) return false;
    name.remove_prefix(at + piece.size());
    pattern.remove_prefix(star + 1);
  }
  // After a trailing star the remaining pattern is empty, and any rest of the name will do.
  return name.size() >= pattern.size() && name.ends_with(pattern);
}

// Expects a lower-case key with '/' between folders. The hook folders are tested first and by
// folder alone, whatever the file is called; then each listed pattern is read in one of three
// forms: a name anywhere, a whole folder, or a plain path.
bool is_build_task_file(std::string_view key) {
  if (key.find("/.git/hooks/") != std::string_view::npos || key.find("/.husky/") != std::string_view::npos) {
    return true;
  }
  for (const std::string& name : task_file_names()) {
    std::string_view n = name;
    if (n.starts_with("**/")) {
      // A name anywhere below, or every name of a shape ("**/*.go").
      if (anywhere_name_matches(key, n.substr(3))) return true;
      // Goes on to the next pattern, because the plain comparisons below would take the stars as
      // ordinary characters.
      continue;
    }
    if (n.ends_with("/*")) {
      // Every file inside that folder.
      const std::string_view folder = n.substr(0, n.size() - 1);
      const std::size_t at = key.find(folder);
      if (at != std::string_view::npos && (at == 0 || key[at - 1] == '/')) return true;
      continue;
    }
    if (key == n) return true;
    // A plain pattern also matches at the end of a longer path, but only from the start of a path
    // part: for "makefile", "src/makefile" has '/' at index 12 - 8 - 1 = 3 and matches, while
    // "gnumakefile" has 'u' at index 2 and does not. The size test comes first because the index
    // would wrap around for a key no longer than the pattern.
    if (key.size() > n.size() && key.ends_with(n) && key[key.size() - n.size() - 1] == '/') return true;
  }
  return false;
}

}  // namespace korva
