#pragma once
// Each caller's share of the service's connections. A caller is known by
// the token its requests show; one that opens connections as fast as it
// can keeps only its share open between requests, so the owner and the
// other agents still find room. A request past the share is answered and
// its connection then closed.

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "korvad/http_server.hpp"

namespace korva {

// A digest of the token the request shows in x-korva-token (any letter
// case of the name), never 0; 0 when it shows none, which is a caller of
// its own (the person's account without a token).
std::size_t caller_of(const IncomingRequest& request);

class CallerShares {
 public:
  explicit CallerShares(std::size_t per_caller) : per_caller_(per_caller) {}

  // A reply vouched for connection `id`, whose last request showed
  // `caller`: true when the connection may stay open within that caller's
  // share. A connection whose caller changed leaves the old share first.
  bool keep(std::uint64_t id, std::size_t caller);

  // The connection closed: its place in its caller's share is free.
  void leave(std::uint64_t id);

  std::size_t kept(std::size_t caller) const;

 private:
  std::size_t per_caller_;
  std::unordered_map<std::uint64_t, std::size_t> caller_by_connection_;
  std::unordered_map<std::size_t, std::size_t> kept_by_caller_;
};

}  // namespace korva
