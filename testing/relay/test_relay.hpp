#pragma once
// A loopback relay for tests that plays the relay's side of the protocol for
// real: it keeps mailboxes with their registered keys, pairing candidates,
// admitted phone keys and envelopes, checks every signed request the way a
// strict relay would, and records what it received. Each reply is written
// byte for byte by the relay itself, so a test can also make it answer with
// a broken status line, a cut-off head, a login page or a redirect; it can
// hold a reply until the test lets it go, forget a mailbox, and go down and
// come back on the same port. It speaks plain HTTP, or TLS with a test
// certificate authority's certificate for 127.0.0.1.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/test_ca.hpp"

namespace korva::testing {

// The routes of a mailbox, as the knobs name them.
enum class RelayRoute {
  Register,    // PUT /r/<mb>
  Pair,        // GET /r/<mb>/pair
  PairReject,  // POST /r/<mb>/pair/reject
  PhonePair,   // POST /r/<mb>/pair: a phone's candidate, unsigned
  Peers,       // POST /r/<mb>/peers
  SendMsg,     // POST /r/<mb>/msg
  FetchMsg,    // GET /r/<mb>/msg?dir=..&after=..
  Notify,      // POST /r/<mb>/notify
  Unpair,      // POST /r/<mb>/unpair
  Other,
};

// One request as the relay received it.
struct RelayRecord {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::string> head_lines;  // after the request line, in order
  std::string body;
  std::string mailbox;  // the id in the target, empty when there is none
  RelayRoute route = RelayRoute::Other;
  bool sig_ok = false;  // x-korva-sig held for the mailbox's key
  // x-korva-sig was "phone.<ts>.<sig>" and held for an admitted phone key.
  bool phone_sig_ok = false;
  std::string raw;
};

// A reply the test stages in place of the relay's own for the next request
// of a route. The request then changes nothing in the relay's state.
struct RelayReplyOverride {
  std::uint16_t status = 200;
  // Head lines after the status line, written as given; Content-Length (or
  // Transfer-Encoding: chunked) and Connection: close follow them.
  std::vector<std::string> head_lines{"Content-Type: application/json"};
  std::string body;
  // The body goes out as one chunk and the last chunk.
  bool chunked = false;
  // The whole reply as these bytes, in place of all the above.
  std::optional<std::string> raw;
};

// What the relay keeps for one mailbox.
struct RelayMailbox {
  ed25519::PublicKey daemon_key{};
  std::vector<Json> candidates;          // pairing candidates waiting
  std::vector<std::string> phone_keys;   // phoneSig values admitted
  std::vector<std::string> rejected;     // phoneSig values turned away
  std::vector<Json> envelopes_d2p;       // in arrival order
  std::vector<Json> envelopes_p2d;
  int notify_count = 0;
  bool removed = false;  // taken down by an unpair (answers as unknown)
};

// How the pairing poll hands out the candidates.
enum class CandidateForm {
  Pairs,  // {"pairs": [...]}
  Pair,   // {"pair": <the first>}, or {} with none waiting
  Both,   // both members
};

// A relay that lies about the mailbox: given every envelope of the asked
// direction, in arrival order, and the `after` of the fetch, the list of
// `envelopes` it serves instead of the honest one.
using FetchLie = std::function<Json(const std::vector<Json>& all, std::int64_t after)>;

class TestRelay {
 public:
  // Plain HTTP on 127.0.0.1.
  TestRelay();
  // TLS with a certificate for "localhost" and 127.0.0.1 from this CA.
  explicit TestRelay(const TestCa& ca);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", or https for the TLS relay.
  std::string address() const;

  // The relay's clock for the time-stamp check (Unix seconds); without one
  // it follows unix_now.
  void set_clock(std::int64_t now);

  // Holds a mailbox as though its PUT had come with this key.
  void add_mailbox(const std::string& mb, const ed25519::PublicKey& key);
  // Holds a paired mailbox: its PUT and the phone's admission done, for a
  // data folder the test prepared without the pairing routes. The phone key
  // is the phone's Ed25519 public key in hex, as its phoneSig names it.
  void take_up_mailbox(const std::string& mb, const ed25519::PublicKey& key, const std::string& phone_key_hex);
  // How the pairing poll answers from now on.
  void set_candidate_form(CandidateForm form);
  // Forgets the mailbox entirely: every route then answers no_mailbox.
  void forget_mailbox(const std::string& mb);
  // Puts a pairing candidate, or an envelope from the phone, in a mailbox.
  void add_candidate(const std::string& mb, Json candidate);
  void add_phone_envelope(const std::string& mb, Json envelope);
  std::optional<RelayMailbox> mailbox(const std::string& mb) const;

  // Every fetch from now on is served by the lie (an empty one: honestly).
  void set_fetch_lie(FetchLie lie);

  // The next request of the route gets this reply instead.
  void set_next_reply(RelayRoute route, RelayReplyOverride reply);
  // The next request of the route is held, once recorded, until release();
  // wait_held blocks until one is.
  void hold_next(RelayRoute route);
  void wait_held();
  void release();

  // Stops listening (connections are refused) and listens again on the same
  // port; the mailboxes stay.
  void go_down();
  void come_back();

  std::vector<RelayRecord> requests() const;

 private:
  std::string respond(const std::string& raw);
  std::string serve(RelayRecord& record);
  bool signature_holds(const RelayRecord& record, const std::string& sig, std::span<const std::uint8_t> key,
                       std::string_view signer = "daemon") const;
  bool phone_signature_holds(const RelayRecord& record, const std::string& sig, const RelayMailbox& box) const;
  void start_peer(std::uint16_t port);

  std::shared_ptr<ssl_ctx_st> tls_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::int64_t> clock_;
  CandidateForm candidate_form_ = CandidateForm::Pairs;
  std::map<std::string, RelayMailbox> mailboxes_;
  std::map<RelayRoute, RelayReplyOverride> next_replies_;
  FetchLie fetch_lie_;
  std::optional<RelayRoute> hold_route_;
  bool holding_ = false;
  bool released_ = false;
  std::vector<RelayRecord> records_;
  std::unique_ptr<RawHttpPeer> peer_;
};

// The whole reply the relay writes: status line with a reason phrase, the
// head lines, the length (or chunked coding) and "Connection: close".
std::string relay_reply_bytes(const RelayReplyOverride& reply);

}  // namespace korva::testing
