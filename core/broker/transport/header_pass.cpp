/*
 * Filters headers in both directions between agent and service. For requests,
 * upstream_request_headers first gathers the names to drop that are known only at run time, then
 * puts each header through name checks, value checks and the User-Agent rule, keeping the order of
 * what remains. For replies, reply_headers_of splits the raw head into pairs and
 * reply_header_passes judges a single name, so a caller has to combine the two. Nothing here keeps
 * state between calls.
 */
#include "core/broker/transport/header_pass.hpp"

#include <algorithm>
#include <array>

#include "core/foundation/ascii_text.hpp"
#include "core/broker/exchanges/profile_registry.hpp"

namespace korva {
namespace {

// Matched by exact bytes, so entries stay lower-case and callers lower the name first.
constexpr std::array<std::string_view, 9> kHopByHop = {"connection", "keep-alive", "proxy-connection",
                                                       "te",         "trailer",    "transfer-encoding",
                                                       "upgrade",    "proxy-authenticate", "proxy-authorization"};

// The headers some servers read as another method or another path than
// the request line's, so the decision would judge one call and the service
// act on another.
constexpr std::array<std::string_view, 5> kRereadHeaders = {"x-http-method-override", "x-http-method",
                                                            "x-method-override", "x-original-url", "x-rewrite-url"};

constexpr std::array<std::string_view, 9> kNeverForwarded = {
    "host",          "content-length", "content-type", "expect", "content-encoding",
    "accept-encoding", "authorization", "cookie",      "cookie2"};

// The headers that tell a server who sent the request or which proxies it
// came through. The broker is the upstream's only client, so an agent's
// copy of one of these would be a claim about another sender or address.
constexpr std::array<std::string_view, 14> kSenderClaims = {
    "forwarded",      "x-forwarded",      "via",             "x-real-ip",         "x-client-ip",         "client-ip",
    "true-client-ip", "cf-connecting-ip", "fastly-client-ip", "x-cluster-client-ip", "x-originating-ip",
    "x-remote-ip",    "x-remote-addr",    "x-proxyuser-ip"};

// The prefixes catch whole families such as x-forwarded-for; the bare x-forwarded lacks the final
// hyphen and so needs its own list entry.
bool sender_claim(std::string_view name, auto const& list) {
  return name.starts_with("x-forwarded-") || name.starts_with("x-envoy-") ||
         std::find(list.begin(), list.end(), name) != list.end();
}

bool listed(std::string_view name, auto const& list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

bool control_free(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, count as
    // below 0x20 and get its header dropped.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool token_name(std::string_view name) {
  // all_of is true for an empty range, so a line like ": x" would otherwise pass with no name.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// The names a Connection header lists, lower-cased.
std::vector<std::string> connection_named(const HeaderList& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    // Compared as is, relying on the request reader's lower-cased names.
    if (name != "connection") continue;
    std::string_view rest = value;
    // "close, X-Trace" gives close and x-trace; empty items, as in "a,,b", add nothing.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = trim_blanks(rest.substr(0, comma));
      if (!item.empty()) out.push_back(ascii_lower(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

HeaderList upstream_request_headers(const HeaderList& agent_headers, std::string_view standin,
                                    const std::vector<std::string>& credential_names) {
  std::vector<std::string> dropped = connection_named(agent_headers);
  for (const std::string& name : stand_in_header_names()) dropped.push_back(ascii_lower(name));
  for (const std::string& name : credential_names) dropped.push_back(ascii_lower(name));

  HeaderList out;
  bool user_agent = false;
  for (const auto& [raw_name, value] : agent_headers) {
    const std::string name = ascii_lower(raw_name);
    if (!token_name(name) || listed(name, kHopByHop) || listed(name, kNeverForwarded) || listed(name, kRereadHeaders) ||
        sender_claim(name, kSenderClaims) || listed(name, dropped)) {
      continue;
    }
    if (!control_free(value)) continue;
    if (!standin.empty() && value.find(standin) != std::string::npos) continue;
    if (name == "user-agent") {
      // The flag is set only when a User-Agent is really kept, so one dropped for its value, or an
      // empty one, still lets a later one or the default below take its place.
      if (user_agent || value.empty()) continue;
      user_agent = true;
    }
    out.emplace_back(name, value);
  }
  if (!user_agent) out.emplace_back("user-agent", std::string(kBrokerUserAgent));
  return out;
}

bool reply_header_passes(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (listed(lower, kHopByHop)) return false;
  return lower != "set-cookie" && lower != "set-cookie2" && lower != "content-length" && lower != "content-type";
}

HeaderList reply_headers_of(std::string_view head) {
  HeaderList out;
  const std::size_t first = head.find("\r\n");
  if (first == std::string_view::npos) return out;
  std::string_view rest = head.substr(first + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // The name is not trimmed before this test, so "X-Id : 7" yields "X-Id " with its blank, which
    // is no token, and the line is dropped.
    if (!token_name(name)) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace korva
