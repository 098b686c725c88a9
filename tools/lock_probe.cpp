// korva-lock-probe: takes a run lock the way the service does, from a process
// of its own, so tests can check that two processes really exclude each other.
//
//   korva-lock-probe <data folder> <lock name> [--hold-until-stdin-closes]
//
// Prints "locked" and exits 0 when the lock was taken (after holding it until
// standard input closes, when asked), or prints the refusal text and exits 3,
// the service's own exit code for a lock it cannot take.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "core/platform/run_lock.hpp"

int main(int argc, char** argv) {
  const bool hold = argc == 4 && std::string_view(argv[3]) == "--hold-until-stdin-closes";
  if (argc != 3 && !hold) {
    std::fprintf(stderr, "usage: korva-lock-probe <data folder> <lock name> [--hold-until-stdin-closes]\n");
    return 2;
  }
  auto lock = korva::acquire_run_lock(argv[1], argv[2]);
  if (!lock) {
    std::printf("%s\n", lock.error().c_str());
    return 3;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  if (hold) {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
  }
  return 0;
}
