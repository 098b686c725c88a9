#pragma once
// The two files through which a program finds the running service: daemon.json,
// which korvad writes once its listener is bound, and daemon.token, the owner
// token. Every program that calls the service reads them through here, so
// they read them by one rule; each caller words the refusals itself.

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

// daemon.json's text, read strictly: one JSON value that is an object of
// exactly two members, "pid" and then "port", as the service writes it
// ({"pid":P,"port":Q}); the pid a whole number of at most 32 bits, the port a
// whole number from 1 to 65535. White space between the JSON tokens does not
// change the reading; anything else (another member, another order, a
// repeated key, a sign, leading zeros, a fraction, bytes after the object, a
// port the service could not listen on) is not the form and is refused
// rather than guessed at.
std::expected<DaemonInfo, DaemonFileFault> daemon_info_of(std::string_view text);

// daemon.json of the data folder: unreadable, then not UTF-8, then the form.
std::expected<DaemonInfo, DaemonFileError> read_daemon_info(const std::filesystem::path& data_dir);

// The text of daemon.token in the data folder with white space at either end
// removed, as the service itself reads the file; bytes that are not UTF-8 are
// refused. What the token holds is left to the caller to judge.
std::expected<std::string, DaemonFileError> read_daemon_token(const std::filesystem::path& data_dir);

}  // namespace korva
