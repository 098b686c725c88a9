#pragma once
// Starting the real korvad program for the benchmarks that talk to it over
// loopback. Header-only: the bench program is a single target.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/daemon_files.hpp"

extern char** environ;

namespace korva::bench {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Starts `korvad run` over the data folder with this process's environment
// less every KORVA_ variable, its output thrown away. The child's pid, or -1.
inline pid_t spawn_korvad(const std::filesystem::path& home) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KORVA_")) environment.emplace_back(*entry);
  }
  environment.push_back("KORVA_HOME=" + home.string());
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = KORVA_KORVAD_BINARY;
  std::string run = "run";
  std::vector<char*> argv = {program.data(), run.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The port from daemon.json once start-up has bound it (a few seconds at
// most), or 0 when it never appears.
inline int wait_for_korvad_port(const std::filesystem::path& home) {
  for (int i = 0; i < 500; ++i) {
    if (const auto info = korva::read_daemon_info(home)) return info->port;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace korva::bench
