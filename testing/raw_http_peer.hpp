#pragma once
// A loopback peer for client tests that stages what the real service never
// sends: it records the exact bytes of each request it receives and answers
// with raw bytes chosen by the test, paced as the test says (nothing at all,
// one byte at a time, a reply without a blank line, bytes that are not
// UTF-8, more than a client accepts). It speaks plain TCP, or TLS over a
// given certificate; either way it can reset the connection before any byte
// of a reply, and over TLS it closes without a close notification, as a
// careless server does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace korva::testing {

struct PeerConnection;

struct PeerStep {
  std::string bytes;
  std::chrono::milliseconds pause_after{0};
};

struct PeerScript {
  std::vector<PeerStep> steps;
  // Goes through the steps again and again until the client hangs up.
  bool repeat = false;
  // After the last step the connection stays open until the client closes it
  // (otherwise the peer closes it, as the service does).
  bool hold_open = false;
  // Once the request is in, the connection is reset (a TCP RST) instead of
  // answered: the client sees no byte of a reply.
  bool reset_before_reply = false;
  // TLS over this server configuration (see tls_server_context); the
  // request is recorded as decrypted, and the connection ends without a
  // close notification.
  std::shared_ptr<ssl_ctx_st> tls;
  // When set, each reply is made from the request's exact bytes by this
  // function (which may wait for the test) and sent whole in place of the
  // steps; the connection then ends. A server with state of its own (the
  // test relay) is built this way.
  std::function<std::string(const std::string& request)> respond;
  // Listens on ::1 in place of 127.0.0.1, for clients that must reach a peer
  // by an IPv6 address.
  bool ipv6 = false;
};

class RawHttpPeer {
 public:
  explicit RawHttpPeer(PeerScript script);
  // Listens on this port of 127.0.0.1 or ::1 (0: any free one), so a peer that went
  // down can come back where its clients look for it. port() is 0 when the
  // port could not be had.
  RawHttpPeer(PeerScript script, std::uint16_t port);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every request received so far, each as its exact bytes (the head and the
  // body its Content-Length announces).
  std::vector<std::string> requests() const;
  std::size_t connections() const;

 private:
  void serve();
  void answer(int fd);
  void answer_on(PeerConnection& connection);
  // Waits up to `wait` for the client to hang up or for the peer to stop;
  // true when the exchange should end.
  bool client_gone_or_stopping(const PeerConnection& connection, std::chrono::milliseconds wait);

  PeerScript script_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::thread thread_;
};

}  // namespace korva::testing
