#include "core/broker/transport/broker_tls.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstring>

#include "core/net/http_stream.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/raw_tls_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using testing::PeerScript;
using testing::RawHttpPeer;
using testing::TempDir;

struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::unique_ptr<X509, CertFree>;

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

std::string public_key_der(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string subject_text(X509* cert) {
  char buffer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buffer, sizeof buffer);
  return buffer;
}

struct BrokerTlsTest : ::testing::Test {
  TempDir dir;
  std::filesystem::path pem = dir / "broker-ca.pem";
  std::filesystem::path key = dir / "broker-ca.key";

  // Serves one scripted reply with the configuration and asks for it as
  // `name`, trusting only broker-ca.pem.
  std::expected<std::string, std::string> ask_as(const BrokerTlsConfig& config, const std::string& name) {
    PeerScript script;
    script.tls = config;
    script.steps = {{"HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok"}};
    RawHttpPeer peer(script);
    return testing::raw_tls_exchange(peer.port(), pem, name, "GET / HTTP/1.1\r\nHost: b\r\n\r\n");
  }
};

TEST_F(BrokerTlsTest, MakesTheCaAndServesLoopbackNamesOnly) {
  const auto config = broker_tls_setup(pem, key);
  ASSERT_TRUE(config) << config.error();
  ASSERT_TRUE(*config);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string key_text = testing::read_file(key);
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key_text;
  EXPECT_TRUE(key_text.ends_with("-----END PRIVATE KEY-----\n"));

  const Cert ca = read_cert(testing::read_file(pem));
  ASSERT_TRUE(ca);
  EXPECT_EQ(subject_text(ca.get()), "/CN=Halvion Korva local broker CA");
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca.get())), EVP_PKEY_EC);
  // The validity runs from 1975-01-01 to 4096-01-01.
  ASSERT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(ca.get()), 157766400), 0);
  tm until{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(ca.get()), &until), 1);
  EXPECT_EQ(until.tm_year + 1900, 4096);
  EXPECT_EQ(until.tm_mon, 0);
  EXPECT_EQ(until.tm_mday, 1);
  // The name constraint is there and critical.
  const int at = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), at)), 1);

  for (const char* name : {"localhost", "127.0.0.1"}) {
    const auto reply = ask_as(*config, name);
    ASSERT_TRUE(reply) << name << ": " << reply.error();
    EXPECT_EQ(*reply, "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok");
  }
  for (const char* name : {"example.com", "127.0.0.2", "::1", "localhost.localdomain"}) {
    const auto reply = ask_as(*config, name);
    ASSERT_FALSE(reply) << name;
    EXPECT_NE(reply.error().find("certificate verify failed"), std::string::npos) << reply.error();
  }
}

TEST_F(BrokerTlsTest, TheOutboundClientTrustsTheBrokerThroughItsCaFile) {
  const auto config = broker_tls_setup(pem, key);
  ASSERT_TRUE(config);
  PeerScript script;
  script.tls = *config;
  script.steps = {{"HTTP/1.1 200 X\r\n\r\nok"}};
  RawHttpPeer peer(script);
  OutboundOptions options;
  options.resolve = [port = peer.port()](const std::string&, std::uint16_t) {
    return system_resolve("127.0.0.1", port);
  };
  auto stream = connect_http_stream({"localhost", 1, true}, testing::read_file(pem), false, options);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(stream->write_all("GET / HTTP/1.1\r\nHost: b\r\n\r\n"));
  const auto reply = read_all_stream(*stream);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "HTTP/1.1 200 X\r\n\r\nok");
}

TEST_F(BrokerTlsTest, TwoStartsKeepTheKeyAndRewriteTheCertificate) {
  ASSERT_TRUE(broker_tls_setup(pem, key));
  const std::string key_before = testing::read_file(key);
  struct stat before {};
  ASSERT_EQ(::stat(key.c_str(), &before), 0);
  const Cert first = read_cert(testing::read_file(pem));
  // Something else in the pem shows that it is written again.
  testing::write_file(pem, "stale");

  const auto again = broker_tls_setup(pem, key);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(testing::read_file(key), key_before);
  struct stat after {};
  ASSERT_EQ(::stat(key.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const Cert second = read_cert(testing::read_file(pem));
  ASSERT_TRUE(second);
  EXPECT_EQ(public_key_der(first.get()), public_key_der(second.get()));
  EXPECT_EQ(subject_text(first.get()), subject_text(second.get()));
  // A client that trusted the first start's file trusts the second start.
  EXPECT_TRUE(ask_as(*again, "localhost"));
}

TEST_F(BrokerTlsTest, AnUnusableKeyIsReplaced) {
  const std::string cert_section = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  for (const std::string& garbage :
       {std::string("garbage"), std::string(""), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n"),
        std::string("-----BEGIN PRIVATE KEY-----\nAA*A\n-----END PRIVATE KEY-----\n"), cert_section}) {
    testing::write_file(key, garbage);
    const auto config = broker_tls_setup(pem, key);
    ASSERT_TRUE(config) << garbage << ": " << config.error();
    const std::string made = testing::read_file(key);
    EXPECT_NE(made, garbage);
    EXPECT_TRUE(made.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(ask_as(*config, "localhost"));
  }
  // Labels of BEGIN and END that differ make the key unusable too.
  ASSERT_TRUE(broker_tls_setup(pem, key));
  std::string mismatched = testing::read_file(key);
  mismatched.replace(mismatched.find("END PRIVATE KEY"), 15, "END PUBLIC KEY");
  testing::write_file(key, mismatched);
  ASSERT_TRUE(broker_tls_setup(pem, key));
  EXPECT_NE(testing::read_file(key), mismatched);
}

TEST_F(BrokerTlsTest, AUsableKeyUnderAnotherLabelIsKept) {
  ASSERT_TRUE(broker_tls_setup(pem, key));
  std::string relabelled = testing::read_file(key);
  for (const char* edge : {"BEGIN ", "END "}) {
    const std::size_t at = relabelled.find(std::string(edge) + "PRIVATE KEY");
    relabelled.replace(at, std::strlen(edge) + 11, std::string(edge) + "EC PRIVATE KEY");
  }
  relabelled = "a comment before the key\n" + relabelled;
  testing::write_file(key, relabelled);
  const Cert first = read_cert(testing::read_file(pem));
  const auto config = broker_tls_setup(pem, key);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(testing::read_file(key), relabelled);
  EXPECT_EQ(public_key_der(first.get()), public_key_der(read_cert(testing::read_file(pem)).get()));
}

TEST_F(BrokerTlsTest, WriteFailuresAreTheSystemsText) {
  const std::string is_a_directory = std::error_code(EISDIR, std::system_category()).message();
  // A folder where the key should be: it cannot be read, so a new key is
  // made, and writing it fails.
  std::filesystem::create_directory(key);
  auto got = broker_tls_setup(pem, key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), is_a_directory);
  EXPECT_FALSE(std::filesystem::exists(pem));
  std::filesystem::remove(key);

  // A missing folder for a missing key.
  got = broker_tls_setup(dir / "none" / "broker-ca.pem", dir / "none" / "broker-ca.key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::error_code(ENOENT, std::system_category()).message());

  // A good key and a pem that cannot be written.
  ASSERT_TRUE(broker_tls_setup(pem, key));
  const std::string key_before = testing::read_file(key);
  std::filesystem::remove(pem);
  std::filesystem::create_directory(pem);
  got = broker_tls_setup(pem, key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), is_a_directory);
  EXPECT_EQ(testing::read_file(key), key_before);
}

TEST_F(BrokerTlsTest, TheCaKeyCannotVouchForOtherNames) {
  ASSERT_TRUE(broker_tls_setup(pem, key));
  // Whoever reads broker-ca.key signs a certificate for a real service with
  // it; a client that trusts broker-ca.pem must still refuse it.
  const testing::TestCa stolen(testing::read_file(pem), testing::read_file(key));
  const auto forged = stolen.issue({"bank.example", "localhost"}, {"127.0.0.1"});
  PeerScript script;
  script.tls = testing::tls_server_context(forged);
  script.steps = {{"HTTP/1.1 200 X\r\n\r\n"}};
  for (const char* name : {"bank.example", "localhost"}) {
    RawHttpPeer peer(script);
    const auto reply = testing::raw_tls_exchange(peer.port(), pem, name, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(reply) << name;
    EXPECT_NE(reply.error().find("certificate verify failed"), std::string::npos) << reply.error();
  }
  // Nor can it make a CA of its own (path length 0), even for a leaf that
  // names only "localhost".
  const testing::TestCa intermediate = stolen.issue_ca();
  script.tls = testing::tls_server_context(intermediate.issue({"localhost"}, {}));
  {
    RawHttpPeer peer(script);
    const auto reply = testing::raw_tls_exchange(peer.port(), pem, "localhost", "GET / HTTP/1.1\r\n\r\n");
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("certificate verify failed"), std::string::npos) << reply.error();
  }
  // The same leaf straight from the CA is within its bounds: the refusals
  // above are the constraints at work, not a broken kit.
  script.tls = testing::tls_server_context(stolen.issue({"localhost"}, {}));
  RawHttpPeer peer(script);
  EXPECT_TRUE(testing::raw_tls_exchange(peer.port(), pem, "localhost", "GET / HTTP/1.1\r\n\r\n"));
}

}  // namespace
}  // namespace korva
