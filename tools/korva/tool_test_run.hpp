#pragma once
// Running the built korva tool (or a hook command the tool installed) from a
// test: a chosen environment, bytes on standard input, and what it printed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

extern char** environ;

namespace korva::testing {

struct ProgramRun {
  int status = -1;  // exit code; -1 when it did not end normally
  std::string out;
  std::string err;
};

// The test's environment without any KORVA_ variable and without HOME,
// then KORVA_ALLOW_BUILD_PROGRAM=1 unless `env` names it, then `env`.
inline std::vector<std::string> test_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("KORVA_") || entry.starts_with("HOME=")) continue;
    const std::string name = entry.substr(0, entry.find('='));
    if (env.contains(name)) continue;
    out.push_back(entry);
  }
  // The programs under test lie in the build tree, where protect-all writes
  // hooks only when told to; a test of that refusal sets the variable empty.
  if (!env.contains("KORVA_ALLOW_BUILD_PROGRAM")) out.push_back("KORVA_ALLOW_BUILD_PROGRAM=1");
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Runs the program with the arguments; `input` is written to a file that
// becomes its standard input.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, const std::string& input = {}) {
  TempDir scratch;
  const std::string in_path = (scratch / "in.txt").string();
  const std::string out_path = (scratch / "out.txt").string();
  const std::string err_path = (scratch / "err.txt").string();
  write_file(in_path, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = test_environment(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

// Every file under the folder with its bytes, links as "-> target", so a
// test can tell that nothing at all changed.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

}  // namespace korva::testing
