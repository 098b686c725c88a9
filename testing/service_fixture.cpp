/*
 * Spawns a korvad process with a controlled environment, waits on its data folder and its end, and
 * talks HTTP/1.1 to it over blocking sockets. A ServiceProcess starts in its constructor;
 * wait_ready then watches daemon.json, after which port() gives the number that get and post
 * connect to. Those two build the request text, open an HttpConnection for it and parse one reply.
 * exit_code_ is what the process methods share: once it is set, the child counts as ended and is
 * not waited for again.
 */
#include "testing/service_fixture.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/daemon_files.hpp"

extern char** environ;

namespace korva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The casts matter because tolower is undefined for a negative char, which a byte above 127 can
// be.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives a timeout fit for poll: a passed deadline gives 0, since a negative number would wait
// forever, and 2.5 s left gives 1000, so callers look again at least once a second.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

std::string read_whole(const std::filesystem::path& path) { return read_file(path); }

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  // read_reply relies on this to tell a missing Content-Length from a stated one.
  return std::nullopt;
}

// Nothing is escaped or checked, so a test can send odd requests. A body of "{}" adds
// "Content-Length: 2"; an empty body still adds a length of 0, while no body adds no length line.
std::string http_request_text(std::string_view method, std::string_view target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::optional<std::string>& body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

HttpConnection::HttpConnection(std::uint16_t port, const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The host must be a numeric address; a name such as "localhost" fails here without a lookup and
  // leaves the object unconnected.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
  for (addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  if (fd_ >= 0) {
    // The limit applies to each single recv or send. A recv that runs out of time returns -1,
    // which fill reports as false.
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may take part of the bytes, so the loop drops what went out and sends the rest.
// Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
// program.
bool HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.empty();
}

std::optional<HttpReply> HttpConnection::read_reply() {
  if (fd_ < 0) return std::nullopt;
  // Adds at least one byte to buffer_, or returns false on end of file, error or timeout.
  auto fill = [this]() -> bool {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpReply reply;
    const std::string head = buffer_.substr(0, head_end);
    // Drops the head and its four-byte blank line; what stays in buffer_ is the start of the body,
    // or of the next reply.
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the status digits at offsets 9 to 11.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
    reply.status = std::atoi(status_line.substr(9, 3).c_str());
    // line_end is the end of the line before; it becomes npos with the last header line, which
    // ends the loop. A line without a colon is skipped.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    if (reply.status >= 100 && reply.status < 200) continue;  // an interim reply such as 100 Continue
    // With a length of 5 and "helloHTTP" in the buffer, the body is "hello" and "HTTP" stays for
    // the next call. A connection that ends before the full length gives no reply.
    if (const auto length = reply.header("Content-Length")) {
      const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
      while (buffer_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      reply.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    } else {
      while (fill()) {
      }
      reply.body = std::move(buffer_);
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      buffer_.clear();
    }
    return reply;
  }
}

// Bytes already in buffer_ count as an answer, and so does having no connection. The zero timeout
// makes poll return at once.
bool HttpConnection::answered() const {
  if (fd_ < 0) return true;
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Blocks until data, the end or the receive timeout. Bytes that arrive go to buffer_, so a later
// read_reply still sees them; a reset counts as closed, a timeout does not.
bool HttpConnection::closed_by_peer() {
  if (fd_ < 0) return true;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return false;
  }
}

std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view raw_request, const std::string& host) {
  HttpConnection connection(port, host);
  if (!connection.connected() || !connection.send(raw_request)) return std::nullopt;
  return connection.read_reply();
}

ServiceProcess::ServiceProcess(std::filesystem::path program, std::filesystem::path home,
                               std::vector<std::string> args, EnvChanges env)
    : home_(std::move(home)) {
  std::error_code ec;
  std::filesystem::create_directories(home_, ec);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KORVA_")) environment.emplace_back(*entry);
  }
  // Both defaults go in front of the caller's changes, which are applied later and therefore win:
  // a caller's KORVA_HOME without a value removes the one set here.
  env.insert(env.begin(), {"XDG_CONFIG_HOME", config_.path().string()});
  env.insert(env.begin(), {"KORVA_HOME", home_.string()});
  for (const auto& [name, value] : env) {
    // Drops the earlier entry first, so that a changed name appears once. The "=" keeps a longer
    // name with the same beginning.
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (value) environment.push_back(name + "=" + *value);
  }
  // These pointers lead into the strings of environment, which must not change before the spawn.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program_text = program.string();
  std::vector<char*> argv = {program_text.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = (output_ / "out.txt").string();
  const std::string err_path = (output_ / "err.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (::posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    // Setting the exit code makes running() return false without calling waitpid, where a pid of
    // -1 would mean any child.
    pid_ = -1;
    exit_code_ = -1;
  } else {
    // This descriptor becomes readable when the process ends, so one poll can wait for it together
    // with the folder watch.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  posix_spawn_file_actions_destroy(&actions);
}

ServiceProcess::~ServiceProcess() {
  // Ends and reaps the child before the members go, so the temporary folders are deleted after it
  // has stopped writing.
  kill();
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ServiceProcess::running() {
  if (exit_code_) return false;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == 0) return true;
  // waitpid has now reaped the child, so the result is kept: an exit with 3 gives 3, an end by a
  // signal gives -1.
  exit_code_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

bool ServiceProcess::wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The watch is set up before the first check, so a change between a check and the poll is queued
  // and wakes it. IN_NONBLOCK lets the draining loop below stop once the queue is empty.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0) {
    ::inotify_add_watch(watch, home_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
  }
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (!running() || Clock::now() >= deadline) {
      // The process may have met the condition after the last check and just before it ended.
      result = done();
      break;
    }
    // Wakes on a change in the folder or the end of the process; the
    // one-second bound only guards against a missed change.
    pollfd fds[2] = {{watch, POLLIN, 0}, {pidfd_, POLLIN, 0}};
    ::poll(fds, 2, milliseconds_left(deadline));
    // Unread events would keep the descriptor readable and make each later poll return at once.
    char events[4096];
    while (watch >= 0 && ::read(watch, events, sizeof events) > 0) {
    }
  }
  if (watch >= 0) ::close(watch);
  return result;
}

bool ServiceProcess::wait_ready(std::chrono::seconds timeout) {
  return wait_until(
      [this] {
        const auto info = read_daemon_json(home_);
        // The pid must match because the folder may still hold the daemon.json of an earlier
        // process.
        return info && info->first == pid_ && info->second != 0;
      },
      timeout);
}

int ServiceProcess::wait_exit(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running() && Clock::now() < deadline) {
    pollfd fd = {pidfd_, POLLIN, 0};
    ::poll(&fd, 1, milliseconds_left(deadline));
  }
  return exit_code_.value_or(-1);
}

void ServiceProcess::kill() {
  // An ended child is not signalled, as its pid may by now belong to another process.
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this blocks just until the child is gone; it also reaps it.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_code_ = -1;
}

// Reads the file anew on each call, so before the port is published the result is 0.
std::uint16_t ServiceProcess::port() const {
  const auto info = read_daemon_json(home_);
  return info ? info->second : 0;
}

std::string ServiceProcess::owner_token() const { return read_whole(home_ / "daemon.token"); }
std::string ServiceProcess::connector_token() const { return read_whole(home_ / "connector.token"); }
std::string ServiceProcess::out_text() const { return read_whole(output_ / "out.txt"); }
std::string ServiceProcess::err_text() const { return read_whole(output_ / "err.txt"); }

HttpReply ServiceProcess::get(std::string_view target, const std::optional<std::string>& token) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (token) headers.emplace_back("x-korva-token", *token);
  // A failed exchange gives a default reply, which a test recognises by its status of 0.
  return http_exchange(port(), http_request_text("GET", target, headers, std::nullopt)).value_or(HttpReply{});
}

HttpReply ServiceProcess::post(std::string_view target, const std::string& body,
                               const std::optional<std::string>& token) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (token) headers.emplace_back("x-korva-token", *token);
  return http_exchange(port(), http_request_text("POST", target, headers, body)).value_or(HttpReply{});
}

ProcessResult run_korvad_to_end(const std::filesystem::path& program, const std::filesystem::path& home,
                                std::vector<std::string> args, EnvChanges env) {
  // A process still running after the wait is killed when this goes out of scope; its result then
  // has exit code -1 and the output written so far.
  ServiceProcess process(program, home, std::move(args), std::move(env));
  ProcessResult result;
  result.exit_code = process.wait_exit();
  result.out = process.out_text();
  result.err = process.err_text();
  return result;
}

std::optional<std::pair<std::int64_t, std::uint16_t>> read_daemon_json(const std::filesystem::path& home) {
  const auto info = read_daemon_info(home);
  if (!info) return std::nullopt;
  return std::pair<std::int64_t, std::uint16_t>(info->pid, info->port);
}

}  // namespace korva::testing
