// Finding our programs, running the korva tool (through small test doubles
// in a temporary "own folder") and starting the real korvad supervisor.

#include "desktop/host/core/launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/host/core/service_client.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

const fs::path kKorvad = KORVA_KORVAD_BINARY;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

void write_program(const fs::path& path, const std::string& script) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
}

// Waits for a condition that another process brings about; gives up after
// the bound so a broken run fails instead of hanging.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The process is gone or only waits to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pids of this process's children, zombies included.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.insert(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// A temporary "own folder" for the application and the environment the
// search reads, none of it the real one.
class LaunchTest : public ::testing::Test {
 protected:
  fs::path own_exe() const { return temp_ / "own" / "korva-app"; }

  TempDir temp_;
  EnvGuard home_{"HOME", (temp_ / "home").string()};
  EnvGuard appdir_{"APPDIR", std::nullopt};
  EnvGuard path_{"PATH", "/usr/bin:/bin"};
  EnvGuard korva_home_{"KORVA_HOME", (temp_ / "data").string()};
};

TEST_F(LaunchTest, SearchOrderAndWhatCounts) {
  const fs::path own = temp_ / "own";
  const fs::path appdir = temp_ / "appdir";
  const fs::path home = temp_ / "home";
  const std::optional<std::string> app = appdir.string();
  const std::optional<std::string> person = home.string();
  const auto find = [&](const std::optional<std::string>& a, const std::optional<std::string>& h) {
    return find_executable("korvad", own_exe(), a, h);
  };

  EXPECT_EQ(find(app, person), std::nullopt);
  write_program(home / ".local" / "bin" / "korvad", "");
  EXPECT_EQ(find(app, person), home / ".local" / "bin" / "korvad");
  write_program(appdir / "usr" / "local" / "bin" / "korvad", "");
  EXPECT_EQ(find(app, person), appdir / "usr" / "local" / "bin" / "korvad");
  write_program(appdir / "usr" / "bin" / "korvad", "");
  EXPECT_EQ(find(app, person), appdir / "usr" / "bin" / "korvad");
  // A folder of that name beside the program is passed over.
  fs::create_directories(own / "korvad");
  EXPECT_EQ(find(app, person), appdir / "usr" / "bin" / "korvad");
  fs::remove(own / "korvad");
  // A link to a file counts; a link to nothing does not.
  fs::create_symlink(temp_ / "nowhere", own / "korvad");
  EXPECT_EQ(find(app, person), appdir / "usr" / "bin" / "korvad");
  fs::remove(own / "korvad");
  fs::create_symlink(home / ".local" / "bin" / "korvad", own / "korvad");
  EXPECT_EQ(find(app, person), own / "korvad");
  // Unset variables leave their folders out.
  fs::remove(own / "korvad");
  EXPECT_EQ(find(std::nullopt, person), home / ".local" / "bin" / "korvad");
  EXPECT_EQ(find(std::nullopt, std::nullopt), std::nullopt);
  // The name has no suffix and must match exactly.
  EXPECT_EQ(find_executable("korvad.exe", own_exe(), app, person), std::nullopt);
  EXPECT_EQ(find_executable("korva", own_exe(), app, person), std::nullopt);
}

TEST_F(LaunchTest, RelativeFoldersAndThePathAreNeverSearched) {
  // korvad in the working folder, under a relative APPDIR and HOME, and on
  // PATH (with an empty entry, which would stand for the working folder).
  const fs::path work = temp_ / "work";
  write_program(work / "korvad", "");
  write_program(work / "rel" / "usr" / "bin" / "korvad", "");
  write_program(work / "rel" / ".local" / "bin" / "korvad", "");
  write_program(temp_ / "on-path" / "korvad", "");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  EnvGuard path("PATH", (temp_ / "on-path").string() + "::");
  EnvGuard appdir("APPDIR", "rel");
  EnvGuard home("HOME", "rel");
  const auto found = find_executable("korvad", own_exe());
  const auto started = start_engine(own_exe());
  fs::current_path(before);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(started.error(), "korvad was not found");
}

TEST_F(LaunchTest, BesideTheProgramBeatsThePath) {
  write_program(temp_ / "own" / "korva", "echo '{\"from\":\"own\"}'\n");
  write_program(temp_ / "on-path" / "korva", "echo '{\"from\":\"path\"}'\n");
  EnvGuard path("PATH", (temp_ / "on-path").string() + ":/usr/bin:/bin");
  const auto output = korva_cli("scan", own_exe());
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "{\"from\":\"own\"}\n");
}

TEST_F(LaunchTest, CliRunsTheToolWithItsTwoWordsAndTheAppsEnvironment) {
  write_program(temp_ / "own" / "korva",
                "printf '{\"args\":\"%s|%s|%s\",\"home\":\"%s\",\"cwd\":\"%s\"}' \"$1\" \"$2\" \"$#\" "
                "\"$KORVA_HOME\" \"$(pwd)\"\n"
                "echo 'noise on standard error' >&2\n");
  for (const std::string which : {"scan", "protect-all"}) {
    const auto output = korva_cli(which, own_exe());
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(*output, "{\"args\":\"" + which + "|--json|2\",\"home\":\"" + (temp_ / "data").string() +
                           "\",\"cwd\":\"" + fs::current_path().string() + "\"}");
  }
}

TEST_F(LaunchTest, CliCommandIsCheckedBeforeAnythingElse) {
  // Not even a missing tool is noticed before the command word.
  const std::vector<std::string> refused = {"Scan", "scan ", "protect-all --json", "",
                                            "init", "scan\n", std::string("scan\0", 5), "--json"};
  for (const std::string& which : refused) {
    EXPECT_EQ(korva_cli(which, own_exe()).error(), "command not allowed") << which;
  }
  write_program(temp_ / "own" / "korva", "touch \"$KORVA_HOME.ran\"\necho '{}'\n");
  for (const std::string which : {"Scan", "scan ", "protect-all --json"}) {
    EXPECT_EQ(korva_cli(which, own_exe()).error(), "command not allowed") << which;
  }
  EXPECT_FALSE(fs::exists(temp_ / "data.ran"));
}

TEST_F(LaunchTest, CliOutcomes) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> output;  // none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"json then exit 1", "echo '{\"ok\":true}'\nexit 1\n", std::nullopt, "korva failed"},
      // The tool's own reason reaches the person, its last line only.
      {"a refusal with its reason",
       "echo 'first try' >&2\necho 'korva: this korva runs from a build folder; use --allow-build-program' >&2\n"
       "exit 1\n",
       std::nullopt, "korva failed: this korva runs from a build folder; use --allow-build-program"},
      {"killed by a signal", "echo '{}'\nkill -9 $$\n", std::nullopt, "korva failed"},
      {"not UTF-8", "printf '{\"a\":\"\\377\\300x\"}'\n", std::string("{\"a\":\"\xEF\xBF\xBD\xEF\xBF\xBDx\"}"), ""},
      {"empty output", "exit 0\n", std::string(), ""},
      // Both pipes are drained: 1 MiB on standard error would block a tool
      // whose error pipe is never read.
      {"loud standard error", "head -c 1048576 /dev/zero >&2\necho '{}'\n", std::string("{}\n"), ""},
      {"standard input is empty", "cat\necho '{}'\n", std::string("{}\n"), ""},
  };
  for (const Case& c : cases) {
    write_program(temp_ / "own" / "korva", c.script);
    const auto output = korva_cli("scan", own_exe());
    if (c.output) {
      ASSERT_TRUE(output.has_value()) << c.name << ": " << output.error();
      EXPECT_EQ(*output, *c.output) << c.name;
    } else {
      ASSERT_FALSE(output.has_value()) << c.name;
      EXPECT_EQ(output.error(), c.error) << c.name;
    }
  }
}

// protect-all exits 1 when an agent failed, after trying them all; the
// person must still see each agent's result, so that output is handed on.
// Anything else that ends in failure stays a failure.
TEST_F(LaunchTest, ProtectAllWithAFailedAgentStillGivesTheResults) {
  const std::string results = "{\"found\":[],\"results\":[{\"id\":\"claude-code\",\"status\":\"failed\"}]}";
  struct Case {
    std::string which;
    std::string script;
    bool passed;
  };
  const std::vector<Case> cases = {
      {"protect-all", "echo '" + results + "'\nexit 1\n", true},
      {"scan", "echo '" + results + "'\nexit 1\n", false},
      {"protect-all", "echo '" + results + "'\nexit 2\n", false},
      {"protect-all", "echo '{\"results\":{}}'\nexit 1\n", false},
      {"protect-all", "echo 'results'\nexit 1\n", false},
  };
  for (const Case& c : cases) {
    write_program(temp_ / "own" / "korva", c.script);
    const auto output = korva_cli(c.which, own_exe());
    EXPECT_EQ(output.has_value(), c.passed) << c.which << ": " << c.script;
    if (c.passed && output) {
      EXPECT_EQ(*output, results + "\n");
    }
  }
}

TEST_F(LaunchTest, CliOutputOverTheCapFails) {
  write_program(temp_ / "own" / "korva", "head -c 4096 /dev/zero | tr '\\0' 'a'\n");
  CliLimits small;
  small.max_output_bytes = 4096;
  ASSERT_TRUE(korva_cli("scan", own_exe(), small).has_value());
  small.max_output_bytes = 4095;
  EXPECT_EQ(korva_cli("scan", own_exe(), small).error(), "korva failed");
  // The default cap is 8 MiB.
  write_program(temp_ / "own" / "korva", "head -c 8388609 /dev/zero | tr '\\0' 'a'\n");
  EXPECT_EQ(korva_cli("scan", own_exe()).error(), "korva failed");
}

TEST_F(LaunchTest, CliThatOutlivesItsTimeIsKilledWithItsGroup) {
  // The tool starts a helper of its own and then hangs; both must end.
  const fs::path helper_pid = temp_ / "helper.pid";
  write_program(temp_ / "own" / "korva",
                "sleep 300 &\necho $! > '" + helper_pid.string() + "'\necho '{\"partial\":'\nwait\n");
  CliLimits quick;
  quick.timeout = std::chrono::milliseconds(500);
  const auto children_before = children_of_this_process();
  EXPECT_EQ(korva_cli("scan", own_exe(), quick).error(), "korva did not finish in time");
  ASSERT_TRUE(fs::exists(helper_pid));
  const pid_t helper = static_cast<pid_t>(std::stol(testing::read_file(helper_pid)));
  EXPECT_TRUE(eventually([&] { return ended(helper); }, std::chrono::seconds(10)));
  // The tool itself was reaped: no child of ours is left.
  EXPECT_EQ(children_of_this_process(), children_before);
}

TEST_F(LaunchTest, CliNotFoundAndNotRunnable) {
  EXPECT_EQ(korva_cli("scan", own_exe()).error(),
            "korva was not found: install the Korva package, or put korva next to this app");
  // On PATH only: still not found.
  write_program(temp_ / "on-path" / "korva", "echo '{}'\n");
  {
    EnvGuard path("PATH", (temp_ / "on-path").string());
    EXPECT_EQ(korva_cli("protect-all", own_exe()).error(),
              "korva was not found: install the Korva package, or put korva next to this app");
  }
  // Found but not executable: the system's text.
  fs::create_directories(temp_ / "own");
  testing::write_file(temp_ / "own" / "korva", "#!/bin/sh\necho '{}'\n");
  fs::permissions(temp_ / "own" / "korva", fs::perms::owner_read | fs::perms::owner_write);
  // Even root cannot execute a file without any execute bit.
  EXPECT_EQ(korva_cli("scan", own_exe()).error(), system_text(EACCES));
}

// Ends what start_engine left running, by the pids the service published,
// even when the test fails half-way.
class EngineCleanup {
 public:
  explicit EngineCleanup(fs::path home) : home_(std::move(home)) {}
  ~EngineCleanup() {
    // The supervisor first, or it would start the service again.
    if (const auto pid = supervisor_pid()) ::kill(*pid, SIGKILL);
    if (const auto info = testing::read_daemon_json(home_); info && info->first > 0) {
      ::kill(static_cast<pid_t>(info->first), SIGKILL);
    }
  }
  std::optional<pid_t> supervisor_pid() const {
    const std::string text = testing::read_file(home_ / "supervisor.pid");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

 private:
  fs::path home_;
};

TEST_F(LaunchTest, StartEngineStartsTheSupervisorAndASecondOneEndsByItself) {
  const fs::path home = temp_ / "data";
  fs::create_directories(temp_ / "own");
  fs::create_symlink(kKorvad, temp_ / "own" / "korvad");
  EnvGuard url("KORVA_URL", std::nullopt);
  EnvGuard token("KORVA_OWNER_TOKEN", std::nullopt);
  EngineCleanup cleanup(home);
  const auto children_before = children_of_this_process();

  ASSERT_TRUE(start_engine(own_exe()).has_value());
  ASSERT_TRUE(eventually([&] { return testing::read_daemon_json(home).has_value() && daemon_health(); }));
  const auto supervisor = cleanup.supervisor_pid();
  ASSERT_TRUE(supervisor.has_value());
  const auto first_service = testing::read_daemon_json(home);
  auto with_supervisor = children_before;
  with_supervisor.insert(*supervisor);
  EXPECT_EQ(children_of_this_process(), with_supervisor);

  // The second supervisor finds the lock held and ends; it is reaped, so no
  // zombie of it stays behind, and the first one and its service run on.
  ASSERT_TRUE(start_engine(own_exe()).has_value());
  EXPECT_TRUE(eventually([&] {
    return testing::read_file(home / "korvad.log").find("korvad: Korva is already running") != std::string::npos &&
           children_of_this_process() == with_supervisor;
  })) << testing::read_file(home / "korvad.log");
  EXPECT_EQ(cleanup.supervisor_pid(), supervisor);
  EXPECT_EQ(testing::read_daemon_json(home), first_service);
  EXPECT_TRUE(daemon_health());
}

}  // namespace
}  // namespace korva
