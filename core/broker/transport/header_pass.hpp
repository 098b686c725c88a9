#pragma once
// Which headers travel between the agent and the service. The agent's
// request headers go upstream (an idempotency key, the connected account,
// the API version and the like change what the service does, so dropping
// them would change the call), except the ones that belong to one hop, the
// ones the broker writes itself, and every header that carries a
// credential: the real one is the broker's to place, and the stand-in never
// leaves the broker. The service's reply headers come back to the agent,
// except the ones that belong to one hop and cookies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The User-Agent sent for an agent that gave none: some services refuse
// requests without one.
inline constexpr std::string_view kBrokerUserAgent = "Korva-Broker/1";

// The agent's headers (names lower-cased, as the request reader gives them)
// that go upstream, in their order. Left out: the hop-by-hop headers and
// every header a Connection header names, Host, Content-Length,
// Content-Type (written by the forwarder), Expect, Content-Encoding and
// Accept-Encoding (the broker reads the body as it came and the reply as
// text), the method- and URL-override headers (the service would act on
// another method or path than the one decided), Authorization, Proxy-Authorization,
// Cookie, the stand-in headers of every exchange profile, the names given
// in `credential_names` (any letter case), every header whose value holds
// the stand-in, and every value with a control character. A User-Agent is
// always sent: the agent's, or kBrokerUserAgent.
HeaderList upstream_request_headers(const HeaderList& agent_headers, std::string_view standin,
                                    const std::vector<std::string>& credential_names);

// Whether a reply header of the service goes back to the agent: not a
// hop-by-hop header, not Set-Cookie (or Set-Cookie2), not Content-Length
// or Content-Type (the broker writes its own), not Transfer-Encoding (the
// body is passed on decoded). Names are compared without letter case.
bool reply_header_passes(std::string_view name);

// The header lines of a reply head (the status line skipped), names as
// they came and values trimmed; lines without ':' are skipped.
HeaderList reply_headers_of(std::string_view head);

}  // namespace korva
