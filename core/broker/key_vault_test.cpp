#include "core/broker/key_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "core/broker/standin.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A data folder and a key folder of their own for each test.
struct VaultFixture {
  TempDir dir;
  std::filesystem::path data = dir / "data";
  std::filesystem::path keys = dir / "config" / "halvion-korva";
  std::filesystem::path vault_path = data / "vault.json";
  DpapiVault vault{vault_path, keys / "user-protect.key"};

  VaultFixture() { std::filesystem::create_directories(data); }
};

TEST(KeyVaultTest, TwoPutsWriteTheExactFileAndReadBack) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.put("stripe-main", bytes_of("sk_live_one")));
  ASSERT_TRUE(f.vault.put("connect-a1", bytes_of("token two")));
  EXPECT_EQ(f.vault.get("stripe-main"), "sk_live_one");
  EXPECT_EQ(f.vault.get("connect-a1"), "token two");
  EXPECT_EQ(f.vault.get("missing"), std::nullopt);

  const std::string text = testing::read_file(f.vault_path);
  const std::regex form("\\{\n  \"connect-a1\": \"[A-Za-z0-9_-]+\",\n  \"stripe-main\": \"[A-Za-z0-9_-]+\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(f.vault_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Names are compared byte for byte, and a put replaces the earlier value.
  EXPECT_EQ(f.vault.get("Stripe-main"), std::nullopt);
  ASSERT_TRUE(f.vault.put("stripe-main", bytes_of("sk_live_new")));
  EXPECT_EQ(f.vault.get("stripe-main"), "sk_live_new");
  EXPECT_EQ(load_vault_map(f.vault_path).size(), 2u);
}

TEST(KeyVaultTest, FileTextForms) {
  EXPECT_EQ(vault_map_text({}), "{}");
  EXPECT_EQ(vault_map_text({{"b", "2"}, {"B", "1"}, {"a\"q", "x"}}),
            "{\n  \"B\": \"1\",\n  \"a\\\"q\": \"x\",\n  \"b\": \"2\"\n}");
}

TEST(KeyVaultTest, LenientAndStrictReading) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.put("k", bytes_of("value-with-some-length!")));
  const std::string stored = load_vault_map(f.vault_path).at("k");
  ASSERT_EQ(stored.find('='), std::string::npos);

  // The same value in the standard alphabet with "=" padding still reads.
  std::string standard = stored;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4 != 0) standard += '=';
  testing::write_file(f.vault_path, "  {\"k\": \"" + standard + "\"}\n\t");
  EXPECT_EQ(f.vault.get("k"), "value-with-some-length!");

  // A value that is not base64 gives none, the other names still read.
  testing::write_file(f.vault_path, "{\"bad\": \"not*base64\", \"k\": \"" + stored + "\"}");
  EXPECT_EQ(f.vault.get("bad"), std::nullopt);
  EXPECT_EQ(f.vault.get("k"), "value-with-some-length!");

  // Anything but one object of strings reads as an empty vault.
  for (const std::string& text : {"{\"k\": \"" + stored + "\", \"n\": 1}", "[\"" + stored + "\"]",
                                  "{\"k\": \"" + stored + "\"} x", std::string("{\"k\": \"\xff\"}"), std::string("")}) {
    testing::write_file(f.vault_path, text);
    EXPECT_TRUE(load_vault_map(f.vault_path).empty()) << text;
    EXPECT_EQ(f.vault.get("k"), std::nullopt) << text;
  }
  EXPECT_TRUE(load_vault_map(f.dir / "nowhere.json").empty());
}

TEST(KeyVaultTest, ANonUtf8SecretIsStoredButNotHandedOut) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.put("raw", bytes_of("ok\xff\xfe")));
  EXPECT_EQ(load_vault_map(f.vault_path).count("raw"), 1u);
  EXPECT_EQ(f.vault.get("raw"), std::nullopt);
}

TEST(KeyVaultTest, RemoveKeepsTheOthersAndMakesTheFile) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.remove("missing"));
  EXPECT_EQ(testing::read_file(f.vault_path), "{}");
  // Removing never needs the user key, so none is made.
  EXPECT_FALSE(std::filesystem::exists(f.keys / "user-protect.key"));

  ASSERT_TRUE(f.vault.put("a", bytes_of("1")));
  ASSERT_TRUE(f.vault.put("b", bytes_of("2")));
  ASSERT_TRUE(f.vault.remove("missing"));
  EXPECT_EQ(f.vault.get("a"), "1");
  ASSERT_TRUE(f.vault.remove("a"));
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
  EXPECT_EQ(f.vault.get("b"), "2");
  ASSERT_TRUE(f.vault.remove("b"));
  EXPECT_EQ(testing::read_file(f.vault_path), "{}");
}

TEST(KeyVaultTest, AVaultOfAnotherUserOpensNothing) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.put("a", bytes_of("1")));
  ASSERT_TRUE(f.vault.put("b", bytes_of("2")));
  DpapiVault copied(f.vault_path, f.dir / "other-user" / "user-protect.key");
  EXPECT_EQ(copied.get("a"), std::nullopt);
  EXPECT_EQ(copied.get("b"), std::nullopt);
  // Without any user key at all nothing opens either.
  std::filesystem::remove(f.keys / "user-protect.key");
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
}

TEST(KeyVaultTest, AnUnfitUserKeyRefusesThePutAndLeavesTheFile) {
  VaultFixture f;
  ASSERT_TRUE(f.vault.put("a", bytes_of("1")));
  const std::string before = testing::read_file(f.vault_path);
  ::chmod((f.keys / "user-protect.key").c_str(), 0644);
  const auto result = f.vault.put("b", bytes_of("2"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "DPAPI could not protect the key");
  EXPECT_EQ(testing::read_file(f.vault_path), before);
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
  // The log says why, without the value.
  const std::string log = testing::read_file(f.data / "korvad.log");
  EXPECT_NE(log.find("vault: user key: "), std::string::npos) << log;
}

TEST(KeyVaultTest, AnUnreadableVaultIsSetAsideBeforeAWrite) {
  VaultFixture f;
  testing::write_file(f.vault_path, "{\"a\": 1}");
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
  ASSERT_TRUE(f.vault.put("b", bytes_of("2")));
  EXPECT_EQ(f.vault.get("b"), "2");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(f.data)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex("vault\\.json\\.corrupt-[0-9a-f]{8}"))) << names[1];
  EXPECT_EQ(testing::read_file(f.data / names[1]), "{\"a\": 1}");

  testing::write_file(f.vault_path, "garbage");
  ASSERT_TRUE(f.vault.remove("b"));
  EXPECT_EQ(testing::read_file(f.vault_path), "{}");
}

TEST(KeyVaultTest, AVaultThatCannotBeReadIsNeverWrittenOver) {
  VaultFixture f;
  std::filesystem::create_directory(f.vault_path);
  testing::write_file(f.vault_path / "inside", "keep");
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
  const auto put = f.vault.put("a", bytes_of("1"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), std::error_code(EISDIR, std::system_category()).message());
  const auto removed = f.vault.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), put.error());
  EXPECT_EQ(testing::read_file(f.vault_path / "inside"), "keep");
}

TEST(KeyVaultTest, AFailedWriteIsTheSystemsText) {
  VaultFixture f;
  DpapiVault nowhere(f.dir / "no-such-folder" / "vault.json", f.keys / "user-protect.key");
  const auto put = nowhere.put("a", bytes_of("1"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), std::error_code(ENOENT, std::system_category()).message());
  const auto removed = nowhere.remove("a");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), put.error());
}

TEST(KeyVaultTest, NoSecretBytesReachAnyFile) {
  VaultFixture f;
  const std::string secret = "sk_live_RECOGNISABLE_4f2a9c";
  ASSERT_TRUE(f.vault.put("stripe-main", bytes_of(secret)));
  ASSERT_EQ(f.vault.get("stripe-main"), secret);
  // A failing put leaves a log line; it must not carry the value either.
  ::chmod((f.keys / "user-protect.key").c_str(), 0644);
  ASSERT_FALSE(f.vault.put("again", bytes_of(secret)));
  ::chmod((f.keys / "user-protect.key").c_str(), 0600);

  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f.dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = testing::read_file(entry.path());
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("RECOGNISABLE"), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 3u);  // vault.json, the user key and the log
}

TEST(StandinTest, NewStandinsAreFreshAndEntered) {
  StandinMap map;
  const std::string a = new_standin(map, "gmail", "connect-1");
  const std::string b = new_standin(map, "gmail", "connect-1");
  const std::regex form("korva-standin-[0-9a-f]{40}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_EQ(a.size(), 54u);
  EXPECT_NE(a, b);
  ASSERT_EQ(map.entries.size(), 2u);
  EXPECT_EQ(map.entries.at(a), (StandinEntry{"gmail", "connect-1"}));
  // A new map, as after a restart, knows none of them.
  StandinMap restarted;
  EXPECT_EQ(restarted.entries.count(a), 0u);
}

}  // namespace
}  // namespace korva
