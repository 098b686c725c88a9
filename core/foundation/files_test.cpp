#include "core/foundation/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

fs::path tmp_sibling(const fs::path& path) {
  fs::path tmp = path;
  tmp += ".tmp";
  return tmp;
}

// Runs a test body with a permissive umask, so a mode that comes out private
// is private because we asked for it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FilesTest, WriteFileAtomicCreatesAndReplaces) {
  TempDir dir;
  const fs::path target = dir / "second_key_state.json";

  ASSERT_TRUE(write_file_atomic(target, std::string_view("{\"a\":1}")));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));

  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF, '\n'};
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(read_file(target), std::string("\0\1\xFF\n", 4));

  ASSERT_TRUE(write_file_atomic(target, std::string_view()));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));
}

TEST(FilesTest, FailedRenameLeavesTargetIntactAndNoSibling) {
  TempDir dir;
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir / "daemon.json";
  fs::create_directory(target);
  write_file(target / "inside", "keep me");

  auto result = write_file_atomic(target, std::string_view("new"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), std::errc::is_a_directory);
  EXPECT_FALSE(result.error().text().empty());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(target / "inside"), "keep me");
  EXPECT_FALSE(fs::exists(tmp_sibling(target)));
}

TEST(FilesTest, MissingParentFolderIsAnError) {
  TempDir dir;
  const fs::path target = dir / "missing" / "file.json";
  auto result = write_file_atomic(target, std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FilesTest, LeftoverSiblingIsReplacedNotFollowed) {
  TempDir dir;
  const fs::path target = dir / "relay-unpair.json";
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere, "untouched");
  fs::create_symlink(elsewhere, tmp_sibling(target));

  ASSERT_TRUE(write_file_atomic(target, std::string_view("data")));
  EXPECT_EQ(read_file(target), "data");
  EXPECT_EQ(read_file(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_sibling(target))));
}

TEST(FilesTest, SecretFileIsPrivateFromTheStart) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path target = dir / "owner.key";
  // A world-readable leftover under the temporary name must not lend its mode.
  write_file(tmp_sibling(target), "old");
  fs::permissions(tmp_sibling(target), fs::perms(0666));

  ASSERT_TRUE(write_secret_file_atomic(target, "secret"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_file(target), "secret");

  // A secret written over a readable file replaces it with a private one.
  const fs::path loose = dir / "connector.token";
  write_file(loose, "old");
  fs::permissions(loose, fs::perms(0644));
  ASSERT_TRUE(write_secret_file_atomic(loose, "new"));
  EXPECT_EQ(mode_of(loose), 0600u);
}

TEST(FilesTest, ReadFileText) {
  TempDir dir;
  write_file(dir / "f", std::string("a\0b\xFF", 4));
  auto text = read_file_text(dir / "f");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("a\0b\xFF", 4));

  auto missing = read_file_text(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(FilesTest, CreatePrivateDirMakesEveryNewFolder0700) {
  TempDir dir;
  const mode_t old = ::umask(0);
  const fs::path nested = dir / "a" / "b" / "c";
  fs::create_directory(dir / "a");
  fs::permissions(dir / "a", fs::perms(0755));
  auto made = create_private_dir(nested);
  const auto again = create_private_dir(nested);  // an existing folder is fine
  ::umask(old);

  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(again);
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0755));  // existing one untouched
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(nested).permissions(), fs::perms::owner_all);
}

TEST(FilesTest, CreatePrivateDirReportsFailures) {
  TempDir dir;
  korva::testing::write_file(dir / "file", "x");
  auto on_file = create_private_dir(dir / "file");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error(), std::errc::not_a_directory);

  auto below_file = create_private_dir(dir / "file" / "sub");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), std::errc::not_a_directory);

  EXPECT_FALSE(create_private_dir(""));
}

TEST(FilesTest, ConstantTimeEq) {
  const std::string token = "3f" + std::string(62, 'a');
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {token, token, true},
      {"", "", true},
      {token, token + "0", false},
      {token, token + std::string(1000, 'x'), false},
      {token + "0", token, false},
      {"", "a", false},
      {"a", "", false},
      {"x" + token.substr(1), token, false},                    // first byte differs
      {token.substr(0, 63) + "b", token, false},                // last byte differs
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // bytes after a NUL count
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_eq(c.a, c.b), c.equal) << c.a.size() << " vs " << c.b.size();
  }
}

}  // namespace
}  // namespace korva
