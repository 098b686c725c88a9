#pragma once
// A fake upstream service on 127.0.0.1 and a free port, plain HTTP or TLS
// over a test certificate, built on the HTTP library's server. It records
// every request and answers from a script, chunked replies included.
//
// The library keeps headers by name (case-insensitively sorted, repeated
// names in the order they came), so that is the order recorded here; a test
// that needs the exact bytes of a request uses RawHttpPeer.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_ca.hpp"

namespace korva::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, not decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header with this name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body goes out with chunked transfer coding, one chunk per
  // element, and `body` is not used.
  std::optional<std::vector<std::string>> chunks;
  std::string content_type = "application/json";
};

class FakeUpstream {
 public:
  // Plain HTTP.
  FakeUpstream();
  // HTTPS with this certificate (its PEM holding the chain).
  explicit FakeUpstream(const TestCertificate& certificate);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  bool started() const { return port_ != 0; }

  // Replies are taken from the queue in order; when it is empty the
  // responder is asked, and without one the reply is 200 with "{}".
  void push_reply(ScriptedReply reply);
  void set_responder(std::function<ScriptedReply(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  void start();
  ScriptedReply next_reply(const RecordedRequest& request);

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::deque<ScriptedReply> replies_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
};

}  // namespace korva::testing
