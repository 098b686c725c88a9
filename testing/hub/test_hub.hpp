#pragma once
// A loopback team hub for tests. It serves the signed roster the test gave
// it on GET /v1/roster, checks every request's X-Halvion-* headers the way
// a strict hub would (the member is in its roster, the time stamp lies
// within 300 s of its clock, the nonce is new, the Ed25519 signature over
// "METHOD|path|ts|nonce|sha256hex(body)" holds with that member's key) and
// answers 401 {"error":"bad_sig"} otherwise. It records every request. Each
// reply is written byte for byte by the hub itself, one request per
// connection, so a test can also stage a broken status line, a head without
// its blank line, a reply over the client's cap, a connection closed without
// a reply, or a hub that is down.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/raw_http_peer.hpp"

namespace korva::testing {

// A member the hub knows: the id and the hex of its Ed25519 public key.
struct HubMemberKey {
  std::string id;
  std::string sign_pub;
};

// One request as the hub received it.
struct HubRecord {
  std::string method;
  std::string path;
  std::string request_line;
  std::vector<std::string> head_lines;  // after the request line, in order
  std::string body;
  std::string member;  // the X-Halvion-* values, empty when absent
  std::string ts;
  std::string nonce;
  std::string sig;
  bool sig_ok = false;  // the checks above all held
  std::string raw;
};

// A reply the test stages for the next request in place of the hub's own.
struct HubReply {
  std::uint16_t status = 200;
  std::string body;
  // The whole reply as these bytes, in place of the two above.
  std::optional<std::string> raw;
  // No reply at all: the hub closes the connection once the request is in.
  bool close_without_reply = false;
};

class TestHub {
 public:
  // Plain HTTP on 127.0.0.1, or on ::1, at a free port.
  explicit TestHub(bool ipv6 = false);
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>", as team.json names a hub.
  std::string address() const;

  // The body of GET /v1/roster from now on and the members whose requests
  // the hub accepts.
  void set_roster(std::string body, std::vector<HubMemberKey> members);
  // The hub's clock for the time-stamp check; without one it follows
  // unix_now.
  void set_clock(std::int64_t now);

  // The next request gets this reply instead of the hub's own.
  void set_next_reply(HubReply reply);
  // The next reply carries a body of `body_bytes` bytes after a 200 head.
  void set_next_oversized(std::size_t body_bytes);

  // Stops listening: connections are refused from now on.
  void go_down();

  std::vector<HubRecord> requests() const;

 private:
  std::string respond(const std::string& raw);

  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::optional<std::int64_t> clock_;
  std::string roster_body_;
  std::vector<HubMemberKey> members_;
  std::set<std::string> seen_nonces_;
  std::optional<HubReply> next_reply_;
  std::vector<HubRecord> records_;
  std::unique_ptr<RawHttpPeer> peer_;
};

// The whole reply the hub writes: the status line, Content-Type,
// Content-Length and Connection: close, then the body.
std::string hub_reply_bytes(std::uint16_t status, std::string_view body);

}  // namespace korva::testing
