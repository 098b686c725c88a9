#pragma once
// The two files through which a program finds the running service: daemon.json,
// which korvad writes once its listener is bound, and daemon.token, the owner
// token. Every program that calls the service finds the port and the token
// through here, so they read them by one rule; each caller words the
// refusals itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korva {

struct DaemonInfo {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;

  friend bool operator==(const DaemonInfo&, const DaemonInfo&) = default;
};

enum class DaemonFileFault : std::uint8_t {
  unreadable,    // the file could not be read; `code` says why
  not_utf8,      // its bytes are not UTF-8 text
  not_the_form,  // daemon.json is not in the one form the service writes
};

struct DaemonFileError {
  DaemonFileFault fault = DaemonFileFault::unreadable;
  std::error_code code;  // set for unreadable only
};

// The port a program finds in daemon.json's text. The text after the first
// `"port":` key, up to the next one or the end, loses every trailing "}" and
// then the white space at both ends (in that order, so a line break after the
// closing brace leaves the brace in place); what is left must be a 16-bit
// decimal number, an optional "+" and digits only. The service writes the
// port as the last member, so this reads its file and nothing more: a port
// written first, a missing key, or anything that does not parse is
// not_the_form. Port 0 is read as it stands; the connection then fails, or
// the caller refuses it.
std::expected<std::uint16_t, DaemonFileFault> daemon_port_of(std::string_view text);

// daemon.json of the data folder: unreadable, then not UTF-8, then the port.
std::expected<std::uint16_t, DaemonFileError> read_daemon_port(const std::filesystem::path& data_dir);

// daemon.json's text in exactly the form the service writes it, pid and
// port, for tests and benchmarks that check what the service wrote: one JSON
// object of exactly two members, "pid" and then "port"; the pid a whole
// number of at most 32 bits, the port a whole number from 1 to 65535. White
// space between the JSON tokens does not change the reading; anything else
// (another member, another order, a repeated key, a sign, leading zeros, a
// fraction, bytes after the object) is not the form.
std::expected<DaemonInfo, DaemonFileFault> daemon_info_of(std::string_view text);

// daemon.json of the data folder, read as daemon_info_of reads it.
std::expected<DaemonInfo, DaemonFileError> read_daemon_info(const std::filesystem::path& data_dir);

// The text of daemon.token in the data folder with white space at either end
// removed, as the service itself reads the file; bytes that are not UTF-8 are
// refused. What the token holds is left to the caller to judge.
std::expected<std::string, DaemonFileError> read_daemon_token(const std::filesystem::path& data_dir);

}  // namespace korva
