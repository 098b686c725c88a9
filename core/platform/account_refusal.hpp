#pragma once
// The service and the broker's listener serve the person's own account
// only: a token or a stand-in key seen by another account (in a command
// line, a log, a file left open) is worth nothing to it, since its
// connections are closed before a byte of them is read.

#include <sys/socket.h>

#include <string_view>

namespace korva {

// When `fd`, a freshly accepted connection, was opened by another account
// of this computer (or by one that cannot be told), writes `refusal` to it
// when not empty, closes it, notes it in korvad.log under `listener` and
// returns true. The person's own connections, and those of other computers
// where the service was let listen for them, are left alone and give false.
// `peer`, when given, is the peer address accept reported for fd.
bool close_if_other_account(int fd, std::string_view listener, std::string_view refusal,
                            const sockaddr_storage* peer = nullptr);

// The reply korvad's own listener gives such a connection.
inline constexpr std::string_view kOtherAccountRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 54\r\n"
    "Connection: close\r\n\r\n{\"error\":\"connections of another account are refused\"}";

}  // namespace korva
