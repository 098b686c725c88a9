#include "core/model/cancel_provider.hpp"

#include <charconv>
#include <optional>
#include <system_error>

namespace korva {

std::expected<std::string, std::string> fill_cancel_template(std::uint64_t nonce,
                                                             std::span<const std::string> values,
                                                             std::string_view template_text) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].find_first_of("{}") != std::string::npos) {
      return std::unexpected("value " + std::to_string(i) + " holds a brace");
    }
  }
  std::string out;
  out.reserve(template_text.size());
  std::size_t at = 0;
  while (at < template_text.size()) {
    const std::size_t open = template_text.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(template_text.substr(at, open - at));
    const std::size_t close = template_text.find('}', open + 1);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const std::string_view name = template_text.substr(open + 1, close - open - 1);
    std::optional<std::string_view> replacement;
    std::string nonce_text;
    if (name == "nonce") {
      nonce_text = std::to_string(nonce);
      replacement = nonce_text;
    } else if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      // "{00}" is not "{0}": only the index written as a decimal number
      // without leading zeros names a value.
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
      if (ec == std::errc() && end == name.data() + name.size() && index < values.size() &&
          (name.size() == 1 || name[0] != '0')) {
        replacement = values[index];
      }
    }
    if (replacement) {
      out.append(*replacement);
      at = close + 1;
    } else {
      // Not a placeholder: the brace stays, and the reading goes on right
      // after it, so "{{0}" keeps its first brace and fills the rest.
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(template_text.substr(at));
  return out;
}

}  // namespace korva
