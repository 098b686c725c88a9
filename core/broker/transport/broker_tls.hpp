#pragma once
// The broker's own small certificate authority and its TLS server set-up.
// Agents reach the broker over HTTPS on the loopback interface and trust
// broker-ca.pem; the CA key stays across restarts, so that trust does too,
// while both certificates are issued anew at every start.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace korva {

inline constexpr std::string_view kBrokerCaPemFile = "broker-ca.pem";
inline constexpr std::string_view kBrokerCaKeyFile = "broker-ca.key";
inline constexpr std::string_view kBrokerCaName = "Halvion Korva local broker CA";

// The TLS server configuration every broker connection shares, read-only:
// the server certificate and the CA certificate as its chain, with the
// server key.
using BrokerTlsConfig = std::shared_ptr<ssl_ctx_st>;

// Loads the CA key from `key_path` (its first PEM block, whatever its label,
// as a PKCS#8 key), or makes a new P-256 key and writes it there, privately
// and atomically, when the file is missing or unusable. Then issues the CA
// certificate into `pem_path`, makes a new server key and certificate for
// "localhost" and 127.0.0.1, and builds the configuration. Every failure is
// the system's or the library's text, and nothing is written half-way.
//
// The CA certificate may only vouch for "localhost" and 127.0.0.1 (a
// critical name constraint) and for no further CA (path length 0), so the
// key, should it leak, cannot mint certificates for real services.
std::expected<BrokerTlsConfig, std::string> broker_tls_setup(const std::filesystem::path& pem_path,
                                                             const std::filesystem::path& key_path);

}  // namespace korva
