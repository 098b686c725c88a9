#include "core/foundation/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/foundation/clock.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedTestClock clock{1700000000};
  fs::path log() const { return log_file_path(dir.path()); }
};

TEST_F(LogFileTest, AppendsOneLinePerNote) {
  EXPECT_EQ(log(), dir / "korvad.log");
  append_log_line(dir.path(), "started");
  clock.advance(5);
  append_log_line(dir.path(), "line one\r\nline two\nthree\r");
  append_log_line(dir.path(), "");
  EXPECT_EQ(read_file(log()),
            "1700000000 started\n"
            "1700000005 line one  line two three \n"
            "1700000005 \n");
}

TEST_F(LogFileTest, CreatesPrivateFolderAndFile) {
  const mode_t old = ::umask(0);
  const fs::path data = dir / "a" / "b";
  append_log_line(data, "x");
  ::umask(old);
  EXPECT_EQ(read_file(data / "korvad.log"), "1700000000 x\n");
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "korvad.log").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFileTest, BrokenUtf8InANoteIsReplaced) {
  append_log_line(dir.path(), "bad \xFF byte");
  EXPECT_EQ(read_file(log()), "1700000000 bad \xEF\xBF\xBD byte\n");
}

// Lines of 100 bytes, then one shorter line, to the given total size.
std::string log_of_size(std::size_t total) {
  std::string text;
  while (text.size() + 100 <= total) text += std::string(99, 'x') + "\n";
  if (text.size() < total) text += std::string(total - text.size() - 1, 'y') + "\n";
  return text;
}

TEST_F(LogFileTest, FileAboveLimitKeepsLinesAfterTheMiddle) {
  const std::string old = log_of_size(262145);
  ASSERT_EQ(old.size(), 262145u);
  write_file(log(), old);
  append_log_line(dir.path(), "after cut");
  // The middle (131072) falls inside the line at 131000..131099: the text
  // after that line's feed is kept.
  EXPECT_EQ(read_file(log()), old.substr(131100) + "1700000000 after cut\n");
}

TEST_F(LogFileTest, FileAtLimitIsNotCut) {
  const std::string old = log_of_size(262144);
  ASSERT_EQ(old.size(), 262144u);
  write_file(log(), old);
  append_log_line(dir.path(), "kept");
  EXPECT_EQ(read_file(log()), old + "1700000000 kept\n");
}

TEST_F(LogFileTest, LineFeedExactlyAtTheMiddleCounts) {
  // 262,146 bytes: the middle is byte 131,073, which is a line feed; the one
  // just before it is not "at or after" the middle.
  std::string old(262146, 'z');
  old[131072] = '\n';
  old[131073] = '\n';
  old[200000] = '\n';
  write_file(log(), old);
  append_log_line(dir.path(), "n");
  EXPECT_EQ(read_file(log()), old.substr(131074) + "1700000000 n\n");
}

TEST_F(LogFileTest, NoLineFeedAfterTheMiddleEmptiesTheFile) {
  std::string old(262145, 'q');
  old[10] = '\n';
  write_file(log(), old);
  append_log_line(dir.path(), "fresh");
  EXPECT_EQ(read_file(log()), "1700000000 fresh\n");
}

TEST_F(LogFileTest, OldLinesThatAreNotUtf8AreCutToo) {
  // Whatever ended up in the file, it must not grow without bound.
  std::string old = log_of_size(262145);
  old[5] = '\xFF';
  old[200000] = '\xC3';
  write_file(log(), old);
  append_log_line(dir.path(), "n");
  EXPECT_EQ(read_file(log()), old.substr(131100) + "1700000000 n\n");
}

TEST_F(LogFileTest, FailuresAreIgnored) {
  // The data folder is a file: nothing can be written, and nothing is thrown.
  write_file(dir / "plain", "x");
  append_log_line(dir / "plain", "lost");
  EXPECT_EQ(read_file(dir / "plain"), "x");
  // The log is a folder.
  fs::create_directories(dir / "d" / "korvad.log");
  append_log_line(dir / "d", "lost");
  EXPECT_TRUE(fs::is_directory(dir / "d" / "korvad.log"));
}

}  // namespace
}  // namespace korva
