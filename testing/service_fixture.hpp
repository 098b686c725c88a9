#pragma once
// Service tests: start the real korvad program against a data folder, wait
// for it to publish its port, and talk plain HTTP/1.1 to it over loopback
// sockets, byte for byte, so a test sees exactly what a client would.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva::testing {

// Changes to the program's environment: a value sets the variable, none
// removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The value of the first header with this name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// The text of one HTTP/1.1 request: the request line, Host, the given
// headers, then Content-Length and the body when a body is given.
std::string http_request_text(std::string_view method, std::string_view target,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::optional<std::string>& body);

// One TCP connection to a loopback port, for tests that send a request in
// chunks or keep several connections open at once.
class HttpConnection {
 public:
  HttpConnection(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads one reply whose length the headers state (or that ends with the
  // connection); none when no whole reply arrives within 30 s.
  std::optional<HttpReply> read_reply();
  // True when the peer closed the connection (reads give end of file).
  bool closed_by_peer();
  // True when a reply or the end of the connection is waiting to be read;
  // does not wait and reads nothing.
  bool answered() const;

 private:
  int fd_ = -1;
  std::string buffer_;
};

// Sends the bytes on a new connection and reads one reply.
std::optional<HttpReply> http_exchange(std::uint16_t port, std::string_view raw_request,
                                       const std::string& host = "127.0.0.1");

struct ProcessResult {
  int exit_code = -1;  // the exit code, or -1 when the program did not end normally
  std::string out;
  std::string err;
};

// One korvad process. Its environment is the test's, without any KORVA_
// variable, with KORVA_HOME set to the data folder and XDG_CONFIG_HOME to a
// temporary folder of the fixture's own (so nothing is ever written into the
// real user's configuration folder), and then the changes applied. Standard output and error go to files of the fixture.
class ServiceProcess {
 public:
  ServiceProcess(std::filesystem::path program, std::filesystem::path home, std::vector<std::string> args = {"run"},
                 EnvChanges env = {});
  // Kills the process if it still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }

  // Waits until `done` holds, checking it whenever something changes in the
  // data folder. False when the process ended or the time ran out first
  // (`done` is checked once more then).
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits until daemon.json names this process and a port.
  bool wait_ready(std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits for the end of the process; its exit code, or -1 when it was
  // killed by a signal or did not end in time.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));
  void kill();
  bool running();

  // From the data folder: the port in daemon.json (0 when there is none)
  // and the two token files.
  std::uint16_t port() const;
  std::string owner_token() const;
  std::string connector_token() const;

  std::string out_text() const;
  std::string err_text() const;

  // One request on a new connection; `token` goes into x-korva-token when
  // given.
  HttpReply get(std::string_view target, const std::optional<std::string>& token) const;
  HttpReply post(std::string_view target, const std::string& body, const std::optional<std::string>& token) const;

 private:
  std::filesystem::path home_;
  TempDir output_;
  TempDir config_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
};

// Runs korvad to its end (at most 60 s) and gives what it printed.
ProcessResult run_korvad_to_end(const std::filesystem::path& program, const std::filesystem::path& home,
                                std::vector<std::string> args, EnvChanges env = {});

// daemon.json of a data folder, read as every client reads it: pid and
// port, or none when it cannot be read.
std::optional<std::pair<std::int64_t, std::uint16_t>> read_daemon_json(const std::filesystem::path& home);

}  // namespace korva::testing
