/*
 * Builds the desktop application's context from a version text, a development address and the
 * embedded assets. The two texts go through strict parsers that give nothing on any deviation, and
 * make_app_context turns the first failure into a message that names the text. build_app_context
 * supplies the built-in values and treats a failure as fatal, while make_app_context can be called
 * with other values and returns its error.
 */
#include "desktop/host/core/app_context.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "core/foundation/build_version.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // "0" passes and "01" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  for (char c : text) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
  }
  std::uint64_t value = 0;
  // The digits are already checked, so what can still fail here is the size: 18446744073709551615
  // is the largest value accepted.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Dot-separated identifiers; numeric ones of a pre-release must not carry
// leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Takes the text up to the next dot, or to the end. An empty text, a trailing dot and "a..b"
    // each yield an empty part and are refused.
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) {
      return false;
    }
    bool all_digits = true;
    for (char c : part) {
      if (!is_identifier_char(c)) {
        return false;
      }
      all_digits = all_digits && is_digit(c);
    }
    // With the flag set "01" is refused, while "0" and "01a" pass; build metadata is checked
    // without it, so "001" is allowed there.
    if (numeric_without_leading_zero && all_digits && part.size() > 1 && part[0] == '0') {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may contain hyphens: in "1.2.3+a-b" the dash must
  // not start a pre-release. A second plus is refused as a character that identifiers do not
  // allow.
  const std::size_t plus = core.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    if (!valid_identifiers(build, false)) {
      return std::nullopt;
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so "1.2.3-rc-1" has the pre-release "rc-1".
  const std::size_t dash = core.find('-');
  if (dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    if (!valid_identifiers(pre, true)) {
      return std::nullopt;
    }
    v.pre_release = std::string(pre);
    core = core.substr(0, dash);
  }
  const std::size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_number(core.substr(0, dot1));
  const auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    // The bracket must be followed by a colon. In "[::1]:80" it is at index 4, which gives the
    // host "::1" and the port text "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.ipv6 = true;
  } else {
    // An IPv6 address without brackets ends up here too; "::1:80" splits into "::1" and "80", and
    // the host then fails as IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // Leading zeros and port 0 are accepted.
  if (port_text.empty() || port_text.size() > 5) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(port);
  // inet_pton takes exactly the literal forms: four decimal parts for IPv4
  // (no octal, hex or shortened forms) and the usual IPv6 texts.
  if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, host.c_str(), out.address.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

// The hashes are appended as they are, so each must already carry the quotes that a policy needs.
// Browsers ignore a repeated directive, so the added script-src has no effect if the given policy
// already contains one.
std::string page_policy(std::string_view policy, std::span<const std::string_view> script_hashes) {
  std::string out(policy);
  out += "; script-src 'self'";
  for (std::string_view hash : script_hashes) {
    out += ' ';
    out += hash;
  }
  return out;
}

std::expected<AppContext, std::string> make_app_context(std::string_view version, std::string_view dev_address,
                                                        const EmbeddedAssets& assets) {
  const auto parsed_version = parse_semver(version);
  if (!parsed_version) {
    return std::unexpected("the version \"" + std::string(version) + "\" is not a semantic version");
  }
  const auto parsed_address = parse_socket_address(dev_address);
  if (!parsed_address) {
    return std::unexpected("the development address \"" + std::string(dev_address) + "\" is not an address");
  }
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 960;
  main.height = 640;
  main.min_width = 480;
  main.min_height = 400;
  main.visible = false;
  main.center = false;

  // Designated initializers must follow the order in which AppContext declares its members. The
  // policy is kept twice: as given, and with the script hashes added for the pages.
  AppContext context{
      .product_name = std::string(kProductName),
      .package_name = std::string(kPackageName),
      .version = *parsed_version,
      .identifier = std::string(kAppIdentifier),
      .windows = {main},
      .security_policy = std::string(kSecurityPolicy),
      .page_policy = page_policy(kSecurityPolicy, assets.script_hashes),
      .dev_address = *parsed_address,
      .companions = {"korvad", "korva"},
      .assets = AssetTable(assets),
  };
  return context;
}

AppContext build_app_context() {
  auto context = make_app_context(build_version(), kDevAddress, embedded_assets());
  if (!context) {
    fatal(context.error());
  }
  // Dereferencing is valid only with a value present, so this relies on fatal not returning.
  return std::move(*context);
}

}  // namespace korva
