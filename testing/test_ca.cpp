/*
 * Makes throwaway P-256 certificates for TLS tests with OpenSSL: self-signed roots, intermediates
 * and server leaves, and a server context that presents them. A CA is held as two PEM texts, not
 * as OpenSSL objects, so issuing parses both afresh and leaves the CA itself unchanged.
 * Certificates are built in a fixed order: subject and key, then issuer, then extensions, and the
 * signature last because it covers all the rest. A leaf's PEM text carries its issuer's
 * certificate after it, and the server context reads the text in that order. The steps that are
 * checked throw std::runtime_error through one helper.
 */
#include "testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "testing/temp_dir.hpp"

namespace korva::testing {
namespace {

// Deleters for unique_ptr, so objects held that way are also freed when a later step throws.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

// The null cipher writes the key unencrypted, so it can be read back without a passphrase.
std::string key_to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("key to PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminator, so the text is copied by
  // length before the BIO goes.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("certificate to PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Pkey key_from_pem(const std::string& pem) {
  // The BIO reads the string in place without copying it, so the string has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("key from PEM");
  return key;
}

// Reads only the first certificate in the text.
Cert cert_from_pem(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) fail("certificate from PEM");
  return cert;
}

// The subject's public key must already be set, since the "hash" key identifier is computed from
// it. For a self-signed certificate, issuer and subject are the same object.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) fail("extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Gives an unsigned certificate with no issuer; the caller sets the issuer, adds extensions and
// signs.
Cert new_cert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial positive, and a set low bit keeps the first byte from being
  // zero: 0x80 becomes 0x01 and 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  serial[0] |= 0x01;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

}  // namespace

TestCa::TestCa() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("CA key");
  // Each CA has a name of its own: a verifier finds the issuer by name, so
  // two test CAs with one name would stand in for each other.
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  std::string name = "Korva test CA ";
  // High half first: the byte 0xa3 adds "a" and then "3", so the tag gives 12 digits.
  for (unsigned char b : tag) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
  Cert cert = new_cert(name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, so zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("CA signature");
  cert_pem_ = cert_to_pem(cert.get());
  key_pem_ = key_to_pem(key.get());
}

// The texts are kept unparsed; a malformed one shows only when something is issued. The key must
// belong to the certificate, or what it signs will not verify.
TestCa::TestCa(std::string cert_pem, std::string key_pem)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}

TestCertificate TestCa::issue(const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) const {
  const Pkey ca_key = key_from_pem(key_pem_);
  const Cert ca = cert_from_pem(cert_pem_);
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("leaf key");
  Cert cert = new_cert("Korva test server", key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string names;
  for (const std::string& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const std::string& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_ext(cert.get(), ca.get(), NID_subject_alt_name, names);
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) fail("leaf signature");
  // With an intermediate as issuer, this hands the client the link between the leaf and the root
  // it trusts.
  return {cert_to_pem(cert.get()) + cert_pem_, key_to_pem(key.get())};
}

// The new CA holds its own certificate without its parent's, so a client still needs the parent
// from elsewhere.
TestCa TestCa::issue_ca() const {
  const Pkey ca_key = key_from_pem(key_pem_);
  const Cert ca = cert_from_pem(cert_pem_);
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) fail("intermediate key");
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  std::string name = "Korva test intermediate CA ";
  for (unsigned char b : tag) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
  Cert cert = new_cert(name, key.get());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) <= 0) fail("intermediate signature");
  return TestCa(cert_to_pem(cert.get()), key_to_pem(key.get()));
}

std::filesystem::path TestCa::write_cert(const std::filesystem::path& path) const {
  write_file(path, cert_pem_);
  return path;
}

std::shared_ptr<ssl_ctx_st> tls_server_context(const TestCertificate& certificate) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) fail("server context");
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) fail("server certificate");
  // The context holds its own reference to the leaf.
  X509_free(leaf);
  // Reading goes on where the leaf ended. The add0 call takes ownership of each certificate, so
  // none is freed here, and it attaches them to the leaf loaded above.
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) fail("chain certificate");
  }
  // The loop ends on the reader's "no start line", which stays queued.
  ERR_clear_error();
  const Pkey key = key_from_pem(certificate.key_pem);
  // The check compares the key with the leaf, which therefore has to be loaded first.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) fail("key");
  return ctx;
}

}  // namespace korva::testing
