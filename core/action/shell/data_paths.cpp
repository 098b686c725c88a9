#include "core/action/shell/data_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/action/shell/words.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxListBytes = 64 * 1024;  // a larger list is not read
constexpr std::size_t kMaxListPaths = 256;         // nor one with more paths

// The text of a regular file of at most kMaxListBytes, opened without
// following a link at its end or blocking on a pipe; none otherwise.
std::optional<std::string> small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxListBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == text.size()) out = std::move(text);
  }
  ::close(fd);
  return out;
}

// The value of an option at `i`: "-a FILE", "-aFILE", "--arg-file=FILE",
// "--arg-file FILE" (long names also by an unambiguous beginning is not
// followed: getopt's abbreviations are listed where they matter).
std::optional<std::string> option_value(std::span<const std::string> words, std::size_t& i,
                                        std::initializer_list<std::string_view> shorts,
                                        std::initializer_list<std::string_view> longs) {
  const std::string& w = words[i];
  for (std::string_view s : shorts) {
    if (w == s) {
      if (i + 1 < words.size()) return words[++i];
      return std::string();
    }
    if (w.size() > s.size() && w.starts_with(s)) return w.substr(s.size());
  }
  for (std::string_view l : longs) {
    if (w == l) {
      if (i + 1 < words.size()) return words[++i];
      return std::string();
    }
    if (w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') return w.substr(l.size() + 1);
  }
  return std::nullopt;
}

enum class ListForm { Lines, Blanks, Nul };

// The text of the file a command names for its list or patch: none, and
// the command unreadable, when the word is standard input, a device or a
// process's file, is built by the shell (a variable, a substitution, a
// wildcard), is relative with no known folder, or names no small regular
// file.
std::optional<std::string> named_file_text(const std::string& written, const std::string& cwd, DataPaths& out) {
  const std::string file = unquote_word(written);
  std::optional<std::string> text;
  if (!file.empty() && file != "-" && !file.starts_with("/dev/") && !file.starts_with("/proc/") &&
      file.find_first_of("$`*?[<>(") == std::string::npos && (file.starts_with('/') || !cwd.empty())) {
    text = small_file(file.starts_with('/') ? file : cwd + "/" + file);
  }
  if (!text) out.unreadable = true;
  return text;
}

void read_list(const std::string& written, ListForm form, const std::string& cwd, DataPaths& out) {
  const std::optional<std::string> text = named_file_text(written, cwd, out);
  if (!text) return;
  std::string item;
  std::size_t count = 0;
  const auto flush = [&] {
    while (!item.empty() && (item.back() == '\r' || (form != ListForm::Nul && item.back() == ' '))) item.pop_back();
    if (!item.empty()) {
      if (++count > kMaxListPaths) {
        out.unreadable = true;
      } else {
        out.paths.push_back(item);
      }
    }
    item.clear();
  };
  for (const char c : *text) {
    const bool ends = form == ListForm::Nul ? c == '\0'
                      : form == ListForm::Lines ? c == '\n'
                                                : (c == '\n' || c == ' ' || c == '\t');
    if (ends) {
      flush();
    } else {
      item.push_back(c);
    }
  }
  flush();
  // xargs reads quotes and backslashes in its items; a list that holds
  // them is not read as plain text here.
  if (form == ListForm::Blanks && text->find_first_of("'\"\\") != std::string::npos) out.unreadable = true;
}

// The files a patch writes: the names after "+++ " and "--- " (and git's
// "diff --git a/x b/y"), with their first part as written and without it.
void read_patch(const std::string& written, const std::string& cwd, DataPaths& out) {
  const std::optional<std::string> text = named_file_text(written, cwd, out);
  if (!text) return;
  std::size_t at = 0;
  std::size_t count = 0;
  while (at < text->size() && !out.unreadable) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    std::vector<std::string_view> names;
    if (line.starts_with("+++ ") || line.starts_with("--- ")) {
      std::string_view name = line.substr(4);
      if (const std::size_t tab = name.find('\t'); tab != std::string_view::npos) name = name.substr(0, tab);
      names.push_back(name);
    } else if (line.starts_with("diff --git ")) {
      std::string_view rest = line.substr(11);
      const std::size_t space = rest.find(' ');
      names.push_back(rest.substr(0, space));
      if (space != std::string_view::npos) names.push_back(rest.substr(space + 1));
    } else if (line.starts_with("rename to ") || line.starts_with("copy to ")) {
      names.push_back(line.substr(line.find(" to ") + 4));
    }
    for (std::string_view name : names) {
      while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
      if (name.empty() || name == "/dev/null") continue;
      if (name.front() == '"') {
        out.unreadable = true;  // a quoted name with escapes
        break;
      }
      if (++count > kMaxListPaths) {
        out.unreadable = true;
        break;
      }
      out.written.emplace_back(name);
      if (const std::size_t slash = name.find('/'); slash != std::string_view::npos && slash + 1 < name.size()) {
        out.written.emplace_back(name.substr(slash + 1));
      }
    }
  }
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

DataPaths data_paths(std::span<const std::string> words, const std::string& cwd) {
  DataPaths out;
  std::string program;
  bool extracts = false;
  bool patch_stdin = false;
  std::optional<std::string> unpack_folder;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with('-') && !w.starts_with(':') && program.empty()) {
      const std::string name = command_name(w);
      if (is_one_of(name, {"xargs", "parallel", "tar", "bsdtar", "gtar", "rsync", "du", "wc", "sort", "unzip",
                           "patch", "git", "cpio", "zip", "7z", "7za", "bsdcpio"})) {
        program = name;
        patch_stdin = name == "patch";
      }
      continue;
    }
    if (program.empty()) continue;
    if (std::optional<std::string> v = option_value(words, i, {}, {"--files0-from"})) {
      read_list(*v, ListForm::Nul, cwd, out);
      continue;
    }
    if (program == "xargs" || program == "parallel") {
      if (std::optional<std::string> v = option_value(words, i, {"-a"}, {"--arg-file"})) {
        read_list(*v, program == "xargs" ? ListForm::Blanks : ListForm::Lines, cwd, out);
      } else if (program == "parallel" && (w == "::::" || w == "::::+") && i + 1 < words.size()) {
        read_list(words[++i], ListForm::Lines, cwd, out);
      }
    } else if (program == "tar" || program == "bsdtar" || program == "gtar" || program == "rsync") {
      if (std::optional<std::string> v = option_value(words, i, program == "rsync" ? std::initializer_list<std::string_view>{}
                                                                                 : std::initializer_list<std::string_view>{"-T"},
                                                      {"--files-from", "--exclude-from"})) {
        if (!w.starts_with("--exclude")) read_list(*v, ListForm::Lines, cwd, out);
      } else if (program != "rsync") {
        if (std::optional<std::string> v = option_value(words, i, {"-C"}, {"--directory"})) {
          unpack_folder = *v;
        } else if (w == "-x" || w == "--extract" || w == "--get" ||
                   (!w.starts_with("--") && w.starts_with('-') && w.find('x') != std::string::npos) ||
                   (i > 0 && !w.starts_with('-') && words[i - 1] == program && w.find('x') != std::string::npos &&
                    w.find('/') == std::string::npos && w.find('.') == std::string::npos)) {
          extracts = true;
        }
      }
    } else if (program == "unzip" || program == "7z" || program == "7za") {
      extracts = true;
      if (std::optional<std::string> v = option_value(words, i, {"-d", "-o"}, {})) unpack_folder = *v;
    } else if (program == "patch") {
      if (std::optional<std::string> v = option_value(words, i, {"-i"}, {"--input"})) {
        read_patch(*v, cwd, out);
        patch_stdin = false;
      } else if (std::optional<std::string> v = option_value(words, i, {"-d"}, {"--directory"})) {
        unpack_folder = *v;
      }
    } else if (program == "git") {
      if (w == "apply" || w == "am") extracts = true;
    }
  }
  // patch and git apply read the patch from a file named, or from their
  // input: a redirection from a file is read; a pipe cannot be.
  const auto read_redirected = [&] {
    bool found = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.starts_with('<') && w.size() > 1 && w[1] != '<' && w[1] != '(') {
        read_patch(w.substr(1), cwd, out);
        found = true;
      } else if (w == "<" && i + 1 < words.size()) {
        read_patch(words[i + 1], cwd, out);
        found = true;
      }
    }
    if (!found) out.unreadable = true;
  };
  if (program == "patch") {
    extracts = true;
    if (patch_stdin) read_redirected();
  }
  if (program == "git" && extracts) {
    bool named = false;
    bool after_sub = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "apply" || w == "am") {
        after_sub = true;
        continue;
      }
      if (!after_sub || w.starts_with('-') || w.starts_with('<')) {
        if (w.starts_with("--directory=")) unpack_folder = w.substr(12);
        if (w == "<") ++i;
        continue;
      }
      read_patch(w, cwd, out);
      named = true;
    }
    if (!named) read_redirected();
  }
  // A patch's names are read in the folder it is applied in.
  if (unpack_folder && (program == "patch" || program == "git")) {
    for (std::string& name : out.written) {
      if (!name.starts_with('/')) name = *unpack_folder + (unpack_folder->ends_with('/') ? "" : "/") + name;
    }
  }
  if (extracts) out.unpack_folders.push_back(unpack_folder.value_or("."));
  return out;
}

}  // namespace korva
