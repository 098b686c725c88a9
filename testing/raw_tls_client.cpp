/*
 * Performs one TLS request and reply over a fresh loopback connection and returns either the reply
 * bytes or an error text. The steps run in a fixed order: load the CA file, connect, set the name
 * to check, shake hands, write, then read to the end. Everything is owned by locals that release
 * themselves, so each early return cleans up.
 */
#include "testing/raw_tls_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace korva::testing {
namespace {

// Call this right after the failure: it takes the oldest queued OpenSSL error, or errno when the
// queue is empty, and later calls could change either. The queue is emptied afterwards.
std::string tls_error(SSL* ssl) {
  std::string text;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  } else {
    text = std::strerror(errno);
  }
  ERR_clear_error();
  if (ssl != nullptr && SSL_get_verify_result(ssl) != X509_V_OK) {
    text += std::string(" (") + X509_verify_cert_error_string(SSL_get_verify_result(ssl)) + ")";
  }
  return text;
}

}  // namespace

std::expected<std::string, std::string> raw_tls_exchange(std::uint16_t port, const std::filesystem::path& ca_file,
                                                         const std::string& name, std::string_view request) {
  // Stale errors on this thread would mislead SSL_get_error and tls_error below.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_load_verify_file(ctx.get(), ca_file.c_str()) != 1) return std::unexpected(tls_error(nullptr));
  // A client does not verify by default; this makes the handshake fail on a bad certificate.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Declared before ssl, so it is destroyed after it and the socket outlives the TLS object that
  // uses it.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // A test never waits for ever on a server that stalls.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  in6_addr ip{};
  const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &ip) == 1 || ::inet_pton(AF_INET6, name.c_str(), &ip) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    // The first call only tells the server which name is wanted; the second is what checks the
    // certificate against it.
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) return std::unexpected(tls_error(ssl.get()));
  std::size_t written = 0;
  if (!request.empty() && SSL_write_ex(ssl.get(), request.data(), request.size(), &written) != 1) {
    return std::unexpected(tls_error(ssl.get()));
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &got) == 1) {
      reply.append(buffer, got);
      continue;
    }
    // This must directly follow the failed read, whose return value was 0, because it examines
    // that call's outcome.
    const int code = SSL_get_error(ssl.get(), 0);
    if (code == SSL_ERROR_ZERO_RETURN) break;
    // A server that closes without its close notification ends the reply
    // too; the test sees what came.
    if (code == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      break;
    }
    // Any other end, a timeout included, discards the bytes read so far and returns the error
    // alone.
    return std::unexpected(tls_error(ssl.get()));
  }
  return reply;
}

}  // namespace korva::testing
