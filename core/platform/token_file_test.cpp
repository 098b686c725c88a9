#include "core/platform/token_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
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

bool is_lower_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(TokenFileTest, ValidTokenFileIsUsedAsItIs) {
  TempDir dir;
  const std::string upper(64, 'A');
  const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'e');
  const std::pair<std::string, std::string> cases[] = {
      {upper + "\n", upper},
      {"  " + mixed + " \r\n\t", mixed},
      {"\xC2\xA0" + upper, upper},  // Unicode white space is trimmed too
  };
  for (const auto& [content, token] : cases) {
    const fs::path path = dir / "daemon.token";
    write_file(path, content);
    const ino_t before = inode_of(path);
    auto loaded = load_or_create_token(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, token);
    // Nothing rewritten: same file, same bytes.
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(read_file(path), content);
  }
}

TEST(TokenFileTest, InvalidTokenFileIsReplaced) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const std::string cases[] = {
      std::string(63, 'a'),
      std::string(63, 'a') + "g",
      std::string(65, 'a'),
      std::string(32, 'a') + " " + std::string(32, 'a'),
      "",
      "\n",
  };
  for (const std::string& content : cases) {
    const fs::path path = dir / "daemon.token";
    write_file(path, content);
    fs::permissions(path, fs::perms(0644));
    auto token = load_or_create_token(path);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_TRUE(is_lower_hex64(*token)) << *token;
    EXPECT_EQ(read_file(path), *token);  // no line break
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(tmp_sibling(path)));
  }
}

TEST(TokenFileTest, MissingTokenFileIsCreatedInPrivateFolders) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path path = dir / "home" / "Korva" / "connector.token";
  auto first = load_or_create_token(path);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(is_lower_hex64(*first));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "home"), 0700u);
  EXPECT_EQ(mode_of(dir / "home" / "Korva"), 0700u);

  // The next start finds the same token; a second file gets a different one.
  auto again = load_or_create_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other = load_or_create_token(dir / "home" / "Korva" / "daemon.token");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(TokenFileTest, TokenErrorsAreReturned) {
  TempDir dir;
  // The parent "folder" is a file: it cannot be created.
  write_file(dir / "plain", "x");
  auto no_folder = load_or_create_token(dir / "plain" / "daemon.token");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().text(), "Not a directory");

}

// A folder, a pipe or a link in the token's place is never read through nor
// written through: it is moved aside whole and a fresh token made.
TEST(TokenFileTest, WhatStandsInTheTokensPlaceIsMovedAsideAsFound) {
  TempDir outside;
  write_file(outside / "theirs", std::string(64, 'a'));
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link out", [&](const fs::path& p) { fs::create_symlink(outside / "theirs", p); }},
      {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path path = dir / "daemon.token";
    plant(path);
    const fs::file_type before = fs::symlink_status(path).type();
    auto token = load_or_create_token(path);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_TRUE(is_lower_hex64(*token));
    EXPECT_EQ(read_file(path), *token);
    EXPECT_EQ(mode_of(path), 0600u);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().starts_with("daemon.token.damaged-")) {
        kept = fs::symlink_status(entry.path()).type() == before;
      }
    }
    EXPECT_TRUE(kept);
  }
  EXPECT_EQ(read_file(outside / "theirs"), std::string(64, 'a'));
}

}  // namespace
}  // namespace korva
