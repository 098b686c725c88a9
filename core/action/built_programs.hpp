#pragma once
// Programs a line builds from sources and then runs, and the tools a
// package manager's runner starts by name. Both run code from files the
// command does not name as the thing it runs: the sources of a program
// compiled on the same line, and the files a tool started through npx or
// pnpm exec loads by itself.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// Where the tool a package manager's runner starts stands among `args`
// (npx jest, bunx vitest, pnpm exec eslint, yarn dlx prettier, yarn
// vitest); none when the command starts no tool by name.
std::optional<std::size_t> runner_tool_at(std::string_view name, std::span<const std::string> args);

class BuiltPrograms {
 public:
  // Notes what one step builds: a compiler's output (its -o, or a.out,
  // or for rustc and ghc the first source's name without its ending) from
  // the sources it names, and for make, each target from a source of the
  // same name that its built-in rules would compile. Paths are joined to
  // `folder` (empty: the command's own folder).
  // go build and cargo build build from the whole folder (a source ending
  // in '/'): go's -o names the program, and cargo's lie in its target
  // folder; javac's classes run by their names (java Main). Returns the
  // sources a compiler told to run them at once runs now (tcc -run).
  std::vector<std::string> note_step(std::string_view name, std::span<const std::string> args,
                                     const std::string& folder);

  // The sources of the programs earlier steps built at `run` (a command
  // word joined to its folder as note_step joins). An output ending in '/'
  // is a folder that holds the programs.
  std::vector<std::string> sources_of(std::string_view run) const;

 private:
  struct Built {
    std::string output;
    std::vector<std::string> sources;
  };
  std::vector<Built> built_;
};

// `word` read in `folder` (empty: as it stands).
std::string word_in_folder(std::string_view word, std::string_view folder);

}  // namespace korva
