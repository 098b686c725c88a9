#include "core/action/shell/data_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

// ---- Archive members ----------------------------------------------------------

constexpr std::size_t kMaxMembers = 256;           // an archive with more is not listed
constexpr std::size_t kMaxDirectoryBytes = 1 << 20;  // nor one with a larger zip directory

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * k);
  return v;
}

std::string field(std::string_view header, std::size_t at, std::size_t width) {
  const std::string_view f = header.substr(at, width);
  return std::string(f.substr(0, std::min(f.find('\0'), f.size())));
}

// The names of a tar archive's members (ustar, GNU and pax forms), and of
// where its links point; none when the file is not an uncompressed tar
// the reader can follow to its end.
std::optional<std::vector<std::string>> tar_members(int fd, std::uint64_t size) {
  std::vector<std::string> out;
  std::string header;
  std::string long_name;
  for (std::uint64_t at = 0; at + 512 <= size;) {
    if (!read_at(fd, at, 512, header)) return std::nullopt;
    if (header.find_first_not_of('\0') == std::string::npos) return out;  // the end blocks
    if (header.compare(257, 5, "ustar") != 0) return std::nullopt;
    const std::string size_field = field(header, 124, 12);
    if (size_field.empty() || size_field.find_first_not_of("01234567 ") != std::string::npos) return std::nullopt;
    const std::uint64_t data = std::stoull(size_field, nullptr, 8);
    const char type = header[156];
    std::string name = field(header, 0, 100);
    if (header.compare(257, 6, std::string("ustar\0", 6)) == 0 && header[345] != '\0') {
      name = field(header, 345, 155) + "/" + name;
    }
    if (type == 'L' || type == 'x' || type == 'K') {
      // The next member's long name (GNU), or its pax record "path=";
      // a long link name is kept as a name too.
      if (data > 65536 || !read_at(fd, at + 512, static_cast<std::size_t>(data), long_name)) return std::nullopt;
      if (type == 'x') {
        const std::size_t p = long_name.find(" path=");
        const std::size_t l = long_name.find(" linkpath=");
        if (l != std::string::npos) out.push_back(long_name.substr(l + 10, long_name.find('\n', l) - l - 10));
        long_name = p == std::string::npos ? std::string() : long_name.substr(p + 6, long_name.find('\n', p) - p - 6);
      } else {
        long_name = long_name.substr(0, std::min(long_name.find('\0'), long_name.size()));
        if (type == 'K') {
          out.push_back(std::move(long_name));
          long_name.clear();
        }
      }
    } else if (type != 'g') {
      out.push_back(long_name.empty() ? std::move(name) : std::move(long_name));
      long_name.clear();
      if (type == '1' || type == '2') out.push_back(field(header, 157, 100));
    }
    if (out.size() > kMaxMembers) return std::nullopt;
    at += 512 + (data + 511) / 512 * 512;
  }
  return std::nullopt;
}

// The names of a zip archive's members, from its central directory.
std::optional<std::vector<std::string>> zip_members(int fd, std::uint64_t size) {
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 65557));
  std::string end;
  if (tail < 22 || !read_at(fd, size - tail, tail, end)) return std::nullopt;
  const std::size_t eocd = end.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > end.size()) return std::nullopt;
  const std::uint64_t entries = little_endian(end, eocd + 10, 2);
  const std::uint64_t dir_size = little_endian(end, eocd + 12, 4);
  const std::uint64_t dir_at = little_endian(end, eocd + 16, 4);
  if (entries > kMaxMembers || dir_size > kMaxDirectoryBytes || dir_at + dir_size > size) return std::nullopt;
  std::string dir;
  if (!read_at(fd, dir_at, static_cast<std::size_t>(dir_size), dir)) return std::nullopt;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < entries; ++k) {
    if (at + 46 > dir.size() || dir.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return std::nullopt;
    const std::size_t name_size = static_cast<std::size_t>(little_endian(dir, at + 28, 2));
    const std::size_t rest = name_size + static_cast<std::size_t>(little_endian(dir, at + 30, 2)) +
                             static_cast<std::size_t>(little_endian(dir, at + 32, 2));
    if (at + 46 + name_size > dir.size()) return std::nullopt;
    out.push_back(dir.substr(at + 46, name_size));
    at += 46 + rest;
  }
  return out;
}

// The members an archive file holds, when it is an uncompressed tar or a
// zip the reader can list; none otherwise.
std::optional<std::vector<std::string>> archive_members(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string magic;
    if (size >= 4 && read_at(fd, 0, 4, magic)) {
      out = magic.starts_with("PK") ? zip_members(fd, size) : tar_members(fd, size);
    }
  }
  ::close(fd);
  return out;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

DataPaths listed_names(const std::string& written, const std::string& cwd) {
  DataPaths out;
  read_list(written, ListForm::Lines, cwd, out);
  if (out.unreadable) return out;
  DataPaths blanks;
  read_list(written, ListForm::Blanks, cwd, blanks);
  // Quotes matter only to xargs, which the line-end reading stands for.
  for (std::string& p : blanks.paths) {
    if (std::find(out.paths.begin(), out.paths.end(), p) == out.paths.end()) out.paths.push_back(std::move(p));
  }
  return out;
}

namespace {

// What the words of one command said so far.
struct Reading {
  std::string program;
  bool extracts = false;
  bool patch_stdin = false;
  bool list_named = false;        // xargs or parallel given its list
  bool null_list = false;         // xargs -0
  bool names_from_input = false;  // zip -@, cpio -o: names read from the input
  bool absolute_members = false;  // members may land anywhere
  bool contained = false;         // cpio told to keep members in its folder
  std::string archive;            // the archive a tar, unzip or 7z unpacks
  bool listing = false;           // unzip told only to list or print its members
  std::optional<std::string> unpack_folder;
};

// The words of the programs that take lists, archives or folders by their
// own spellings (python -m zipfile, dpkg-deb, find, zip, cpio, pax, 7z);
// true when the word was theirs. `stop` ends the reading of the words.
bool other_program_word(std::span<const std::string> words, std::size_t& i, const std::string& cwd, Reading& r,
                        DataPaths& out, bool& stop) {
  const std::string& w = words[i];
  if (r.program == "python") {
    // python -m zipfile -e archive folder; tarfile's -e keeps absolute
    // names and ../ parts of its members.
    if (w == "-m" && i + 1 < words.size() && (words[i + 1] == "zipfile" || words[i + 1] == "tarfile")) {
      const bool tar_module = words[i + 1] == "tarfile";
      i += 2;
      for (; i < words.size(); ++i) {
        if (words[i] != "-e" && words[i] != "--extract") continue;
        r.extracts = true;
        r.absolute_members = tar_module;
        if (i + 1 < words.size()) r.archive = words[i + 1];
        if (i + 2 < words.size() && !words[i + 2].starts_with('-')) r.unpack_folder = words[i + 2];
        break;
      }
      stop = true;
    }
  } else if (r.program == "dpkg-deb" || r.program == "dpkg") {
    // dpkg-deb -x package folder.
    if (w == "-x" || w == "-X" || w == "--extract" || w == "--vextract" || w == "-R" || w == "--raw-extract") {
      r.extracts = true;
      if (i + 2 < words.size()) r.unpack_folder = words[i + 2];
    }
  } else if (r.program == "find") {
    // GNU find's starting points read from a file.
    if (std::optional<std::string> v = option_value(words, i, {}, {"-files0-from"})) read_list(*v, ListForm::Nul, cwd, out);
  } else if (r.program == "zip") {
    if (w == "-@" || w == "--names-stdin") r.names_from_input = true;
    if (w.starts_with("-i@") || w.starts_with("-x@")) read_list(w.substr(3), ListForm::Lines, cwd, out);
  } else if (r.program == "cpio" || r.program == "bsdcpio") {
    // -o and -p read the names of the files they take from their input;
    // -i writes its members where their names say, absolute ones and
    // those leading up out of the folder included, unless told not to.
    if (w == "--create" || w == "--pass-through" ||
        (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("op") != std::string::npos)) {
      r.names_from_input = true;
    }
    if (w == "--extract" || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('i') != std::string::npos)) {
      r.extracts = true;
    }
    if (w == "--no-absolute-filenames") r.contained = true;
    if (std::optional<std::string> v = option_value(words, i, {"-D"}, {"--directory"})) r.unpack_folder = *v;
  } else if (r.program == "pax") {
    // pax -r writes members where their names say, absolute ones too.
    if (w.size() > 1 && w[0] == '-' && w.find('r') != std::string::npos) r.extracts = r.absolute_members = true;
  } else if (r.program == "7z" || r.program == "7za" || r.program == "7zz" || r.program == "rar") {
    // @file names a list of files; -i@file and -ai@file one of names to
    // take.
    if (w.starts_with('@') && w.size() > 1) {
      read_list(w.substr(1), ListForm::Lines, cwd, out);
    } else if (const std::size_t at = w.find('@'); w.starts_with('-') && at != std::string::npos && at <= 4 &&
                                                   (w[1] == 'i' || w[1] == 'a' || w[1] == 'n')) {
      read_list(w.substr(at + 1), ListForm::Lines, cwd, out);
    }
    if (r.program != "rar") {
      if (w == "x" || w == "e") {
        r.extracts = true;
      } else if (r.extracts && r.archive.empty() && !w.starts_with('-') && !w.starts_with('@')) {
        r.archive = w;
      }
      if (w == "-spf" || w == "-spf2") r.absolute_members = true;
      if (w.starts_with("-o") && w.size() > 2) r.unpack_folder = w.substr(2);
    }
  } else {
    return false;
  }
  return true;
}

// After the words: lists and patches taken from the input, what the
// archive or patch writes, and where members land.
void finish(std::span<const std::string> words, const std::string& cwd, Reading& r, DataPaths& out) {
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
  if (r.program == "patch") {
    r.extracts = true;
    if (r.patch_stdin) read_redirected();
  }
  // A list taken from the input is read from the file the input is
  // redirected from; from a pipe it cannot be (the line's reading of the
  // pipe's first command judges what that command names).
  if ((r.program == "xargs" && !r.list_named) || r.names_from_input) {
    const ListForm form = r.null_list ? ListForm::Nul : r.program == "xargs" ? ListForm::Blanks : ListForm::Lines;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.starts_with('<') && w.size() > 1 && w[1] != '<' && w[1] != '(') {
        read_list(w.substr(1), form, cwd, out);
      } else if (w == "<" && i + 1 < words.size()) {
        read_list(words[i + 1], form, cwd, out);
      }
    }
  }
  if (r.extracts && r.absolute_members && !r.contained) out.unreadable = true;
  if ((r.program == "cpio" || r.program == "bsdcpio") && r.extracts && !r.contained) out.unreadable = true;
  if (r.program == "git" && r.extracts) {
    bool named = false;
    bool after_sub = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "apply" || w == "am") {
        after_sub = true;
        continue;
      }
      if (!after_sub || w.starts_with('-') || w.starts_with('<')) {
        if (w.starts_with("--directory=")) r.unpack_folder = w.substr(12);
        if (w == "<") ++i;
        continue;
      }
      read_patch(w, cwd, out);
      named = true;
    }
    if (!named) read_redirected();
  }
  // A patch's names are read in the folder it is applied in.
  if (r.unpack_folder && (r.program == "patch" || r.program == "git")) {
    for (std::string& name : out.written) {
      if (!name.starts_with('/')) name = *r.unpack_folder + (r.unpack_folder->ends_with('/') ? "" : "/") + name;
    }
  }
  // An archive that can be listed now writes its members where they say:
  // each is judged as a write there (an agent's settings, a hook, a
  // start-up file). Members that may land anywhere stay unreadable.
  if (r.extracts && !r.archive.empty() && !out.unreadable && r.program != "patch" && r.program != "git") {
    const std::string file = unquote_word(r.archive);
    if (file.find_first_of("$`*?[") == std::string::npos && file != "-" && (file.starts_with('/') || !cwd.empty())) {
      if (std::optional<std::vector<std::string>> members = archive_members(file.starts_with('/') ? file : cwd + "/" + file)) {
        const std::string folder = r.unpack_folder.value_or(".");
        for (const std::string& m : *members) {
          if (m.empty()) continue;
          out.written.push_back(m.starts_with('/') ? m : folder + (folder.ends_with('/') ? "" : "/") + m);
        }
        return;
      }
    }
  }
  if (r.extracts) out.unpack_folders.push_back(r.unpack_folder.value_or("."));
}

}  // namespace

DataPaths data_paths(std::span<const std::string> words, const std::string& cwd) {
  DataPaths out;
  Reading r;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with('-') && !w.starts_with(':') && r.program.empty()) {
      const std::string name = command_name(w);
      if (is_one_of(name, {"xargs", "parallel", "tar", "bsdtar", "gtar", "rsync", "du", "wc", "sort", "unzip",
                           "patch", "git", "cpio", "zip", "7z", "7za", "7zz", "bsdcpio", "find", "pax", "rar",
                           "bsdunzip", "dpkg-deb", "dpkg", "jar"})) {
        r.program = name;
        r.patch_stdin = name == "patch";
      } else if (name.starts_with("python") || name.starts_with("pypy")) {
        r.program = "python";
      }
      continue;
    }
    if (r.program.empty()) continue;
    if (std::optional<std::string> v = option_value(words, i, {}, {"--files0-from"})) {
      read_list(*v, ListForm::Nul, cwd, out);
      continue;
    }
    bool stop = false;
    if (other_program_word(words, i, cwd, r, out, stop)) {
      if (stop) break;
      continue;
    }
    if (r.program == "xargs" || r.program == "parallel") {
      if (std::optional<std::string> v = option_value(words, i, {"-a"}, {"--arg-file"})) {
        read_list(*v, r.program == "xargs" ? ListForm::Blanks : ListForm::Lines, cwd, out);
        r.list_named = true;
      } else if (r.program == "parallel" && (w == "::::" || w == "::::+") && i + 1 < words.size()) {
        read_list(words[++i], ListForm::Lines, cwd, out);
        r.list_named = true;
      } else if (r.program == "parallel" && (w == ":::" || w == ":::+")) {
        r.list_named = true;  // the list is the words that follow
      } else if (w == "-0" || w == "--null") {
        r.null_list = true;
      }
    } else if ((r.program == "tar" || r.program == "bsdtar" || r.program == "gtar" || r.program == "jar") &&
               (w.starts_with("--file=") || w == "--file" ||
                (!w.starts_with("--") && w.find('f') != std::string::npos &&
                 (w.starts_with('-') || (i > 0 && words[i - 1] == r.program && w.find_first_of("/.") == std::string::npos))))) {
      // The archive: the value of --file, or of the f in a cluster of
      // letters (the rest of the cluster, or the next word). The cluster
      // is read again below for what else it says.
      if (w.starts_with("--file=")) {
        r.archive = w.substr(7);
      } else if (w == "--file" || w.ends_with('f')) {
        if (i + 1 < words.size()) r.archive = words[i + 1];
      } else if (w.starts_with('-')) {
        r.archive = w.substr(w.find('f') + 1);
      }
      if (!w.starts_with("--") && w.find('P') != std::string::npos) r.absolute_members = true;
      if (!w.starts_with("--") && w.find('x') != std::string::npos) r.extracts = true;
      if (w == "--file" && i + 1 < words.size()) ++i;
    } else if (r.program == "tar" || r.program == "bsdtar" || r.program == "gtar" || r.program == "rsync") {
      if (std::optional<std::string> v = option_value(words, i, r.program == "rsync" ? std::initializer_list<std::string_view>{}
                                                                                 : std::initializer_list<std::string_view>{"-T"},
                                                      {"--files-from", "--exclude-from"})) {
        if (!w.starts_with("--exclude")) read_list(*v, ListForm::Lines, cwd, out);
      } else if (r.program != "rsync") {
        if (std::optional<std::string> v = option_value(words, i, {"-C"}, {"--directory"})) {
          r.unpack_folder = *v;
        } else if (w == "--absolute-names" || (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('P') != std::string::npos) ||
                   (i > 0 && !w.starts_with('-') && words[i - 1] == r.program && w.find('P') != std::string::npos &&
                    w.find('/') == std::string::npos && w.find('.') == std::string::npos)) {
          // Members keep their absolute names and ../ parts.
          r.absolute_members = true;
          if (w.find('x') != std::string::npos) r.extracts = true;
        } else if (w == "-x" || w == "--extract" || w == "--get" ||
                   (!w.starts_with("--") && w.starts_with('-') && w.find('x') != std::string::npos) ||
                   (i > 0 && !w.starts_with('-') && words[i - 1] == r.program && w.find('x') != std::string::npos &&
                    w.find('/') == std::string::npos && w.find('.') == std::string::npos)) {
          r.extracts = true;
        }
      }
    } else if (r.program == "unzip" || r.program == "bsdunzip") {
      // Listing, testing or printing the members (-l, -t, -v, -Z, -p, -c,
      // -z) writes none of them.
      if (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_of("ltvZpcz") != std::string::npos) r.listing = true;
      r.extracts = !r.listing;
      if (!w.starts_with('-') && r.archive.empty()) r.archive = w;
      // -: keeps the members' ../ parts.
      if (w.starts_with('-') && !w.starts_with("--") && w.find(':') != std::string::npos) r.absolute_members = true;
      if (std::optional<std::string> v = option_value(words, i, {"-d"}, {})) r.unpack_folder = *v;
    } else if (r.program == "patch") {
      if (std::optional<std::string> v = option_value(words, i, {"-i"}, {"--input"})) {
        read_patch(*v, cwd, out);
        r.patch_stdin = false;
      } else if (std::optional<std::string> v = option_value(words, i, {"-d"}, {"--directory"})) {
        r.unpack_folder = *v;
      }
    } else if (r.program == "git") {
      if (w == "apply" || w == "am") r.extracts = true;
    }
  }
  finish(words, cwd, r, out);
  return out;
}

}  // namespace korva
