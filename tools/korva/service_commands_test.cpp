// korva start, status and stop against the real korvad, the data folder
// rule (--home, KORVA_HOME) and the words the tool gives for a command it
// does not know.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/daemon_files.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::tree_snapshot;
using korva::testing::write_file;

class KorvaService : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left running is stopped, so no service outlives it.
    if (std::filesystem::exists(data())) korva({"stop"});
  }

  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path home() const { return root_.path() / "home"; }

  ProgramRun korva(std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", home().string()}, {"KORVA_HOME", data().string()}});
  }

  TempDir root_;
};

TEST_F(KorvaService, StartsOnceReportsItselfAndStopsLeavingNoDaemonJson) {
  const ProgramRun start = korva({"start"});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  // The folder is prepared as init does, with the rules' own summary.
  EXPECT_NE(start.out.find("data folder: " + data().string()), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("Safe start: allowed without asking: reading;"), std::string::npos) << start.out;
  EXPECT_NE(start.out.find("Korva is running for the data folder " + data().string()), std::string::npos)
      << start.out;
  const auto info = read_daemon_info(data());
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(start.out.find("listening on 127.0.0.1:" + std::to_string(info->port) + " (process " +
                           std::to_string(info->pid) + ")"),
            std::string::npos)
      << start.out;
  EXPECT_NE(start.out.find("rules: verified"), std::string::npos) << start.out;
  // The service says where it listens in its own log too.
  EXPECT_NE(read_file(data() / "korvad.log").find("korvad: listening on 127.0.0.1:" + std::to_string(info->port)),
            std::string::npos);

  const ProgramRun again = korva({"start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Korva is already running for the data folder " + data().string()), std::string::npos)
      << again.out;
  const auto info_again = read_daemon_info(data());
  ASSERT_TRUE(info_again.has_value());
  EXPECT_EQ(*info_again, *info) << "the second start changed nothing";

  const ProgramRun status = korva({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Korva is running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(", since "), std::string::npos) << status.out;

  const ProgramRun stop = korva({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("Korva stopped for the data folder " + data().string()), std::string::npos) << stop.out;
  EXPECT_FALSE(std::filesystem::exists(data() / "daemon.json"));
  // Gone, or a zombie waiting for init to reap it: no program runs there.
  std::error_code ec;
  (void)std::filesystem::read_symlink("/proc/" + std::to_string(info->pid) + "/exe", ec);
  EXPECT_TRUE(ec) << "the service still runs";

  const ProgramRun after = korva({"status"});
  EXPECT_EQ(after.status, 3);
  EXPECT_NE(after.out.find("Korva is not running for the data folder " + data().string()), std::string::npos)
      << after.out;
  EXPECT_NE(after.out.find("Start it with: korva start"), std::string::npos) << after.out;
  // The terminal's answering says the same, with the way to start it.
  const ProgramRun asks = korva({"asks"});
  EXPECT_EQ(asks.status, 1);
  EXPECT_EQ(asks.err, "korva: the service is not running (no daemon.json in " + data().string() +
                          "). Start it with: korva start --home " + data().string() + "\n");
  const ProgramRun stop_again = korva({"stop"});
  EXPECT_EQ(stop_again.status, 0);
  EXPECT_NE(stop_again.out.find("Korva is not running for the data folder"), std::string::npos) << stop_again.out;
}

// Every entry under the folder, links left out, with its mode.
std::vector<std::pair<std::string, unsigned>> modes_under(const std::filesystem::path& root) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    out.emplace_back(entry.path().string(), st.st_mode & 07777);
  }
  return out;
}

// A folder made beforehand by hand, under a loose umask, is the person's
// alone once init and a start have run: the folder and every folder in it
// 0700, every file 0600, and another account can neither read nor write
// anything in it.
TEST_F(KorvaService, AFolderMadeBeforehandIsMadePrivateByInitAndStart) {
  const struct {
    unsigned made_with;
    mode_t umask;
  } cases[] = {{0755, 022}, {0777, 022}, {0755, 0}, {0777, 0}};
  // The way to the folder is open to everyone, as a home folder often is:
  // only the folder's own modes keep others out.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.made_with) + " under umask " + std::to_string(c.umask));
    if (std::filesystem::exists(data())) {
      korva({"stop"});
      std::filesystem::remove_all(data());
    }
    const mode_t before = ::umask(c.umask);
    std::filesystem::create_directory(data());
    std::filesystem::permissions(data(), std::filesystem::perms(c.made_with));
    ASSERT_EQ(korva({"init"}).status, 0);
    const ProgramRun start = korva({"start"});
    ::umask(before);
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    // Asked something, so the service's own stores are made too.
    ASSERT_EQ(korva({"status"}).status, 0);

    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& [path, mode] : modes_under(data())) {
      const bool folder = std::filesystem::is_directory(path);
      EXPECT_EQ(mode, folder ? 0700u : 0600u) << path;
    }

    if (::geteuid() == 0 && std::filesystem::exists("/usr/sbin/runuser")) {
      for (const auto& [path, mode] : modes_under(data())) {
        if (std::filesystem::is_directory(path)) continue;
        const ProgramRun read = run_program("/usr/sbin/runuser", {"-u", "nobody", "--", "/bin/cat", path}, {});
        EXPECT_NE(read.status, 0) << path;
        EXPECT_TRUE(read.out.empty()) << path;
      }
      const std::string planted = (data() / "planted").string();
      EXPECT_NE(run_program("/usr/sbin/runuser", {"-u", "nobody", "--", "/usr/bin/touch", planted}, {}).status, 0);
      EXPECT_FALSE(std::filesystem::exists(planted));
      EXPECT_NE(run_program("/usr/sbin/runuser", {"-u", "nobody", "--", "/bin/ls", data().string()}, {}).status, 0);
    }
    EXPECT_EQ(korva({"stop"}).status, 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "another account's view needs root to take on that account";
}

// After "Stop everything" the service still runs and answers, but nothing an
// Agent asks for is allowed: status says so, with the broker's port.
TEST_F(KorvaService, StatusSaysWhenEverythingWasStoppedAndWhereTheBrokerListens) {
  const ProgramRun started = run_program(
      KORVA_TOOL, {"start"},
      {{"HOME", home().string()}, {"KORVA_HOME", data().string()}, {"KORVA_BROKER_PORT", "0"}});
  ASSERT_EQ(started.status, 0) << started.err;
  const auto info = read_daemon_info(data());
  ASSERT_TRUE(info.has_value());
  const std::string token = read_file(data() / "daemon.token");
  const auto owner_call = [&](std::string_view method, std::string_view target) {
    return korva::testing::http_exchange(
        info->port, korva::testing::http_request_text(method, target, {{"x-korva-token", token}},
                                                      method == "POST" ? std::optional<std::string>("{}")
                                                                       : std::nullopt));
  };
  const auto broker = owner_call("GET", "/v1/broker/status");
  ASSERT_TRUE(broker.has_value());

  const ProgramRun running = korva({"status"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_EQ(running.out.find("stopped:"), std::string::npos) << running.out;
  ASSERT_EQ(broker->status, 200) << broker->body;
  const auto port = parse_json(broker->body).value().find("port")->as_uint();
  EXPECT_NE(running.out.find("  broker: 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << running.out;

  const auto killed = owner_call("POST", "/v1/kill");
  ASSERT_TRUE(killed.has_value());
  ASSERT_EQ(killed->status, 200) << killed->body;
  const ProgramRun stopped = korva({"status"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("  stopped: you stopped everything; every Agent's action is refused until you choose "
                             "\u201cStart my Agents again\u201d"),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("Stand-in keys given out before the stop no longer work: make new ones."),
            std::string::npos)
      << stopped.out;
}

TEST_F(KorvaService, ADaemonJsonNamingAnEndedProcessIsSeenAndRemoved) {
  ASSERT_EQ(korva({"init"}).status, 0);
  // A pid no process can have.
  write_file(data() / "daemon.json", R"({"pid":2147483000,"port":9})");
  const ProgramRun status = korva({"status"});
  EXPECT_EQ(status.status, 3);
  EXPECT_NE(status.out.find("(daemon.json names process 2147483000, which has ended)"), std::string::npos)
      << status.out;
  EXPECT_EQ(korva({"stop"}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(data() / "daemon.json"));
}

TEST_F(KorvaService, AFolderOfOtherFilesIsRefusedWithItsPath) {
  std::filesystem::create_directories(data());
  write_file(data() / "thesis.tex", "chapter one\n");
  const auto before = tree_snapshot(root_.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"start"}, {"init"}}) {
    const ProgramRun run = korva(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_NE(run.err.find(data().string() + " is not a Korva data folder"), std::string::npos) << run.err;
  }
  EXPECT_EQ(tree_snapshot(root_.path()), before);
}

TEST_F(KorvaService, HomeFlagNamesTheDataFolderForEveryCommand) {
  const std::filesystem::path other = root_.path() / "other";
  // --home before or after the command's own words, as DIR or =DIR.
  const ProgramRun init = run_program(KORVA_TOOL, {"init", "--home", other.string()}, {{"HOME", home().string()}});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(std::filesystem::exists(other / "owner.key"));
  const ProgramRun status = korva({"status", "--home=" + other.string()});
  EXPECT_EQ(status.status, 3);
  EXPECT_NE(status.out.find("Korva is not running for the data folder " + other.string()), std::string::npos)
      << status.out;
  // A folder that is not the default is named in the way to start it.
  EXPECT_NE(status.out.find("Start it with: korva start --home " + other.string()), std::string::npos) << status.out;
  EXPECT_FALSE(std::filesystem::exists(data()));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--home"}, {"status", "--home="}, {"scan", "--home", "a", "--home", "b"}}) {
    EXPECT_EQ(korva(args).status, 2) << args.back();
  }
}

TEST_F(KorvaService, VersionAndUnknownCommands) {
  const ProgramRun version = korva({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "korva 1.0.1\n");
  for (const std::string word : {"begin", "--frobnicate", "Start"}) {
    const ProgramRun run = korva({word});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "korva: unknown command: " + word + " (korva --help lists the commands)\n");
  }
  const ProgramRun help = korva({"--help"});
  for (const std::string_view line : {"korva start", "korva status", "korva stop", "korva --version"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace korva
