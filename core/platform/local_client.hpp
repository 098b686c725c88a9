#pragma once
// One exchange with a service on this computer: connect to a loopback
// address, send one request, read the reply. The tool and the desktop
// application both reach korvad through here; their requests are written
// and their replies read by core/net, above this layer, and each words the
// failures in its own texts, so the failures come back as facts (which step, what
// happened, the system's error number), never as sentences.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korva {

// A socket address taken as it is, without any lookup.
struct LocalEndpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// 127.0.0.1 on this port.
LocalEndpoint loopback_endpoint(std::uint16_t port);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104: the owner token goes
// over plain HTTP, so only this computer may receive it.
bool is_loopback(const LocalEndpoint& endpoint);

enum class LocalStep : std::uint8_t { open, connect, send, receive };

enum class LocalFault : std::uint8_t {
  system,        // the operating system failed the step; `error` is its errno
  step_bound,    // the step's own bound ran out before the whole exchange's
  deadline,      // the whole exchange's deadline ran out
  too_large,     // the reply would grow past its bound
  closed_early,  // the peer closed before the reply's reader had it whole
  refused,       // the reply's reader refused what came
  not_loopback,  // the endpoint is not on this computer; nothing was sent
  not_own,       // another account's program listens there; nothing was sent
};

struct LocalCallError {
  LocalStep step = LocalStep::open;
  LocalFault fault = LocalFault::system;
  int error = 0;  // for system only
};

inline constexpr std::chrono::milliseconds kNoStepBound{1 << 30};

struct LocalCallBounds {
  // The whole exchange, from opening the socket to the last byte read: a
  // peer that trickles a byte just inside each step's bound ends here.
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds connect_bound = kNoStepBound;
  // Each wait for reply bytes.
  std::chrono::milliseconds read_bound = kNoStepBound;
  std::size_t max_reply_bytes = std::size_t{16} << 20;
};

// Told the bytes received so far, says whether the reply is whole.
enum class ReplyProgress : std::uint8_t { more, whole, refused };
using ReplyReader = std::function<ReplyProgress(std::string_view received)>;

// Connects to the endpoint, sends the request and reads the reply: until the
// reader says it is whole, or, without a reader, until the peer closes the
// connection. The request is sent only once the connection is known to end
// at a socket of this process's own account, and is wiped once sent, as it
// may hold a token.
std::expected<std::string, LocalCallError> local_call(const LocalEndpoint& endpoint, std::string request,
                                                      const LocalCallBounds& bounds,
                                                      const ReplyReader& reader = {});

}  // namespace korva
