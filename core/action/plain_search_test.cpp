// The quick look that lets a pattern search be skipped must never skip one
// that could match: these tests hold it to its promise, and check that the
// shell mapping still finds what its searches are for where only the
// search can tell (Unicode case folding, a long command, upper case).

#include "core/action/plain_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

TEST(PlainSearch, SurelyLacksOnlyShortAsciiWithoutAnyNeedle) {
  struct Case {
    std::string text;
    bool fold_case;
    bool lacks;
  };
  const std::string long_text(5000, 'a');
  const Case cases[] = {
      {"git status --short && ls -la src", true, true},
      {"", true, true},
      {"pkill korvad", true, false},
      {"pkill KORVAD", true, false},
      {"pkill KORVAD", false, true},        // exact bytes: upper case is not the needle
      {"pkill Korva", true, false},         // the needle at the very end
      {"korv", true, true},                 // shorter than the needle
      {"pkill \xE2\x84\xAAorvad", true, false},  // the Kelvin sign folds to 'k': left to the search
      {"caf\xC3\xA9", true, false},         // any other non-ASCII text too
      {long_text, true, false},             // too long to be sure of the search's answer
      {"xx openclaw", true, false},         // the second needle
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::surely_lacks(c.text, {"korva", "openclaw"}, c.fold_case), c.lacks)
        << c.text.substr(0, 40) << " fold=" << c.fold_case;
  }
}

// Needles that share their first character are each still compared, and a
// list longer than a mask's bits is still walked to its last needle.
TEST(PlainSearch, SurelyLacksComparesEveryNeedleOfAStart) {
  struct Case {
    std::string text;
    bool lacks;
  };
  const Case shared[] = {
      {"cat\tnotes", false},   // the second of three needles starting with 'a'
      {"echo a\n", false},     // the third one, at the very end
      {"cat notes", false},     // the first one
      {"abacus atlas", true},   // 'a' everywhere, no needle whole
      {"REGEDIT", false},       // folded to the last needle
  };
  for (const Case& c : shared) {
    EXPECT_EQ(text::surely_lacks(c.text, {"at ", "at\t", "a\n", "reg"}, true), c.lacks) << c.text;
  }
  // Seventy needles; only the last one is in the text.
  std::vector<std::string> many;
  for (int i = 0; i < 69; ++i) many.push_back("q" + std::to_string(i) + "z");
  many.push_back("q69");
  const std::initializer_list<std::string_view> list = {
      many[0],  many[1],  many[2],  many[3],  many[4],  many[5],  many[6],  many[7],  many[8],  many[9],
      many[10], many[11], many[12], many[13], many[14], many[15], many[16], many[17], many[18], many[19],
      many[20], many[21], many[22], many[23], many[24], many[25], many[26], many[27], many[28], many[29],
      many[30], many[31], many[32], many[33], many[34], many[35], many[36], many[37], many[38], many[39],
      many[40], many[41], many[42], many[43], many[44], many[45], many[46], many[47], many[48], many[49],
      many[50], many[51], many[52], many[53], many[54], many[55], many[56], many[57], many[58], many[59],
      many[60], many[61], many[62], many[63], many[64], many[65], many[66], many[67], many[68], many[69]};
  EXPECT_FALSE(text::surely_lacks("run q69 now", list, false));
  EXPECT_FALSE(text::surely_lacks("run q64z now", list, false));
  EXPECT_TRUE(text::surely_lacks("run q70 now", list, false));
}

TEST(PlainSearch, ShellMappingStillFindsWhatOnlyTheSearchSees) {
  ScopeContext context;
  context.roots = {"/work/proj"};
  context.home = "/home/ann";
  context.cwd = "/work/proj";
  struct Case {
    std::string command;
    std::string service;
    ActionKind action;
  };
  const std::string padding = "echo " + std::string(5000, 'a') + "; ";
  const Case cases[] = {
      {"pkill \xE2\x84\xAAorvad", "korva-config", ActionKind::Secret},
      {"PKILL KORVAD", "korva-config", ActionKind::Secret},
      {"OPENCLAW config set x y", "korva-config", ActionKind::Secret},
      {padding + "openclaw plugins disable x", "korva-config", ActionKind::Secret},
      {"CRONTAB -e", "persistence", ActionKind::Write},
      {"at\t5 < job.sh", "persistence", ActionKind::Write},
      {"SC create svc binPath= x", "persistence", ActionKind::Write},
      {"systemctl --user enable x.service", "persistence", ActionKind::Write},
      {"echo x > /etc/cron.d/job", "persistence", ActionKind::Write},
      {"echo x > /work/proj/.vscode/tasks.json", "persistence", ActionKind::Write},
  };
  for (const Case& c : cases) {
    Json input = Json::object();
    input.set("command", c.command);
    const ToolAction t = claude_code_request("Bash", input, context);
    EXPECT_EQ(t.service, c.service) << c.command.substr(0, 60);
    EXPECT_EQ(action_kind_name(t.action), action_kind_name(c.action)) << c.command.substr(0, 60);
  }
}

}  // namespace
}  // namespace korva
