#include "core/broker/transport/broker_tls.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/foundation/files.hpp"
#include "core/foundation/openssl_error.hpp"
#include "core/foundation/pem.hpp"
#include "core/platform/random.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

constexpr std::string_view kServerName = "Halvion Korva local broker";
// Both certificates are valid from 1975-01-01 to 4096-01-01, so a wrong
// clock on either side never breaks the loopback connection.
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p8) const { PKCS8_PRIV_KEY_INFO_free(p8); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::unexpected<std::string> library_error(std::string_view fallback) {
  return std::unexpected(openssl_error_text(fallback));
}

// The file's whole text, replaced through a new file: written in place, a
// link put at broker-ca.pem would carry the certificate to wherever it
// points.
std::expected<void, std::string> write_plain(const std::filesystem::path& path, std::string_view text) {
  if (auto written = write_file_atomic(path, text); !written) return std::unexpected(written.error().text());
  return {};
}

// The CA key in the file, when its first PEM block (any label, matching end
// line) holds a PKCS#8 key that can sign.
Pkey load_ca_key(const std::filesystem::path& path) {
  auto text = read_private_file(path);
  if (!text) return nullptr;
  auto sections = read_pem_sections(*text, 1);
  if (!sections || sections->empty()) return nullptr;
  const Bytes& der = sections->front().der;
  const unsigned char* at = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size())));
  if (!p8 || at != der.data() + der.size()) return nullptr;
  Pkey key(EVP_PKCS82PKEY(p8.get()));
  if (!key || EVP_PKEY_can_sign(key.get()) != 1) return nullptr;
  return key;
}

std::expected<Pkey, std::string> new_p256_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return library_error("the key pair could not be made");
  return key;
}

std::expected<std::string, std::string> pkcs8_pem(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return library_error("the key could not be encoded");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  if (size <= 0) return library_error("the key could not be encoded");
  std::string pem = pem_text("PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(size));
  return pem;
}

// Ed25519 and Ed448 sign without a separate digest; every other key with
// SHA-256.
const EVP_MD* digest_for(EVP_PKEY* key) {
  const int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate with a random positive serial, the fixed validity and the
// subject's common name; extensions and the signature come after.
Cert new_certificate(std::string_view common_name, EVP_PKEY* public_key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return nullptr;
  Bytes serial = random_bytes(16);
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  const bool serial_set = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_set) return nullptr;
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return nullptr;
  }
  if (X509_set_pubkey(cert.get(), public_key) != 1) return nullptr;
  return cert;
}

std::expected<Cert, std::string> issue_ca(EVP_PKEY* ca_key) {
  Cert cert = new_certificate(kBrokerCaName, ca_key);
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    return library_error("the CA certificate could not be made");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), &ctx, NID_name_constraints,
                     "critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255") ||
      !add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) {
    return library_error("the CA certificate could not be made");
  }
  if (X509_sign(cert.get(), ca_key, digest_for(ca_key)) <= 0)
    return library_error("the CA certificate could not be signed");
  return cert;
}

std::expected<Cert, std::string> issue_server(EVP_PKEY* server_key, X509* ca, EVP_PKEY* ca_key) {
  Cert cert = new_certificate(kServerName, server_key);
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1) {
    return library_error("the server certificate could not be made");
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca, cert.get(), nullptr, nullptr, 0);
  if (!add_extension(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") ||
      !add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid")) {
    return library_error("the server certificate could not be made");
  }
  if (X509_sign(cert.get(), ca_key, digest_for(ca_key)) <= 0) {
    return library_error("the server certificate could not be signed");
  }
  return cert;
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return library_error("the certificate could not be encoded");
  std::string pem = pem_text("CERTIFICATE", std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return pem;
}

}  // namespace

std::expected<BrokerTlsConfig, std::string> broker_tls_setup(const std::filesystem::path& pem_path,
                                                             const std::filesystem::path& key_path) {
  ERR_clear_error();
  Pkey ca_key = load_ca_key(key_path);
  if (!ca_key) {
    auto fresh = new_p256_key();
    if (!fresh) return std::unexpected(fresh.error());
    auto pem = pkcs8_pem(fresh->get());
    if (!pem) return std::unexpected(pem.error());
    // Whoever holds this key can mint certificates that agents trust, so it
    // is private from its first byte and never seen half-written.
    auto written = write_secret_file_atomic(key_path, *pem);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!written) return std::unexpected(written.error().text());
    ca_key = std::move(*fresh);
  }

  auto ca = issue_ca(ca_key.get());
  if (!ca) return std::unexpected(ca.error());
  auto ca_text = cert_pem(ca->get());
  if (!ca_text) return std::unexpected(ca_text.error());
  if (auto written = write_plain(pem_path, *ca_text); !written) return std::unexpected(written.error());

  auto server_key = new_p256_key();
  if (!server_key) return std::unexpected(server_key.error());
  auto server = issue_server(server_key->get(), ca->get(), ca_key.get());
  if (!server) return std::unexpected(server.error());

  BrokerTlsConfig config(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!config) return library_error("the TLS configuration could not be made");
  SSL_CTX* ctx = config.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_use_certificate(ctx, server->get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx, ca->get()) != 1 || SSL_CTX_use_PrivateKey(ctx, server_key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return library_error("the TLS configuration could not be made");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // An accepted socket carries nothing but the agent's TLS stream, so the
  // library may read whatever has arrived instead of each record's header
  // and body with a system call each.
  SSL_CTX_set_read_ahead(ctx, 1);
  return config;
}

}  // namespace korva
