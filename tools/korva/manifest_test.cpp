// Installation manifests: what the tool writes, and which manifests the
// uninstall trusts enough to act on.

#include "tools/korva/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::TempDir;
using korva::testing::write_file;

// Valid in form only: 64 lower-case hex letters, which is all the parser looks at.
const std::string kSha(64, 'a');
const std::string kSha2(64, 'b');

// A manifest that passes every check, so each test can change one thing. `path` and `target`
// differ as they do for a linked settings file, and the agent has no earlier digest, which puts a
// null in the text.
Manifest sample() {
  Manifest m;
  m.kind = "claude-code";
  m.client = "claude-code";
  m.created = 1760000000;
  m.seq = 1;
  m.files.push_back(ManifestFile{"/home/a/.claude/settings.json", "/home/a/dots/settings.json", true, kSha, kSha2,
                                 "original-1", 0640});
  m.agents.push_back(ManifestAgent{"claude-code", kSha2, std::nullopt});
  return m;
}

TEST(Manifest, WrittenWithTheMembersTheOverviewReadsAndReadBack) {
  const std::string text = manifest_text(sample());
  // Pins the order of the first members and the two-space indent.
  EXPECT_TRUE(
      text.starts_with("{\n  \"kind\": \"claude-code\",\n  \"client\": \"claude-code\",\n  \"fail_open\": false,"))
      << text;
  auto back = parse_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Comparing the texts covers every written member at once; the two checks after it show that the
  // values also landed in the right fields.
  EXPECT_EQ(manifest_text(*back), text);
  EXPECT_EQ(back->files[0].mode, 0640u);
  EXPECT_EQ(back->files[0].target, "/home/a/dots/settings.json");
}

TEST(Manifest, RefusesManifestsThatWouldSendTheUninstallAstray) {
  const std::string good = manifest_text(sample());
  // Replaces the first match only, so the edit of kSha2 hits the file's `written_sha256`, which is
  // written before the agent's `token_sha256`. A pattern that is not found is reported, as the
  // case would otherwise test an unchanged manifest.
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Apart from the last two texts, each case breaks one rule of an otherwise good manifest. 416 is
  // 0640 in decimal, and 4096 is one more than the highest mode allowed, 07777. The empty copy
  // name fails because the entry says the file existed.
  const std::string cases[] = {
      edited("\"original-1\"", "\"../../.ssh/id_ed25519\""),
      edited("\"original-1\"", "\"\""),
      edited("\"/home/a/.claude/settings.json\"", "\"relative/settings.json\""),
      edited("\"fail_open\": false", "\"fail_open\": \"false\""),
      edited("\"fail_open\": false", "\"fail_open\": false, \"fail_open\": true"),
      edited("\"mode\": 416", "\"mode\": 4096"),
      edited("\"mode\": 416", "\"mode\": -1"),
      edited(kSha2, "B" + kSha2.substr(1)),
      edited("\"previous_token_sha256\": null", "\"previous_token_sha256\": 5"),
      "[]",
      "",
  };
  for (const std::string& text : cases) EXPECT_FALSE(parse_manifest(text).has_value()) << text;
}

TEST(Manifest, FailOpenIsReadPerClientAsTheOverviewReadsIt) {
  TempDir dir;
  const auto put = [&](std::string_view folder, std::string_view text) {
    std::filesystem::create_directories(dir / "backups" / folder);
    write_file(dir / "backups" / folder / "manifest.json", text);
  };
  // These texts lack most of the required members, which is why the last check of this test finds
  // no installations although the fail-open question is answered from them.
  put("a", R"({"kind":"claude-code","fail_open":false})");
  put("b", R"({"kind":"mcp","client":"cursor","fail_open":true})");
  put("c", "not json");
  EXPECT_FALSE(installation_fails_open(dir.path(), "claude-code"));
  EXPECT_TRUE(installation_fails_open(dir.path(), "mcp:cursor"));
  // Any kind the overview does not know is Claude Code's.
  put("d", R"({"kind":"something","fail_open":true})");
  // Folder "a" still says false for the same client; one true among them is enough.
  EXPECT_TRUE(installation_fails_open(dir.path(), "claude-code"));
  EXPECT_FALSE(installation_fails_open(dir / "missing", "claude-code"));
  // Only whole, readable manifests are installations.
  EXPECT_TRUE(read_installations(dir.path()).empty());
}

TEST(Manifest, InstallationsOfOneSecondAreOrderedBySequenceNotByName) {
  TempDir dir;
  // Written out of order and with one time for all, so the folder names differ only in their
  // random part and could match the order of `seq` only by chance.
  for (std::uint64_t seq : {2u, 1u, 3u}) {
    auto folder = create_installation_folder(dir.path(), 1760000000);
    ASSERT_TRUE(folder.has_value());
    Manifest m = sample();
    m.seq = seq;
    ASSERT_TRUE(write_manifest(*folder, m).has_value());
  }
  const auto installs = read_installations(dir.path());
  ASSERT_EQ(installs.size(), 3u);
  EXPECT_EQ(installs[0].manifest.seq, 1u);
  EXPECT_EQ(installs[2].manifest.seq, 3u);
  // The highest number present is 3, whichever folder was written last.
  EXPECT_EQ(next_installation_seq(dir.path()), 4u);
}

TEST(Manifest, NewFoldersArePrivateAndNeverShared) {
  TempDir dir;
  auto a = create_installation_folder(dir.path(), 1760000000);
  auto b = create_installation_folder(dir.path(), 1760000000);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // The time is the same for both, so only the random part can tell them apart.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // 1760000000 falls on 9 October 2025 in UTC; the prefix would not be certain if the label used
  // local time.
  EXPECT_TRUE(a->filename().string().starts_with("20251009-"));
}

}  // namespace
}  // namespace korva
