// The quick look that lets a pattern search be skipped must never skip one
// that could match: these tests hold it to its promise, and check that the
// shell mapping still finds what its searches are for where only the
// search can tell (Unicode case folding, a long command, upper case).

#include "core/action/plain_search.hpp"

#include <gtest/gtest.h>

#include <string>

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
