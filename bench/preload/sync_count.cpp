// Preloaded into korvad by the group-commit benchmark: counts every fsync
// and fdatasync the service makes, SQLite's included, by adding one byte
// per call to the file named by KORVA_BENCH_SYNC_LOG. The file's size is
// the count, readable from outside at any moment, even after the service
// was killed.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int log_fd() {
  static const int fd = [] {
    const char* path = std::getenv("KORVA_BENCH_SYNC_LOG");
    return path != nullptr ? ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

void note(char what) {
  const int fd = log_fd();
  if (fd >= 0) (void)!::write(fd, &what, 1);
}

using SyncFn = int (*)(int);

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, "fsync"));
  note('f');
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = reinterpret_cast<SyncFn>(::dlsym(RTLD_NEXT, "fdatasync"));
  note('d');
  return real(fd);
}
