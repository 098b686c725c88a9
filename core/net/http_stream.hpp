#pragma once
// The outbound HTTP/1.1 client's connection: one TCP connection per request,
// with TLS for https, to the upstream services, the relay, the team hub and
// the service's own hook routes. The request is written with
// http_request.hpp and the reply read with http_reply.hpp; this opens the
// connection and reads the reply to its end. Every failure is one line of English text; nothing is logged or
// retried here.
//
// A TLS connection trusts the public web roots of the machine's certificate
// bundle, plus the extra CA certificates a caller gives; it always checks
// the server's certificate against the name or address connected to, and
// there is no way to turn that off. A session that a server gave an earlier
// connection is offered again to the same host text and port under the same
// trust, so the server may skip the full handshake; a server that declines
// gets the full handshake and its certificate check.
//
// Writes to a peer that has gone may raise SIGPIPE; the service ignores that
// signal for the whole process.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/relay_address.hpp"
#include "core/platform/unique_fd.hpp"

struct ssl_st;

namespace korva {

struct ResumeSlot;

// The machine's bundle of public web roots, kept by the ca-certificates
// package. It is loaded by this path only: the library's default paths
// follow SSL_CERT_FILE and SSL_CERT_DIR, which would let the environment add
// roots.
inline constexpr std::string_view kBuiltinRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// One address the resolver gave, with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Host and port to the addresses to try, in order; an error is the
// resolver's text (without the "address: " the caller puts before it).
using Resolver =
    std::function<std::expected<std::vector<SocketAddress>, std::string>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo), in its own order.
std::expected<std::vector<SocketAddress>, std::string> system_resolve(const std::string& host, std::uint16_t port);

// The time-outs and bounds of one call; the defaults are the service's.
struct OutboundOptions {
  std::chrono::milliseconds connect_timeout{3000};  // each TCP connection attempt
  std::chrono::milliseconds read_timeout{8000};     // each read
  std::chrono::milliseconds write_timeout{5000};    // each write
  // The whole call, from the first connection attempt to the last byte read:
  // a peer that trickles bytes cannot hold a thread for ever.
  std::chrono::milliseconds total_time{60000};
  // The largest reply read_all_stream accepts.
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
  Resolver resolve = system_resolve;
  std::filesystem::path roots_file{kBuiltinRootsFile};
};

// Why a read failed: the text, and whether it was a TLS peer closing
// without its close notification (which ends a reply that has begun).
struct StreamReadError {
  std::string text;
  bool unexpected_eof = false;
  // The read waited out what was left of the call's time: the socket's
  // clock may end the wait a moment before the call's own clock does.
  bool out_of_time = false;
};

// A connected stream, plain TCP or TLS over it; dropping it closes the
// socket. A TLS stream makes its handshake on the first write or read, so a
// certificate that does not check shows up there.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  bool is_tls() const { return ssl_ != nullptr; }
  // True once a TLS handshake has taken up a session kept from an earlier
  // connection to the same server (with the same trust roots), instead of
  // running in full.
  bool resumed() const;

  // Writes all the bytes; the error is the system's or the TLS library's
  // text (callers put "write: " before it).
  std::expected<void, std::string> write_all(std::string_view bytes);

  // Reads what arrives, at most `buffer.size()` bytes; 0 at the end of the
  // stream.
  std::expected<std::size_t, StreamReadError> read(std::span<char> buffer);

  std::size_t max_reply_bytes() const { return max_reply_bytes_; }
  std::chrono::milliseconds total_time() const { return total_time_; }
  // True once the call's whole time is used up.
  bool past_deadline() const;

 private:
  friend std::expected<HttpStream, std::string> connect_http_stream(const RelayAddress&,
                                                                    const std::optional<std::string>&, bool,
                                                                    const OutboundOptions&);
  HttpStream(UniqueFd fd, const OutboundOptions& options, std::chrono::steady_clock::time_point deadline);
  // Sets the socket's time-out for the next operation: the given one, or
  // what is left of the call when that is less. False when nothing is left.
  bool arm(int option, std::chrono::milliseconds timeout);
  // Sets one time-out on the socket, unless it already holds that value.
  void set_socket_timeout(int option, std::chrono::milliseconds timeout);

  UniqueFd fd_;
  ssl_st* ssl_ = nullptr;
  // Where the connection hands a new session back to its client.
  std::unique_ptr<ResumeSlot> resume_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  std::chrono::milliseconds total_time_;
  std::size_t max_reply_bytes_;
  std::chrono::steady_clock::time_point deadline_;
  // The receive and send time-outs the socket holds, as this stream last
  // set them (negative: not known). Every read and write re-arms both, and
  // most of the time the value is the same as before.
  std::chrono::milliseconds receive_armed_{-1};
  std::chrono::milliseconds send_armed_{-1};
};

// Opens the connection: the plain-http rule first (its text unchanged), then
// the resolved addresses in order, each with the connection time-out, and for
// https a TLS client over the first that connects. `extra_ca` is PEM text
// whose certificate sections are trusted besides the built-in roots (other
// sections are skipped).
std::expected<HttpStream, std::string> connect_http_stream(const RelayAddress& address,
                                                           const std::optional<std::string>& extra_ca, bool allow_plain,
                                                           const OutboundOptions& options = {});

// Every byte up to the end of the stream. A TLS peer that closes without its
// close notification ends a reply that has begun. Failures are "read: " and
// the text; the bytes read so far are dropped.
std::expected<std::string, std::string> read_all_stream(HttpStream& stream);

// True for a name of RFC 1123 labels (letters, digits, inner hyphens, 1 to
// 63 characters each, 253 in all) whose last label is not all digits.
bool is_valid_dns_name(std::string_view name);

}  // namespace korva
