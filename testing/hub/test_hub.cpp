/*
 * Plays a hub over a raw HTTP peer: the peer hands each request's bytes to respond(), which parses
 * them, checks the signature, records the request, wakes waiting tests and picks the reply. A
 * staged reply goes first, then a 401 for a bad signature, then the roster or the asks kept in
 * memory. Tests set that state and read copies of it from their own thread, so one mutex guards
 * it.
 */
#include "testing/hub/test_hub.hpp"

#include <algorithm>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"

namespace korva::testing {
namespace {

// How far a request's time stamp may lie from the hub's clock.
constexpr std::int64_t kSigWindowSecs = 300;

// The request line, head lines, X-Halvion-* values and body of the raw
// bytes.
HubRecord parse_request(const std::string& raw) {
  // Without a blank line the whole input counts as head and the body stays empty.
  HubRecord record;
  record.raw = raw;
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) record.body = raw.substr(head_end + 4);
  std::size_t at = 0;
  bool first = true;
  while (at <= head.size()) {
    // The last line has no CRLF, so min() ends it at the head's size and `at` then passes the
    // size, which stops the loop. For "GET / HTTP/1.1\r\nA: b" (20 bytes) the ends are 14 and 20,
    // and `at` goes 0, 16, 22.
    const std::size_t end = std::min(head.find("\r\n", at), head.size());
    const std::string line = head.substr(at, end - at);
    at = end + 2;
    if (first) {
      first = false;
      record.request_line = line;
      const std::size_t space = line.find(' ');
      const std::size_t second = line.find(' ', space + 1);
      if (space != std::string::npos) {
        record.method = line.substr(0, space);
        // For "GET /v1/roster HTTP/1.1" the spaces are at 3 and 14, so the path is the 10
        // characters from 4. Without a second space it runs to the end of the line.
        record.path = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
      }
      continue;
    }
    record.head_lines.push_back(line);
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    // Names must match in exact letter case, and a repeated header leaves its last value.
    if (name == "X-Halvion-Member") record.member = value;
    if (name == "X-Halvion-Ts") record.ts = value;
    if (name == "X-Halvion-Nonce") record.nonce = value;
    if (name == "X-Halvion-Sig") record.sig = value;
  }
  return record;
}

// A decimal time stamp with an optional leading "-", digits only.
std::optional<std::int64_t> read_ts(const std::string& text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  // Eighteen digits always fit in 64 bits, so the multiplication below can't overflow.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

std::string hub_reply_bytes(std::uint16_t status, std::string_view body) {
  // The member reads only the status number, so every other reason phrase
  // is a plain "X".
  std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK\r\n" : " X\r\n");
  reply += "Content-Type: application/json\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n";
  reply.append(body);
  return reply;
}

TestHub::TestHub(bool ipv6) : ipv6_(ipv6) {
  PeerScript script;
  script.ipv6 = ipv6;
  script.respond = [this](const std::string& raw) { return respond(raw); };
  peer_ = std::make_unique<RawHttpPeer>(std::move(script));
  // Kept apart from the peer, so address() still works after go_down() has destroyed it.
  port_ = peer_->port();
}

// The peer's thread calls respond() on this object, so it has to end before the mutex and the
// records are destroyed.
TestHub::~TestHub() { peer_.reset(); }

std::string TestHub::address() const {
  return (ipv6_ ? std::string("[::1]:") : std::string("127.0.0.1:")) + std::to_string(port_);
}

void TestHub::set_roster(std::string body, std::vector<HubMemberKey> members) {
  std::lock_guard lock(mutex_);
  roster_body_ = std::move(body);
  members_ = std::move(members);
}

void TestHub::set_clock(std::int64_t now) {
  std::lock_guard lock(mutex_);
  clock_ = now;
}

void TestHub::set_next_reply(HubReply reply) {
  std::lock_guard lock(mutex_);
  next_reply_ = std::move(reply);
}

void TestHub::set_next_oversized(std::size_t body_bytes) {
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n";
  raw.append(body_bytes, ' ');
  set_next_reply(HubReply{.raw = std::move(raw)});
}

void TestHub::go_down() {
  // The peer's thread ends and its listening socket closes, so later
  // connections are refused.
  peer_.reset();
}

std::vector<HubRecord> TestHub::requests() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::string TestHub::respond(const std::string& raw) {
  std::lock_guard lock(mutex_);
  HubRecord record = parse_request(raw);

  // The signature checks, in the order a strict hub makes them.
  const HubMemberKey* member = nullptr;
  for (const HubMemberKey& candidate : members_) {
    // There is no break: if the roster holds an id twice, the last key counts.
    if (candidate.id == record.member) member = &candidate;
  }
  const std::int64_t now = clock_ ? *clock_ : unix_now();
  const std::optional<std::int64_t> ts = read_ts(record.ts);
  // Both ends are included: with the clock at 1000, stamps from 700 to 1300 pass, 699 and 1301
  // don't.
  const bool fresh = ts && *ts <= now + kSigWindowSecs && *ts >= now - kSigWindowSecs;
  const bool new_nonce = !record.nonce.empty() && !seen_nonces_.contains(record.nonce);
  if (member != nullptr && fresh && new_nonce) {
    // The time stamp goes in as the text that was sent, not as the parsed number, since the member
    // signed that text.
    const std::string signed_text = record.method + "|" + record.path + "|" + record.ts + "|" + record.nonce + "|" +
                                    sha256_hex(record.body);
    const auto key = hex_decode(member->sign_pub);
    const auto sig = hex_decode(record.sig);
    record.sig_ok = key && sig && ed25519::verify(*key, *sig, as_bytes(signed_text));
  }
  // A nonce is spent even when the signature fails, so a retry needs a new one. This has to come
  // after the check above, or every nonce would look used.
  if (!record.nonce.empty()) seen_nonces_.insert(record.nonce);
  // Recorded before a reply is chosen, so refused and unanswered requests show up in requests()
  // too.
  records_.push_back(record);
  recorded_.notify_all();

  // Serves one request only, and comes before the signature verdict, so even a badly signed
  // request gets it.
  if (next_reply_) {
    const HubReply staged = std::move(*next_reply_);
    next_reply_.reset();
    if (staged.close_without_reply) return {};
    if (staged.raw) return *staged.raw;
    return hub_reply_bytes(staged.status, staged.body);
  }
  if (!record.sig_ok) return hub_reply_bytes(401, R"({"error":"bad_sig"})");
  if (record.method == "GET" && record.path == "/v1/roster") return hub_reply_bytes(200, roster_body_);
  if (record.path == "/v1/asks" || record.path.starts_with("/v1/asks/")) return respond_asks(record, now);
  return hub_reply_bytes(404, R"({"error":"not_found"})");
}

// Runs with mutex_ already held by respond(), so it must not lock it again.
std::string TestHub::respond_asks(const HubRecord& record, std::int64_t now) {
  if (record.method == "POST" && record.path == "/v1/asks") {
    // Unlike next_reply_, this stays until set_post_reply() changes it, and the posted ask is not
    // stored.
    if (post_reply_) {
      if (post_reply_->close_without_reply) return {};
      if (post_reply_->raw) return *post_reply_->raw;
      return hub_reply_bytes(post_reply_->status, post_reply_->body);
    }
    const auto body = parse_json(record.body);
    HubStoredAsk ask;
    const auto text = [&](const char* name, std::string& out) {
      const Json* v = body ? body->find(name) : nullptr;
      if (v == nullptr || !v->is_string()) return false;
      out = v->as_string();
      return true;
    };
    const Json* epoch = body ? body->find("epoch") : nullptr;
    // A body that isn't JSON, a missing or non-string field, or an epoch that isn't an unsigned
    // number all end in the same 400, with nothing stored.
    if (!text("id", ask.id) || !text("space", ask.space) || !text("hash", ask.hash) || !text("tier", ask.tier) ||
        !text("blob", ask.blob) || epoch == nullptr || epoch->type() != Json::Type::Uint) {
      return hub_reply_bytes(400, R"({"error":"bad_body"})");
    }
    ask.epoch = epoch->as_uint();
    ask.asker = record.member;
    ask.created = now;
    asks_.push_back(std::move(ask));
    return hub_reply_bytes(200, R"({"ok":true})");
  }
  if (record.method != "GET" || !record.path.starts_with("/v1/asks/")) {
    return hub_reply_bytes(404, R"({"error":"not_found"})");
  }
  const std::string id = record.path.substr(std::string_view("/v1/asks/").size());
  // A fixed body wins even if no such ask was posted. Otherwise the id may be redirected, one step
  // only: after serve_view_of("a", "b"), asking for "a" shows b's view, with "b" as its id.
  if (const auto body = view_body_.find(id); body != view_body_.end()) return hub_reply_bytes(200, body->second);
  std::string shown = id;
  if (const auto other = view_of_.find(id); other != view_of_.end()) shown = other->second;
  const auto stored = std::find_if(asks_.begin(), asks_.end(), [&](const HubStoredAsk& a) { return a.id == shown; });
  if (stored == asks_.end()) return hub_reply_bytes(404, R"({"error":"no such ask"})");
  Json view = Json::object();
  view.set("id", stored->id);
  view.set("space", stored->space);
  view.set("epoch", stored->epoch);
  view.set("hash", stored->hash);
  view.set("tier", stored->tier);
  view.set("asker", stored->asker);
  view.set("blob", stored->blob);
  view.set("created", stored->created);
  view.set("stage", static_cast<std::uint64_t>(0));
  view.set("state", stored->state);
  view.set("answer", stored->answer);
  return hub_reply_bytes(200, json_compact(view));
}

std::vector<HubStoredAsk> TestHub::asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

void TestHub::set_ask_state(const std::string& id, std::string state, Json answer) {
  std::lock_guard lock(mutex_);
  for (HubStoredAsk& ask : asks_) {
    if (ask.id == id) {
      // Copied, not moved, because asks posted twice under one id are all updated. An unknown id
      // changes nothing.
      ask.state = state;
      ask.answer = answer;
    }
  }
}

void TestHub::serve_view_of(const std::string& id, const std::string& other_id) {
  std::lock_guard lock(mutex_);
  view_of_[id] = other_id;
}

void TestHub::serve_view_body(const std::string& id, std::string body) {
  std::lock_guard lock(mutex_);
  view_body_[id] = std::move(body);
}

void TestHub::set_post_reply(std::optional<HubReply> reply) {
  std::lock_guard lock(mutex_);
  post_reply_ = std::move(reply);
}

bool TestHub::wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      // The count is taken before done() runs, so a request arriving in between isn't missed: with
      // 2 seen and a third recorded meanwhile, the wait below returns at once.
      seen = records_.size();
    }
    // Called without the lock, so `done` may use requests(), asks() or polls_of(). It is asked
    // again only after a new request or at the deadline.
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!recorded_.wait_until(lock, deadline, [&] { return records_.size() != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

std::size_t TestHub::polls_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const std::string path = "/v1/asks/" + id;
  // Counts by the id in the path, whatever was answered, so a redirected view counts for the id
  // asked for.
  return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), [&](const HubRecord& r) {
    return r.method == "GET" && r.path == path;
  }));
}

}  // namespace korva::testing
