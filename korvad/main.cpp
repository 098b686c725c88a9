// korvad: the Korva background service.

#include <csignal>
#include <string>
#include <vector>

#include "korvad/command_line.hpp"

int main(int argc, char** argv) {
  // A client that goes away while its reply is written, or a closed standard
  // error, must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return korva::service_main(args);
}
