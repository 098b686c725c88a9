#include "core/action/run_file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <unordered_map>

#include "core/action/built_programs.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_probes.hpp"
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

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// The code points of valid UTF-8 text.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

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

  void command_line(std::string_view text, unsigned depth) {
    std::string folder;
    for (const std::string& simple : split_simple_commands(text)) {
      const std::vector<std::string> words = shell_words(simple);
      simple_command(words, depth, folder);
    }
  }

  void simple_command(Words all, unsigned depth, std::string& folder) {
    const std::size_t at = command_index(all);
    if (at >= all.size()) return;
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

    if (depth <= 3 && launcher(name, args, depth, folder)) return;

    add_file(join_to(command_word, folder), true);

    if (name == "source" || name == "." || is_interpreter_name(name)) interpreter_args(name, args, depth, folder);

    if (depth <= 3 && name == "find") find_exec(args, depth, folder);

    builds(name, args, folder);
    // A tool started by a package manager's runner loads its own files too,
    // and the runner its own settings and the project's programs.
    for (std::size_t k = 0; k < at; ++k) {
      const std::string runner = command_name(all[k]);
      if (runner == "npx" || runner == "bunx" || runner == "pnpx") builds(runner, {}, folder);
    }
    if (const std::optional<std::size_t> tool = runner_tool_at(name, args)) {
      const std::string tool_name = command_name(args[*tool]);
      if (tool_name != name) builds(tool_name, args.subspan(*tool + 1), folder);
    }
    // A program an earlier step built from sources runs what they say.
    for (std::string& source : built_.sources_of(join_to(command_word, folder))) add_file(std::move(source), false);
    built_.note_step(name, args, folder);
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
      if (!a.starts_with('-')) add_file(join_to(a, folder), false);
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
      out_.builds.push_back(&row);
      const std::vector<std::string> dirs = option_values(args, row.dir_opts);
      const std::vector<std::string> files = option_values(args, row.file_opts);
      const std::string build_folder = dirs.empty() ? folder : join_to(dirs.back(), folder);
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

// The value of core.hooksPath in one git configuration file; none when the
// file is missing or does not set it. Only the plain form is read: a
// section header "[core]" and a line "hooksPath = value".
std::optional<std::string> hooks_path_in(const std::string& file) {
  const FileLook look = look_at_file(file, false);
  if (look.kind != FileLook::Kind::Read) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  for (std::string_view line : text::text_lines(look.bytes)) {
    line = trim_white_space(line);
    if (line.starts_with('[')) {
      const std::string header = lower_case(line);
      in_core = header.starts_with("[core]") || header.starts_with("[core ");
      continue;
    }
    if (!in_core) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower_case(trim_white_space(line.substr(0, eq))) != "hookspath") continue;
    std::string_view value = trim_white_space(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    found = std::string(value);  // the last setting wins
  }
  return found;
}

// The repository's top folder for a command run in `folders` (the working
// folder, then the folders above it): the first holding a .git entry.
const ResolvedPath* repository_top(const std::vector<ResolvedPath>& folders) {
  for (const ResolvedPath& folder : folders) {
    struct stat st {};
    if (probe_stat(folder.path + "/.git", st)) return &folder;
  }
  return nullptr;
}

// The git folder a .git file names ("gitdir: <folder>", as a work tree or
// a submodule keeps it, or `git init --separate-git-dir` writes it), read
// in the top folder; none when .git is a folder or names nothing.
std::optional<ResolvedPath> linked_git_folder(const ResolvedPath& top, const std::optional<std::string>& home) {
  const std::string file = top.path + "/.git";
  struct stat st {};
  if (!probe_stat(file, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileLook look = look_at_file(file, false);
  if (look.kind != FileLook::Kind::Read) return std::nullopt;
  for (std::string_view line : text::text_lines(look.bytes)) {
    line = trim_white_space(line);
    if (!line.starts_with("gitdir:")) continue;
    const std::string_view named = trim_white_space(line.substr(7));
    if (named.empty()) return std::nullopt;
    return resolve_path_word(named, std::string_view(top.path), home);
  }
  return std::nullopt;
}

// Where git finds its repository for a command run in `folders` (the
// folder it runs in, then those above): the top folder, the git folder a
// .git file there names, and the hooks folders core.hooksPath names (in
// the git folder's config, then the user's own configuration; a relative
// value is read in the top folder).
struct GitPlace {
  std::vector<ResolvedPath> folders;
  std::optional<ResolvedPath> top;
  std::optional<ResolvedPath> linked;
  std::vector<ResolvedPath> hooks;
  bool moved = false;  // found from a folder the line moved to
};

GitPlace git_place(std::vector<ResolvedPath> folders, const std::optional<std::string>& home) {
  GitPlace place;
  place.folders = std::move(folders);
  if (const ResolvedPath* top = repository_top(place.folders)) {
    place.top = *top;
    place.linked = linked_git_folder(*top, home);
  }
  std::vector<std::string> files;
  if (place.top) files.push_back((place.linked ? place.linked->path : place.top->path + "/.git") + "/config");
  if (home) {
    files.push_back(*home + "/.gitconfig");
    files.push_back(*home + "/.config/git/config");
  }
  for (const std::string& file : files) {
    const std::optional<std::string> value = hooks_path_in(file);
    if (!value || value->empty()) continue;
    const std::optional<std::string_view> base =
        place.top ? std::optional<std::string_view>(place.top->path) : std::optional<std::string_view>();
    if (auto r = resolve_path_word(*value, base, home)) place.hooks.push_back(std::move(*r));
    break;
  }
  return place;
}

}  // namespace

RunFiles collect_run_files(std::string_view command, unsigned depth) {
  RunFiles out;
  Collector(out).command_line(command, depth);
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
  const RunFiles run = collect_run_files(command, 0);
  if (run.targets.empty() && run.builds.empty()) return {};

  const std::optional<std::string> home = agent_home_folder();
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
          const std::string rest = entry_key.substr(3);
          const std::string name = rest.starts_with('*') ? rest.substr(1) : "/" + rest;
          for (const Written& w : journal.written) {
            if (w.key.starts_with(folder.key + "/") && w.key.ends_with(name)) {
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
        const std::string path = folder.path + "/" + entry;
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

// ---- Text safety ---------------------------------------------------------------------

std::string printable_text(std::string_view text) {
  const std::string clean = utf8_lossy(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(clean.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(clean.size(), INT32_MAX));
  std::string out;
  out.reserve(clean.size());
  for (std::int32_t i = 0; i < length;) {
    // Printable ASCII is copied as it stands, a stretch at a time: most
    // text is made of it, and a command can be megabytes long.
    std::int32_t plain = i;
    while (plain < length && s[plain] >= 0x20 && s[plain] < 0x7F) ++plain;
    if (plain > i) {
      out.append(clean.data() + i, static_cast<std::size_t>(plain - i));
      i = plain;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;
    if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 32) {
      append_utf8(out, 0x2400 + c);
    } else if (c == 127) {
      append_utf8(out, 0x2421);
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x61C || (c >= 0x200B && c <= 0x200F) ||
               (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
               (c >= 0xE000 && c <= 0xF8FF)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string hex;
      for (UChar32 v = c; v > 0 || hex.size() < 4; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
      out += "<U+";
      out += hex;
      out += '>';
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string mark_long_blank_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != ' ' && text[i] != '\t') {
      const std::size_t blank = std::min(text.find_first_of(" \t", i), text.size());
      out.append(text.substr(i, blank - i));
      i = blank;
      continue;
    }
    const bool line_start = i == 0 || text[i - 1] == '\n';
    std::size_t end = i;
    bool spaces = false;
    bool tabs = false;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) {
      (text[end] == ' ' ? spaces : tabs) = true;
      ++end;
    }
    const std::size_t length = end - i;
    if (length > (line_start ? 32u : 3u)) {
      out += spaces && tabs ? "\u2420\u21E5" : spaces ? "\u2420" : "\u21E5";
      out += "\u00D7";
      out += std::to_string(length);
    } else {
      out.append(text.substr(i, length));
    }
    i = end;
  }
  return out;
}

std::pair<std::string, std::uint64_t> shape_head_line(std::string_view line) {
  std::string shaped = mark_long_blank_runs(printable_text(line));
  const std::vector<UChar32> chars = code_points(shaped);
  if (chars.size() <= 500) return {std::move(shaped), 0};
  std::string out;
  for (std::size_t i = 0; i < 240; ++i) append_utf8(out, chars[i]);
  append_utf8(out, 0xE000);
  for (std::size_t i = chars.size() - 240; i < chars.size(); ++i) append_utf8(out, chars[i]);
  return {std::move(out), chars.size() - 480};
}

}  // namespace korva
