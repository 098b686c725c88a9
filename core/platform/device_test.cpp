/*
 * Checks the name and kind rules mostly through tables of input and expected result. The pure
 * functions take their sources as arguments, while the tests of device_name and detect_device_kind
 * set real environment variables through EnvGuard and use a fresh folder where a name file
 * matters. Those variables belong to the whole process, so these tests must not run side by side
 * in threads.
 */
#include "core/platform/device.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;
using korva::testing::TempDir;
using korva::testing::write_file;

using Text = std::optional<std::string>;

TEST(DeviceTest, CleanDeviceName) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: without the split, the "2" after \x85 or the "b" after \x9F would become part of it.
  const std::pair<std::string, std::string> cases[] = {
      {"Work\tPC\n\xC2\x85" "2", "WorkPC2"},               // tab, line feed, U+0085 dropped
      {std::string(45, 'k'), std::string(40, 'k')},
      {"     ", ""},
      {"  Ana's laptop  ", "Ana's laptop"},
      {" \x01 a \x7F", "a"},                                  // controls go before the trim
      {"a\xC2\x9F" "b\xC2\xA0" "c", "ab\xC2\xA0" "c"},        // U+009F dropped, inner no-break space kept
      {"\xC2\xA0name\xE3\x80\x80", "name"},                   // Unicode white space trimmed
      {"   " + std::string(40, 'q') + "zz", std::string(40, 'q')},  // trimmed before the cut
      {[] {
         std::string s;
         // 90 bytes go in and 80 are expected out; a cut at 40 bytes would leave only 20
         // characters.
         for (int i = 0; i < 45; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
         return s;
       }()},                                                  // 40 characters, not 40 bytes
      {"pc\xFF", "pc\xEF\xBF\xBD"},                           // broken byte read as U+FFFD
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_device_name(in), out) << in;
}

// The rows take sources away from the front, one after another, so each shows which source is next
// in line. The last row gives empty texts instead of absent ones and must end at the same
// fallback.
TEST(DeviceTest, PickDeviceNameOrder) {
  struct Case {
    Text file, computer_name, host_name, system_host;
    std::string expected;
  };
  const Case cases[] = {
      {"Studio\n", "WORK", "host", "sys", "Studio"},
      {" \t\x01\n", "WORK", "host", "sys", "WORK"},               // blank file passed over
      {std::nullopt, "  \x01\x02  ", "host", "sys", "This device"},  // not blank, cleans to nothing
      {std::nullopt, "\x01\x02", "host", "sys", "This device"},
      {std::nullopt, "   ", "host", "sys", "host"},                // blank COMPUTERNAME is skipped
      {std::nullopt, std::nullopt, "host", "sys", "host"},
      {std::nullopt, std::nullopt, "\x01", "sys", "sys"},
      {std::nullopt, std::nullopt, std::nullopt, " sys\n", "sys"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "This device"},
      {"", std::nullopt, "", "", "This device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_device_name(c.file, c.computer_name, c.host_name, c.system_host), c.expected);
  }
}

// Both variables stay set throughout while the file goes from missing to usable to blank, so a
// result that changes between calls shows that the file is read anew each time.
TEST(DeviceTest, DeviceNameReadsFileThenEnvironment) {
  TempDir dir;
  EnvGuard computer("COMPUTERNAME", "OFFICE-PC");
  EnvGuard host("HOSTNAME", "office");
  EXPECT_EQ(device_name(dir.path()), "OFFICE-PC");  // no file

  write_file(dir / "device-name.txt", "  Kitchen\tMac  \n");
  // The tab is dropped as a control character, not turned into a space, which joins the two words.
  EXPECT_EQ(device_name(dir.path()), "KitchenMac");

  // Only controls and white space: the file exists but cleans to nothing, so the choice falls
  // through to COMPUTERNAME.
  write_file(dir / "device-name.txt", " \x01\x02 \r\n");
  EXPECT_EQ(device_name(dir.path()), "OFFICE-PC");
}

// The folder holds no name file here, so the environment and the system decide alone.
TEST(DeviceTest, DeviceNameEnvironmentRules) {
  TempDir dir;
  {
    EnvGuard computer("COMPUTERNAME", "\x01\x02");
    EnvGuard host("HOSTNAME", "office");
    EXPECT_EQ(device_name(dir.path()), "This device");
  }
  {
    // Not valid UTF-8: counts as not set.
    EnvGuard computer("COMPUTERNAME", "BAD\xFF");
    EnvGuard host("HOSTNAME", "office");
    EXPECT_EQ(device_name(dir.path()), "office");
  }
  {
    // With neither variable the system's host name (or the fallback) is used.
    EnvGuard computer("COMPUTERNAME", std::nullopt);
    EnvGuard host("HOSTNAME", std::nullopt);
    const std::string name = device_name(dir.path());
    EXPECT_FALSE(name.empty());
    // The host name differs from machine to machine, so no fixed text can be expected; the test
    // asks only that cleaning the result again changes nothing.
    EXPECT_EQ(name, clean_device_name(name));
  }
}

// The match is exact: another letter case or a trailing space is enough to give pc.
TEST(DeviceTest, DeviceKindFromVariable) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"server", "server"}, {"pc", "pc"},   {"Server", "pc"},
      {"PC", "pc"},         {"server ", "pc"}, {"", "pc"},
      {std::nullopt, "pc"},
  };
  for (const auto& [value, kind] : cases) EXPECT_EQ(device_kind_for(value), kind);
}

TEST(DeviceTest, DetectDeviceKindIsWorkedOutOnce) {
  const std::string_view first = detect_device_kind();
  EXPECT_TRUE(first == "server" || first == "pc");
  // The variable is set to the opposite of the first answer, so working the kind out again would
  // give a different text and fail the check below.
  EnvGuard kind("KORVA_DEVICE_KIND", first == "server" ? "pc" : "server");
  EXPECT_EQ(detect_device_kind(), first);
}

TEST(DeviceTest, DeviceKindFromRegOutput) {
  // A blank line and the key's own line come before the value in the query's output; both must be
  // passed over, carriage returns included.
  const std::string head = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\r\n";
  const std::pair<std::string, std::string_view> cases[] = {
      {head + "    InstallationType    REG_SZ    Server Core\r\n\r\n", "server"},
      {head + "    InstallationType    REG_SZ    Server\r\n", "server"},
      {head + "    InstallationType    REG_SZ    Client\r\n", "pc"},
      {"", "pc"},
      {head, "pc"},
      // The first such line decides, even without REG_SZ.
      {"  InstallationType  REG_DWORD 1\n  InstallationType REG_SZ Server\n", "pc"},
      {"\tInstallationType\tREG_SZ\tSERVER\n", "server"},
      {"InstallationType REG_SZ    server", "server"},   // no line break at the end
      {"Foo InstallationType REG_SZ Server\n", "pc"},    // must begin the line
      {"InstallationType REG_SZ \xFF server\n", "pc"},   // broken byte before the value
      {"InstallationType REG_SZ\n", "pc"},
  };
  // A failing row prints its input, since many rows share the same expected kind.
  for (const auto& [output, kind] : cases) {
    EXPECT_EQ(device_kind_from_reg_output(output), kind) << output;
  }
}

}  // namespace
}  // namespace korva
