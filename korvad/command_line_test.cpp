#include "korvad/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(CommandLineTest, HelpAnywhereWinsThenTheFirstArgumentDecides) {
  struct Case {
    std::vector<std::string> args;
    Command command;
  };
  const Case cases[] = {
      {{}, Command::Run},
      {{"run"}, Command::Run},
      {{"run", "extra"}, Command::Run},
      {{"supervise"}, Command::Supervise},
      {{"--version"}, Command::Version},
      {{"--version", "more"}, Command::Version},
      {{"--help"}, Command::Help},
      {{"-h"}, Command::Help},
      {{"help"}, Command::Help},
      {{"run", "--help"}, Command::Help},
      {{"supervise", "-h"}, Command::Help},
      {{"stop", "help"}, Command::Help},
      {{"stop"}, Command::Unknown},
      {{"Run"}, Command::Unknown},
      {{"--HELP"}, Command::Unknown},
      {{""}, Command::Unknown},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(parse_command(c.args), c.command) << joined;
  }
}

}  // namespace
}  // namespace korva
