/*
 * Plays a mailbox relay in memory behind a raw HTTP peer, so tests can inspect requests and bend
 * the answers. Raw bytes reach respond(), which parses them into a record, has serve() check
 * signatures and act on the mailbox, files the record and may park the reply. One mutex guards
 * mailboxes, records, staged replies and hold flags; serve() and the signature checks rely on
 * their caller holding it. To freeze a reply, call hold_next(), let the request come in, then
 * wait_held() and finally release().
 */
#include "testing/relay/test_relay.hpp"

#include <algorithm>

#include "core/foundation/lower_case.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"

namespace korva::testing {
namespace {

// How far a request's time stamp may lie from the relay's clock.
constexpr std::int64_t kSigWindowSecs = 300;

// Covers the statuses the relay itself sends; a staged reply with another status gets the filler
// "X", which leaves the status line well formed.
std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "X";
  }
}

RelayReplyOverride json_reply(std::uint16_t status, const Json& body) {
  RelayReplyOverride reply;
  reply.status = status;
  reply.body = canonical_json(body);
  return reply;
}

RelayReplyOverride error_reply(std::uint16_t status, std::string_view code) {
  Json body = Json::object();
  body.set("error", code);
  return json_reply(status, body);
}

// The request line, head lines and body of the raw bytes; the mailbox and
// route from the target.
RelayRecord read_record_of(const std::string& raw) {
  RelayRecord record;
  record.raw = raw;
  // Without a blank line the whole input counts as the head and the body stays empty.
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) record.body = raw.substr(head_end + 4);
  std::size_t at = 0;
  bool first = true;
  // A missing line end gives npos, which min() turns into the end of the head; at then lands 2
  // past it and the loop stops. A head of 14 characters with one line ends with at = 16.
  while (at <= head.size()) {
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string line = head.substr(at, end - at);
    if (first) {
      const std::size_t space = line.find(' ');
      // For "GET /r/a/pair HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
      // between them. Without a second space the target runs to the end of the line.
      const std::size_t second = line.find(' ', space + 1);
      if (space != std::string::npos) {
        record.method = line.substr(0, space);
        record.target = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
      }
      first = false;
    } else {
      record.head_lines.push_back(line);
    }
    at = end + 2;
  }

  if (!record.target.starts_with("/r/")) return record;
  // "/r/abc/msg?dir=d2p&after=3" gives the mailbox "abc" and the tail "/msg?dir=d2p&after=3".
  const std::string rest = record.target.substr(3);
  const std::size_t slash = rest.find('/');
  record.mailbox = rest.substr(0, slash);
  const std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
  const std::string& m = record.method;
  // Tails must match exactly, apart from the fetch, which needs a query. A method and tail that
  // match none of these leave the route at its initial value.
  if (m == "PUT" && tail.empty()) record.route = RelayRoute::Register;
  else if (m == "GET" && tail == "/pair") record.route = RelayRoute::Pair;
  else if (m == "POST" && tail == "/pair/reject") record.route = RelayRoute::PairReject;
  else if (m == "POST" && tail == "/pair") record.route = RelayRoute::PhonePair;
  else if (m == "POST" && tail == "/peers") record.route = RelayRoute::Peers;
  else if (m == "POST" && tail == "/msg") record.route = RelayRoute::SendMsg;
  else if (m == "GET" && tail.starts_with("/msg?")) record.route = RelayRoute::FetchMsg;
  else if (m == "POST" && tail == "/notify") record.route = RelayRoute::Notify;
  else if (m == "POST" && tail == "/unpair") record.route = RelayRoute::Unpair;
  return record;
}

// The name has to be passed in lower case, since only the header's side is lowered. The first
// match wins; leading spaces of the value are dropped, trailing ones stay.
std::optional<std::string> header_of(const RelayRecord& record, std::string_view name) {
  for (const std::string& line : record.head_lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || ascii_lower(line.substr(0, colon)) != name) continue;
    std::string value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

// The value of one query parameter of the target.
std::optional<std::string> query_value(const std::string& target, std::string_view name) {
  // Takes the first matching parameter as it is written, without percent decoding.
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(target).substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The "=" must follow the name directly, so "after" matches "after=3" but neither
    // "afterwards=3" nor a bare "after".
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}


// Broken JSON, a body that is no object, a missing member and a member that is no text all give
// nullopt, so callers cannot tell them apart.
std::optional<std::string> body_text_member(const std::string& body, std::string_view key) {
  auto value = parse_json(body);
  if (!value || !value->is_object()) return std::nullopt;
  const Json* member = value->find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

}  // namespace

// Raw bytes in the reply win over all its other fields, which lets a test send something that is
// not HTTP at all. Otherwise the extra head lines come before the framing headers, and each reply
// announces that the connection closes.
std::string relay_reply_bytes(const RelayReplyOverride& reply) {
  if (reply.raw) return *reply.raw;
  std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  for (const std::string& line : reply.head_lines) bytes += line + "\r\n";
  if (reply.chunked) {
    bytes += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx", reply.body.size());
    // The body goes out as a single chunk with its size in hex, 26 bytes as "1a". An empty body
    // must be skipped, because a chunk of size 0 already means the end.
    if (!reply.body.empty()) bytes += std::string(size) + "\r\n" + reply.body + "\r\n";
    bytes += "0\r\n\r\n";
    return bytes;
  }
  bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
  return bytes;
}

// Port 0 lets the system choose a free port; start_peer() stores the one it got.
TestRelay::TestRelay() { start_peer(0); }

TestRelay::TestRelay(const TestCa& ca) : tls_(tls_server_context(ca.issue_localhost())) { start_peer(0); }

TestRelay::~TestRelay() {
  // Lets a request parked in respond() go on before the peer and the members it uses are torn
  // down.
  release();
  peer_.reset();
}

void TestRelay::start_peer(std::uint16_t port) {
  PeerScript script;
  script.tls = tls_;
  // The callback keeps a plain pointer to this relay, so the relay must not move or go away while
  // the peer runs.
  script.respond = [this](const std::string& raw) { return respond(raw); };
  peer_ = std::make_unique<RawHttpPeer>(std::move(script), port);
  port_ = peer_->port();
}

std::string TestRelay::address() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// From here on time stamps are judged against this fixed value; before that the system time is
// used.
void TestRelay::set_clock(std::int64_t now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
}

// Any mailbox of that name is replaced whole, along with its candidates, envelopes and removed
// mark.
void TestRelay::add_mailbox(const std::string& mb, const ed25519::PublicKey& key) {
  std::lock_guard lock(mutex_);
  mailboxes_[mb] = RelayMailbox{.daemon_key = key};
}

// Gives the state after a finished pairing: the phone key is already listed, so requests signed by
// the phone pass without a call to the peers route.
void TestRelay::take_up_mailbox(const std::string& mb, const ed25519::PublicKey& key,
                                const std::string& phone_key_hex) {
  std::lock_guard lock(mutex_);
  RelayMailbox box{.daemon_key = key};
  box.phone_keys.push_back(phone_key_hex);
  mailboxes_[mb] = std::move(box);
}

void TestRelay::set_candidate_form(CandidateForm form) {
  std::lock_guard lock(mutex_);
  candidate_form_ = form;
}

// Drops the mailbox entirely, whereas an unpair only marks it; clients get 404 in both cases, but
// after an unpair mailbox() still returns it.
void TestRelay::forget_mailbox(const std::string& mb) {
  std::lock_guard lock(mutex_);
  mailboxes_.erase(mb);
}

void TestRelay::add_candidate(const std::string& mb, Json candidate) {
  std::lock_guard lock(mutex_);
  // The index operator creates the mailbox when none of that name exists.
  mailboxes_[mb].candidates.push_back(std::move(candidate));
}

void TestRelay::add_phone_envelope(const std::string& mb, Json envelope) {
  std::lock_guard lock(mutex_);
  mailboxes_[mb].envelopes_p2d.push_back(std::move(envelope));
}

// Returns a copy taken under the lock, so the caller can read it while requests go on changing the
// original.
std::optional<RelayMailbox> TestRelay::mailbox(const std::string& mb) const {
  std::lock_guard lock(mutex_);
  const auto it = mailboxes_.find(mb);
  if (it == mailboxes_.end()) return std::nullopt;
  return it->second;
}

void TestRelay::set_fetch_lie(FetchLie lie) {
  std::lock_guard lock(mutex_);
  fetch_lie_ = std::move(lie);
}

// One reply waits per route: a second call before the request comes replaces the first, and
// serve() uses it up once.
void TestRelay::set_next_reply(RelayRoute route, RelayReplyOverride reply) {
  std::lock_guard lock(mutex_);
  next_replies_[route] = std::move(reply);
}

// Arms the hold for a single request. Both flags are reset because release() leaves released_ set,
// and the next parked request would otherwise run straight through.
void TestRelay::hold_next(RelayRoute route) {
  std::lock_guard lock(mutex_);
  hold_route_ = route;
  holding_ = false;
  released_ = false;
}

// Blocks until the armed request has been handled and recorded and its reply is being kept back;
// there is no timeout.
void TestRelay::wait_held() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return holding_; });
}

void TestRelay::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// Only the peer goes; mailboxes, records and port_ stay, so come_back() listens at the same
// address with the same state.
void TestRelay::go_down() { peer_.reset(); }

void TestRelay::come_back() { start_peer(port_); }

std::vector<RelayRecord> TestRelay::requests() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Checks the form first, then the time, then the Ed25519 signature. The signer word tells whose
// key is meant, so a header that starts with "phone." fails when another signer is asked for.
bool TestRelay::signature_holds(const RelayRecord& record, const std::string& sig, std::span<const std::uint8_t> key,
                                std::string_view signer) const {
  // "<signer>.<ts>.<128 lower-case hex>"
  const std::string prefix = std::string(signer) + ".";
  if (!sig.starts_with(prefix)) return false;
  const std::size_t dot = sig.find('.', prefix.size());
  if (dot == std::string::npos) return false;
  const std::optional<std::int64_t> ts =
      read_decimal_digits(std::string_view(sig).substr(prefix.size(), dot - prefix.size()));
  const std::string sig_hex = sig.substr(dot + 1);
  // Upper-case digits are refused although they would stand for the same bytes; the form allows
  // one spelling only.
  if (!ts || sig_hex.size() != 128 || sig_hex != ascii_lower(sig_hex)) return false;
  const std::optional<Bytes> signature = hex_decode(sig_hex);
  if (!signature) return false;
  const std::int64_t now = clock_.value_or(unix_now());
  // Both ends are included: with the clock at 1000, stamps from 700 to 1300 pass.
  if (*ts > now + kSigWindowSecs || *ts < now - kSigWindowSecs) return false;
  // Method, full target with its query, time and body hash are all bound, as in
  // "POST|/r/abc/msg|1000|" followed by the hash. A change to any of them breaks the signature.
  const std::string text =
      record.method + "|" + record.target + "|" + std::to_string(*ts) + "|" + sha256_hex(record.body);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return ed25519::verify(key, *signature, std::span(bytes, text.size()));
}

bool TestRelay::phone_signature_holds(const RelayRecord& record, const std::string& sig,
                                      const RelayMailbox& box) const {
  // Any one of the paired phones may have signed. A stored key that is not 32 bytes of hex is
  // passed over, not reported.
  for (const std::string& key_hex : box.phone_keys) {
    const std::optional<Bytes> key = hex_decode(key_hex);
    if (key && key->size() == 32 && signature_holds(record, sig, *key, "phone")) return true;
  }
  return false;
}

// Handles one request under the lock from parsing to reply. The record is filed before a possible
// hold, so requests() already shows a parked request, and its effect on the mailbox has already
// taken place while the client still waits.
std::string TestRelay::respond(const std::string& raw) {
  RelayRecord record = read_record_of(raw);
  std::unique_lock lock(mutex_);
  std::string reply = serve(record);
  records_.push_back(record);
  if (hold_route_ && *hold_route_ == record.route) {
    // Disarmed at once, so later requests on the same route are not parked as well.
    hold_route_.reset();
    holding_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so the test can go on calling the relay while this reply is
    // held.
    changed_.wait(lock, [this] { return released_; });
  }
  return reply;
}

// The relay's own answer; called with the lock held. It sets the record's
// signature flag and changes the mailbox only when no staged reply stands
// in for the answer.
std::string TestRelay::serve(RelayRecord& record) {
  const std::optional<std::string> sig = header_of(record, "x-korva-sig");
  auto mailbox_it = mailboxes_.find(record.mailbox);
  // An unpaired mailbox still lies in the map but counts as absent for every route.
  const bool held = mailbox_it != mailboxes_.end() && !mailbox_it->second.removed;
  if (record.route == RelayRoute::Register) {
    // A new mailbox has no stored key yet, so the request is checked against the key it brings in
    // its own body.
    const std::optional<std::string> key_hex = body_text_member(record.body, "daemonSig");
    const std::optional<Bytes> key_bytes = key_hex ? hex_decode(*key_hex) : std::nullopt;
    ed25519::PublicKey key{};
    if (key_bytes && key_bytes->size() == key.size()) std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
    record.sig_ok = key_bytes && key_bytes->size() == key.size() && sig && signature_holds(record, *sig, key);
  } else if (held) {
    record.sig_ok = sig && signature_holds(record, *sig, mailbox_it->second.daemon_key);
    record.phone_sig_ok = sig && phone_signature_holds(record, *sig, mailbox_it->second);
  }
  // Placed after the signature checks and before any change: the record still tells whether the
  // request was signed rightly, but the mailbox stays untouched.
  if (auto staged = next_replies_.find(record.route); staged != next_replies_.end()) {
    // The bytes are built before the erase, which destroys the staged reply.
    std::string bytes = relay_reply_bytes(staged->second);
    next_replies_.erase(staged);
    return bytes;
  }
  if (record.route == RelayRoute::Other) return relay_reply_bytes(error_reply(404, "not_found"));

  if (record.route == RelayRoute::Register) {
    // A removed mailbox does not count as held, so its name can be registered again and starts
    // empty.
    if (held) return relay_reply_bytes(error_reply(409, "mailbox_taken"));
    const std::optional<Bytes> key_bytes = hex_decode(body_text_member(record.body, "daemonSig").value_or(""));
    // The key is judged before the signature, so a bad key is answered with 400 even though its
    // signature fails too.
    if (!key_bytes || key_bytes->size() != 32 || !ed25519::is_valid_public_key(*key_bytes)) {
      return relay_reply_bytes(error_reply(400, "bad_key"));
    }
    if (!record.sig_ok) return relay_reply_bytes(error_reply(401, "bad_sig"));
    RelayMailbox fresh;
    std::copy(key_bytes->begin(), key_bytes->end(), fresh.daemon_key.begin());
    mailboxes_[record.mailbox] = std::move(fresh);
    return relay_reply_bytes(json_reply(201, Json::object()));
  }
  if (!held) return relay_reply_bytes(error_reply(404, "no_mailbox"));
  RelayMailbox& box = mailbox_it->second;
  if (record.route == RelayRoute::PhonePair) {
    // The phone has no key the relay knows yet, so its candidate comes
    // unsigned; only the service's proof check decides about it.
    auto candidate = parse_json(record.body);
    if (!candidate || !candidate->is_object()) return relay_reply_bytes(error_reply(400, "bad_body"));
    box.candidates.push_back(std::move(*candidate));
    return relay_reply_bytes(json_reply(201, Json::object()));
  }
  // The phone may only send and fetch envelopes; everything else is the
  // service's and needs its key.
  const bool phone_route = record.route == RelayRoute::SendMsg || record.route == RelayRoute::FetchMsg;
  // sig_ok stands for the service's key and opens every route from here on; a phone signature
  // counts for sending and fetching alone.
  if (!record.sig_ok && !(phone_route && record.phone_sig_ok)) {
    return relay_reply_bytes(error_reply(401, "bad_sig"));
  }
  switch (record.route) {
    case RelayRoute::Pair: {
      // Pairs sends just the list, Pair just the first candidate, and any other form sends both.
      // With no candidates "pair" is left out while "pairs" is an empty list.
      Json body = Json::object();
      if (candidate_form_ != CandidateForm::Pair) body.set("pairs", Json(box.candidates));
      if (candidate_form_ != CandidateForm::Pairs && !box.candidates.empty()) body.set("pair", box.candidates.front());
      return relay_reply_bytes(json_reply(200, body));
    }
    case RelayRoute::PairReject:
    case RelayRoute::Peers: {
      // Both routes take the named phone off the candidates and differ in where they note it: as a
      // paired key or as rejected. A phone that was no candidate is noted all the same.
      const std::optional<std::string> phone = body_text_member(record.body, "phoneSig");
      if (!phone) return relay_reply_bytes(error_reply(400, "bad_body"));
      std::erase_if(box.candidates, [&](const Json& c) { return json_str_ref(c, "phoneSig") == *phone; });
      (record.route == RelayRoute::Peers ? box.phone_keys : box.rejected).push_back(*phone);
      return relay_reply_bytes(json_reply(200, Json::object()));
    }
    case RelayRoute::SendMsg: {
      // The signer decides the direction, not the envelope's own dir: the service's key files it
      // under d2p, a phone's under p2d. The envelope is not checked beyond being an object.
      auto envelope = parse_json(record.body);
      if (!envelope || !envelope->is_object()) return relay_reply_bytes(error_reply(400, "bad_body"));
      (record.sig_ok ? box.envelopes_d2p : box.envelopes_p2d).push_back(std::move(*envelope));
      return relay_reply_bytes(json_reply(201, Json::object()));
    }
    case RelayRoute::FetchMsg: {
      const std::string dir = query_value(record.target, "dir").value_or("");
      const std::optional<std::int64_t> after = read_decimal_digits(query_value(record.target, "after").value_or(""));
      if ((dir != "p2d" && dir != "d2p") || !after) return relay_reply_bytes(error_reply(400, "bad_query"));
      // A reference is enough, since the lock is held until the reply has been built.
      const std::vector<Json>& all = dir == "p2d" ? box.envelopes_p2d : box.envelopes_d2p;
      // The staged function sees the complete list and the asked-for position, and what it returns
      // goes out unfiltered, so it can repeat, reorder or invent envelopes.
      if (fetch_lie_) {
        Json body = Json::object();
        body.set("envelopes", fetch_lie_(all, *after));
        return relay_reply_bytes(json_reply(200, body));
      }
      Json list = Json::array();
      for (const Json& envelope : all) {
        const Json* seq = envelope.find("seq");
        // With seqs 1, 2, 3 and after=2 only 3 is sent. An envelope without a readable seq is left
        // out, and nothing is deleted, so the same request gets the same answer again.
        const auto number = seq != nullptr ? read_i64(*seq) : std::unexpected(ReadError{});
        if (number && *number > *after) list.push_back(envelope);
      }
      Json body = Json::object();
      body.set("envelopes", std::move(list));
      return relay_reply_bytes(json_reply(200, body));
    }
    case RelayRoute::Notify:
      ++box.notify_count;
      return relay_reply_bytes(json_reply(200, Json::object()));
    case RelayRoute::Unpair:
      // Only the mark is set; the contents stay readable for tests through mailbox().
      box.removed = true;
      return relay_reply_bytes(json_reply(200, Json::object()));
    default:
      return relay_reply_bytes(error_reply(404, "not_found"));
  }
}

}  // namespace korva::testing
