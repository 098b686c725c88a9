/*
 * Finds what a command's tasks run by reading their task files and treating the lines as commands
 * in their own right. add_task_lines drives this: it takes a queued task, locates its file, has
 * the text split into command lines by the package.json reader or the recipe reader, and merges
 * what those lines run back into the same RunFiles. Lines that start further tasks lengthen the
 * queue being walked, so both depth and file count are bounded. The readers work on text alone and
 * execute nothing. starts_task_lines is a cheaper test on the command's text that opens no task
 * file.
 */
#include "core/action/task_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/foundation/json.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxLines = 64;            // lines of one task file taken at most
constexpr std::size_t kMaxTaskBytes = 256 * 1024;  // a larger task file is not read
constexpr std::size_t kMaxTaskFiles = 8;           // task files read for one command
// A recipe can start its own task file again, which queues the same task anew on each level; this
// bound and kMaxTaskFiles keep that finite.
constexpr unsigned kTaskDepth = 3;                 // tasks started by tasks, followed so deep

// The scripts npm and its kin run by themselves around commands that are
// not a script's name: installing, packing, publishing and versioning.
constexpr std::string_view kLifecycle[] = {
    "preinstall", "install",    "postinstall", "prepublish", "preprepare", "prepare",   "postprepare",
    "prepack",    "postpack",   "prepublishOnly", "publish", "postpublish", "preversion", "version",
    "postversion", "dependencies", "preuninstall", "uninstall", "postuninstall"};

// The package manager's subcommands that run the script named after them.
constexpr std::string_view kRunWords[] = {"run", "run-script", "rum", "urn"};
// Subcommands that run the script of their own name.
constexpr std::string_view kScriptWords[] = {"test", "start", "stop", "restart"};

template <class List>
bool listed(const List& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Index of the first word at or after `from` that does not begin with a dash, or none. With
// {"--silent", "run", "-s", "build"}, from 0 gives 1 and from 2 gives 3.
std::optional<std::size_t> next_word(std::span<const std::string> args, std::size_t from) {
  while (from < args.size() && args[from].starts_with('-')) ++from;
  if (from >= args.size()) return std::nullopt;
  return from;
}

}  // namespace

std::vector<std::string> package_script_lines(std::string_view text, std::string_view tool,
                                              std::span<const std::string> args) {
  std::vector<std::string> out;
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return out;
  const Json* scripts = doc->find("scripts");
  if (scripts == nullptr || !scripts->is_object()) return out;
  // Points into `doc` instead of copying, so the result must not outlive it. A missing script and
  // one whose value is not a string both give null.
  const auto script = [&](std::string_view name) -> const std::string* {
    const Json* value = scripts->find(name);
    return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
  };

  // The script the command names, if it names one.
  std::optional<std::string> named;
  // The name after a run word is kept as written, since JSON keys are case-sensitive; only the
  // subcommand is compared in lower case. A bare `run` leaves `named` empty and so ends up with
  // the lifecycle scripts.
  if (const std::optional<std::size_t> at = next_word(args, 0)) {
    std::string sub = lower_case(args[*at]);
    if (sub == "t" || sub == "tst") sub = "test";
    if (listed(kRunWords, sub)) {
      if (const std::optional<std::size_t> name = next_word(args, *at + 1)) named = args[*name];
    } else if (listed(kScriptWords, sub)) {
      named = sub;
    } else if (tool != "npm" && script(args[*at]) != nullptr) {
      // yarn, pnpm and bun run a script by its bare name.
      named = args[*at];
    }
  }
  std::vector<std::string> names;
  if (named) {
    names = {"pre" + *named, *named, "post" + *named};
    // npm restart runs stop and start when the package has no restart.
    if (*named == "restart") names.insert(names.end(), {"prestop", "stop", "poststop", "prestart", "start", "poststart"});
  } else {
    names.assign(std::begin(kLifecycle), std::end(kLifecycle));
  }
  // Names the package does not define drop out here: `run build` with only build and postbuild
  // defined gives two lines, in that order.
  for (const std::string& name : names) {
    if (const std::string* line = script(name); line != nullptr && out.size() < kMaxLines) out.push_back(*line);
  }
  return out;
}

// `continued` tells whether the previous line ended in a backslash, and `line` holds what is
// joined so far. A tab and `@cc a.c\` followed by `  -o a` give the single line `cc a.c   -o a`.
std::vector<std::string> recipe_lines(std::string_view text, bool spaces_indent) {
  std::vector<std::string> out;
  std::string line;
  bool continued = false;
  std::size_t at = 0;
  while (at < text.size() && out.size() < kMaxLines) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(at, end - at);
    at = end + 1;
    // Taken off before the backslash test, or a continued line in a file with CRLF endings would
    // not be seen as continued.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A continuation is taken whatever its indent and keeps its leading characters: a `-` there
    // may begin an option and is not a recipe prefix.
    if (!continued) {
      if (!raw.starts_with('\t') && !(spaces_indent && raw.starts_with(' '))) continue;
      raw.remove_prefix(1);
      while (!raw.empty() && (raw.front() == '@' || raw.front() == '-' || raw.front() == '+' || raw.front() == ' ' ||
                              raw.front() == '\t')) {
        raw.remove_prefix(1);
      }
      line.clear();
    }
    continued = raw.ends_with('\\');
    if (continued) raw.remove_suffix(1);
    line.append(raw);
    if (continued) {
      line.push_back(' ');
    } else if (!line.empty()) {
      out.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      line.clear();
    }
  }
  // Text that stops right after a backslash leaves a joined line unfinished; it is kept all the
  // same.
  if (continued && !line.empty() && out.size() < kMaxLines) out.push_back(std::move(line));
  return out;
}

// The line `-include a.mk $(D)/b.mk c.mk` gives a.mk and c.mk.
std::vector<std::string> makefile_includes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < kMaxLines) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with('\t')) continue;  // a recipe line
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::string_view rest;
    for (std::string_view directive : {"include ", "-include ", "sinclude "}) {
      if (line.starts_with(directive)) rest = line.substr(directive.size());
    }
    while (!rest.empty()) {
      // With no blank left, find_first_of gives npos and min turns it into the length of the rest,
      // so the last word is taken whole and the loop ends.
      const std::size_t blank = std::min(rest.find_first_of(" \t\r"), rest.size());
      const std::string_view word = rest.substr(0, blank);
      if (!word.empty() && word.find_first_of("$%*?[") == std::string_view::npos) out.emplace_back(word);
      rest.remove_prefix(blank);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r')) rest.remove_prefix(1);
    }
  }
  return out;
}

namespace {

// The text of a plain file of at most kMaxTaskBytes, opened without
// following a link at its end or waiting on a pipe.
std::optional<std::string> task_file_text(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the check below can turn it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the one read even if
  // the path changes in between.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxTaskBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may return less than asked for. Bytes added after fstat are not read, while an early
  // end or an error leaves a shorter text, which is still returned.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// `lib.mk` in folder `sub` becomes `sub/lib.mk`; an absolute word, or one with an empty folder,
// stays as it is.
std::string in_folder(std::string_view word, std::string_view folder) {
  if (folder.empty() || word.starts_with('/')) return std::string(word);
  std::string out(folder);
  out += '/';
  out += word;
  return out;
}

}  // namespace

// Walks run.tasks by index while appending to that same vector. Builds (compared by address) and
// git folders are added only when not yet there; tasks are not compared, so one can be queued
// twice.
void add_task_lines(RunFiles& run, std::optional<std::string_view> working_folder,
                    const std::optional<std::string>& home) {
  std::size_t files_read = 0;
  std::size_t next = 0;
  for (unsigned level = 0; level < kTaskDepth && next < run.tasks.size(); ++level) {
    // Marks where this level stops. With two tasks at first, level 0 covers indexes 0 and 1, and a
    // task either of them adds waits at index 2 for level 1. Tasks found on the last level stay in
    // run.tasks, but their files are not opened.
    const std::size_t end = run.tasks.size();
    for (; next < end && files_read < kMaxTaskFiles; ++next) {
      // A copy, since the push_back below may reallocate run.tasks and leave a reference dangling.
      const TaskRun task = run.tasks[next];
      // The task file the option names, else the first of the row's names
      // that is there.
      std::vector<std::string> names;
      if (!task.file.empty()) {
        names.push_back(task.file.starts_with('/') ? task.file : in_folder(task.file, task.folder));
      } else {
        for (const std::string& f : task.row->files) names.push_back(in_folder(f, task.folder));
      }
      for (const std::string& name : names) {
        const std::optional<ResolvedPath> r = resolve_path_word(name, working_folder, home);
        if (!r) continue;
        const std::optional<std::string> text = task_file_text(r->path);
        if (!text) continue;
        // Only files actually read count towards kMaxTaskFiles. An empty file counts too, and ends
        // the search through `names`.
        ++files_read;
        // An included file is recorded as a target but not opened here, so its own recipes add no
        // lines.
        if (task.row->lines == "recipes") {
          for (const std::string& included : makefile_includes(*text)) {
            run.targets.insert(RunTarget{RunTarget::Kind::File, in_folder(included, task.folder), false});
          }
        }
        const std::vector<std::string> lines =
            task.row->lines == "package-scripts" ? package_script_lines(*text, task.tool, task.args)
                                                 : recipe_lines(*text, task.row->lines == "indented recipes");
        for (const std::string& line : lines) {
          RunFiles more = collect_run_files_in(line, 1, task.folder);
          run.targets.insert(more.targets.begin(), more.targets.end());
          for (const Build* b : more.builds) {
            if (std::find(run.builds.begin(), run.builds.end(), b) == run.builds.end()) run.builds.push_back(b);
          }
          for (std::string& g : more.git_folders) {
            if (std::find(run.git_folders.begin(), run.git_folders.end(), g) == run.git_folders.end()) {
              run.git_folders.push_back(std::move(g));
            }
          }
          for (TaskRun& t : more.tasks) run.tasks.push_back(std::move(t));
        }
        break;
      }
    }
  }
}

// A substring search: a name such as `make` would also be found in `cmake`, so true means only
// that a task may be started. The name list is built on the first call and kept.
bool starts_task_lines(std::string_view lower_command) {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Build& row : runs_files_table().builds) {
      if (row.lines.empty()) continue;
      for (const std::string& c : row.cmd) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
      }
    }
    return out;
  }();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return lower_command.find(n) != std::string_view::npos; });
}

}  // namespace korva
