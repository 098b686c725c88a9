/*
 * Writes crash records into a temporary folder and compares the file's text byte for byte, then
 * tests the field lookup on literal records. The fixture gives each test its own folder and a
 * clock set to a known second, so the ts line can be predicted. The cutting test reads its result
 * back through crash_field, so it depends on the writer and the lookup agreeing on the format.
 */
#include "core/foundation/crash_record.hpp"

#include <gtest/gtest.h>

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

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

class CrashRecordTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedTestClock clock{1700000123};
  std::string record() const { return read_file(crash_file_path(dir.path())); }
};

TEST_F(CrashRecordTest, WritesThreeLines) {
  EXPECT_EQ(crash_file_path(dir.path()), dir / "korvad-crash.txt");
  write_crash_record(dir.path(), "panic", "index out of range");
  EXPECT_EQ(record(), "ts=1700000123\nkind=panic\nreason=index out of range\n");

  // Replaced whole on the next write.
  clock.advance(7);
  // The clock moved from 1700000123 to 1700000130, so a stale first line would show. The empty
  // reason still gets its "reason=" line.
  write_crash_record(dir.path(), "exit", "");
  EXPECT_EQ(record(), "ts=1700000130\nkind=exit\nreason=\n");
  // No temporary file may stay beside the record after the atomic replacement.
  EXPECT_FALSE(fs::exists(dir / "korvad-crash.txt.tmp"));
}

TEST_F(CrashRecordTest, LongReasonWithLineBreaksBecomesOneLineOf500) {
  std::string reason;
  // Both pieces are 10 bytes long, so 60 of them give the 600 asserted below.
  for (int i = 0; i < 60; ++i) reason += (i % 2 ? "abcdefgh\r\n" : "abcdefghi\n");
  ASSERT_EQ(reason.size(), 600u);
  write_crash_record(dir.path(), "panic", reason);

  // The text is ASCII, so 500 characters are 500 bytes. Each \r and \n becomes its own blank, so a
  // \r\n pair leaves two and no position shifts.
  std::string expected_reason = reason.substr(0, 500);
  for (char& c : expected_reason) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  EXPECT_EQ(record(), "ts=1700000123\nkind=panic\nreason=" + expected_reason + "\n");
}

TEST_F(CrashRecordTest, CutCountsCharactersNotBytes) {
  // Each pair holds a reason and what must remain of it. In the second, one "a" and 499 four-byte
  // characters make 500; in the last, the broken byte becomes U+FFFD and counts as one character:
  // 1 + 1 + 498.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("\xC3\xA9", 600), repeat("\xC3\xA9", 500)},                      // é, two bytes
      {"a" + repeat("\xF0\x9F\x98\x80", 600), "a" + repeat("\xF0\x9F\x98\x80", 499)},  // four bytes
      {repeat("\xE2\x82\xAC", 500), repeat("\xE2\x82\xAC", 500)},              // exactly 500 stays
      {"x\xFF" + std::string(600, 'y'), "x\xEF\xBF\xBD" + std::string(498, 'y')},  // broken byte
  };
  for (const auto& [reason, kept] : cases) {
    write_crash_record(dir.path(), "panic", reason);
    EXPECT_EQ(crash_field(record(), "reason"), kept);
  }
}

TEST_F(CrashRecordTest, CreatesTheDataFolderAndIgnoresFailures) {
  const fs::path data = dir / "new" / "Korva";
  write_crash_record(data, "exit", "child ended");
  EXPECT_EQ(read_file(data / "korvad-crash.txt"),
            "ts=1700000123\nkind=exit\nreason=child ended\n");

  // A plain file stands where the data folder should be, so neither the folder nor the record can
  // be made.
  write_file(dir / "plain", "x");
  write_crash_record(dir / "plain", "exit", "lost");  // must not throw or crash
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(CrashFieldTest, FindsTheFirstExactField) {
  const std::string record = "ts=1700000000\nkind=panic\nreason=a=b\n";
  struct Case {
    std::string text;
    std::string name;
    std::optional<std::string> value;
  };
  // A value runs from the first '=', so "a=b" stays whole. A present but empty field gives "",
  // which differs from none.
  const Case cases[] = {
      {record, "kind", "panic"},
      {record, "ts", "1700000000"},
      {record, "reason", "a=b"},
      {"ts=1\nkind=panic\n", "reason", std::nullopt},
      {"kinds=exit\n", "kind", std::nullopt},
      {"kinds=exit\nkind=panic\n", "kind", "panic"},
      {"Kind=panic\n", "kind", std::nullopt},
      {"kind=panic\nkind=exit\n", "kind", "panic"},
      {"kind=\n", "kind", ""},
      {"kind=exit\r\n", "kind", "exit"},
      {" kind=exit\n", "kind", std::nullopt},
      {"kind=exit", "kind", "exit"},
      {"", "kind", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crash_field(c.text, c.name), c.value) << c.text << " / " << c.name;
  }
}

}  // namespace
}  // namespace korva
