#pragma once
// The member's requests to the team hub: each one signed with the member's
// Ed25519 key in the X-Halvion-* headers and sent as plain HTTP over a new
// TCP connection of the outbound client (core/net). The hub is not trusted: what it stores is sealed and
// what it hands back is checked by the callers, so the transport needs no
// TLS. Failures are values and are never logged.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The length of a request's nonce in bytes (24 hex characters on the wire).
inline constexpr std::size_t kHubNonceBytes = 12;

struct HubError {
  std::string message;
  // The reply's HTTP status, or 0 when no status line was read.
  std::uint16_t status = 0;

  friend bool operator==(const HubError&, const HubError&) = default;
};

// Signs and sends the member's requests. The signing seed is wiped from
// memory when the client goes away.
class HubClient {
 public:
  HubClient(std::string hub, std::string member_id, const ed25519::Seed& sign_seed);
  HubClient(const HubClient&) = default;
  HubClient& operator=(const HubClient&) = default;
  HubClient(HubClient&&) = default;
  HubClient& operator=(HubClient&&) = default;
  ~HubClient();

  const std::string& hub() const { return hub_; }
  const std::string& member_id() const { return member_id_; }
  const ed25519::Seed& sign_seed() const { return sign_seed_; }

  // The time stamp of a request: unix_now unless a test fixes it.
  std::function<std::int64_t()> clock;
  // The nonce bytes of a request: the system random source unless a test
  // fixes them.
  std::function<Bytes()> nonce_source;

 private:
  std::string hub_;  // host and port, also the Host header
  std::string member_id_;
  ed25519::Seed sign_seed_;
};

// The text a request's signature covers: "METHOD|path|ts|nonce|sha256hex(body)".
std::string hub_signed_text(std::string_view method, std::string_view path, std::int64_t ts, std::string_view nonce,
                            std::string_view body);

// Sends one signed request and reads the reply to its end. Status 200 gives
// the reply's body as JSON (null when it is not JSON); any other status an
// error with the body's "error" text (else "error") and that status; every
// failure before a status line was read an error with status 0.
std::expected<Json, HubError> hub_request(const HubClient& client, std::string_view method, std::string_view path,
                                          std::string_view body);

}  // namespace korva
