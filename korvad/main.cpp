// korvad: the Korva background service.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/platform/process_guard.hpp"
#include "korvad/command_line.hpp"

int main(int argc, char** argv) {
  // First of all, before a token is read or a secret loaded: agents run as
  // the same user, and must not read this process's environment or memory
  // nor trace it. The supervisor and the service child it starts each pass
  // through here, since exec clears the mark.
  if (!korva::forbid_process_inspection()) {
    std::fputs("korvad: could not keep other processes out of this one's memory\n", stderr);
  }
  // A client that goes away while its reply is written, or a closed standard
  // error, must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return korva::service_main(args);
}
