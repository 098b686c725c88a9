#include "core/broker/services/key_vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "core/broker/services/standin.hpp"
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

// A vault.json that does not read may hold keys the person wants back: it is
// never written over nor set aside by a put, only by the person's choice to
// start a new vault, which keeps the old file whole under a dated name.
TEST(KeyVaultTest, AVaultThatDoesNotReadIsNeverReplacedUntilThePersonStartsANewOne) {
  VaultFixture f;
  testing::write_file(f.vault_path, "{\"a\": 1}");
  EXPECT_EQ(f.vault.get("a"), std::nullopt);
  const auto put = f.vault.put("b", bytes_of("2"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error(), "the key vault is broken: vault.json does not read as a vault");
  EXPECT_FALSE(f.vault.remove("b"));
  EXPECT_EQ(f.vault.broken(), "vault.json does not read as a vault");
  EXPECT_EQ(testing::read_file(f.vault_path), "{\"a\": 1}");

  const auto started = f.vault.start_new(1'800'000'000);  // 2027-01-15 08:00:00 UTC
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, "vault.json.old-20270115-080000");
  EXPECT_EQ(testing::read_file(f.data / *started), "{\"a\": 1}");
  EXPECT_FALSE(f.vault.broken());
  ASSERT_TRUE(f.vault.put("b", bytes_of("2")));
  EXPECT_EQ(f.vault.get("b"), "2");
  // A second new vault in the same second keeps the first one aside too.
  testing::write_file(f.vault_path, "garbage");
  f.vault.check();
  ASSERT_TRUE(f.vault.broken());
  EXPECT_EQ(f.vault.start_new(1'800'000'000).value_or(""), "vault.json.old-20270115-080000-2");
  EXPECT_EQ(testing::read_file(f.data / "vault.json.old-20270115-080000-2"), "garbage");
}

// The vault and the user's key are looked at together at start: every way
// they fail to hold together is named, and the vault refuses every call
// (no key is made afresh over values sealed under a lost one) and leaves
// both files as found.
TEST(KeyVaultTest, TheCheckAtStartNamesEveryWayTheVaultAndKeyDoNotHoldTogether) {
  struct Case {
    std::string name;
    std::function<void(VaultFixture&)> damage;
    std::string broken;  // empty: the vault works
  };
  const std::filesystem::path key_name = "user-protect.key";
  const std::vector<Case> cases = {
      {"intact", [](VaultFixture&) {}, ""},
      {"no vault and no key", [&](VaultFixture& f) {
         std::filesystem::remove(f.vault_path);
         std::filesystem::remove(f.keys / key_name);
       }, ""},
      {"garbage", [](VaultFixture& f) { testing::write_file(f.vault_path, "\x01\x02garbage"); },
       "vault.json does not read as a vault"},
      {"zeroed", [](VaultFixture& f) { testing::write_file(f.vault_path, std::string(64, '\0')); },
       "vault.json does not read as a vault"},
      {"empty", [](VaultFixture& f) { testing::write_file(f.vault_path, ""); }, "vault.json does not read as a vault"},
      {"cut short", [](VaultFixture& f) {
         const std::string text = testing::read_file(f.vault_path);
         testing::write_file(f.vault_path, text.substr(0, text.size() / 2));
       }, "vault.json does not read as a vault"},
      {"key missing", [&](VaultFixture& f) { std::filesystem::remove(f.keys / key_name); },
       "user key: the key file is missing, and vault.json holds keys sealed under it"},
      {"key of the wrong size", [&](VaultFixture& f) {
         testing::write_file(f.keys / key_name, "short");
         ::chmod((f.keys / key_name).c_str(), 0600);
       },
       "user key: the key file is not 32 bytes"},
      {"key open to others", [&](VaultFixture& f) { ::chmod((f.keys / key_name).c_str(), 0644); },
       "user key: the key file is open to other users"},
      {"another key", [&](VaultFixture& f) {
         std::filesystem::remove(f.keys / key_name);
         testing::write_file(f.keys / key_name, std::string(32, 'k'));
         ::chmod((f.keys / key_name).c_str(), 0600);
       }, "user key: the key file does not open what vault.json holds (a, b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    ASSERT_TRUE(f.vault.put("a", bytes_of("1")));
    ASSERT_TRUE(f.vault.put("b", bytes_of("2")));
    c.damage(f);
    const auto digest = [](const std::filesystem::path& p) {
      return std::filesystem::exists(p) ? testing::read_file(p) : std::string("none");
    };
    const std::string vault_before = digest(f.vault_path);
    const std::string key_before = digest(f.keys / key_name);
    f.vault.check();
    EXPECT_EQ(f.vault.broken().value_or(""), c.broken);
    if (c.broken.empty()) continue;
    EXPECT_FALSE(f.vault.put("c", bytes_of("3")));
    EXPECT_FALSE(f.vault.remove("a"));
    EXPECT_EQ(f.vault.get("a"), std::nullopt);
    EXPECT_EQ(digest(f.vault_path), vault_before);
    EXPECT_EQ(digest(f.keys / key_name), key_before);

    // The person starts a new vault: the old file (and an unfit key) kept
    // aside, the vault empty and working under a fit key.
    const auto started = f.vault.start_new(1'800'000'000);
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(f.vault.broken());
    ASSERT_TRUE(f.vault.put("c", bytes_of("3")));
    EXPECT_EQ(f.vault.get("c"), "3");
    if (vault_before != "none") EXPECT_EQ(testing::read_file(f.data / *started), vault_before);
  }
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
