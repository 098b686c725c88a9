#pragma once
// Sockets of another account on this computer, for tests of who may listen
// and who may call. The kernel lists a socket under the account whose file
// system identity made it, so a test that runs as root makes one as
// another account by taking that identity on its own thread for the one
// call; nothing else of the test changes account. Without root it cannot,
// and such tests skip.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/unique_fd.hpp"

namespace korva::testing {

// The account the tests stand for "another account": nobody.
inline constexpr uid_t kOtherAccount = 65534;

// Why tests of another account cannot run here, or empty when they can.
std::string other_account_skip_reason();

// A TCP socket of `family`, listed under `uid`.
UniqueFd socket_of_account(uid_t uid, int family);

// A plain listener of another account on 127.0.0.1 (port 0: any free one),
// standing where a service listened: it accepts every connection, keeps
// all the bytes that reach it and answers nothing but `reply`.
class ForeignListener {
 public:
  ForeignListener(uid_t uid, std::uint16_t port, std::string reply);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_.load(); }
  std::string received() const;
  // Stops listening, takes what still waits (connections not yet accepted,
  // bytes not yet read) and gives every byte received.
  std::string finish();

 private:
  void serve();
  void take(int connection, bool wait);

  UniqueFd listener_;
  uid_t uid_ = 0;
  std::uint16_t port_ = 0;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace korva::testing
