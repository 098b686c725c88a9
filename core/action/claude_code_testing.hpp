#pragma once
// What the tests of tool-call reading share: a call's input from its JSON
// text, the expected reading of one call, and home folders laid out with
// the guard's places for the folder-change and recursive-read cases.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/path_class.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

namespace korva::claude_code_testing {

using testing::EnvGuard;
using A = ActionKind;
using Strings = std::vector<std::string>;

inline Json input_of(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// One tool call and what it must become. Members left unset are expected
// absent (amount, destination, payee, currency) or `none` (effect); the
// scope is only checked when given.
struct Expect {
  std::string tool;
  std::string input;
  std::string service;
  ActionKind action;
  std::optional<std::string> scope = std::nullopt;
  Effect effect = Effect::None;
  std::optional<std::int64_t> amount = std::nullopt;
  std::optional<std::string> destination = std::nullopt;
  std::optional<std::string> payee = std::nullopt;
  std::optional<std::string> currency = std::nullopt;
};

inline void check(const Expect& e, const ScopeContext& context) {
  const ToolAction t = claude_code_request(e.tool, input_of(e.input), context);
  const std::string shown = e.tool + " " + e.input;
  EXPECT_EQ(t.service, e.service) << shown;
  EXPECT_EQ(action_kind_name(t.action), action_kind_name(e.action)) << shown;
  if (e.scope) {
    EXPECT_EQ(t.scope, *e.scope) << shown;
  }
  EXPECT_EQ(static_cast<int>(t.effect), static_cast<int>(e.effect)) << "effect: " << shown;
  EXPECT_EQ(t.amount, e.amount) << "amount: " << shown;
  EXPECT_EQ(t.destination, e.destination) << "destination: " << shown;
  EXPECT_EQ(t.payee, e.payee) << "payee: " << shown;
  EXPECT_EQ(t.currency, e.currency) << "currency: " << shown;
}

inline ScopeContext project_context() {
  ScopeContext c;
  c.roots = {"/work/proj"};
  c.home = "/home/ann";
  c.cwd = "/work/proj";
  return c;
}

inline std::string bash_input(const std::string& command) {
  Json input = Json::object();
  input.set("command", command);
  return json_compact(input);
}

// A temporary home folder holding the guard's data folder where it
// normally lies, with a project beside it, for the folder-change and
// recursive-read cases.
struct HomeWithDataFolder {
  testing::TempDir home;
  std::string root = home.path().string();
  std::string data = root + "/.local/share/Halvion/Korva";
  EnvGuard korva_home{"KORVA_HOME", data};
  ScopeContext context;

  HomeWithDataFolder() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(root + "/proj/src");
    testing::write_file(std::filesystem::path(data) / "log.db", "l");
    testing::write_file(std::filesystem::path(data) / "notes", "n");
    std::filesystem::create_directory_symlink(root + "/.local", root + "/proj/dots");
    context.roots = {path_key(root + "/proj")};
    context.home = path_key(root);
    context.home_folder = root;
    context.cwd = path_key(root + "/proj");
    context.cwd_folder = root + "/proj";
  }
};

// A home folder laid out as the service keeps it by default: the data
// folder under ~/.local/share with the broker's vault and CA key, the
// protection key under ~/.config, and a project holding a link into the
// data folder.
struct GuardPlacesAtHome {
  testing::TempDir dir;
  std::string root = dir.path().string();
  std::string data = root + "/.local/share/Halvion/Korva";
  std::string keys = root + "/.config/halvion-korva";
  std::string project = root + "/proj";
  EnvGuard home_env{"HOME", root};
  EnvGuard korva_home{"KORVA_HOME", std::nullopt};
  EnvGuard local_app{"LOCALAPPDATA", std::nullopt};
  EnvGuard xdg_data{"XDG_DATA_HOME", std::nullopt};
  EnvGuard xdg_config{"XDG_CONFIG_HOME", std::nullopt};
  ScopeContext context;

  GuardPlacesAtHome() {
    std::filesystem::create_directories(data + "/hook-tokens");
    std::filesystem::create_directories(keys);
    std::filesystem::create_directories(project + "/src");
    for (const char* name : {"vault.json", "broker-ca.key", "roots.json", "agent-files.jsonl", "log.db"}) {
      testing::write_file(std::filesystem::path(data) / name, "x");
    }
    testing::write_file(std::filesystem::path(keys) / "user-protect.key", "k");
    testing::write_file(std::filesystem::path(project) / "README.md", "hello");
    std::filesystem::create_directory_symlink(data, project + "/state");
    context.roots = {path_key(project)};
    context.home = path_key(root);
    context.home_folder = root;
    context.cwd = path_key(project);
    context.cwd_folder = project;
  }

  ToolAction bash(const std::string& command) const {
    return claude_code_request("Bash", input_of(bash_input(command)), context);
  }
};

}  // namespace korva::claude_code_testing
