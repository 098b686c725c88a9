#include "core/foundation/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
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

// Names in the folder that a write left behind under a temporary name.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp") != std::string::npos) out.push_back(name);
  }
  return out;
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
  EXPECT_TRUE(leftovers(dir.path()).empty());

  const std::vector<std::uint8_t> bytes = {0, 1, 0xFF, '\n'};
  ASSERT_TRUE(write_file_atomic(target, bytes));
  EXPECT_EQ(read_file(target), std::string("\0\1\xFF\n", 4));

  ASSERT_TRUE(write_file_atomic(target, std::string_view()));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_TRUE(leftovers(dir.path()).empty());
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
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FilesTest, MissingParentFolderIsAnError) {
  TempDir dir;
  const fs::path target = dir / "missing" / "file.json";
  auto result = write_file_atomic(target, std::string_view("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FilesTest, ALinkInTheFilesPlaceIsReplacedNeverWrittenThrough) {
  TempDir dir;
  TempDir outside;
  const fs::path elsewhere = outside / "elsewhere";
  write_file(elsewhere, "untouched");
  // The temporary names of an earlier run, as links, are not reused either.
  const fs::path target = dir / "broker-ca.pem";
  fs::create_symlink(elsewhere, target);
  fs::create_symlink(elsewhere, dir / "broker-ca.pem.tmp");

  ASSERT_TRUE(write_file_atomic(target, std::string_view("data")));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "data");
  EXPECT_EQ(read_file(elsewhere), "untouched");
}

TEST(FilesTest, EveryFileIsPrivateFromTheStartWhateverTheUmask) {
  TempDir dir;
  ScopedUmask open_umask(0);
  for (const bool secret : {false, true}) {
    const fs::path target = dir / (secret ? "owner.key" : "agents.json");
    ASSERT_TRUE(secret ? write_secret_file_atomic(target, "secret") : write_file_atomic(target, std::string_view("x")));
    EXPECT_EQ(mode_of(target), 0600u);
    // Written over a readable file, the new one is private.
    fs::permissions(target, fs::perms(0644));
    ASSERT_TRUE(secret ? write_secret_file_atomic(target, "new") : write_file_atomic(target, std::string_view("y")));
    EXPECT_EQ(mode_of(target), 0600u);
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(FilesTest, AFailureMadeForTestsEndsTheWriteAndLeavesTheFile) {
  TempDir dir;
  const fs::path target = dir / "pass-store.json";
  write_file(target, "old");
  fail_writes_for_tests(target, ENOSPC);
  auto failed = write_file_atomic(target, std::string_view("new"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), std::errc::no_space_on_device);
  EXPECT_EQ(read_file(target), "old");
  fail_writes_for_tests(target, 0);
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new")));
  EXPECT_EQ(read_file(target), "new");
}

TEST(FilesTest, SecretFileIsPrivateFromTheStart) {
  TempDir dir;
  ScopedUmask open_umask(0);
  const fs::path target = dir / "owner.key";
  // A world-readable leftover under the temporary name must not lend its mode.
  write_file(fs::path(target.string() + ".tmp"), "old");
  fs::permissions(fs::path(target.string() + ".tmp"), fs::perms(0666));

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

  // Sizes on both sides of one read's worth come back whole, byte for byte.
  for (const std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{200000}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    write_file(dir / "sized", bytes);
    EXPECT_EQ(read_file_text(dir / "sized").value(), bytes) << size;
    EXPECT_EQ(read_private_file(dir / "sized").value(), bytes) << size;
  }
  // A file of the kernel says nothing of its size and is read to its end.
  const std::string status = read_file_text("/proc/self/status").value();
  EXPECT_NE(status.find("\nVmRSS:"), std::string::npos);
  EXPECT_TRUE(status.ends_with("\n"));
}

// What can be put in a file's place by a program that can write the folder.
struct PlantedCase {
  const char* name;
  std::function<void(const fs::path& file, const fs::path& outside)> plant;
  const char* reason;  // what the guarded read says of it
};

std::vector<PlantedCase> planted_cases() {
  return {
      {"a link out of the folder",
       [](const fs::path& file, const fs::path& outside) {
         write_file(outside / "secret", "{}");
         fs::create_symlink(outside / "secret", file);
       },
       "it is a symbolic link"},
      {"a pipe", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "it is not a plain file"},
      {"/dev/zero through a link", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); },
       "it is a symbolic link"},
      {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }, "Is a directory"},
      {"a file past its limit",
       [](const fs::path& file, const fs::path&) {
         // Sparse: the size is what counts, not what the disk holds.
         write_file(file, "{");
         fs::resize_file(file, private_file_limit(file.filename().string()) + 1);
       },
       nullptr},
  };
}

TEST(FilesTest, GuardedReadsRefuseWhatIsNotAPlainFileWithinItsLimit) {
  for (const PlantedCase& planted : planted_cases()) {
    for (const char* name : {"agents.json", "daemon.token", "pass-store.json", "grants.jsonl"}) {
      SCOPED_TRACE(std::string(planted.name) + " at " + name);
      TempDir dir;
      TempDir outside;
      const fs::path file = dir / name;
      planted.plant(file, outside.path());

      auto text = read_private_file(file);
      ASSERT_FALSE(text);
      EXPECT_TRUE(text.error().refused());
      const std::string reason =
          planted.reason != nullptr
              ? std::string(planted.reason)
              : "it is larger than " + std::to_string(private_file_limit(name)) + " bytes";
      EXPECT_EQ(text.error().text(), reason);

      // Named once, by its place in the folder.
      bool named = false;
      for (const FileDamage& noted : noted_file_damage()) named = named || (noted.file == file.string() && noted.reason == reason);
      EXPECT_TRUE(named);

      // Appends refuse it too, and nothing outside the folder changes.
      auto appended = open_private_append(file);
      if (appended) {
        // Only a plain file past its limit takes an append.
        EXPECT_EQ(planted.reason, nullptr);
        ::close(*appended);
      }
      if (fs::exists(outside / "secret")) {
        EXPECT_EQ(read_file(outside / "secret"), "{}");
      }
      // Kept exactly as it was found.
      EXPECT_TRUE(fs::exists(fs::symlink_status(file)));
    }
  }
}

TEST(FilesTest, PlainReadsNeverWaitAndStayWithinTheirLimit) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = read_file_text(dir / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "it is not a plain file");

  auto device = read_file_text("/dev/zero");
  ASSERT_FALSE(device);
  EXPECT_TRUE(device.error().refused());

  write_file(dir / "big", std::string(100, 'x'));
  EXPECT_EQ(read_file_text(dir / "big", 99).error().text(), "it is larger than 99 bytes");
  EXPECT_EQ(read_file_text(dir / "big", 100).value(), std::string(100, 'x'));

  // A link the person made elsewhere is followed by the plain read.
  fs::create_symlink(dir / "big", dir / "link");
  EXPECT_TRUE(read_file_text(dir / "link"));
  // Files of the kernel report a size of 0 and are read all the same.
  EXPECT_TRUE(read_file_text("/proc/self/status").value().starts_with("Name:"));
}

TEST(FilesTest, AppendsMakeAPrivateFileAndSqliteFilesAreCheckedFirst) {
  TempDir dir;
  ScopedUmask open_umask(0);
  auto fd = open_private_append(dir / "grants.jsonl");
  ASSERT_TRUE(fd) << fd.error().text();
  ASSERT_EQ(::write(*fd, "a\n", 2), 2);
  ::close(*fd);
  EXPECT_EQ(mode_of(dir / "grants.jsonl"), 0600u);
  EXPECT_EQ(read_file(dir / "grants.jsonl"), "a\n");

  EXPECT_TRUE(check_private_file(dir / "log.db"));
  write_file(dir / "log.db", "");
  EXPECT_TRUE(check_private_file(dir / "log.db"));
  ASSERT_EQ(::mkfifo((dir / "asks.db").c_str(), 0600), 0);
  EXPECT_EQ(check_private_file(dir / "asks.db").error().text(), "it is not a plain file");
  fs::create_symlink(dir / "log.db", dir / "lineage.db");
  EXPECT_EQ(check_private_file(dir / "lineage.db").error().text(), "it is a symbolic link");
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
