#pragma once
// One expectation about what the shell-command classifier makes of a
// command, checked the same way by every test file of the classifier.
// Flags not named are expected false; targets and destination are only
// checked when given.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/action/shell/classifier.hpp"
#include "core/model/action_kind.hpp"

namespace korva::shell_expect {

using Strings = std::vector<std::string>;
using A = ActionKind;

struct Expect {
  std::string command;
  ActionKind action;
  bool unreadable = false;
  bool irreversible = false;
  bool persistence = false;
  std::optional<Strings> targets = std::nullopt;
  std::optional<std::string> destination = std::nullopt;
};

inline void check(const Expect& e) {
  const ShellVerdict v = classify_shell_command(e.command, 0);
  const std::string shown = e.command.size() > 120 ? e.command.substr(0, 120) + "..." : e.command;
  EXPECT_EQ(action_kind_name(v.action), action_kind_name(e.action)) << shown;
  EXPECT_EQ(v.unreadable, e.unreadable) << "unreadable: " << shown;
  EXPECT_EQ(v.irreversible, e.irreversible) << "irreversible: " << shown;
  EXPECT_EQ(v.persistence, e.persistence) << "persistence: " << shown;
  if (e.targets) {
    EXPECT_EQ(v.targets, *e.targets) << "targets: " << shown;
  }
  if (e.destination) {
    EXPECT_EQ(v.destination.value_or("<none>"), *e.destination) << "destination: " << shown;
  }
}

}  // namespace korva::shell_expect
