#include "core/action/run_file_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/action/built_programs.hpp"
#include "core/action/git_places.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/task_lines.hpp"
#include "core/action/shell/line_scan.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

using Words = std::span<const std::string>;

template <class List>
bool has(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool has_ci(const std::vector<std::string>& list, std::string_view word) {
  const std::string lower = ascii_lower(word);
  for (const std::string& entry : list) {
    if (ascii_lower(entry) == lower) return true;
  }
  return false;
}

using text::contains;

// Paths named as images, archives, documents and the like are not code, so
// naming one as a command runs no script of the agent's.
const Regex& non_code_pattern() {
  static const Regex re(
      "\\.(png|jpe?g|gif|webp|ico|svg|pdf|zip|gz|tar|mp[34]|wav|woff2?|ttf|lock|map|log|md|txt|csv)$");
  return re;
}

// The texts whose presence in a lower-cased command means it may write a
// file before it runs one, looked for in one pass.
constexpr GroupedWord kWriteWordList[] = {
    {">", 0},        {"tee", 0},      {"cp", 0},       {"mv", 0},       {"copy", 0},     {"move", 0},
    {"ren", 0},      {"ln", 0},       {"install", 0},  {"rsync", 0},    {"sed", 0},      {"awk", 0},
    {"curl", 0},     {"wget", 0},     {"chmod", 0},    {"out-file", 0}, {"set-content", 0}, {"add-content", 0},
    {"new-item", 0}, {"xcopy", 0},    {"robocopy", 0}, {"sc ", 0},      {"ac ", 0},      {"ni ", 0}};
constexpr WordGroups<std::size(kWriteWordList)> kWriteWords(kWriteWordList);

bool command_writes(std::string_view lower_command) { return kWriteWords.holds(lower_command) != 0; }

// ---- Collecting run targets ------------------------------------------------------

// The folder an interpreter puts first on its module path: the folder of
// the script it runs, as written ("" for the command's own folder, and for
// code given inline or as a module).
std::string script_folder(Words args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-m" || a == "-") return {};
    if (a == "-W" || a == "-X" || a == "--check-hash-based-pycs") {
      ++i;
    } else if (!a.starts_with('-')) {
      const std::size_t slash = a.rfind('/');
      return slash == std::string::npos ? std::string() : a.substr(0, slash == 0 ? 1 : slash);
    }
  }
  return {};
}

std::string join_to(std::string_view word, std::string_view folder) {
  if (folder.empty() || looks_absolute(word)) return std::string(word);
  std::string out(folder);
  out += '/';
  out += word;
  return out;
}

bool is_interpreter_name(std::string_view name) {
  const auto& interpreters = runs_files_table().interpreters;
  if (has(interpreters, name) || listed_name(program_tables().interpreters, name)) return true;
  // python3.12 and node-18 run what python and node run.
  std::string_view base = name;
  while (!base.empty() && ((base.back() >= '0' && base.back() <= '9') || base.back() == '.' || base.back() == '-')) {
    base.remove_suffix(1);
  }
  return base != name && has(interpreters, base);
}

// The values of the listed options, in the order of the words: "-C dir",
// "--directory=dir", and "-Cdir" for options that are not "--" options.
std::vector<std::string> option_values(Words args, const std::vector<std::string>& options) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    for (const std::string& opt : options) {
      if (word == opt) {
        if (i + 1 < args.size()) values.push_back(args[++i]);
        break;
      }
      if (word.size() > opt.size() && word.starts_with(opt) && word[opt.size()] == '=') {
        values.push_back(word.substr(opt.size() + 1));
        break;
      }
      if (!opt.starts_with("--") && word.size() > opt.size() && word.starts_with(opt) && !word.starts_with("--")) {
        values.push_back(word.substr(opt.size()));
        break;
      }
    }
  }
  return values;
}

class Collector {
 public:
  explicit Collector(RunFiles& out) : out_(out) {}

  void command_line(std::string_view text, unsigned depth, std::string folder = {}) {
    for (const std::string& simple : split_simple_commands(text)) {
      const std::vector<std::string> words = shell_words(simple);
      simple_command(words, depth, folder);
    }
  }

  void simple_command(Words all, unsigned depth, std::string& folder) {
    const std::size_t at = command_index(all);
    if (at >= all.size()) {
      starter_builds(all, all.size(), folder);
      return;
    }
    const std::string& command_word = all[at];
    const std::string name = command_name(command_word);
    const Words args = all.subspan(at + 1);

    if (name == "cd" || name == "pushd" || name == "chdir" || name == "set-location") {
      for (const std::string& a : args) {
        if (!a.starts_with('-')) {
          folder = join_to(a, folder);
          break;
        }
      }
      return;
    }

    // A launcher loads its own project files before the command it runs.
    if (depth <= 3 && launcher(name, args, depth, folder)) {
      builds(name, args, folder);
      return;
    }

    add_file(join_to(command_word, folder), true);
    // A virtual environment's interpreter loads what its lib folder holds
    // (.pth files, sitecustomize), whatever the environment is named.
    if (const std::size_t bin = command_word.rfind("/bin/");
        bin != std::string::npos && bin > 0 && name.starts_with("py")) {
      out_.targets.insert(RunTarget{RunTarget::Kind::Folder, join_to(command_word.substr(0, bin) + "/lib", folder), false});
    }

    if (name == "source" || name == "." || is_interpreter_name(name)) interpreter_args(name, args, depth, folder);

    if (depth <= 3 && name == "find") find_exec(args, depth, folder);

    if (name == "git") named_git_places(all, at, folder);
    builds(name, args, folder);
    starter_builds(all, at, folder);
    if (const std::optional<std::size_t> tool = runner_tool_at(name, args)) {
      const std::string tool_name = command_name(args[*tool]);
      if (tool_name != name) builds(tool_name, args.subspan(*tool + 1), folder);
    }
    // A program an earlier step built from sources runs what they say.
    add_built_sources(join_to(command_word, folder));
    // A compiler told to run what it compiles runs its sources now.
    for (std::string& source : built_.note_step(name, args, folder)) add_file(std::move(source), false);
    marked_files(name, args, folder);
    // python -m pytest (or tox, pip ...) runs the task files the module
    // itself would run.
    if (name.starts_with("py")) {
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-m") continue;
        builds(lower_case(args[i + 1]), args.subspan(i + 2), folder);
        break;
      }
    }
  }

 private:
  void add_file(std::string path, bool is_command) {
    out_.targets.insert(RunTarget{RunTarget::Kind::File, std::move(path), is_command});
  }

  // A tool started by a package manager's runner loads its own files too,
  // and the runner, like any program that starts the command (nodemon,
  // hatch run), its own settings and the project's programs: the words
  // before `at` that are no option or assignment.
  void starter_builds(Words all, std::size_t at, const std::string& folder) {
    for (std::size_t k = 0; k < at; ++k) {
      if (all[k].starts_with('-') || all[k].find('=') != std::string::npos) continue;
      const std::string runner = command_name(all[k]);
      const bool bare = runner == "npx" || runner == "bunx" || runner == "pnpx";
      builds(runner, bare ? Words{} : all.subspan(k + 1, at - k - 1), folder);
    }
  }

  // The git folder and hooks folder a git command is told outright: by
  // GIT_DIR set on the line, --git-dir, or -c core.hooksPath=.
  void named_git_places(Words all, std::size_t at, const std::string& folder) {
    const auto add = [&](std::vector<std::string>& list, std::string_view value) {
      if (!value.empty()) list.push_back(join_to(value, folder));
    };
    for (std::size_t k = 0; k < at; ++k) {
      if (all[k].starts_with("GIT_DIR=")) add(out_.git_dirs, std::string_view(all[k]).substr(8));
    }
    for (std::size_t i = at + 1; i < all.size(); ++i) {
      const std::string& a = all[i];
      if (!a.starts_with('-')) break;  // the subcommand
      if (a == "--git-dir" && i + 1 < all.size()) {
        add(out_.git_dirs, all[++i]);
      } else if (a.starts_with("--git-dir=")) {
        add(out_.git_dirs, std::string_view(a).substr(10));
      } else if ((a == "-c" || a == "-C" || a == "--work-tree" || a == "--namespace" || a == "--exec-path") &&
                 i + 1 < all.size()) {
        const std::string& value = all[++i];
        if (a == "-c" && ascii_lower(value).starts_with("core.hookspath=")) add(out_.hooks_dirs, value.substr(15));
      }
    }
  }

  // True when a launcher row applied (whatever it found).
  bool launcher(std::string_view name, Words args, unsigned depth, const std::string& folder) {
    for (const Launcher& row : runs_files_table().launchers) {
      if (!has(row.cmd, name)) continue;
      const auto first =
          std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
      if (first == args.end() || !has_ci(row.sub, *first)) continue;
      std::size_t j = static_cast<std::size_t>(first - args.begin()) + 1;
      while (j < args.size()) {
        if (has(row.value_opts, args[j])) {
          j += 2;
        } else if (args[j].starts_with('-')) {
          j += 1;
        } else {
          break;
        }
      }
      if (j < args.size()) {
        if (row.file_arg) {
          add_file(join_to(args[j], folder), false);
        } else {
          std::string inner = folder;
          simple_command(args.subspan(j), depth + 1, inner);
        }
      }
      return true;
    }
    return false;
  }

  void interpreter_args(std::string_view name, Words args, unsigned depth, const std::string& folder) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const std::string lower = ascii_lower(a);
      if (depth < 3 && (lower == "-c" || lower == "-lc" || lower == "-command" || lower == "-c:" || lower == "/c" ||
                        lower == "/k")) {
        std::string inline_command;
        for (std::size_t j = i + 1; j < args.size(); ++j) {
          if (j > i + 1) inline_command += ' ';
          inline_command += args[j];
        }
        command_line(inline_command, depth + 1);
        return;
      }
      if (name.starts_with("py") && a == "-m") {
        if (i + 1 < args.size()) {
          std::string module = args[i + 1];
          std::replace(module.begin(), module.end(), '.', '/');
          out_.targets.insert(RunTarget{RunTarget::Kind::Module, join_to(module, folder), false});
          ++i;
        }
        continue;
      }
      if (!a.starts_with('-')) {
        add_file(join_to(a, folder), false);
        add_built_sources(join_to(a, folder));  // java Main after javac Main.java
      }
    }
  }

  // The sources of a program an earlier step of the line built at `run`;
  // a source ending in '/' is a folder every file of which may be one.
  void add_built_sources(const std::string& run) {
    for (std::string& source : built_.sources_of(run)) {
      if (source.ends_with('/')) {
        source.pop_back();
        out_.targets.insert(RunTarget{RunTarget::Kind::Folder, source.empty() ? "." : std::move(source), false});
      } else {
        add_file(std::move(source), false);
      }
    }
  }

  void find_exec(Words args, unsigned depth, const std::string& folder) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != "-exec" && args[i] != "-execdir" && args[i] != "-ok" && args[i] != "-okdir") continue;
      std::vector<std::string> group;
      for (std::size_t j = i + 1; j < args.size(); ++j) {
        std::string_view bare = args[j];
        while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
        while (!bare.empty() && bare.back() == '\\') bare.remove_suffix(1);
        if (bare == ";" || bare == "+") break;
        if (bare.empty()) continue;
        group.push_back(args[j]);
      }
      // The files find lands on are run when they stand as the command or
      // as the program an interpreter or source is given: any file under
      // the folders searched may be one.
      const std::size_t at = command_index(group);
      if (at < group.size()) {
        const std::string inner_name = command_name(group[at]);
        const bool runs_found = text::contains(group[at], "{}") ||
                                ((inner_name == "source" || inner_name == "." || is_interpreter_name(inner_name)) &&
                                 std::any_of(group.begin() + static_cast<std::ptrdiff_t>(at) + 1, group.end(),
                                             [](const std::string& w) { return text::contains(w, "{}"); }));
        if (runs_found) {
          bool any_root = false;
          for (const std::string& root : args.first(i)) {
            if (root.starts_with('-') || root.starts_with('(') || root == "!") break;
            out_.targets.insert(RunTarget{RunTarget::Kind::Folder, join_to(root, folder), false});
            any_root = true;
          }
          if (!any_root) out_.targets.insert(RunTarget{RunTarget::Kind::Folder, join_to(".", folder), false});
        }
      }
      std::string inner = folder;
      simple_command(group, depth + 1, inner);
    }
  }

  // Files a program is told to run inside the text it is handed, as the
  // programs table's runs_file pattern finds them (sqlite3 ".read x.sql").
  void marked_files(std::string_view name, Words args, const std::string& folder) {
    const ProgramMarks* marks = program_marks(name);
    // A client that reads commands from its input runs the file the input
    // is redirected from (sqlite3 app.db < x.sql).
    if (marks != nullptr || is_stdin_program(name)) {
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "<" && i + 1 < args.size()) {
          add_file(join_to(args[i + 1], folder), false);
        } else if (a.size() > 1 && a[0] == '<' && a[1] != '<' && a[1] != '(') {
          add_file(join_to(std::string_view(a).substr(1), folder), false);
        }
      }
    }
    if (marks == nullptr || marks->runs_file.empty()) return;
    static const std::unordered_map<const std::string*, std::unique_ptr<Regex>> patterns = [] {
      std::unordered_map<const std::string*, std::unique_ptr<Regex>> out;
      for (const ProgramMarks& row : program_tables().marks) {
        if (!row.runs_file.empty()) out.emplace(&row.runs_file, std::make_unique<Regex>(row.runs_file));
      }
      return out;
    }();
    const auto found = patterns.find(&marks->runs_file);
    if (found == patterns.end()) return;
    for (const std::string& a : args) {
      const auto matches = found->second->find_all(a);
      if (!matches) continue;
      for (const RegexMatch& m : *matches) {
        const std::string_view file = m.group(a, 1);
        if (!file.empty()) add_file(join_to(text::strip_quotes(file), folder), false);
      }
    }
  }

  void builds(std::string_view name, Words args, const std::string& folder) {
    std::optional<std::string> sub;
    for (const std::string& a : args) {
      if (!a.starts_with('-') && !a.starts_with('+')) {
        sub = lower_case(a);
        break;
      }
    }
    for (const Build& row : runs_files_table().builds) {
      if (!has(row.cmd, name)) continue;
      if (!row.sub.empty() && (!sub || !has(row.sub, *sub))) continue;
      if (!row.arg_any.empty() &&
          std::none_of(args.begin(), args.end(), [&](const std::string& a) { return has(row.arg_any, a); })) {
        continue;
      }
      if (row.script_folder) {
        const std::string in = script_folder(args);
        const std::string base = in.empty() ? folder : join_to(in, folder);
        out_.targets.insert(RunTarget{RunTarget::Kind::ModuleFolder, base.empty() ? "." : base, false});
        continue;
      }
      out_.builds.push_back(&row);
      const std::vector<std::string> dirs = option_values(args, row.dir_opts);
      const std::vector<std::string> files = option_values(args, row.file_opts);
      const std::string build_folder = dirs.empty() ? folder : join_to(dirs.back(), folder);
      if (!row.lines.empty()) {
        out_.tasks.push_back(TaskRun{&row, build_folder, files.empty() ? std::string() : files.back(),
                                     std::string(name), std::vector<std::string>(args.begin(), args.end())});
      }
      if ((row.label == "git hook" || row.label == "git configuration") &&
          std::find(out_.git_folders.begin(), out_.git_folders.end(), build_folder) == out_.git_folders.end()) {
        out_.git_folders.push_back(build_folder);
      }
      for (const std::string& f : files) add_file(join_to(f, build_folder), false);
      // Run in another folder (by its own option, or after a cd on the
      // line, for tools that can be told a folder) the tool loads that
      // folder's files.
      if (!dirs.empty() || (!folder.empty() && !row.dir_opts.empty())) {
        for (const std::string& f : row.files) {
          if (!f.ends_with("/*") && !f.starts_with("**/")) add_file(join_to(f, build_folder), false);
        }
      }
    }
  }

  RunFiles& out_;
  BuiltPrograms built_;  // what earlier steps of the line compiled
};

// ---- Looking at one file -----------------------------------------------------------

// What could be learnt of one file without trusting it.
struct FileLook {
  enum class Kind {
    Absent,  // missing, unreadable, a folder or too large: no note
    Opaque,  // may run, but is not read: a link, a special file, or secret or protected
    Read,    // a regular file, read whole
  };
  Kind kind = Kind::Absent;
  std::uint64_t size = 0;
  std::string version;  // 64 hex
  std::string bytes;    // Read only
};

// A version for a file whose bytes are not read: its identity and times.
// The change time moves with every change of the file and cannot be set
// back by its owner, so a new content never passes for an answered one.
std::string metadata_version(const struct stat& st) {
  std::string text = "meta";
  for (long long part : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                         static_cast<long long>(st.st_mode), static_cast<long long>(st.st_size),
                         static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
                         static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)}) {
    text += ':';
    text += std::to_string(part);
  }
  return sha256_hex(text);
}

FileLook opaque_look(const struct stat& st) {
  FileLook look;
  if (S_ISDIR(st.st_mode)) return look;
  look.kind = FileLook::Kind::Opaque;
  look.size = static_cast<std::uint64_t>(st.st_size);
  look.version = metadata_version(st);
  return look;
}

FileLook opaque_look_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return opaque_look(st);
}

FileLook look_at_file(const std::string& path, bool guarded) {
  if (guarded) return opaque_look_at(path);
  // O_NOFOLLOW: a link is not followed; O_NONBLOCK: a named pipe cannot
  // hold the check up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    return errno == ELOOP ? opaque_look_at(path) : FileLook{};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) return opaque_look(st);
  // A file too large to read is still asked about, unread: leaving it out
  // would let an agent run any script it pads past the limit.
  if (static_cast<std::uint64_t>(st.st_size) > kRunFileMaxBytes) return opaque_look(st);

  FileLook look;
  std::string bytes;
  char buf[65536];
  while (bytes.size() <= kRunFileMaxBytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // A file that grew past the limit while it was read counts as one that
  // was too large from the start.
  if (bytes.size() > kRunFileMaxBytes) {
    if (::fstat(fd.get(), &st) != 0) return {};
    return opaque_look(st);
  }
  look.kind = FileLook::Kind::Read;
  look.size = static_cast<std::uint64_t>(st.st_size);
  look.version = sha256_hex(bytes);
  look.bytes = std::move(bytes);
  return look;
}

struct NoteHead {
  std::vector<std::string> lines;
  std::vector<std::uint64_t> cuts;
  std::uint64_t total_lines = 0;
};

NoteHead head_of_lines(const std::vector<std::string>& lines) {
  NoteHead head;
  head.total_lines = lines.size();
  for (std::size_t i = 0; i < lines.size() && i < kNoteHeadLines; ++i) {
    auto [shaped, cut] = shape_head_line(lines[i]);
    head.lines.push_back(std::move(shaped));
    head.cuts.push_back(cut);
  }
  return head;
}

NoteHead head_of_text(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : text::text_lines(text)) lines.emplace_back(line);
  return head_of_lines(lines);
}

// package.json: one line per script, in name order, so the person sees what
// an npm command will run rather than the file's first lines.
std::optional<NoteHead> package_scripts_head(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return std::nullopt;
  const Json* scripts = doc->find("scripts");
  if (scripts == nullptr || !scripts->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, const Json*>> entries;
  for (const auto& [name, value] : scripts->as_object()) {
    // A repeated name counts once, with its last value.
    std::erase_if(entries, [&](const auto& e) { return e.first == name; });
    entries.emplace_back(name, &value);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (const auto& [name, value] : entries) lines.push_back("\"" + name + "\": " + canonical_json(*value));
  return head_of_lines(lines);
}

class RunCheck {
 public:
  RunCheck(std::string_view command, const AgentFiles& journal, std::vector<std::string> same_command_keys,
           ScopeContext scope)
      : command_(command),
        journal_(journal),
        same_command_keys_(std::move(same_command_keys)),
        scope_(std::move(scope)) {}

  bool is_same_command(std::string_view key) const { return has(same_command_keys_, key); }

  // Files the path rules class as secret or protected are never read: their
  // lines would travel with the ask. The path is judged by its real path as
  // well, since opening it follows the folder links on the way.
  bool guarded(const std::string& path) const {
    if (is_secret_file(path)) return true;
    PathLookups lookups;
    const PathFacts facts = path_facts(path, scope_, lookups, PathUse::FilePath);
    return facts.secret || facts.cls == PathClass::Protected;
  }

  // Whether a task file with hint words counts: its text must hold one. A
  // file that may not be read counts, so that the person is asked rather
  // than the file passed over.
  bool hint_holds(const std::string& path, const std::vector<std::string>& hint) {
    const FileLook& look = look_at(path);
    if (look.kind == FileLook::Kind::Opaque) return true;
    const std::string text = lower_case(utf8_lossy(look.bytes));
    return std::any_of(hint.begin(), hint.end(), [&](const std::string& h) { return contains(text, lower_case(h)); });
  }

  // Whether the file was written under its real path's key (through a
  // linked folder, or by that path itself).
  bool written_by_real_path(const std::string& key, const std::string& path) const {
    const std::optional<std::string> real = real_path_key(ResolvedPath{key, path});
    return real && journal_.find_written(*real) != nullptr;
  }

  void check_run_file(const std::string& key, const std::string& path, std::string_view kind, std::string_view label) {
    if (has(handled_, key)) return;
    ScriptNote note;
    note.key = key;
    note.path = path;
    note.kind = std::string(kind);
    note.label = std::string(label);
    if (is_same_command(key)) {
      handled_.push_back(key);
      NoteHead head = head_of_text(utf8_lossy(command_));
      note.size = 0;
      // The command's own version, made once and only when a file it
      // writes is one it runs.
      if (same_command_version_.empty()) same_command_version_ = "cmd:" + sha256_hex(command_);
      note.sha256 = same_command_version_;
      note.head = std::move(head.lines);
      note.head_cut = std::move(head.cuts);
      note.total_lines = head.total_lines;
      note.same_command = true;
    } else if (journal_.find_written(key) != nullptr || written_by_real_path(key, path)) {
      handled_.push_back(key);
      const FileLook look = take_look(path);
      if (look.kind == FileLook::Kind::Absent) return;
      note.size = look.size;
      note.sha256 = look.version;
      if (look.kind == FileLook::Kind::Read) {
        const std::string text = utf8_lossy(look.bytes);
        std::optional<NoteHead> head;
        if (label == "package.json") head = package_scripts_head(text);
        if (!head) head = head_of_text(text);
        note.head = std::move(head->lines);
        note.head_cut = std::move(head->cuts);
        note.total_lines = head->total_lines;
      }
    } else {
      return;
    }

    const Answered* answer = journal_.find_answered(note.key, note.sha256);
    if (answer == nullptr) {
      notes_.never_answered.push_back(std::move(note));
    } else if (!answer->yes) {
      notes_.refused.push_back(std::move(note));
    }
  }

  RunFileNotes take() { return std::move(notes_); }

 private:
  // A task file whose hint words were looked for is read once: the note
  // then shows and hashes the very bytes the hint was found in.
  const FileLook& look_at(const std::string& path) {
    if (!looked_ || looked_->first != path) looked_.emplace(path, look_at_file(path, guarded(path)));
    return looked_->second;
  }

  FileLook take_look(const std::string& path) {
    if (looked_ && looked_->first == path) {
      FileLook look = std::move(looked_->second);
      looked_.reset();
      return look;
    }
    return look_at_file(path, guarded(path));
  }

  std::string_view command_;
  const AgentFiles& journal_;
  std::vector<std::string> same_command_keys_;
  std::string same_command_version_;
  ScopeContext scope_;
  std::vector<std::string> handled_;
  std::optional<std::pair<std::string, FileLook>> looked_;
  RunFileNotes notes_;
};

std::string_view last_part(std::string_view key) {
  const std::size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

bool mentions(std::string_view lower_command, std::string_view part) {
  if (part.size() >= 2 && contains(lower_command, part)) return true;
  const std::size_t dot = part.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? part : part.substr(0, dot);
  return !stem.empty() && contains(lower_command, stem);
}

}  // namespace

namespace {

// The row that lists a name (lower-cased, relative to a module folder)
// among the modules an interpreter finds there first; none for others.
const Build* module_folder_row(std::string_view rest) {
  static const std::unordered_map<std::string, const Build*> names = [] {
    std::unordered_map<std::string, const Build*> out;
    for (const Build& row : runs_files_table().builds) {
      if (!row.script_folder) continue;
      for (const std::string& f : row.files) out.emplace(lower_case(f), &row);
    }
    return out;
  }();
  const auto found = names.find(std::string(rest));
  return found == names.end() ? nullptr : found->second;
}

// `entry` (a table's name, relative) in `folder` as the folder spells it:
// the table's spelling when a file of that name is there, else the one
// name in its folder that differs from it only in ASCII case (Justfile for
// justfile), so the file read is the one the key names.
std::string spelled_as_on_disk(const std::string& folder, std::string_view entry) {
  std::string path = folder + "/" + std::string(entry);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return path;
  const std::size_t slash = path.rfind('/');
  const std::string parent = path.substr(0, slash);
  const std::string wanted = ascii_lower(std::string_view(path).substr(slash + 1));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  if (!dir) return path;
  while (const dirent* e = ::readdir(dir.get())) {
    if (ascii_lower(e->d_name) == wanted) return parent + "/" + e->d_name;
  }
  return path;
}

// Modules of the names the rows list, written straight into a module
// folder (json.py, json/__init__.py).
void check_module_folders(RunCheck& check, const AgentFiles& journal, const RunFiles& run,
                          std::optional<std::string_view> working_folder, const std::optional<std::string>& home) {
  for (const RunTarget& target : run.targets) {
    if (target.kind != RunTarget::Kind::ModuleFolder) continue;
    auto r = resolve_path_word(target.path, working_folder, home);
    if (!r) continue;
    const std::string prefix = r->key + "/";
    for (const Written& w : journal.written) {
      if (!w.key.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(w.key).substr(prefix.size());
      if (const Build* row = module_folder_row(rest)) {
        check.check_run_file(w.key, r->path + "/" + std::string(rest), "build", row->label);
      }
    }
  }
}

// Every file the journal holds under a folder, in key order.
void check_written_under(RunCheck& check, const AgentFiles& journal, const std::string& folder_key,
                         const std::string& folder_path, std::string_view kind, std::string_view label) {
  const std::string prefix = folder_key + "/";
  std::vector<std::string> keys;
  for (const Written& w : journal.written) {
    if (w.key.starts_with(prefix)) keys.push_back(w.key);
  }
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) check.check_run_file(key, folder_path + key.substr(folder_key.size()), kind, label);
}

}  // namespace

RunFiles collect_run_files(std::string_view command, unsigned depth) {
  RunFiles out;
  Collector(out).command_line(command, depth);
  return out;
}

RunFiles collect_run_files_in(std::string_view command, unsigned depth, const std::string& folder) {
  RunFiles out;
  Collector(out).command_line(command, depth, folder);
  return out;
}

std::vector<ResolvedPath> folder_and_parents(const RunContext& context) {
  std::vector<ResolvedPath> out;
  auto current = resolve_path_word(".", context.working_folder, context.home_folder);
  if (!current) return out;
  for (int i = 0; i < 12; ++i) {
    out.push_back(*current);
    const std::size_t key_cut = current->key.rfind('/');
    const std::size_t path_cut = current->path.rfind('/');
    if (key_cut == std::string::npos || key_cut == 0 || path_cut == std::string::npos || path_cut == 0) break;
    const std::string_view rest = std::string_view(current->key).substr(0, key_cut);
    if (rest.size() <= 2 && contains(rest, ":")) break;
    current->key.resize(key_cut);
    current->path.resize(path_cut);
  }
  return out;
}

RunFileNotes check_command_runs(std::string_view command, std::optional<std::string_view> working_folder,
                                const AgentFiles& journal) {
  const std::string lower = lower_case(command);
  const bool writes = command_writes(lower);
  RunFiles run = collect_run_files(command, 0);
  if (run.targets.empty() && run.builds.empty()) return {};

  const std::optional<std::string> home = agent_home_folder();
  add_task_lines(run, working_folder, home);
  std::vector<std::string> same_command_keys;
  if (writes) {
    for (const std::string& word : files_written_by_command(command)) {
      if (auto r = resolve_path_word(word, working_folder, home)) same_command_keys.push_back(std::move(r->key));
    }
  }

  RunContext context;
  if (working_folder) context.working_folder = std::string(*working_folder);
  context.home_folder = home;
  ScopeContext scope;
  if (working_folder) scope.cwd = path_key(*working_folder);
  if (home) scope.home = path_key(*home);
  RunCheck check(command, journal, std::move(same_command_keys), std::move(scope));

  for (const RunTarget& target : run.targets) {
    if (target.kind != RunTarget::Kind::File) continue;
    auto r = resolve_path_word(target.path, working_folder, home);
    if (!r) continue;
    // A search that runs out of its work bound leaves the file in the check.
    if (target.is_command && non_code_pattern().test(r->key).value_or(false)) continue;
    check.check_run_file(r->key, r->path, "script", "script");
  }

  // Folders any file of which may run: every file written under one.
  for (const RunTarget& target : run.targets) {
    if (target.kind != RunTarget::Kind::Folder) continue;
    auto r = resolve_path_word(target.path, working_folder, home);
    if (!r) continue;
    check_written_under(check, journal, r->key, r->path, "script", "script");
  }

  check_module_folders(check, journal, run, working_folder, home);

  const std::vector<ResolvedPath> folders = folder_and_parents(context);
  for (const RunTarget& target : run.targets) {
    if (target.kind != RunTarget::Kind::Module) continue;
    std::vector<std::string> bases = {""};
    if (!looks_absolute(target.path)) {
      for (const ResolvedPath& f : folders) bases.push_back(f.path + "/");
      for (const ResolvedPath& f : folders) bases.push_back(f.path + "/src/");
    }
    for (const std::string& base : bases) {
      for (std::string_view suffix : {".py", "/__main__.py"}) {
        std::string candidate = base + target.path;
        candidate += suffix;
        if (auto r = resolve_path_word(candidate, working_folder, home)) {
          check.check_run_file(r->key, r->path, "script", "script");
        }
      }
    }
  }

  std::vector<GitPlace> git_places;  // found once, for the first git row
  for (const Build* build : run.builds) {
    // git runs its hooks from the folder core.hooksPath names, when set.
    // Git finds its repository from the folder it runs in (the working
    // folder, one a cd on the line moved to, or -C's): the hooks folder its
    // configuration names, a git folder a .git file names anywhere, and
    // the hooks of a repository found from another folder than this one.
    if (build->label == "git hook" || build->label == "git configuration") {
      if (git_places.empty()) {
        for (const std::string& written_folder : run.git_folders) {
          if (written_folder.empty()) {
            git_places.push_back(git_place(folders, home));
          } else if (auto moved = resolve_path_word(written_folder, working_folder, home)) {
            git_places.push_back(git_place(folder_and_parents(RunContext{moved->path, home}), home));
            git_places.back().moved = true;
          }
        }
        add_named_git_places(run.git_dirs, run.hooks_dirs, folders, working_folder, home, git_places);
      }
      for (const GitPlace& place : git_places) {
        if (build->label == "git hook") {
          for (const ResolvedPath& hooks : place.hooks) {
            check_written_under(check, journal, hooks.key, hooks.path, "build", build->label);
          }
          if (place.linked) {
            check_written_under(check, journal, place.linked->key + "/hooks", place.linked->path + "/hooks", "build",
                                build->label);
          } else if (place.top && place.moved) {
            check_written_under(check, journal, place.top->key + "/.git/hooks", place.top->path + "/.git/hooks",
                                "build", build->label);
          }
        } else if (place.linked) {
          for (const char* name : {"/config", "/config.worktree"}) {
            check.check_run_file(place.linked->key + name, place.linked->path + name, "build", build->label);
          }
        }
      }
    }
    std::string key;  // one buffer for every folder and file tried
    for (const ResolvedPath& folder : folders) {
      for (std::size_t i = 0; i < build->files.size(); ++i) {
        const std::string& entry = build->files[i];
        const std::string& entry_key = build->file_keys[i];
        if (entry.starts_with("**/")) {
          // A file of that name anywhere below the folder the command runs
          // in (pytest reads every conftest.py under it).
          // "**/*.go" takes every name with that ending.
          if (&folder != &folders.front()) continue;
          const std::string name = entry_key.substr(3);
          for (const Written& w : journal.written) {
            if (w.key.starts_with(folder.key + "/") && anywhere_name_matches(w.key, name)) {
              const std::string path = folder.path + w.key.substr(folder.key.size());
              if (!build->hint.empty() && !check.hint_holds(path, build->hint)) continue;
              check.check_run_file(w.key, path, "build", build->label);
            }
          }
          continue;
        }
        if (entry.ends_with("/*")) {
          // The trailing "/" keeps .git/hooks-old/x out of .git/hooks/*.
          const std::string prefix = folder.key + "/" + entry_key.substr(0, entry_key.size() - 2) + "/";
          std::vector<std::string> keys;
          for (const Written& w : journal.written) {
            if (w.key.starts_with(prefix)) keys.push_back(w.key);
          }
          std::sort(keys.begin(), keys.end());
          for (const std::string& key : keys) {
            check.check_run_file(key, folder.path + key.substr(folder.key.size()), "build", build->label);
          }
          continue;
        }
        key.assign(folder.key).append(1, '/').append(entry_key);
        const bool same = check.is_same_command(key);
        if (!same && journal.find_written(key) == nullptr) continue;
        const std::string path = spelled_as_on_disk(folder.path, entry);
        if (!build->hint.empty() && !same && !check.hint_holds(path, build->hint)) continue;
        check.check_run_file(key, path, "build", build->label);
      }
    }
  }
  return check.take();
}

bool run_check_needed(std::string_view command, const AgentFiles& journal) {
  const std::string lower = lower_case(command);
  if (command_writes(lower)) return true;
  for (const Written& w : journal.written) {
    // A folder entry stands for files not named one by one.
    if (w.is_task || w.key.ends_with('/')) return true;
  }
  // A task runs lines of its task file, which may name any file.
  if (!journal.written.empty() && starts_task_lines(lower)) return true;
  // git runs hooks from whatever folder its configuration names, which a
  // file's name cannot tell: a git command that runs hooks always looks.
  if (!journal.written.empty() && contains(lower, "git")) {
    for (const Build& row : runs_files_table().builds) {
      if (row.label != "git hook" || !has(row.cmd, "git")) continue;
      if (row.sub.empty()) return true;
      for (const std::string& sub : row.sub) {
        if (contains(lower, " " + sub)) return true;
      }
    }
  }
  for (const Written& w : journal.written) {
    const std::string_view key = w.key;
    const std::string_view name = last_part(key);
    if (mentions(lower, name)) return true;
    if (name.size() < key.size()) {
      const std::string_view folder = last_part(key.substr(0, key.size() - name.size() - 1));
      if (mentions(lower, folder)) return true;
    }
  }
  return false;
}

}  // namespace korva
