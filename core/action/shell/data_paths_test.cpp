#include "core/action/shell/data_paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

DataPaths of(std::vector<std::string> words, const std::string& cwd) { return data_paths(words, cwd); }

// A list or a patch is read only from a file the line names plainly: a
// word the shell builds (a variable, a substitution, a wildcard), the
// input or a device leaves the command unreadable, even where a file of
// that very spelling lies in the folder.
TEST(DataPaths, ListsAndPatchesAreReadOnlyFromPlainlyNamedFiles) {
  testing::TempDir dir;
  const std::string cwd = dir.path().string();
  const std::string patch = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-a\n+b\n";
  testing::write_file(dir.path() / "fix.diff", patch);
  testing::write_file(dir.path() / "list.txt", "notes.txt\n");
  for (const char* spelled : {"$P", "`cat x`", "*.diff", "f?x.diff"}) {
    testing::write_file(dir.path() / spelled, patch);
    testing::write_file(dir.path() / (std::string(spelled) + ".list"), "notes.txt\n");
  }

  const DataPaths plain = of({"patch", "-p1", "-i", "fix.diff"}, cwd);
  EXPECT_FALSE(plain.unreadable);
  EXPECT_FALSE(plain.written.empty());
  const DataPaths list = of({"xargs", "-a", "list.txt", "cat"}, cwd);
  EXPECT_FALSE(list.unreadable);
  EXPECT_EQ(list.paths, std::vector<std::string>{"notes.txt"});

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"patch", "-p1", "-i", "$P"},
           {"patch", "-p1", "-i", "`cat x`"},
           {"git", "apply", "*.diff"},
           {"patch", "-i", "f?x.diff"},
           {"patch", "-i", "/dev/stdin"},
           {"xargs", "-a", "$P.list", "cat"},
           {"xargs", "-a", "/proc/self/fd/0", "cat"},
       }) {
    EXPECT_TRUE(of(words, cwd).unreadable) << words.back();
  }
}

// Programs that take their list of files from their input, from a list
// file by their own spelling, or from a file of starting points: the names
// are read from the file the input is redirected from or the option names;
// from a pipe or the terminal they cannot be.
TEST(DataPaths, ListsTakenFromTheInputOrByOtherSpellingsAreRead) {
  testing::TempDir dir;
  const std::string cwd = dir.path().string();
  testing::write_file(dir.path() / "list.txt", "/home/u/.ssh/id_ed25519\n");
  testing::write_file(dir.path() / "list0", std::string("/home/u/.ssh/id_ed25519") + '\0');
  using Words = std::vector<std::string>;
  for (const Words& words : std::vector<Words>{
           {"xargs", "cat", "<", "list.txt"},
           {"xargs", "-I{}", "cat", "{}", "<list.txt"},
           {"xargs", "-0", "cat", "<", "list0"},
           {"zip", "-@", "out.zip", "<", "list.txt"},
           {"zip", "out.zip", "--names-stdin", "<", "list.txt"},
           {"cpio", "-ov", "-H", "newc", "<", "list.txt"},
           {"cpio", "--create", "<", "list.txt"},
           {"7z", "a", "x.7z", "@list.txt"},
           {"7za", "a", "x.7z", "-i@list.txt"},
           {"find", "-files0-from", "list0", "-exec", "cat", "{}", "+"},
       }) {
    const DataPaths d = of(words, cwd);
    EXPECT_FALSE(d.unreadable) << words[0] << " " << words[1];
    EXPECT_EQ(d.paths, Words{"/home/u/.ssh/id_ed25519"}) << words[0] << " " << words[1];
  }
  // The same programs fed by a pipe name no list of their own here, and
  // a list given outright is not looked for in the input.
  EXPECT_TRUE(of({"xargs", "cat"}, cwd).paths.empty());
  EXPECT_TRUE(of({"xargs", "-a", "list.txt", "cat", "<", "other"}, cwd).paths.size() == 1);
  EXPECT_TRUE(of({"zip", "-@", "out.zip", "<", "missing"}, cwd).unreadable);
  EXPECT_TRUE(of({"find", "-files0-from", "-"}, cwd).unreadable);
}

// Archives whose members keep their absolute names and ../ parts may write
// anywhere: where they land cannot be told. Unpackers that keep members in
// their folder unpack there.
TEST(DataPaths, MembersThatMayLandAnywhereMakeTheUnpackingUnreadable) {
  using Words = std::vector<std::string>;
  for (const Words& words : std::vector<Words>{
           {"tar", "-xPf", "a.tar"},
           {"tar", "xPf", "a.tar"},
           {"tar", "--absolute-names", "-xf", "a.tar"},
           {"bsdtar", "-x", "-P", "-f", "a.tar"},
           {"cpio", "-idm"},
           {"cpio", "--extract", "-D", "out"},
           {"pax", "-rf", "a.tar"},
           {"unzip", "-:o", "a.zip"},
           {"7z", "x", "-spf", "a.7z"},
           {"python3", "-m", "tarfile", "-e", "a.tar", "out"},
       }) {
    EXPECT_TRUE(of(words, "/w").unreadable) << words[0] << " " << words[1];
  }
  struct Kept {
    Words words;
    std::string folder;
  };
  for (const Kept& k : std::vector<Kept>{
           {{"cpio", "-id", "--no-absolute-filenames", "-D", "out"}, "out"},
           {{"tar", "-xf", "a.tar", "-C", "out"}, "out"},
           {{"python3", "-m", "zipfile", "-e", "a.zip", "~/.config"}, "~/.config"},
           {{"dpkg-deb", "-x", "a.deb", "/home/u"}, "/home/u"},
           {{"7z", "x", "a.7z", "-o/home/u"}, "/home/u"},
       }) {
    const DataPaths d = of(k.words, "/w");
    EXPECT_FALSE(d.unreadable) << k.words[0];
    EXPECT_EQ(d.unpack_folders, Words{k.folder}) << k.words[0];
  }
  // Making an archive unpacks nothing.
  EXPECT_TRUE(of({"tar", "-cPf", "a.tar", "src"}, "/w").unpack_folders.empty());
}

// An uncompressed tar or a zip is listed now: its members are the files
// the unpacking writes, in the folder it unpacks into; links count by where
// they point. What cannot be listed keeps the folder only.
TEST(DataPaths, ArchivesThatCanBeListedWriteTheirMembers) {
  testing::TempDir dir;
  const std::string cwd = dir.path().string();
  const auto tar_header = [](const std::string& name, char type, const std::string& link, std::size_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    const std::string octal = [&] {
      char buf[12];
      std::snprintf(buf, sizeof buf, "%011zo", size);
      return std::string(buf);
    }();
    h.replace(124, octal.size(), octal);
    h[156] = type;
    h.replace(157, link.size(), link);
    h.replace(257, 6, std::string("ustar\0", 6));
    return h;
  };
  std::string tar = tar_header(".claude/settings.local.json", '0', "", 2) + std::string("{}") + std::string(510, '\0');
  tar += tar_header("run", '2', "/home/u/.bashrc", 0);
  tar += std::string(1024, '\0');
  testing::write_file(dir.path() / "a.tar", tar);
  std::string zip;
  const std::string name = ".git/hooks/pre-commit";
  std::string entry = std::string("PK\x01\x02", 4) + std::string(24, '\0');
  entry += static_cast<char>(name.size());
  entry += std::string(17, '\0');
  entry += name;
  std::string end = std::string("PK\x05\x06", 4) + std::string(6, '\0');
  end += std::string("\x01\x00", 2);
  end += static_cast<char>(entry.size());
  end += std::string(3, '\0');
  end += std::string(6, '\0');  // the directory at offset 0, no comment
  testing::write_file(dir.path() / "a.zip", entry + end);

  using Words = std::vector<std::string>;
  const DataPaths t = of({"tar", "xf", "a.tar"}, cwd);
  EXPECT_EQ(t.written, (Words{"./.claude/settings.local.json", "./run", "/home/u/.bashrc"}));
  EXPECT_TRUE(t.unpack_folders.empty());
  EXPECT_EQ(of({"tar", "-x", "--file=a.tar", "-C", "out"}, cwd).written.front(), "out/.claude/settings.local.json");
  const DataPaths z = of({"unzip", "-o", "a.zip", "-d", "lib"}, cwd);
  EXPECT_EQ(z.written, Words{"lib/.git/hooks/pre-commit"});
  EXPECT_EQ(of({"jar", "xf", "a.zip"}, cwd).written, Words{"./.git/hooks/pre-commit"});
  EXPECT_EQ(of({"python3", "-m", "zipfile", "-e", "a.zip", "."}, cwd).written, Words{"./.git/hooks/pre-commit"});
  // Listing an archive writes nothing.
  for (const Words& words : std::vector<Words>{{"unzip", "-l", "a.zip"}, {"unzip", "-p", "a.zip"}, {"tar", "tf", "a.tar"}}) {
    const DataPaths listed = of(words, cwd);
    EXPECT_TRUE(listed.written.empty() && listed.unpack_folders.empty()) << words[1];
  }
  // Not an archive that can be listed: the folder it unpacks into.
  testing::write_file(dir.path() / "b.tgz", "\x1f\x8b compressed");
  const DataPaths g = of({"tar", "xzf", "b.tgz", "-C", "vendor"}, cwd);
  EXPECT_TRUE(g.written.empty());
  EXPECT_EQ(g.unpack_folders, Words{"vendor"});
}

// A file a step prints as names for a later step: its lines and its
// blank-separated words, or nothing that can be told.
TEST(DataPaths, ListedNamesAreTheFilesLinesAndWords) {
  testing::TempDir dir;
  const std::string cwd = dir.path().string();
  testing::write_file(dir.path() / "list.txt", "a b\nc\n");
  const DataPaths d = listed_names("list.txt", cwd);
  EXPECT_FALSE(d.unreadable);
  EXPECT_EQ(d.paths, (std::vector<std::string>{"a b", "c", "a", "b"}));
  EXPECT_TRUE(listed_names("missing.txt", cwd).unreadable);
  EXPECT_TRUE(listed_names("", cwd).unreadable);
  EXPECT_TRUE(listed_names("list.txt", "").unreadable);
}

}  // namespace
}  // namespace korva
