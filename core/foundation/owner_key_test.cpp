/*
 * Checks how the owner's key and public key are read from a data folder. The fixture gives each
 * test its own temporary folder; a test writes owner.key with a chosen text and mode, loads it,
 * and then looks at the key or at the log file. Log checks matter as much as the result, because a
 * refused key must stay silent while a key readable by others loads and leaves one line.
 */
#include "core/foundation/owner_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/log_file.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::read_file;
using korva::testing::write_file;

constexpr std::string_view kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to kSeedHex, so a match proves the derivation and not just that the
// seed was copied.
constexpr std::string_view kPublicHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

class OwnerKeyFile : public ::testing::Test {
 protected:
  // Sets the mode with chmod after writing, since chmod is not narrowed by the process's umask. A
  // failed assertion here leaves only this helper; the calling test goes on.
  void write_key(std::string_view content, mode_t mode = 0600) {
    const auto path = dir_ / "owner.key";
    write_file(path, content);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A log that was never created reads as empty text, so "nothing was logged" is a plain
  // comparison with "".
  std::string log_text() const {
    const auto path = log_file_path(dir_.path());
    return std::filesystem::exists(path) ? read_file(path) : std::string();
  }

  TempDir dir_;
};

TEST_F(OwnerKeyFile, AcceptedTexts) {
  std::string upper(kSeedHex);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string accepted[] = {
      std::string(kSeedHex),
      std::string(kSeedHex) + "\n",
      std::string(kSeedHex) + "\r\n",
      "  \t" + std::string(kSeedHex) + " \n\n",
      upper,
  };
  for (const auto& text : accepted) {
    write_key(text);
    const auto key = load_owner_key(dir_.path());
    ASSERT_TRUE(key.has_value()) << '"' << text << '"';
    // Encoding the seed again in lower case lets the upper-case text be compared with the same
    // constant.
    EXPECT_EQ(hex_lower(key->seed()), kSeedHex);
    EXPECT_EQ(key->public_key_hex(), kPublicHex);
  }
}

// The texts with a "g" keep 64 characters and so reach the hex decoder; the others fail on length,
// the inner space making 65.
TEST_F(OwnerKeyFile, RefusedTexts) {
  const std::string seed(kSeedHex);
  const std::string refused[] = {
      seed.substr(0, 63),
      seed + "0",
      "g" + seed.substr(1),
      seed.substr(0, 30) + "g" + seed.substr(31),
      seed.substr(0, 32) + " " + seed.substr(32),  // white space inside
      "",
      "\n",
      seed + seed,
  };
  for (const auto& text : refused) {
    write_key(text);
    EXPECT_FALSE(load_owner_key(dir_.path()).has_value()) << '"' << text << '"';
  }
}

TEST_F(OwnerKeyFile, MissingOrNotAFileGivesNone) {
  EXPECT_FALSE(load_owner_key(dir_.path()).has_value());
  EXPECT_FALSE(load_owner_key(dir_ / "no-such-folder").has_value());
  // A folder can be opened for reading, so this case is refused by the regular-file test and not
  // by open.
  std::filesystem::create_directory(dir_ / "owner.key");
  EXPECT_FALSE(load_owner_key(dir_.path()).has_value());
  EXPECT_EQ(log_text(), "");
}

TEST_F(OwnerKeyFile, WarnsInLogWhenOthersCanReadIt) {
  write_key(std::string(kSeedHex) + "\n", 0644);
  ASSERT_TRUE(load_owner_key(dir_.path()).has_value());
  const std::string log = log_text();
  EXPECT_NE(log.find("owner.key can be read by other users"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSeedHex), std::string::npos) << "the key's content must never be logged";
  // One newline means exactly one log line for one load.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Mode 0640 sets the group bit without the others bit, which 0644 cannot tell apart.
TEST_F(OwnerKeyFile, GroupReadAloneAlsoWarns) {
  write_key(std::string(kSeedHex), 0640);
  ASSERT_TRUE(load_owner_key(dir_.path()).has_value());
  EXPECT_NE(log_text().find("owner.key can be read by other users"), std::string::npos);
}

TEST_F(OwnerKeyFile, PrivateFileWritesNoLog) {
  write_key(std::string(kSeedHex), 0600);
  ASSERT_TRUE(load_owner_key(dir_.path()).has_value());
  EXPECT_EQ(log_text(), "");
}

TEST(OwnerKey, FromSeedDerivesPublicKey) {
  const auto bytes = *hex_decode(kSeedHex);
  ed25519::Seed seed{};
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  const OwnerKey key = owner_key_from_seed(seed);
  EXPECT_EQ(key.seed(), seed);
  EXPECT_EQ(key.public_key_hex(), kPublicHex);
  EXPECT_EQ(hex_lower(key.public_key()), kPublicHex);
}

TEST(OwnerPub, ReadsTrimmedTextOrNone) {
  TempDir dir;
  EXPECT_EQ(read_owner_pub(dir.path()), std::nullopt);
  write_file(dir / "owner.pub", "\n  " + std::string(kPublicHex) + "\r\n");
  EXPECT_EQ(read_owner_pub(dir.path()), std::string(kPublicHex));
  // An empty file is still a readable one: it gives empty text, not none.
  write_file(dir / "owner.pub", "");
  EXPECT_EQ(read_owner_pub(dir.path()), std::string());
}

}  // namespace
}  // namespace korva
