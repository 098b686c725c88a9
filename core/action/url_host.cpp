#include "core/action/url_host.hpp"

#include "core/action/lower_case.hpp"
#include "core/action/url.hpp"
#include "core/foundation/regex.hpp"

namespace korva {
namespace {

const Regex& web_address_pattern() {
  static const Regex re("(?i)https?://[^\\s<>\"')\\]]+");
  return re;
}

}  // namespace

std::optional<std::string> url_host(std::string_view address) {
  auto url = parse_web_url(address);
  if (!url || url->host.empty()) return std::nullopt;
  return lower_case(url->host);
}

std::optional<std::string> first_url_host(std::string_view text) {
  // Most texts hold no address at all; the pattern needs "://".
  if (text.find("://") == std::string_view::npos) return std::nullopt;
  auto m = web_address_pattern().find(text);
  if (!m || !m->has_value()) return std::nullopt;
  return url_host((*m)->group(text));
}

}  // namespace korva
