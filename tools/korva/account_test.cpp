// The tool as the person uses it from an ordinary account, and against
// what other accounts and other copies of the tool can do: the whole path
// from start to stop runs without root; a program of another account on
// the port a killed service left behind gets no token from any command;
// set-ups started at once leave one key and rules it signed; the
// supervisor lives through a closed terminal and ends with the service.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/platform/daemon_files.hpp"
#include "core/platform/run_lock.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/other_account.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::kOtherAccount;
using korva::testing::ProgramRun;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::write_file;

constexpr std::string_view kSetUpRunning = "another set-up of the data folder";

std::string hook_body(const fs::path& project, std::string_view tool, const std::string& input) {
  return R"({"session_id":"s1","cwd":")" + project.string() +
         R"(","permission_mode":"default","hook_event_name":"PreToolUse","tool_name":")" + std::string(tool) +
         R"(","tool_input":)" + input + R"(,"tool_use_id":"toolu_1"})";
}

// Waits (polling, bounded) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Gone, or a zombie left for its new parent to reap: it runs no more.
bool process_gone(std::uint32_t pid) {
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class KorvaAccount : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fs::exists(data())) korva({"stop"});
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data() const { return home() / "data"; }
  fs::path project() const { return home() / "proj"; }

  // The tool as this test's account, or as the ordinary account once
  // become_ordinary() was called.
  ProgramRun korva(std::vector<std::string> args, const std::string& input = {}) {
    const std::map<std::string, std::string> env = {{"HOME", home().string()}, {"KORVA_HOME", data().string()}};
    if (!ordinary_) return run_program(KORVA_TOOL, args, env, input);
    std::vector<std::string> all = {"--reuid=" + std::to_string(kOtherAccount),
                                    "--regid=" + std::to_string(kOtherAccount), "--clear-groups", "--", KORVA_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/setpriv", all, env, input);
  }

  // Hands the home folder to the ordinary account; false when this test
  // cannot act as one.
  bool become_ordinary() {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) return false;
    fs::permissions(root_.path(), fs::perms(0755));
    for (const fs::path& dir : {home(), home() / ".claude", project()}) fs::create_directories(dir);
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (::lchown(entry.path().c_str(), kOtherAccount, kOtherAccount) != 0) return false;
    }
    if (::chown(home().c_str(), kOtherAccount, kOtherAccount) != 0) return false;
    ordinary_ = true;
    return true;
  }

  std::optional<std::uint32_t> supervisor() const { return run_lock_holder(data(), kSupervisorLockName); }

  TempDir root_;
  bool ordinary_ = false;
};

// The README's path as the person runs it, not as root: the service is
// recognised though it hides its program from its own account.
TEST_F(KorvaAccount, ThePersonsPathRunsAsAnOrdinaryAccount) {
  if (!become_ordinary()) GTEST_SKIP() << "needs root and setpriv to run the tool as an ordinary account";
  write_file(project() / "README.md", "hello\n");
  ASSERT_EQ(::chown((project() / "README.md").c_str(), kOtherAccount, kOtherAccount), 0);

  const ProgramRun start = korva({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_NE(start.out.find("Korva is running for the data folder " + data().string()), std::string::npos) << start.out;
  const auto info = read_daemon_info(data());
  ASSERT_TRUE(info.has_value());

  const ProgramRun status = korva({"status"});
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("rules: verified"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("without its supervisor"), std::string::npos) << status.out;

  const ProgramRun again = korva({"start"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Korva is already running"), std::string::npos) << again.out;

  const ProgramRun protect = korva({"protect-all"});
  ASSERT_EQ(protect.status, 0) << protect.out << protect.err;
  const std::string read = hook_body(project(), "Read", R"({"file_path":")" + (project() / "README.md").string() + R"("})");
  const ProgramRun allowed = korva({"hook", "pre", "--home", data().string()}, read);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.out.find(R"("permissionDecision":"allow")"), std::string::npos) << allowed.out;
  const ProgramRun asked = korva({"hook", "pre", "--home", data().string()},
                                 hook_body(project(), "Write",
                                           R"({"file_path":")" + (project() / "n.txt").string() + R"(","content":"x"})"));
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.out.find("waiting for the person's yes"), std::string::npos) << asked.out;

  const ProgramRun stop = korva({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("Korva stopped for the data folder"), std::string::npos) << stop.out;
  EXPECT_TRUE(eventually([&] { return process_gone(info->pid); })) << "the service still runs";
  EXPECT_FALSE(fs::exists(data() / "daemon.json"));

  const ProgramRun after = korva({"status"});
  EXPECT_EQ(after.status, 3) << after.out;
  const ProgramRun blocked = korva({"hook", "pre", "--home", data().string()}, read);
  EXPECT_EQ(blocked.status, 2) << blocked.out;
  EXPECT_NE(blocked.err.find("the Korva service is not running"), std::string::npos) << blocked.err;

  const ProgramRun restart = korva({"start"});
  EXPECT_EQ(restart.status, 0) << restart.out << restart.err;
  EXPECT_NE(restart.out.find("Korva is running for the data folder"), std::string::npos) << restart.out;
}

// A killed service leaves daemon.json naming its port; a program of
// another account that listens there gets no byte, token or not, from the
// owner's commands or the agent's hook, and each says what it found.
TEST_F(KorvaAccount, AListenerOfAnotherAccountOnTheFreedPortGetsNoToken) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  const ProgramRun start = korva({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  const auto info = read_daemon_info(data());
  ASSERT_TRUE(info.has_value());
  const auto watcher = supervisor();
  ASSERT_TRUE(watcher.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*watcher), SIGKILL), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(info->pid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(info->pid) && process_gone(*watcher); }));

  std::optional<testing::ForeignListener> listener;
  ASSERT_TRUE(eventually([&] {
    listener.emplace(kOtherAccount, info->port,
                     "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"asks\":[]}");
    return listener->listening();
  }));
  ASSERT_TRUE(write_hook_token(data(), "claude-code", std::string(64, 'a')).has_value());

  const std::string line =
      "something else is listening on port " + std::to_string(info->port) + ": the Korva service is not running";
  const ProgramRun asks = korva({"asks"});
  EXPECT_EQ(asks.status, 1) << asks.out;
  EXPECT_NE(asks.err.find(line), std::string::npos) << asks.err;
  EXPECT_EQ(asks.out.find("No open asks"), std::string::npos) << asks.out;
  const ProgramRun answer = korva({"answer", "A1", "yes"});
  EXPECT_EQ(answer.status, 1) << answer.out;
  EXPECT_NE(answer.err.find(line), std::string::npos) << answer.err;
  const ProgramRun hook =
      korva({"hook", "pre", "--home", data().string()},
            hook_body(project(), "Bash", R"({"command":"rm -rf )" + project().string() + R"("})"));
  EXPECT_EQ(hook.status, 2) << hook.out;
  EXPECT_NE(hook.err.find(line), std::string::npos) << hook.err;
  EXPECT_EQ(hook.out.find("allow"), std::string::npos) << hook.out;

  EXPECT_EQ(listener->finish(), "");
  EXPECT_GE(listener->connections(), 1u);
  EXPECT_NE(korva({"status"}).status, 0);
}

// Five inits and two starts at once, ten times over: each either does its
// work or says that another set-up runs, and the rules always check out
// against the one owner.key.
TEST_F(KorvaAccount, SetUpsStartedAtOnceLeaveRulesSignedByTheOwnerKey) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(data());
    std::vector<std::string> words = {"init", "init", "start", "init", "init", "start", "init"};
    std::vector<ProgramRun> runs(words.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < words.size(); ++i) {
      threads.emplace_back([&, i] { runs[i] = korva({words[i]}); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < words.size(); ++i) {
      const ProgramRun& run = runs[i];
      EXPECT_TRUE(run.status == 0 || (run.status == 1 && run.err.find(kSetUpRunning) != std::string::npos))
          << words[i] << ": " << run.status << "\n" << run.out << run.err;
    }
    const auto key = load_owner_key(data());
    ASSERT_TRUE(key.has_value());
    const auto doc = read_signed_rules_file(data());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->pubkey, key->public_key_hex());
    EXPECT_TRUE(check_signed_rules(*doc).has_value());
    EXPECT_EQ(read_file_text(data() / "owner.pub").value_or(""), key->public_key_hex());
    korva({"stop"});
  }
}

// A closed terminal does not end the supervisor; a stop signal ends the
// service and then the supervisor. A service whose supervisor is gone is
// reported as such.
TEST_F(KorvaAccount, TheSupervisorOutlivesAHangUpAndEndsWithItsService) {
  ASSERT_EQ(korva({"start"}).status, 0);
  const auto watcher = supervisor();
  const auto service = run_lock_holder(data(), kRunLockName);
  ASSERT_TRUE(watcher && service);
  ASSERT_EQ(::kill(static_cast<pid_t>(*watcher), SIGHUP), 0);
  const ProgramRun status = korva({"status"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(status.out.find("without its supervisor"), std::string::npos) << status.out;
  EXPECT_EQ(supervisor(), watcher);
  EXPECT_EQ(run_lock_holder(data(), kRunLockName), service);

  ASSERT_EQ(::kill(static_cast<pid_t>(*watcher), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(*service) && process_gone(*watcher); }));
  EXPECT_EQ(korva({"status"}).status, 3);

  // Started again, and its supervisor killed: the service runs on alone.
  ASSERT_EQ(korva({"start"}).status, 0);
  const auto second = supervisor();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*second), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_gone(*second); }));
  const ProgramRun alone = korva({"status"});
  EXPECT_EQ(alone.status, 0) << alone.out;
  EXPECT_NE(alone.out.find("without its supervisor"), std::string::npos) << alone.out;
}

}  // namespace
}  // namespace korva
