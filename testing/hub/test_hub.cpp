#include "testing/hub/test_hub.hpp"

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/platform/clock.hpp"

namespace korva::testing {
namespace {

// How far a request's time stamp may lie from the hub's clock.
constexpr std::int64_t kSigWindowSecs = 300;

// The request line, head lines, X-Halvion-* values and body of the raw
// bytes.
HubRecord parse_request(const std::string& raw) {
  HubRecord record;
  record.raw = raw;
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  if (head_end != std::string::npos) record.body = raw.substr(head_end + 4);
  std::size_t at = 0;
  bool first = true;
  while (at <= head.size()) {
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
        record.path = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
      }
      continue;
    }
    record.head_lines.push_back(line);
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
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
  port_ = peer_->port();
}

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
    if (candidate.id == record.member) member = &candidate;
  }
  const std::int64_t now = clock_ ? *clock_ : unix_now();
  const std::optional<std::int64_t> ts = read_ts(record.ts);
  const bool fresh = ts && *ts <= now + kSigWindowSecs && *ts >= now - kSigWindowSecs;
  const bool new_nonce = !record.nonce.empty() && !seen_nonces_.contains(record.nonce);
  if (member != nullptr && fresh && new_nonce) {
    const std::string signed_text = record.method + "|" + record.path + "|" + record.ts + "|" + record.nonce + "|" +
                                    sha256_hex(record.body);
    const auto key = hex_decode(member->sign_pub);
    const auto sig = hex_decode(record.sig);
    record.sig_ok = key && sig && ed25519::verify(*key, *sig, as_bytes(signed_text));
  }
  if (!record.nonce.empty()) seen_nonces_.insert(record.nonce);
  records_.push_back(record);

  if (next_reply_) {
    const HubReply staged = std::move(*next_reply_);
    next_reply_.reset();
    if (staged.close_without_reply) return {};
    if (staged.raw) return *staged.raw;
    return hub_reply_bytes(staged.status, staged.body);
  }
  if (!record.sig_ok) return hub_reply_bytes(401, R"({"error":"bad_sig"})");
  if (record.method == "GET" && record.path == "/v1/roster") return hub_reply_bytes(200, roster_body_);
  return hub_reply_bytes(404, R"({"error":"not_found"})");
}

}  // namespace korva::testing
