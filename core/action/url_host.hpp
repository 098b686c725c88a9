#pragma once
// The host a command or a tool call sends to: the first web address in a
// text, read by the URL rules.

#include <optional>
#include <string>
#include <string_view>

namespace korva {

// The lower-cased host of the address; none when it does not parse as an
// http or https URL or has no host.
std::optional<std::string> url_host(std::string_view address);

// The host of the first web address (http:// or https://, up to white space
// or one of < > " ' ) ]) in the text; none when there is no address, it does
// not parse, or it has no host. Only the first address counts.
std::optional<std::string> first_url_host(std::string_view text);

}  // namespace korva
