#pragma once
// A crowd of loopback connections that behave as a hostile local program's
// would, held open beside a test's own requests: they stay idle, trickle a
// request head that never ends, keep themselves alive with a request now
// and then, or start a TLS handshake they never finish. A thread of the
// crowd's own paces them; it stops when the crowd goes, and by itself after
// a bounded time, so a failed test never leaves traffic behind.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

class ConnectionCrowd {
 public:
  enum class Kind {
    Idle,        // connects and sends nothing
    Trickle,     // sends a head that never ends, one byte per tick
    KeepAlive,   // sends a whole request every `period` and reads the reply
    StalledTls,  // sends the start of a TLS client hello, then nothing
  };

  struct Options {
    Kind kind = Kind::Idle;
    std::size_t count = 256;
    std::chrono::milliseconds tick{100};
    // KeepAlive: how often each connection sends its request (spread over
    // the connections, so that they do not all send at once).
    std::chrono::milliseconds period{1000};
    // The request a KeepAlive connection sends.
    std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The crowd stops by itself after this long.
    std::chrono::seconds lifetime{120};
    // A connection the peer closed is opened again at the next tick, so
    // that the crowd keeps its size (and starts over as it began).
    bool reopen = false;
  };

  ConnectionCrowd(std::uint16_t port, Options options, const std::string& host = "127.0.0.1");
  ~ConnectionCrowd();
  ConnectionCrowd(const ConnectionCrowd&) = delete;
  ConnectionCrowd& operator=(const ConnectionCrowd&) = delete;

  // How many connections were established at first.
  std::size_t opened() const { return opened_; }
  // How many were opened again after the peer closed them.
  std::size_t reopened() const;
  // How many the peer has not closed (as far as the crowd's thread saw at
  // its last tick).
  std::size_t still_open() const;
  // KeepAlive: replies read in all.
  std::size_t replies() const;
  // Ticks the crowd's thread has gone through.
  std::size_t ticks() const;
  // Whether connection `i` (in the order they were opened) is still open
  // as far as the crowd's thread saw.
  bool is_open(std::size_t i) const;

  struct Seen {
    std::size_t still_open = 0;
    std::size_t reopened = 0;
    std::size_t replies = 0;
    std::size_t ticks = 0;
  };
  // Waits until `done` holds for what the crowd's thread saw (checked each
  // time it looked at its connections); false when it did not within
  // `timeout` or the crowd stopped.
  bool wait_until(const std::function<bool(const Seen&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void run();
  void run_paced();
  // Opens a connection and sends what the kind sends first; -1 when it
  // could not connect.
  int open_one() const;

  Options options_;
  std::uint16_t port_;
  std::string host_;
  std::vector<int> fds_;
  std::vector<std::string> unread_;  // KeepAlive: bytes of replies read so far
  std::vector<bool> closed_;
  std::vector<std::size_t> trickled_;  // Trickle: bytes of the head sent so far
  std::size_t opened_ = 0;
  int stop_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Seen seen_;
  std::vector<bool> seen_open_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace korva::testing
