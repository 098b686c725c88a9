/*
 * Reads the service's port, process id and token from the data folder. Each reader takes the file
 * through one shared step that checks access and then UTF-8, and hands the text to a parser or
 * trims it. The port has two parsers: a lenient one that searches the text for the key, and a
 * strict one that parses the JSON and insists on its exact shape. The parsers work on text alone
 * and return a bare fault, which the file readers wrap with an empty error code.
 */
#include "core/platform/daemon_files.hpp"

#include <limits>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

// A whole number as the strict reader gives it for plain digits; a sign, a
// fraction or an exponent gives another type and is refused.
bool is_whole(const Json& value) { return value.type() == Json::Type::Uint; }

std::expected<std::string, DaemonFileError> read_text(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return std::unexpected(DaemonFileError{DaemonFileFault::unreadable, text.error().code()});
  if (!is_valid_utf8(*text)) return std::unexpected(DaemonFileError{DaemonFileFault::not_utf8, {}});
  // Moves the string out of the local result, which would otherwise be copied into the differently
  // typed return value.
  return std::move(*text);
}

constexpr std::string_view kPortKey = "\"port\":";

}  // namespace

std::expected<std::uint16_t, DaemonFileFault> daemon_port_of(std::string_view text) {
  const std::size_t key = text.find(kPortKey);
  if (key == std::string_view::npos) return std::unexpected(DaemonFileFault::not_the_form);
  std::string_view piece = text.substr(key + kPortKey.size());
  // With no second key, find gives npos and substr keeps the whole piece. For
  // {"pid":7,"port":8443} the piece is "8443}", which becomes "8443" once the brace is gone; with
  // the port first it would be "8443,"pid":7", which is no number.
  piece = piece.substr(0, piece.find(kPortKey));
  // Braces first, then white space: a line break after the closing brace
  // keeps the brace, and the piece then does not parse.
  while (piece.ends_with('}')) piece.remove_suffix(1);
  piece = trim_white_space(piece);
  const auto port = read_decimal_u16(piece);
  if (!port) return std::unexpected(DaemonFileFault::not_the_form);
  return *port;
}

std::expected<std::uint16_t, DaemonFileError> read_daemon_port(const std::filesystem::path& data_dir) {
  auto text = read_text(data_dir / "daemon.json");
  if (!text) return std::unexpected(text.error());
  auto port = daemon_port_of(*text);
  if (!port) return std::unexpected(DaemonFileError{port.error(), {}});
  return *port;
}

std::expected<DaemonInfo, DaemonFileFault> daemon_info_of(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(DaemonFileFault::not_the_form);
  const Json::Object& members = parsed->as_object();
  // The size is tested first, so that indexing the two members is valid. Their position is
  // compared too, which makes the order part of the form.
  if (members.size() != 2 || members[0].first != "pid" || members[1].first != "port") {
    return std::unexpected(DaemonFileFault::not_the_form);
  }
  const Json& pid = members[0].second;
  const Json& port = members[1].second;
  // The type test must come before as_uint, and the range test before the casts below, which would
  // otherwise cut a large number down: 65537 as a port would turn into 1.
  if (!is_whole(pid) || pid.as_uint() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DaemonFileFault::not_the_form);
  }
  // Port 0 is no port a listener can be bound to.
  if (!is_whole(port) || port.as_uint() == 0 || port.as_uint() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(DaemonFileFault::not_the_form);
  }
  return DaemonInfo{static_cast<std::uint32_t>(pid.as_uint()), static_cast<std::uint16_t>(port.as_uint())};
}

std::expected<DaemonInfo, DaemonFileError> read_daemon_info(const std::filesystem::path& data_dir) {
  auto text = read_text(data_dir / "daemon.json");
  if (!text) return std::unexpected(text.error());
  auto info = daemon_info_of(*text);
  if (!info) return std::unexpected(DaemonFileError{info.error(), {}});
  return *info;
}

std::expected<std::string, DaemonFileError> read_daemon_token(const std::filesystem::path& data_dir) {
  auto text = read_text(data_dir / "daemon.token");
  if (!text) return std::unexpected(text.error());
  // A file of nothing but white space gives an empty string and counts as success, so callers have
  // to handle an empty token.
  return std::string(trim_white_space(*text));
}

}  // namespace korva
