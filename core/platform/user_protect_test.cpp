#include "core/platform/user_protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(UserProtectTest, KeyPathFollowsTheConfigurationFolder) {
  {
    testing::EnvGuard xdg("XDG_CONFIG_HOME", "/srv/cfg");
    EXPECT_EQ(user_protect_key_path(), std::filesystem::path("/srv/cfg/halvion-korva/user-protect.key"));
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
    testing::EnvGuard xdg("XDG_CONFIG_HOME", "relative/cfg");
    testing::EnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(user_protect_key_path(), std::filesystem::path("/home/someone/.config/halvion-korva/user-protect.key"));
  }
  {
    testing::EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
    testing::EnvGuard home("HOME", "/home/someone");
    EXPECT_EQ(user_protect_key_path(), std::filesystem::path("/home/someone/.config/halvion-korva/user-protect.key"));
  }
}

TEST(UserProtectTest, MakesAPrivateKeyOnFirstProtectAndOpensWhatItSealed) {
  TempDir dir;
  const auto key_path = dir / "cfg" / "halvion-korva" / "user-protect.key";
  const UserProtect protect(key_path);

  // Opening never makes a key.
  EXPECT_FALSE(protect.unprotect(Bytes(40, 1)));
  EXPECT_FALSE(std::filesystem::exists(key_path.parent_path()));

  const Bytes secret = bytes_of("sk-live-recognisable-0123");
  const auto sealed = protect.protect(secret);
  ASSERT_TRUE(sealed) << sealed.error();
  ASSERT_EQ(sealed->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ((*sealed)[0], 1);
  EXPECT_EQ(std::search(sealed->begin(), sealed->end(), secret.begin(), secret.end()), sealed->end());
  EXPECT_EQ(protect.unprotect(*sealed), secret);

  EXPECT_EQ(std::filesystem::file_size(key_path), 32u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(mode_of(key_path.parent_path()), 0700u);
  // Only the key is left in its folder: the temporary file it was made in
  // is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path.parent_path()), {}), 1);

  // A second seal of the same bytes differs (a fresh nonce) and still opens;
  // the key is kept.
  const std::string key_before = testing::read_file(key_path);
  const auto again = protect.protect(secret);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(protect.unprotect(*again), secret);
  EXPECT_EQ(testing::read_file(key_path), key_before);
  EXPECT_TRUE(protect.protect({}).has_value());
}

TEST(UserProtectTest, AnotherKeyOrADamagedValueOpensNothing) {
  TempDir dir;
  const UserProtect mine(dir / "a" / "user-protect.key");
  const UserProtect theirs(dir / "b" / "user-protect.key");
  const Bytes sealed = mine.protect(bytes_of("secret")).value();
  ASSERT_TRUE(theirs.protect(bytes_of("x")).has_value());
  EXPECT_FALSE(theirs.unprotect(sealed));

  Bytes other_version = sealed;
  other_version[0] = 2;
  EXPECT_FALSE(mine.unprotect(other_version));
  EXPECT_FALSE(mine.unprotect(std::span(sealed).first(1 + 12 + 15)));
  Bytes flipped = sealed;
  flipped.back() ^= 0x80;
  EXPECT_FALSE(mine.unprotect(flipped));
}

TEST(UserProtectTest, AnUnfitKeyFileIsNeverUsedNorReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"31 bytes", [](const auto& p) { testing::write_file(p, std::string(31, 'k')); }},
      {"33 bytes", [](const auto& p) { testing::write_file(p, std::string(33, 'k')); }},
      {"readable by the group",
       [](const auto& p) {
         testing::write_file(p, std::string(32, 'k'));
         ::chmod(p.c_str(), 0640);
       }},
      {"readable by others",
       [](const auto& p) {
         testing::write_file(p, std::string(32, 'k'));
         ::chmod(p.c_str(), 0604);
       }},
      {"a symbolic link to a good key",
       [](const auto& p) {
         const auto target = p.parent_path() / "real.key";
         testing::write_file(target, std::string(32, 'k'));
         ::chmod(target.c_str(), 0600);
         std::filesystem::create_symlink(target, p);
       }},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto key_path = dir / "user-protect.key";
    // A value sealed under a good key first, so "gives none" is tested
    // against something that opened before.
    const UserProtect protect(key_path);
    const Bytes sealed = protect.protect(bytes_of("secret")).value();
    std::filesystem::remove(key_path);
    c.make(key_path);
    const auto before = std::filesystem::symlink_status(key_path).type();
    const std::string content = std::filesystem::is_regular_file(key_path) ? testing::read_file(key_path) : "";

    const auto result = protect.protect(bytes_of("new secret"));
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().starts_with("user key: ")) << c.what << ": " << result.error();
    EXPECT_EQ(result.error().find("secret"), std::string::npos) << c.what;
    EXPECT_FALSE(protect.unprotect(sealed)) << c.what;
    EXPECT_EQ(std::filesystem::symlink_status(key_path).type(), before) << c.what;
    if (std::filesystem::is_regular_file(key_path)) {
      EXPECT_EQ(testing::read_file(key_path), content) << c.what;
    }
  }
}

TEST(UserProtectTest, AKeyOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  const auto key_path = dir / "user-protect.key";
  const UserProtect protect(key_path);
  const Bytes sealed = protect.protect(bytes_of("secret")).value();
  ASSERT_EQ(::chown(key_path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(protect.protect(bytes_of("x")));
  EXPECT_FALSE(protect.unprotect(sealed));
}

TEST(UserProtectTest, TwoProcessesMakingTheKeyAtOnceShareOne) {
  // Several children race to make the key; every value any of them sealed
  // must open under the one key that won.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const auto key_path = dir / "k" / "user-protect.key";
    const auto out = dir / "sealed";
    std::filesystem::create_directory(out);
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const auto sealed = UserProtect(key_path).protect(bytes_of("shared"));
        if (!sealed) ::_exit(1);
        testing::write_file(out / std::to_string(i), std::string(sealed->begin(), sealed->end()));
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const UserProtect protect(key_path);
    for (int i = 0; i < 4; ++i) {
      const std::string text = testing::read_file(out / std::to_string(i));
      EXPECT_EQ(protect.unprotect(Bytes(text.begin(), text.end())), bytes_of("shared")) << round << " " << i;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_path.parent_path()), {}), 1);
  }
}

}  // namespace
}  // namespace korva
