#pragma once
// A certificate authority for TLS tests, made with a few OpenSSL calls of
// its own (not with the broker's certificate code, so a fault there cannot
// hide itself): a P-256 CA and leaf certificates it signs for the names a
// test asks for.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace korva::testing {

struct TestCertificate {
  std::string cert_pem;  // the leaf, then its issuer when it has one to send
  std::string key_pem;   // PKCS#8 "PRIVATE KEY"
};

class TestCa {
 public:
  TestCa();
  // Stands for a CA whose certificate and key the test already has (for
  // instance the broker's, to sign a certificate it must never vouch for).
  TestCa(std::string cert_pem, std::string key_pem);

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A server certificate for the DNS names and IP addresses given, signed
  // by this CA; its PEM holds the leaf and then the CA certificate.
  TestCertificate issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;
  // A CA certificate with a key of its own, signed by this CA.
  TestCa issue_ca() const;
  // The usual one: "localhost" and 127.0.0.1.
  TestCertificate issue_localhost() const { return issue({"localhost"}, {"127.0.0.1"}); }

  // Writes the CA certificate to a file and gives its path.
  std::filesystem::path write_cert(const std::filesystem::path& path) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

// A TLS server configuration over a certificate chain and key in PEM form,
// for the test servers and peers.
std::shared_ptr<ssl_ctx_st> tls_server_context(const TestCertificate& certificate);

}  // namespace korva::testing
