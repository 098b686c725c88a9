#include "core/action/agent_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/path_class.hpp"
#include "core/action/path_probes.hpp"
#include "core/action/shell/data_paths.hpp"
#include "core/action/shell/line_scan.hpp"
#include "core/action/shell/verbs.hpp"
#include "core/action/shell/words.hpp"
#include "core/foundation/files.hpp"

namespace korva {
namespace {

// How long ago `ts` was, as of `now`; the difference cannot overflow.
__int128 age(std::int64_t now, std::int64_t ts) { return static_cast<__int128>(now) - ts; }

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// Forgets entries recorded 30 days or more before now; an entry dated after
// now stays.
void drop_aged(AgentFiles& state, std::int64_t now) {
  std::erase_if(state.written, [&](const Written& w) { return age(now, w.ts) >= kAgentFilesMaxAgeSecs; });
  std::erase_if(state.answered, [&](const Answered& a) { return age(now, a.ts) >= kAgentFilesMaxAgeSecs; });
}

void put_written(AgentFiles& state, Written w) {
  std::erase_if(state.written, [&](const Written& old) { return old.key == w.key; });
  state.written.push_back(std::move(w));
}

void put_answered(AgentFiles& state, Answered a) {
  std::erase_if(state.answered, [&](const Answered& old) { return old.key == a.key && old.sha256 == a.sha256; });
  state.answered.push_back(std::move(a));
}

std::filesystem::path journal_path(const std::filesystem::path& data_dir) { return data_dir / kAgentFilesName; }

// For an option "-o" the next word; for "--output=x" style words the rest.
void take_option_values(std::span<const std::string> args, std::span<const std::string_view> exact,
                        std::span<const std::string_view> prefixes, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (std::find(exact.begin(), exact.end(), a) != exact.end()) {
      if (i + 1 < args.size()) out.push_back(args[i + 1]);
      continue;
    }
    for (std::string_view prefix : prefixes) {
      if (a.starts_with(prefix)) {
        out.push_back(a.substr(prefix.size()));
        break;
      }
    }
  }
}

}  // namespace

// ---- The append handle -------------------------------------------------------

JournalAppender::~JournalAppender() { close(); }

JournalAppender::JournalAppender(JournalAppender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

JournalAppender& JournalAppender::operator=(JournalAppender&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void JournalAppender::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool JournalAppender::open(const std::filesystem::path& path) {
  if (fd_ >= 0 && path_ == path) return true;
  close();
  // The journal names files agents wrote; it stays private to the person.
  // A link, pipe or device in its place is refused, never waited on.
  const auto opened = open_private_append(path);
  if (!opened) return false;
  fd_ = *opened;
  path_ = path;
  return true;
}

bool JournalAppender::append(std::string_view text) {
  if (fd_ < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- Records -------------------------------------------------------------------

const Written* AgentFiles::find_written(std::string_view key) const {
  for (const Written& w : written) {
    if (w.key == key) return &w;
  }
  // A folder entry (its key ends in '/') stands for every file an archive
  // unpacked there: which files those are was not read.
  for (const Written& w : written) {
    if (w.key.ends_with('/') && key.size() > w.key.size() && key.starts_with(w.key)) return &w;
  }
  return nullptr;
}

const Answered* AgentFiles::find_answered(std::string_view key, std::string_view sha256) const {
  // Newest first: should a version ever be answered twice, the later answer
  // is the person's word.
  for (auto it = answered.rbegin(); it != answered.rend(); ++it) {
    if (it->key == key && it->sha256 == sha256) return &*it;
  }
  return nullptr;
}

std::string written_line(const Written& w) {
  Json record = Json::object();
  record.set("key", w.key);
  record.set("agent", w.agent);
  record.set("ts", w.ts);
  record.set("root", w.root);
  Json line = Json::object();
  line.set("w", std::move(record));
  return canonical_json(line);
}

std::string answered_line(const Answered& a) {
  Json record = Json::object();
  record.set("key", a.key);
  record.set("sha256", a.sha256);
  record.set("yes", a.yes);
  record.set("ts", a.ts);
  Json line = Json::object();
  line.set("a", std::move(record));
  return canonical_json(line);
}

ReadResult<Written> read_written(const Json& v) {
  Written w;
  if (auto err = read_record(v, "struct Written",
                             {
                                 required("key", w.key, read_string),
                                 required("agent", w.agent, read_string),
                                 required("ts", w.ts, read_i64),
                                 defaulted("root", w.root, read_string),
                             })) {
    return std::unexpected(std::move(*err));
  }
  w.is_task = is_build_task_file(w.key);
  return w;
}

ReadResult<Answered> read_answered(const Json& v) {
  Answered a;
  if (auto err = read_record(v, "struct Answered",
                             {
                                 required("key", a.key, read_string),
                                 required("sha256", a.sha256, read_string),
                                 required("yes", a.yes, read_bool),
                                 required("ts", a.ts, read_i64),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return a;
}

// ---- The file ------------------------------------------------------------------

void flush_agent_files(AgentFiles& state, const std::optional<std::filesystem::path>& data_dir) {
  if (state.pending.empty()) return;
  if (data_dir && state.file.open(journal_path(*data_dir))) {
    // One write for all the lines; an error loses them and keeps what the
    // file held before.
    (void)state.file.append(join_lines(state.pending));
  }
  state.pending.clear();
}

AgentFiles load_agent_files(const std::optional<std::filesystem::path>& data_dir) {
  AgentFiles state;
  if (!data_dir) return state;
  const std::filesystem::path path = journal_path(*data_dir);
  auto text = read_private_file(path);
  if (!text) return state;

  const std::vector<std::string_view> lines = text::text_lines(*text);
  for (std::string_view line : lines) {
    auto value = parse_json(line);
    if (!value) continue;
    if (const Json* w = value->find("w")) {
      if (auto record = read_written(*w)) {
        put_written(state, std::move(*record));
        continue;
      }
    }
    if (const Json* a = value->find("a")) {
      if (auto record = read_answered(*a)) put_answered(state, std::move(*record));
    }
  }

  const std::size_t kept = state.written.size() + state.answered.size();
  if (kept > 0) {
    std::int64_t newest = std::numeric_limits<std::int64_t>::min();
    for (const Written& w : state.written) newest = std::max(newest, w.ts);
    for (const Answered& a : state.answered) newest = std::max(newest, a.ts);
    drop_aged(state, newest);
  }
  const std::size_t after = state.written.size() + state.answered.size();
  if (after == kept && kept >= lines.size()) return state;

  // The compacted journal replaces the file whole; truncating first and
  // appending after would lose every record to a crash in between.
  std::vector<std::string> out;
  out.reserve(after);
  for (const Written& w : state.written) out.push_back(written_line(w));
  for (const Answered& a : state.answered) out.push_back(answered_line(a));
  (void)write_file_atomic(path, join_lines(out));
  return state;
}

// ---- Recording -----------------------------------------------------------------

void record_written_files(AgentFiles& state, std::string_view tool_name, const Json& tool_input, std::string_view agent,
                          std::optional<std::string_view> working_folder, std::int64_t now,
                          const std::optional<std::filesystem::path>& data_dir) {
  record_written_files(state, tool_name, tool_input, agent, working_folder, working_folder, now, data_dir);
}

namespace {

// Whether the line may apply a patch (patch, git apply, git am): a cheap
// look before its words are read.
bool contains_patch_program(std::string_view command) {
  return command.find("patch") != std::string_view::npos || command.find("apply") != std::string_view::npos ||
         command.find(" am") != std::string_view::npos;
}

}  // namespace

void record_written_files(AgentFiles& state, std::string_view tool_name, const Json& tool_input, std::string_view agent,
                          std::optional<std::string_view> working_folder, std::optional<std::string_view> root,
                          std::int64_t now, const std::optional<std::filesystem::path>& data_dir,
                          const CommandWrites* writes) {
  std::vector<std::string> words;
  if (tool_name == "Write" || tool_name == "Edit" || tool_name == "MultiEdit" || tool_name == "NotebookEdit") {
    for (std::string_view member : {"file_path", "notebook_path", "path"}) {
      const Json* v = tool_input.find(member);
      if (v != nullptr && v->is_string()) words.push_back(v->as_string());
    }
  } else if (tool_name == "Bash" || tool_name == "PowerShell") {
    const std::string_view command = json_str_ref(tool_input, "command");
    words = writes != nullptr ? files_written_by_command(command, *writes) : files_written_by_command(command);
  } else {
    return;
  }

  const std::optional<std::string> home = agent_home_folder();
  if (tool_name == "Bash" || tool_name == "PowerShell") {
    // What an archive the agent wrote unpacks is the agent's too.
    const std::string_view command = json_str_ref(tool_input, "command");
    const auto agent_wrote = [&](const std::string& archive) {
      // An archive read from the input may come from anywhere.
      if (archive == "-" || archive == "/dev/stdin") return true;
      if (std::find(words.begin(), words.end(), archive) != words.end()) return true;
      const auto resolved = resolve_path_word(archive, working_folder, home);
      if (!resolved) return true;  // a place that cannot be told may be one
      if (state.find_written(resolved->key) != nullptr) return true;
      const std::optional<std::string> real = real_path_key(*resolved);
      return real && state.find_written(*real) != nullptr;
    };
    // The files a patch names are written by the command that applies it,
    // as any file it writes.
    if (contains_patch_program(command)) {
      for (const std::string& simple : split_simple_commands(command)) {
        const std::vector<std::string> simple_words = shell_words(simple);
        const DataPaths data = data_paths(simple_words, std::string(working_folder.value_or("")));
        words.insert(words.end(), data.written.begin(), data.written.end());
      }
    }
    for (const Unpacking& u : unpackings(command)) {
      if (!agent_wrote(u.archive)) continue;
      // The folder as a whole: the members of the archive are not read.
      std::string folder = u.folder.empty() ? "." : u.folder;
      if (!folder.ends_with('/')) folder += '/';
      words.push_back(std::move(folder));
    }
  }
  bool queued = false;
  std::vector<ResolvedPath> paths;
  for (const std::string& word : words) {
    auto resolved = resolve_path_word(word, working_folder, home);
    if (!resolved) continue;
    // A folder word keeps its closing '/', which makes it a folder entry.
    const bool folder = word.ends_with('/');
    if (std::optional<std::string> real = real_path_key(*resolved)) {
      if (folder && !real->ends_with('/')) *real += '/';
      paths.push_back(ResolvedPath{std::move(*real), ""});
    }
    if (folder && !resolved->key.ends_with('/')) resolved->key += '/';
    paths.push_back(std::move(*resolved));
  }
  for (ResolvedPath& path : paths) {
    ResolvedPath* resolved = &path;
    drop_aged(state, now);
    auto found = std::find_if(state.written.begin(), state.written.end(),
                              [&](const Written& w) { return w.key == resolved->key; });
    if (found != state.written.end()) {
      if (age(now, found->ts) < kAgentFilesRefreshSecs) continue;
      found->ts = now;
      found->agent = std::string(agent);
      state.pending.push_back(written_line(*found));
    } else {
      Written w;
      w.key = std::move(resolved->key);
      w.agent = std::string(agent);
      w.ts = now;
      w.root = std::string(root.value_or(""));
      w.is_task = is_build_task_file(w.key);
      state.pending.push_back(written_line(w));
      state.written.push_back(std::move(w));
    }
    queued = true;
  }
  if (queued) flush_agent_files(state, data_dir);
}

void record_script_answers(AgentFiles& state, std::span<const ScriptNote> notes, bool yes, std::int64_t now,
                           const std::optional<std::filesystem::path>& data_dir) {
  if (notes.empty()) return;
  for (const ScriptNote& note : notes) {
    Answered a{note.key, note.sha256, yes, now};
    state.pending.push_back(answered_line(a));
    put_answered(state, std::move(a));
  }
  flush_agent_files(state, data_dir);
}

// ---- Shell words -----------------------------------------------------------------

namespace {
constexpr std::string_view kUnpackPieces[] = {"tar", "unzip", "7z", "unar", "ditto"};
}  // namespace

std::vector<Unpacking> unpackings(std::string_view command) {
  std::vector<Unpacking> out;
  // Every unpacking program's name holds one of these pieces in some case;
  // a line that holds none of them, no letter outside ASCII (which may
  // lower to one) and nothing that can build a word out of parts (quotes,
  // escapes, expansions, braces, patterns) names none of them, and is not
  // split into words at all.
  // A byte c stands for the piece's byte p when (c | 0x20) == p; each piece
  // is tried only where its first byte stands, in one pass over the line.
  static constexpr std::array<std::uint8_t, 256> kPieceAt = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t k = 0; k < std::size(kUnpackPieces); ++k) {
      for (unsigned c = 0; c < 256; ++c) {
        if ((c | 0x20U) == static_cast<unsigned char>(kUnpackPieces[k][0])) t[c] |= static_cast<std::uint8_t>(1U << k);
      }
    }
    return t;
  }();
  const auto holds_piece = [&] {
    for (std::size_t at = 0; at < command.size(); ++at) {
      for (unsigned pieces = kPieceAt[static_cast<unsigned char>(command[at])]; pieces != 0; pieces &= pieces - 1) {
        const std::string_view piece = kUnpackPieces[std::countr_zero(pieces)];
        if (at + piece.size() > command.size()) continue;
        std::size_t k = 1;
        while (k < piece.size() && (command[at + k] | 0x20) == piece[k]) ++k;
        if (k == piece.size()) return true;
      }
    }
    return false;
  };
  const bool plain = std::none_of(command.begin(), command.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`' ||
           c == '{' || c == '*' || c == '?' || c == '[';
  });
  if (plain && !holds_piece()) return out;
  for (const std::string& simple : split_simple_commands(command)) {
    const std::vector<std::string> words = shell_words(simple);
    const std::size_t at = command_index(words);
    if (at >= words.size()) continue;
    const std::string name = command_name(words[at]);
    const std::span<const std::string> args(words.data() + at + 1, words.size() - at - 1);
    Unpacking u;
    if (name == "tar" || name == "gtar" || name == "bsdtar") {
      // Extracting: x in the first word's letters (the old form "xzf"), in
      // a cluster of options, or --extract / --get.
      bool extract = false;
      bool old_form = !args.empty() && !args[0].starts_with('-');
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--extract" || a == "--get") extract = true;
        if ((i == 0 && old_form) || (a.size() > 1 && a[0] == '-' && a[1] != '-')) {
          if (a.find('x') != std::string::npos) extract = true;
        }
      }
      if (!extract) continue;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-C" || a == "--directory") && i + 1 < args.size()) {
          u.folder = args[i + 1];
        } else if (a.starts_with("--directory=")) {
          u.folder = a.substr(12);
        } else if ((a == "--file") && i + 1 < args.size()) {
          u.archive = args[i + 1];
        } else if (a.starts_with("--file=")) {
          u.archive = a.substr(7);
        } else if ((i == 0 && old_form) || (a.size() > 1 && a[0] == '-' && a[1] != '-')) {
          // The f of a cluster takes the next word, or the rest of the
          // cluster in the dash form ("-xzfa.tgz").
          const std::size_t f = a.find('f');
          if (f == std::string::npos) continue;
          if (f + 1 < a.size() && a[0] == '-') {
            u.archive = a.substr(f + 1);
          } else if (i + 1 < args.size()) {
            u.archive = args[i + 1];
          }
        }
      }
      // Without -f the archive comes from the input, which cannot be told.
      if (u.archive.empty()) u.archive = "-";
    } else if (name == "unzip" || name == "7z" || name == "7za" || name == "7zz" || name == "unar" ||
               name == "bsdunzip" || name == "ditto") {
      std::size_t i = 0;
      if (name.starts_with("7z")) {
        if (args.empty() || (args[0] != "x" && args[0] != "e")) continue;
        i = 1;
      }
      for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-d" && i + 1 < args.size()) {
          u.folder = args[++i];
        } else if (a.starts_with("-o") && a.size() > 2 && name.starts_with("7z")) {
          u.folder = a.substr(2);
        } else if (a.starts_with('-')) {
          continue;
        } else if (u.archive.empty()) {
          u.archive = a;
        }
      }
      if (u.archive.empty()) continue;
    } else {
      continue;
    }
    out.push_back(std::move(u));
  }
  return out;
}

// The programs whose own words name the files they write.
constexpr GroupedWord kNamedWriterList[] = {{"curl", 0}, {"wget", 0}, {"chmod", 0}};
constexpr WordGroups<std::size(kNamedWriterList)> kNamedWriters(kNamedWriterList);

std::vector<std::string> files_written_by_command(std::string_view command) {
  return files_written_by_command(command, read_command_writes(command));
}

std::vector<std::string> files_written_by_command(std::string_view command, const CommandWrites& writes) {
  static constexpr std::string_view kCurlExact[] = {"-o", "--output"};
  static constexpr std::string_view kCurlPrefix[] = {"--output="};

  if (writes.command != command) return files_written_by_command(command);
  std::vector<std::string> out;
  for (std::size_t si = 0; si < writes.simple.size(); ++si) {
    const std::string& simple = writes.simple[si];
    out.insert(out.end(), writes.targets[si].begin(), writes.targets[si].end());
    // The programs below are told by the lower-cased last part of the
    // command's word; without a quote or an escape (which the word loses,
    // as in c\url) that part stands in an ASCII text as written, so a text
    // with none of the names runs none of them.
    if (kNamedWriters.may_hold(simple) == 0 && simple.find_first_of("\"'\\") == std::string::npos) continue;
    const std::vector<std::string> words = shell_words(simple);
    const std::size_t at = command_index(words);
    if (at >= words.size()) continue;
    // The word as the shell reads it: an escape inside the name (c\url)
    // is gone before the program is looked for.
    const std::string name = command_name(unquote_word(words[at]));
    const std::span<const std::string> args(words.data() + at + 1, words.size() - at - 1);
    if (name == "curl") {
      take_option_values(args, kCurlExact, kCurlPrefix, out);
    } else if (name == "wget") {
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-O" || a == "--output-document") {
          if (i + 1 < args.size()) out.push_back(args[i + 1]);
        } else if (a.starts_with("--output-document=")) {
          out.push_back(a.substr(18));
        } else if (a.starts_with("-O") && a.size() > 2 && a.substr(2) != "-") {
          // -O- writes to the standard output, not a file.
          out.push_back(a.substr(2));
        }
      }
    } else if (name == "chmod") {
      std::size_t i = 0;
      while (i < args.size() && args[i].starts_with('-') && !args[i].starts_with("-x")) ++i;
      if (i >= args.size()) continue;
      const std::string& mode = args[i];
      const bool executable = mode.find('x') != std::string::npos ||
                              std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!executable) continue;
      for (++i; i < args.size(); ++i) out.push_back(args[i]);
    }
  }
  // The write targets already hold the files of output options; a file
  // named twice is one file.
  std::vector<std::string> unique;
  unique.reserve(out.size());
  for (std::string& f : out) {
    if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
  }
  return unique;
}

bool looks_absolute(std::string_view word) {
  return word.starts_with('/') || word.starts_with('~') || word.starts_with('\\') ||
         (word.size() > 1 && word[1] == ':');
}

std::optional<ResolvedPath> resolve_path_word(std::string_view word, std::optional<std::string_view> working_folder,
                                              std::optional<std::string_view> home_folder) {
  std::string w = slashes(unquote_word(word));
  if (w.empty()) return std::nullopt;
  if (w.find_first_of("$%`*?") != std::string::npos) return std::nullopt;
  if (w == "~" || w.starts_with("~/")) {
    if (!home_folder) return std::nullopt;
    w = slashes(*home_folder) + w.substr(1);
  }
  if (!w.starts_with('/') && !(w.size() > 1 && w[1] == ':')) {
    if (!working_folder) return std::nullopt;
    std::string base = slashes(*working_folder);
    while (base.ends_with('/')) base.pop_back();
    w = base + "/" + w;
  }
  ResolvedPath r;
  r.path = normalize_parts(w);
  r.key = lower_case(r.path);
  return r;
}

std::optional<std::string> real_path_key(const ResolvedPath& resolved) {
  const std::string& path = resolved.path;
  if (!path.starts_with('/') || path.size() >= PATH_MAX) return std::nullopt;
  // Looked up through the decision's kept answers when it holds them.
  std::string real;
  if (std::optional<std::string> found = probe_real_path(path)) {
    real = std::move(*found);
  } else {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::optional<std::string> folder_real = probe_real_path(folder);
    if (!folder_real) return std::nullopt;
    real = *folder_real == "/" ? path.substr(slash) : *folder_real + path.substr(slash);
  }
  std::string key = lower_case(real);
  if (key == resolved.key) return std::nullopt;
  return key;
}

std::optional<std::string> agent_home_folder() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

}  // namespace korva
