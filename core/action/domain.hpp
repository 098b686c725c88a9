#pragma once
// Domain names in the form every comparison uses: IDNA's ASCII form in
// lower case, and the registrable domain (one label above the public
// suffix) by which values and rules name an organisation.

#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The ASCII form of a domain name, lower case (UTS #46, non-transitional).
// A name in ASCII without "xn--" labels is only lower-cased, as browsers do;
// anything else goes through IDNA. None when IDNA refuses the name.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// True for an IPv4 address in dotted form or an IPv6 address, with or
// without the brackets a URL puts around it.
bool host_is_ip_address(std::string_view host);

// The registrable domain of a host: white space and trailing dots removed,
// IDNA applied, then the label just above its public suffix joined to that
// suffix. None for an IP address, a name IDNA refuses, a name with an empty
// label, and a name that is itself a public suffix. The private section of
// the public-suffix list counts, so hosted sub-domains such as
// "alice.github.io" stay apart from each other.
std::optional<std::string> registrable_domain(std::string_view host);
std::optional<std::string> registrable_domain_opt(std::optional<std::string_view> host);

}  // namespace korva
