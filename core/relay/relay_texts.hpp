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

// The HKDF info labels of a phone link's three keys. Both ends derive the
// keys from the X25519 secret with the pairing code's bytes as the salt, so
// the phone application must use exactly these bytes.
// Role: the key for envelopes from this service to the phone. 20 characters.
inline constexpr std::string_view kLinkLabelD2p = "halvion-korva/v1/d2p";
// Role: the key for envelopes from the phone to this service. 20 characters.
inline constexpr std::string_view kLinkLabelP2d = "halvion-korva/v1/p2d";
// Role: the key of the pairing proof, the HMAC-SHA256 the phone makes over
// "pair|<mb>|<phoneDh>|<phoneSig>". 21 characters.
inline constexpr std::string_view kLinkLabelPair = "halvion-korva/v1/pair";

// Role: the first word of a signed answer to an ask, the text the phone's
// device key and the hub members' keys sign. 6 characters.
inline constexpr std::string_view kAnswerWord = "answer";
// Role: the label that begins the text whose SHA-256 is a passkey approval's
// WebAuthn challenge. 24 characters.
inline constexpr std::string_view kApproveChallengeLabel = "halvion-korva-approve-v1";

// The path of the pairing page on the page's base address; the QR link
// carries the pairing details after its "#v1." so they never reach a server.
inline constexpr std::string_view kPairPagePath = "/korva/app/pair/";

// The label with which a team's owner wraps each Space key for each member:
// the HKDF salt of the key-encryption key and the first part of the wrap's
// additional data. The owner's wrapping tool and the members' applications
// must use exactly these bytes. 26 characters.
inline constexpr std::string_view kSpaceWrapLabel = "halvion-korva-space-wrap-1";

// The label that begins the additional data of a sealed ask, before the
// Space id, the epoch and the hub ask id. The members who open a shared ask
// must use exactly these bytes. 29 characters.
inline constexpr std::string_view kHubAskContentLabel = "halvion-korva-hub-ask-content";

}  // namespace korva
