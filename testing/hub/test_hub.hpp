#pragma once
// A loopback team hub for tests. It serves the signed roster the test gave
// it on GET /v1/roster, checks every request's X-Halvion-* headers the way
// a strict hub would (the member is in its roster, the time stamp lies
// within 300 s of its clock, the nonce is new, the Ed25519 signature over
// "METHOD|path|ts|nonce|sha256hex(body)" holds with that member's key) and
// answers 401 {"error":"bad_sig"} otherwise. It records every request. A
// member's POST /v1/asks is stored with that member as the asker, and
// GET /v1/asks/<id> serves the stored ask's view with the state and answer
// the test set. Each
// reply is written byte for byte by the hub itself, one request per
// connection, so a test can also stage a broken status line, a head without
// its blank line, a reply over the client's cap, a connection closed without
// a reply, or a hub that is down.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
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

// An ask as the hub stores it from a member's post; the test sets its state
// and answer.
struct HubStoredAsk {
  std::string id;
  std::string space;
  std::uint64_t epoch = 0;
  std::string hash;
  std::string tier;
  std::string asker;  // the member whose signed request posted it
  std::string blob;
  std::int64_t created = 0;
  std::string state = "open";
  Json answer;  // null until the test sets one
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

  // The asks posted so far, in the order they came.
  std::vector<HubStoredAsk> asks() const;
  // The state and answer (an AnswerRec object, or null) the view of a
  // stored ask shows from now on.
  void set_ask_state(const std::string& id, std::string state, Json answer = Json());
  // GET /v1/asks/<id> serves the view of another stored ask instead.
  void serve_view_of(const std::string& id, const std::string& other_id);
  // GET /v1/asks/<id> serves these bytes as a 200 body instead.
  void serve_view_body(const std::string& id, std::string body);
  // Every POST /v1/asks from now on gets this reply and stores nothing (none
  // restores the hub's own); the other requests are served as usual.
  void set_post_reply(std::optional<HubReply> reply);
  // Waits until `done` holds, looking again whenever the hub records a
  // request; false when the time ran out first. `done` may call the hub.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60));
  // How many GET /v1/asks/<id> requests the hub has seen for this id.
  std::size_t polls_of(const std::string& id) const;

  // Stops listening: connections are refused from now on.
  void go_down();

  std::vector<HubRecord> requests() const;

 private:
  std::string respond(const std::string& raw);
  std::string respond_asks(const HubRecord& record, std::int64_t now);

  bool ipv6_ = false;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable recorded_;
  std::optional<std::int64_t> clock_;
  std::string roster_body_;
  std::vector<HubMemberKey> members_;
  std::set<std::string> seen_nonces_;
  std::optional<HubReply> next_reply_;
  std::optional<HubReply> post_reply_;
  std::vector<HubStoredAsk> asks_;
  std::map<std::string, std::string> view_of_;
  std::map<std::string, std::string> view_body_;
  std::vector<HubRecord> records_;
  std::unique_ptr<RawHttpPeer> peer_;
};

// The whole reply the hub writes: the status line, Content-Type,
// Content-Length and Connection: close, then the body.
std::string hub_reply_bytes(std::uint16_t status, std::string_view body);

}  // namespace korva::testing
