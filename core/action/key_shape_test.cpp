#include "core/action/key_shape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// Key blocks wherever a tool puts them, and texts that only look alike.
TEST(KeyShape, PrivateKeyBlocksAnywhereInTheText) {
  const std::string chain = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  const struct {
    std::string text;
    bool key;
  } cases[] = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n", true},
      {"\xEF\xBB\xBF\n-----BEGIN EC PRIVATE KEY-----\n", true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {chain + chain + "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n", true},
      {"Bag Attributes\n    localKeyID: 01 02\n-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nMIIE\\n\"}", true},
      {"DEPLOY_KEY=\"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n\"\n", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"me\"\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n", true},
      {"# created: 2026-01-01T00:00:00Z\n# public key: age1ql3z\nAGE-SECRET-KEY-1QQQQQQQQQ\n", true},
      {chain, false},
      {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0B\n", false},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI me@host\n", false},
      {"Keep the PRIVATE KEY out of the repository; BEGIN with the vault.\n", false},
      {"BEGIN PRIVATE KEY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds_private_key_block(c.text), c.key) << c.text;
}

// The file is looked at through its first pages: a key after a long
// certificate chain is found; folders, missing files and files too short
// to hold a key are not keys.
TEST(KeyShape, FilesAreJudgedByWhatTheyHold) {
  korva::testing::TempDir dir;
  std::string chain;
  while (chain.size() < 12 * 1024) chain += "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
  korva::testing::write_file(dir.path() / "bundle.crt", chain + "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n");
  korva::testing::write_file(dir.path() / "chain.crt", chain);
  korva::testing::write_file(dir.path() / "short", "-----BEGIN");
  EXPECT_TRUE(holds_private_key((dir.path() / "bundle.crt").string()));
  EXPECT_FALSE(holds_private_key((dir.path() / "chain.crt").string()));
  EXPECT_FALSE(holds_private_key((dir.path() / "short").string()));
  EXPECT_FALSE(holds_private_key((dir.path() / "missing").string()));
  EXPECT_FALSE(holds_private_key(dir.path().string()));
}

}  // namespace
}  // namespace korva
