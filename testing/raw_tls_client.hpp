#pragma once
// A TLS client for tests that trusts exactly the CA certificates of one file
// (never the machine's roots) and gives back the reply bytes as received.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace korva::testing {

// Connects to 127.0.0.1:`port`, checks the server's certificate against
// `name` (a DNS name, which is also sent as the server name, or an IP
// address), sends `request` and reads until the server closes. The error is
// the TLS library's text (with the certificate check's words) or the
// system's.
std::expected<std::string, std::string> raw_tls_exchange(std::uint16_t port, const std::filesystem::path& ca_file,
                                                         const std::string& name, std::string_view request);

}  // namespace korva::testing
