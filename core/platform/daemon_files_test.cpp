// The one reader of daemon.json and daemon.token: programs find the port by
// the text after its key, tests read the exact form the service writes, and
// the token file is read as the service reads it.

#include "core/platform/daemon_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::TempDir;

TEST(DaemonPortOf, FindsThePortAfterItsKeyAsTheServiceWritesIt) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;  // none: not the form
  };
  const std::vector<Case> cases = {
      {R"({"pid":4242,"port":51234})", 51234},
      {R"({"pid":1,"port": 7000 })", 7000},
      {"{\"pid\":1,\"port\":\t7000\r\n}", 7000},
      {"{\"pid\":1,\"port\":7000\xC2\xA0}", 7000},  // Unicode white space too
      {R"({"pid":1,"port":7000}}})", 7000},             // every trailing brace goes
      {R"({"pid":1,"port":+7000})", 7000},
      {R"({"pid":1,"port":0})", 0},  // read as it stands; callers refuse or fail to connect
      {R"({"pid":1,"port":65535})", 65535},
      {R"({"port":7000,"pid":1})", std::nullopt},      // the port must be the last member
      {"{\"pid\":1,\"port\":7000}\n", std::nullopt},  // braces go before white space
      {R"({"pid":1,"port":70000})", std::nullopt},
      {R"({"pid":1,"port":-1})", std::nullopt},
      {R"({"pid":1,"port":"7000"})", std::nullopt},
      {R"({"pid":1,"port":70 00})", std::nullopt},
      {R"({"port":1,"port":2})", std::nullopt},  // the piece ends at the next key: "1,"
      {R"({"pid":1,"Port":7000})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto port = daemon_port_of(c.text);
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << c.text;
      EXPECT_EQ(*port, *c.port) << c.text;
    } else {
      ASSERT_FALSE(port.has_value()) << c.text;
      EXPECT_EQ(port.error(), DaemonFileFault::not_the_form) << c.text;
    }
  }
}

TEST(DaemonInfoOf, ReadsOnlyTheFormTheServiceWrites) {
  struct Case {
    std::string text;
    std::optional<DaemonInfo> info;  // none: not the form
  };
  const std::vector<Case> cases = {
      {R"({"pid":4242,"port":51234})", DaemonInfo{4242, 51234}},
      {R"({"pid":1,"port":1})", DaemonInfo{1, 1}},
      {R"({"pid":4294967295,"port":65535})", DaemonInfo{4294967295u, 65535}},
      // JSON white space between the tokens does not change the reading.
      {"{ \"pid\" : 1 ,\n\t\"port\" : 7000 }\r\n", DaemonInfo{1, 7000}},
      // Another order, another member, one missing, a repeated key.
      {R"({"port":7000,"pid":1})", std::nullopt},
      {R"({"pid":1,"port":7000,"host":"127.0.0.1"})", std::nullopt},
      {R"({"port":7000})", std::nullopt},
      {R"({"pid":1,"port":1,"port":2})", std::nullopt},
      {R"({"pid":1,"Port":7000})", std::nullopt},
      // Numbers not written as the service writes them.
      {R"({"pid":1,"port":+7000})", std::nullopt},
      {R"({"pid":1,"port":007000})", std::nullopt},
      {R"({"pid":1,"port":7000.0})", std::nullopt},
      {R"({"pid":1,"port":7e3})", std::nullopt},
      {R"({"pid":1,"port":"7000"})", std::nullopt},
      {R"({"pid":-1,"port":7000})", std::nullopt},
      {R"({"pid":4294967296,"port":7000})", std::nullopt},
      // Ports no listener can have.
      {R"({"pid":1,"port":0})", std::nullopt},
      {R"({"pid":1,"port":65536})", std::nullopt},
      {R"({"pid":1,"port":-1})", std::nullopt},
      // Not one JSON object.
      {R"({"pid":1,"port":7000}})", std::nullopt},
      {R"({"pid":1,"port":7000}{})", std::nullopt},
      {"{\"pid\":1,\"port\":7000\xC2\xA0}", std::nullopt},  // U+00A0 is no JSON white space
      {"\xEF\xBB\xBF{\"pid\":1,\"port\":7000}", std::nullopt},
      {R"([1,7000])", std::nullopt},
      {R"({"pid":1,"port":7000)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto info = daemon_info_of(c.text);
    if (c.info) {
      ASSERT_TRUE(info.has_value()) << c.text;
      EXPECT_EQ(*info, *c.info) << c.text;
    } else {
      ASSERT_FALSE(info.has_value()) << c.text;
      EXPECT_EQ(info.error(), DaemonFileFault::not_the_form) << c.text;
    }
  }
}

TEST(DaemonFiles, FaultsComeInTheOrderTheFileIsRead) {
  TempDir dir;
  auto missing = read_daemon_info(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().fault, DaemonFileFault::unreadable);
  EXPECT_EQ(missing.error().code.value(), ENOENT);

  // Bytes that are not UTF-8 are named as such, before the form is looked at.
  testing::write_file(dir.path() / "daemon.json", "{\"pid\":1,\"x\":\"\xc3\",\"port\":7000}");
  EXPECT_EQ(read_daemon_info(dir.path()).error().fault, DaemonFileFault::not_utf8);

  testing::write_file(dir.path() / "daemon.json", R"({"pid":1,"port":0})");
  EXPECT_EQ(read_daemon_info(dir.path()).error().fault, DaemonFileFault::not_the_form);

  testing::write_file(dir.path() / "daemon.json", R"({"pid":1,"port":"x"})");
  EXPECT_EQ(read_daemon_port(dir.path()).error().fault, DaemonFileFault::not_the_form);

  testing::write_file(dir.path() / "daemon.json", R"({"pid":12,"port":7000})");
  ASSERT_TRUE(read_daemon_port(dir.path()).has_value());
  EXPECT_EQ(*read_daemon_port(dir.path()), 7000);
  ASSERT_TRUE(read_daemon_info(dir.path()).has_value());
  EXPECT_EQ(*read_daemon_info(dir.path()), (DaemonInfo{12, 7000}));

  std::filesystem::remove(dir.path() / "daemon.json");
  std::filesystem::create_directory(dir.path() / "daemon.json");
  const auto folder = read_daemon_info(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().fault, DaemonFileFault::unreadable);
  EXPECT_EQ(folder.error().code.value(), EISDIR);
}

TEST(DaemonFiles, TheTokenIsTrimmedAsTheServiceReadsItAndNotJudged) {
  TempDir dir;
  EXPECT_EQ(read_daemon_token(dir.path()).error().fault, DaemonFileFault::unreadable);
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    std::string token;
  };
  const std::vector<Case> cases = {
      {hex, hex},
      {" \t" + hex + "\r\n", hex},
      {"\xC2\xA0" + hex + "\xE2\x80\x83", hex},  // Unicode white space too
      {"file-token\n", "file-token"},
      {hex + "\r\nx-evil: 1\n", hex + "\r\nx-evil: 1"},  // the caller refuses what it cannot send
      {"\n", ""},
  };
  for (const Case& c : cases) {
    testing::write_file(dir.path() / "daemon.token", c.text);
    const auto token = read_daemon_token(dir.path());
    ASSERT_TRUE(token.has_value()) << c.text;
    EXPECT_EQ(*token, c.token) << c.text;
  }
  testing::write_file(dir.path() / "daemon.token", "\xff" + hex);
  EXPECT_EQ(read_daemon_token(dir.path()).error().fault, DaemonFileFault::not_utf8);
}

}  // namespace
}  // namespace korva
