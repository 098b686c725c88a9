#pragma once
// Texts that the service shares with its peers (the relay, the access
// gateway in front of it, the phone application): they must stay byte for
// byte as they are, or the two sides stop understanding each other.

#include <string_view>

namespace korva {

// The login domain of the access gateway that may stand in front of the
// relay; its login pages and redirects name it.
inline constexpr std::string_view kAccessGatewayLoginDomain = "cloudflareaccess.com";
// The path under which the gateway serves its own pages on the relay's host.
inline constexpr std::string_view kAccessGatewayPath = "/cdn-cgi/access";

// What the person sees when the gateway answers in the relay's place.
inline constexpr std::string_view kStagingLockText =
    "The relay is not reachable (staging lock). Ask the owner to open /r/* in Cloudflare Access.";

}  // namespace korva
