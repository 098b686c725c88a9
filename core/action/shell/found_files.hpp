#pragma once
// The files a simple command reaches without naming them one by one, and
// the commands that only handle the names they are given. Text only.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The files a simple command reaches without naming them one by one.
// `read_roots` are the folders under which it reads the contents of files
// it finds (find or fd running a program on what they find, diff and git
// diff comparing folders, git grep outside the index); `name_roots` are
// the folders whose file names it prints (find, fd, ls, tree, du, locate),
// which a later command may read in turn. Roots are as written; "." stands
// for the folder the command runs in, "/" for anywhere.
struct FoundFiles {
  std::vector<std::string> read_roots;
  std::vector<std::string> name_roots;
};
FoundFiles found_files(std::span<const std::string> words, std::size_t ci, std::string_view name);

// Whether a command given file names as its arguments does nothing with
// them beyond their names and metadata (echo, ls, stat, basename ...), so
// that names handed to it are not read.
bool handles_names_only(std::string_view name);

// Whether the command at `ci` (lower-cased `name`), fed file names on its
// input, only reads that input as text and passes it on (sort, head, grep,
// xargs echo ...), rather than opening the files named.
bool reads_input_as_text(std::span<const std::string> words, std::size_t ci, std::string_view name);

// Whether the command at `ci` takes the lines of its input as names of
// files to open (xargs and parallel running a program, tar -T -, cpio -o,
// zip -@, --files-from=-), rather than as data of its own.
bool takes_names_from_input(std::span<const std::string> words, std::size_t ci, std::string_view name);

// Whether a simple command may print a file's text for a later step to
// take as names (cat list, sort list, $(< list)): a cheap look at its
// first word.
bool may_print_a_list(std::string_view simple);

}  // namespace korva
