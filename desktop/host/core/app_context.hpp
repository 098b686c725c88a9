#pragma once
// The fixed description of korva-app that the window and the page server
// need before anything opens: who the application is, its one window, the
// page's security policy, the development address, the companion programs
// and the table of the page's files. Built once at start-up; nothing in it
// changes while the application runs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/core/asset_table.hpp"

namespace korva {

// A semantic version (major.minor.patch, optional pre-release and build).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the '-'; empty when there is none
  std::string build;        // without the '+'; empty when there is none

  bool operator==(const SemVer&) const = default;
};

// Parses the whole text as a semantic version: three decimal numbers without
// leading zeros, then optionally '-' and dot-separated identifiers (numeric
// ones without leading zeros), then optionally '+' and dot-separated
// identifiers. Identifiers are non-empty and hold only ASCII letters, digits
// and '-'. Anything else, blanks included, gives none.
std::optional<SemVer> parse_semver(std::string_view text);

// A literal socket address: an IPv4 address or a bracketed IPv6 address,
// then ':' and a decimal port 0-65535. Host names are not looked up.
struct SocketAddress {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first four bytes
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url;  // the page within the asset table
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool drag_drop = true;
};

struct AppContext {
  std::string product_name;
  std::string package_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The page's policy as written (74 characters) and the one sent with
  // "/index.html": that policy with the script hashes as script sources.
  std::string security_policy;
  std::string page_policy;
  SocketAddress dev_address;
  std::vector<std::string> companions;  // next to the application
  AssetTable assets;
};

inline constexpr std::string_view kProductName = "Halvion Korva";
inline constexpr std::string_view kPackageName = "korva-app";
inline constexpr std::string_view kAppIdentifier = "com.halvion.korva";
inline constexpr std::string_view kDevAddress = "127.0.0.1:1420";
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// The policy sent with the page: the written policy, then "; script-src
// 'self' " and the hashes separated by blanks.
std::string page_policy(std::string_view policy, std::span<const std::string_view> script_hashes);

// Builds the context from the given texts and table; the error names what
// did not parse.
std::expected<AppContext, std::string> make_app_context(std::string_view version, std::string_view dev_address,
                                                        const EmbeddedAssets& assets);

// The context of this program, from the fixed texts and the compiled-in
// table. A text that does not parse is a fatal start-up error.
AppContext build_app_context();

}  // namespace korva
