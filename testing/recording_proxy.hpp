#pragma once
// A pass-through HTTP proxy on loopback for tests of programs that talk to
// korvad: it hands every connection's bytes on to the real service unchanged
// and records the head of each request, so a test can see which requests a
// program sent and with which token, without changing what it receives.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

struct ProxiedRequest {
  std::string method;
  std::string target;
  std::optional<std::string> token;  // the x-korva-token header, if any
  std::optional<int> status;         // the status of the service's reply, once it came
};

class RecordingProxy {
 public:
  explicit RecordingProxy(std::uint16_t upstream_port);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<ProxiedRequest> requests() const;

  // Waits until a recorded request satisfies `match`; false when the time
  // runs out first. Wakes on every new request, never by polling.
  bool wait_for(const std::function<bool(const ProxiedRequest&)>& match, std::chrono::milliseconds timeout);

 private:
  void serve();
  void relay(int client);

  std::uint16_t upstream_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProxiedRequest> requests_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace korva::testing
