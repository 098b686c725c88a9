/*
 * Follows build steps and remembers which sources go into which program, so that a later step
 * running the program can be traced back to them. note_step recognises a builder by its name and
 * adds to built_; sources_of searches that list, so a build has to be noted before its run is
 * looked up. Both sides must join their words to the folder in the same way, through
 * word_in_folder, or the paths will not match. runner_tool_at works on its own and keeps no state.
 */
#include "core/action/built_programs.hpp"

#include <algorithm>
#include <iterator>

#include "core/action/agent_files.hpp"
#include "core/foundation/lower_case.hpp"

namespace korva {

// Only joins and does not tidy: "./a.out" in "app" becomes "app/./a.out", which sources_of evens
// out when it compares.
std::string word_in_folder(std::string_view word, std::string_view folder) {
  if (folder.empty() || looks_absolute(word)) return std::string(word);
  std::string out(folder);
  out += '/';
  out += word;
  return out;
}

// The result is an index into `args`: 1 for npx -y jest, 1 for pnpm exec eslint, 0 for yarn
// vitest. The name is compared exactly, so it has to be the bare program name.
std::optional<std::size_t> runner_tool_at(std::string_view name, std::span<const std::string> args) {
  const bool runner = name == "npx" || name == "bunx" || name == "pnpx";
  const bool manager = name == "npm" || name == "pnpm" || name == "yarn" || name == "yarnpkg" || name == "bun";
  if (!runner && !manager) return std::nullopt;
  // Returns args.size() when only options are left, which is why `at` is checked after each use.
  const auto next_word = [&](std::size_t from) {
    while (from < args.size() && args[from].starts_with('-')) ++from;
    return from;
  };
  std::size_t at = next_word(0);
  if (at >= args.size()) return std::nullopt;
  if (manager) {
    const std::string sub = lower_case(args[at]);
    if (sub == "exec" || sub == "x" || sub == "dlx") {
      at = next_word(at + 1);
    } else if (name == "npm") {
      return std::nullopt;  // npm starts no tool by its bare name
    }
    // yarn, pnpm and bun start a tool of the project by its bare name when
    // no script of the package bears it.
  }
  if (at >= args.size()) return std::nullopt;
  return at;
}

namespace {

constexpr std::string_view kCompilers[] = {"gcc",   "g++",  "cc",       "c++",       "clang",  "clang++",
                                           "tcc",   "rustc", "nvcc",    "gfortran",  "swiftc", "ghc"};

// Options of the compilers above that take the next word as their value.
constexpr std::string_view kValued[] = {"-x", "-include", "-I",          "-L",           "-l", "-D",
                                        "-U", "-C",       "--edition",   "--crate-type", "--crate-name",
                                        "--out-dir",      "-MF",         "-MT",          "-isystem"};

}  // namespace

std::vector<std::string> BuiltPrograms::note_step(std::string_view name, std::span<const std::string> args,
                                                  const std::string& folder) {
  std::vector<std::string> run_now;
  // Words with '+' are passed over because cargo takes a toolchain that way: cargo +nightly build
  // still yields "build".
  const auto first_word = [&]() -> std::string_view {
    for (const std::string& a : args) {
      if (!a.starts_with('-') && !a.starts_with('+')) return a;
    }
    return {};
  };
  if (name == "go" && first_word() == "build") {
    Built b;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "-o" && i + 1 < args.size()) b.output = word_in_folder(args[++i], folder);
      if (args[i].starts_with("-o=")) b.output = word_in_folder(std::string_view(args[i]).substr(3), folder);
    }
    // The closing '/' marks a folder rather than a file: "app" becomes "app/".
    b.sources.push_back(folder.empty() ? std::string("/") : folder + "/");
    // Without -o there is no output to look up later, so nothing is noted.
    if (!b.output.empty()) built_.push_back(std::move(b));
    return run_now;
  }
  if (name == "cargo" && (first_word() == "build" || first_word() == "b")) {
    std::string target = "target";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--target-dir" && i + 1 < args.size()) target = args[++i];
      if (args[i].starts_with("--target-dir=")) target = args[i].substr(13);
    }
    // The output ends in '/' so that sources_of matches by prefix: with folder "app", a run of
    // "app/target/debug/tool" leads back to "app/".
    built_.push_back(Built{word_in_folder(target, folder) + "/", {folder.empty() ? std::string("/") : folder + "/"}});
    return run_now;
  }
  if (name == "javac") {
    for (const std::string& a : args) {
      if (!a.ends_with(".java")) continue;
      const std::size_t slash = a.rfind('/');
      // Cuts the folder and the five characters of ".java": "src/Main.java" has 13 characters and
      // its name starts at 4, so 13 - 5 - 4 = 4 characters remain, "Main".
      const std::string stem = a.substr(slash == std::string::npos ? 0 : slash + 1, a.size() - 5 -
                                                                                     (slash == std::string::npos ? 0 : slash + 1));
      built_.push_back(Built{word_in_folder(stem, folder), {word_in_folder(a, folder)}});
    }
    return run_now;
  }
  if (name == "make" || name == "gmake") {
    for (const std::string& a : args) {
      // Options and assignments such as CC=clang are not targets.
      if (a.empty() || a.starts_with('-') || a.find('=') != std::string::npos) continue;
      Built b{word_in_folder(a, folder), {}};
      // Each ending is noted as a candidate without looking at the disk: "hello" gives hello.c,
      // hello.cc and so on.
      for (std::string_view ending : {".c", ".cc", ".cpp", ".cxx", ".f", ".s"}) {
        b.sources.push_back(word_in_folder(a + std::string(ending), folder));
      }
      built_.push_back(std::move(b));
    }
    return run_now;
  }
  if (std::find(std::begin(kCompilers), std::end(kCompilers), name) == std::end(kCompilers)) return run_now;
  Built b;
  bool runs = false;
  // Each word falls into one branch, and branches that take a value step over it. "-I inc -oapp
  // a.c b.c" gives the output "app" and the sources "a.c" and "b.c".
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" && i + 1 < args.size()) {
      b.output = word_in_folder(args[++i], folder);
    } else if (a.starts_with("-o") && a.size() > 2 && name != "rustc") {
      b.output = word_in_folder(std::string_view(a).substr(2), folder);
    } else if (std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) {
      ++i;
    } else if (a == "-run") {
      runs = true;
    } else if (!a.empty() && !a.starts_with('-')) {
      b.sources.push_back(word_in_folder(a, folder));
    }
  }
  // A call such as gcc --version names no source and builds nothing.
  if (b.sources.empty()) return run_now;
  // Has to come before the default output is chosen: a program run at once is handed to the caller
  // and not noted in built_.
  if (runs) return std::move(b.sources);
  if (b.output.empty()) {
    if (name == "rustc" || name == "ghc") {
      std::string stem = b.sources.front();
      const std::size_t slash = stem.rfind('/');
      const std::size_t dot = stem.rfind('.');
      // The dot must lie inside the file name and not open it. "main.rs" becomes "main", while
      // "lib.d/main" and "src/.rs" stay whole.
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) stem.resize(dot);
      b.output = std::move(stem);
    } else {
      b.output = word_in_folder("a.out", folder);
    }
  }
  built_.push_back(std::move(b));
  return run_now;
}

// Entries are never replaced, so a program built twice returns the sources of both builds, in the
// order noted.
std::vector<std::string> BuiltPrograms::sources_of(std::string_view run) const {
  // ./a.out and a.out name the same file when read in one folder.
  const auto bare = [](std::string_view p) {
    std::string out(p);
    // Erasing two characters leaves the second '/' standing, and the search goes on from the same
    // place, so "app/././x" shrinks to "app/x".
    for (std::size_t at = out.find("/./"); at != std::string::npos; at = out.find("/./", at)) out.erase(at, 2);
    while (out.starts_with("./")) out.erase(0, 2);
    return out;
  };
  std::vector<std::string> out;
  for (const Built& b : built_) {
    const std::string output = bare(b.output);
    // The '/' is part of the prefix, so "target/" covers "target/debug/tool" but not
    // "target2/tool". Any other output has to match in full.
    if (output.ends_with('/') ? !bare(run).starts_with(output) : output != bare(run)) continue;
    out.insert(out.end(), b.sources.begin(), b.sources.end());
  }
  return out;
}

}  // namespace korva
