// korvad: the Korva background service.

#include <malloc.h>
#include <sys/stat.h>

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
  // Everything the service makes is the person's alone, whatever umask it
  // was started with: the files SQLite creates beside its databases take
  // their mode from it.
  ::umask(077);
  // A hook body may be megabytes, and its text is parsed, copied and hashed
  // several times while it is decided. By default each such block is mapped
  // afresh and given back when freed, so every large call pays again for
  // the kernel to supply and zero its pages. Blocks up to the largest body
  // stay in the heap instead and are reused; what the heap keeps is bounded
  // by the body limit and the number of calls served at once.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return korva::service_main(args);
}
