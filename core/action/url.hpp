#pragma once
// Web addresses (http and https) parsed and written back the way browsers
// do it (the WHATWG URL rules), so that one address written two ways gives
// one text: scheme and host in lower case, the host in its IDNA form, the
// default port dropped, "." and ".." segments resolved and an empty path
// written as "/".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

struct WebUrl {
  std::string scheme;    // "http" or "https"
  std::string username;  // percent-encoded; empty when absent
  std::string password;  // percent-encoded; empty when absent
  std::string host;      // a domain in ASCII, a dotted IPv4 address or "[" IPv6 "]"
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;      // never empty: "/" at least
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'
};

// Parses an absolute http or https URL. None for any other scheme and for
// anything the URL rules refuse (no host, a bad port, a host IDNA refuses or
// that holds a character no host may hold, a malformed IP address).
std::optional<WebUrl> parse_web_url(std::string_view text);

// The host parse_web_url gives for the text, or none where it refuses the
// text; the path, query and fragment are not read.
std::optional<std::string> web_url_host(std::string_view text);

// The URL's text: scheme "://", user information, host, port, path, then
// "?" and the query and "#" and the fragment when present.
std::string serialise_web_url(const WebUrl& url);

// The text with every "%" and two hex digits replaced by the byte they
// name; anything else, a lone "%" included, is kept. The result may hold
// bytes that are not UTF-8.
std::string url_percent_decode(std::string_view text);

// What a web address carries to its server besides the server's name: the
// user information, the path and the query, each percent-decoded, one per
// line, and the query once more with "+" read as a blank, as forms write it.
// The fragment, which stays with the client, is left out. An address that
// does not parse is decoded whole, so that nothing in it escapes reading.
std::string url_carried_text(std::string_view address);

}  // namespace korva
