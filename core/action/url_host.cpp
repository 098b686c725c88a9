#include "core/action/url_host.hpp"

#include <algorithm>

#include "core/foundation/lower_case.hpp"
#include "core/action/text_scan.hpp"
#include "core/action/url.hpp"
#include "core/foundation/regex.hpp"

namespace korva {
namespace {

const Regex& web_address_pattern() {
  static const Regex re("(?i)https?://[^\\s<>\"')\\]]+");
  return re;
}

// Whether an ASCII byte may stand in a web address as the pattern above
// reads one: anything but white space (tab, line feed, vertical tab, form
// feed, carriage return, space) and < > " ' ) ].
bool address_byte(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '<':
    case '>':
    case '"':
    case '\'':
    case ')':
    case ']':
      return false;
    default:
      return true;
  }
}

// The first match of the pattern in an ASCII text, found without the
// pattern search: "http", an optional 's', "://" (letters in any case) and
// the address bytes after it, at least one.
std::optional<std::string_view> first_ascii_address(std::string_view text) {
  for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
    if ((text[at] | 0x20) != 'h' || !text::starts_with_ci(text.substr(at), "http")) continue;
    std::size_t i = at + 4;
    if ((text[i] | 0x20) == 's') ++i;
    if (text.substr(i, 3) != "://") continue;
    i += 3;
    std::size_t end = i;
    while (end < text.size() && address_byte(text[end])) ++end;
    if (end > i) return text.substr(at, end - at);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> url_host(std::string_view address) {
  auto host = web_url_host(address);
  if (!host || host->empty()) return std::nullopt;
  // The reading gives lower-case ASCII hosts; anything else is folded here.
  const auto needs_folding = [](char c) { return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; };
  if (std::any_of(host->begin(), host->end(), needs_folding)) {
    return lower_case(*host);
  }
  return host;
}

std::optional<std::string> first_url_host(std::string_view text) {
  // Most texts hold no address at all; the pattern needs "://".
  if (text.find("://") == std::string_view::npos) return std::nullopt;
  // In ASCII text the pattern's white space and letter cases are the
  // plain ASCII ones; other text is left to the pattern, whose white space
  // and case folding follow Unicode.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const std::optional<std::string_view> address = first_ascii_address(text);
    if (!address) return std::nullopt;
    return url_host(*address);
  }
  auto m = web_address_pattern().find(text);
  if (!m || !m->has_value()) return std::nullopt;
  return url_host((*m)->group(text));
}

}  // namespace korva
