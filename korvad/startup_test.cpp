#include "korvad/startup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

TEST(StartupTest, LoopbackMeansOneTwoSevenOrExactlyIpv6One) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", true},   {"127.255.255.255", true},
      {"::1", true},           {"0:0:0:0:0:0:0:1", true},
      {"0.0.0.0", false},      {"128.0.0.1", false},  {"10.0.0.1", false},
      {"localhost", false},    {"[::1]", false},      {"::", false},
      {"::ffff:127.0.0.1", false},                    {"127.1", false},
      {"127.0.0.01", false},   {" 127.0.0.1", false}, {"127.0.0.1 ", false},
      {"", false},             {"0x7f.0.0.1", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(is_loopback_address(address), loopback) << address;
}

TEST(StartupTest, RemoteBindTextNamesTheAddressAndTheWayOut) {
  EXPECT_EQ(remote_bind_text("0.0.0.0"),
            "KORVA_BIND=0.0.0.0 is not a loopback address. The daemon speaks plain HTTP; only listen beyond this "
            "device inside a private network (for example a Docker network with no outside route) or behind an "
            "SSH tunnel, and then set KORVA_ALLOW_REMOTE=1");
}

TEST(StartupTest, PortsAreDecimalSixteenBitNumbers) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},         {"8080", 8080},   {"65535", 65535},     {"+80", 80},  {"0080", 80},
      {"65536", std::nullopt},            {"70000", std::nullopt},          {"abc", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},       {" 80", std::nullopt},
      {"80 ", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(parse_port(text), port) << text;
}

TEST(StartupTest, DaemonJsonHasPidFirstAndPortLast) {
  EXPECT_EQ(daemon_json_text(4242, 51234), R"({"pid":4242,"port":51234})");
}

}  // namespace
}  // namespace korva
