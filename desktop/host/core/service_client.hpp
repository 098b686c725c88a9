#pragma once
// The application's one way of talking to korvad: one HTTP exchange per
// call over loopback (through the platform layer's local client, the request
// written and the reply read by core/net), the service found anew each time from the environment or from
// daemon.json and daemon.token in the data folder.
// Errors are texts: the application's own short sentences or the operating
// system's message unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korva {

// The success value of a call: every status the status line gives counts.
struct ServiceReply {
  std::uint16_t status = 0;
  std::string body;

  friend bool operator==(const ServiceReply&, const ServiceReply&) = default;
};

using ServiceResult = std::expected<ServiceReply, std::string>;

// Where the service is, as found for one call.
struct ServiceLocation {
  std::string address;  // "host:port" as given, or "127.0.0.1:<port>"
  std::string token;    // trimmed

  friend bool operator==(const ServiceLocation&, const ServiceLocation&) = default;
};

// The bounds of one exchange. The defaults are the application's; tests pass
// shorter ones so that a peer which never answers costs them no real wait.
struct ExchangeLimits {
  std::chrono::milliseconds connect_timeout{1000};
  // Each wait for reply bytes.
  std::chrono::milliseconds read_timeout{5000};
  // The whole exchange, from the start of the connection to the last byte:
  // a peer that trickles a byte just inside each read bound is cut off here.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_reply_bytes = std::size_t{8} << 20;
};

// The application's own error texts.
inline constexpr std::string_view kNoOwnerTokenText = "KORVA_OWNER_TOKEN is not set";
inline constexpr std::string_view kNoDaemonText = "no daemon";
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";
inline constexpr std::string_view kInvalidSocketAddressText = "invalid socket address";
inline constexpr std::string_view kInvalidPortText = "invalid port value";
inline constexpr std::string_view kNoAddressText = "no address";
inline constexpr std::string_view kNotThisComputerText = "KORVA_URL must name this computer";
// Another account's program holds the port; no token was sent to it.
inline constexpr std::string_view kNotOwnListenerText =
    "something else is listening on the service's port: the Korva service is not running";
inline constexpr std::string_view kBadTokenText = "the owner token holds a control character";
inline constexpr std::string_view kBadReplyText = "bad reply";
inline constexpr std::string_view kReplyTooLargeText = "reply too large";
inline constexpr std::string_view kTooSlowText = "the service took too long to answer";
inline constexpr std::string_view kPathNotAllowedText = "path not allowed";
inline constexpr std::string_view kMethodNotAllowedText = "method not allowed";

// Finds the service: KORVA_URL (trimmed, every leading "http://" removed)
// with KORVA_OWNER_TOKEN, or else the port of daemon.json and the trimmed
// text of daemon.token in the data folder, both read by the platform layer's
// one reader of those files.
std::expected<ServiceLocation, std::string> find_service();

// The port of daemon.json's text, found as the platform layer finds it
// (daemon_port_of); text without a port gives "no daemon".
std::expected<std::uint16_t, std::string> daemon_json_port(std::string_view text);

// One exchange with the service found by find_service(). The method and path
// go into the request line as given: callers pass fixed texts or go through
// daemon_call.
ServiceResult service_request(std::string_view method, std::string_view path, std::string_view body,
                              const ExchangeLimits& limits = {});

// One exchange with a location already found.
ServiceResult request_at(const ServiceLocation& location, std::string_view method, std::string_view path,
                         std::string_view body, const ExchangeLimits& limits = {});

// The status and body of a raw reply text (already checked to be UTF-8).
ServiceResult parse_reply(std::string_view reply);

// True when the page may reach this path (without "/v1") through daemon_call:
// a route the service's route table (core/model/route_table.hpp) marks as
// reached exactly, matched with any query included, or a path of a family
// it marks, matched before the query.
bool daemon_path_allowed(std::string_view path);

// The page's bridge to the service: the path is checked, then the method
// (GET, POST, PUT or DELETE only), and "/v1" goes in front. A refusal makes
// no connection.
ServiceResult daemon_call(std::string_view method, std::string_view path, std::string_view body,
                          const ExchangeLimits& limits = {});

// GET /health; true on status 200 only, every failure false.
bool daemon_health(const ExchangeLimits& limits = {});

}  // namespace korva
