// Service tests of what a local program can put in the place of a file of
// the data folder: a link out of the folder, a pipe, /dev/zero through a
// link, a file past its limit, a folder. Whatever it is and whenever it
// appears, the service starts (or keeps serving), names the file in /health,
// writes nothing outside the folder, and the owner's list of asks and the
// stop button answer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const fs::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kAgentToken = "claude-code-test-token";

// Every file the service, the tool and the desktop host keep directly in the
// data folder, with the most each may hold (0: a database, no limit).
struct FolderFile {
  const char* name;
  std::size_t limit;
};

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

const std::vector<FolderFile>& folder_files() {
  static const std::vector<FolderFile> files = {
      {"daemon.json", 4 * kKiB},          {"daemon.token", 4 * kKiB},
      {"connector.token", 4 * kKiB},      {"owner.key", 4 * kKiB},
      {"owner.pub", 4 * kKiB},            {"rules.signed.json", 4 * kMiB},
      {"rules.history.jsonl", 16 * kMiB}, {"agents.json", 4 * kMiB},
      {"learn.json", 4 * kMiB},           {"learn-proposals.json", 4 * kMiB},
      {"grants.jsonl", 16 * kMiB},        {"agent-files.jsonl", 16 * kMiB},
      {"effects.json", 16 * kMiB},        {"effects.journal", 16 * kMiB},
      {"pass-store.json", 4 * kMiB},      {"second_key.json", 1 * kMiB},
      {"second_key_state.json", 1 * kMiB}, {"second-key-stopped.json", 1 * kMiB},
      {"killed.flag", 4 * kKiB},          {"copies.json", 16 * kMiB},
      {"retention.json", 16 * kMiB},      {"relay-unpair.json", 16 * kMiB},
      {"relay.json", 1 * kMiB},           {"team.json", 64 * kKiB},
      {"team-roster-floor.json", 16 * kMiB}, {"vault.json", 4 * kMiB},
      {"crypto.json", 64 * kKiB},         {"roots.json", 1 * kMiB},
      {"device-name.txt", 4 * kKiB},      {"broker-ca.pem", 16 * kMiB},
      {"broker-ca.key", 16 * kMiB},       {"korvad-crash.txt", 1 * kMiB},
      {"korvad.log", 4 * kMiB},           {"log.db", 0},
      {"asks.db", 0},                     {"lineage.db", 0},
      {"ledger.db", 0},                   {"losses.db", 0},
  };
  return files;
}

struct Planting {
  const char* name;
  // Puts the thing in the file's place; false when it does not apply.
  std::function<bool(const fs::path& file, const FolderFile& row, const fs::path& outside)> plant;
};

void clear_place(const fs::path& file) {
  std::error_code ec;
  fs::remove_all(file, ec);
}

const std::vector<Planting>& plantings() {
  static const std::vector<Planting> list = {
      {"link out of the folder",
       [](const fs::path& file, const FolderFile&, const fs::path& outside) {
         clear_place(file);
         fs::create_symlink(outside / "theirs", file);
         return true;
       }},
      {"pipe",
       [](const fs::path& file, const FolderFile&, const fs::path&) {
         clear_place(file);
         return ::mkfifo(file.c_str(), 0600) == 0;
       }},
      {"/dev/zero through a link",
       [](const fs::path& file, const FolderFile&, const fs::path&) {
         clear_place(file);
         fs::create_symlink("/dev/zero", file);
         return true;
       }},
      {"over its limit",
       [](const fs::path& file, const FolderFile& row, const fs::path&) {
         if (row.limit == 0) return false;
         clear_place(file);
         // Sparse: costs no disk, and a reader that trusted it would take
         // all of it.
         write_file(file, "{");
         fs::resize_file(file, row.limit + 1);
         return true;
       }},
      {"folder",
       [](const fs::path& file, const FolderFile&, const fs::path&) {
         clear_place(file);
         fs::create_directory(file);
         write_file(file / "inside", "x");
         return true;
       }},
  };
  return list;
}

std::string hook_call() {
  return R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
         R"("tool_input":{"file_path":"/home/ann/proj/a.txt","content":"x"},"tool_use_id":"toolu_01"})";
}

// What lies outside the folder: one file a link points at, and nothing
// else, as it was made.
void make_outside(const fs::path& outside) { write_file(outside / "theirs", "theirs"); }

void expect_outside_untouched(const fs::path& outside) {
  EXPECT_EQ(read_file(outside / "theirs"), "theirs");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The owner's list and the stop button answer, an agent's call gets an
// answer, and /health answers; gives the health body.
std::string expect_owner_answers(ServiceProcess& service) {
  const std::string token = service.owner_token();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(service.post("/v1/hook/pre", hook_call(), kAgentToken).status, 0);
  EXPECT_NE(service.get("/v1/asks", token).status, 0);
  const testing::HttpReply health = service.get("/health", token);
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(service.post("/v1/kill", "{}", token).status, 0);
  // Well inside the client's own wait; a read that hung would take it all.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  return health.body;
}

bool health_names(const std::string& body, std::string_view file) {
  auto health = parse_json(body);
  if (!health) return false;
  const Json* list = health->find("damage");
  const Json* damaged = health->find("damaged");
  if (damaged != nullptr && json_str_ref(*damaged, "file") == file) return true;
  if (list == nullptr || !list->is_array()) return false;
  for (const Json& item : list->as_array()) {
    if (json_str_ref(item, "file") == file) return true;
  }
  return false;
}

TEST(DataFolderGuardTest, AnythingInAFilesPlaceAtStartIsNamedAndNeverFollowed) {
  for (const FolderFile& row : folder_files()) {
    for (const Planting& planting : plantings()) {
      SCOPED_TRACE(std::string(row.name) + ": " + planting.name);
      TempDir home;
      TempDir outside;
      make_outside(outside.path());
      DataFolderSpec spec;
      spec.agents = {{"claude-code", kAgentToken}};
      build_data_folder(home.path(), spec);
      if (!planting.plant(home / row.name, row, outside.path())) continue;

      ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_BROKER_PORT", "0"}});
      ASSERT_TRUE(service.wait_ready(std::chrono::seconds(30))) << service.err_text();
      const std::string health = expect_owner_answers(service);
      EXPECT_TRUE(health_names(health, row.name)) << health;
      EXPECT_NE(service.err_text().find(row.name), std::string::npos) << service.err_text();
      service.kill();
      expect_outside_untouched(outside.path());
    }
  }
}

TEST(DataFolderGuardTest, AnythingPutInAFilesPlaceWhileRunningNeverHoldsTheService) {
  for (const Planting& planting : plantings()) {
    SCOPED_TRACE(planting.name);
    TempDir home;
    TempDir outside;
    make_outside(outside.path());
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kAgentToken}};
    build_data_folder(home.path(), spec);
    ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_BROKER_PORT", "0"}});
    ASSERT_TRUE(service.wait_ready()) << service.err_text();
    const std::string token = service.owner_token();

    // Every file at once but the ones the test's own client needs.
    for (const FolderFile& row : folder_files()) {
      const std::string_view name = row.name;
      if (name == "daemon.json" || name == "daemon.token") continue;
      (void)planting.plant(home / row.name, row, outside.path());
    }
    for (int round = 0; round < 2; ++round) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_NE(service.post("/v1/hook/pre", hook_call(), kAgentToken).status, 0);
      EXPECT_NE(service.get("/v1/agents", token).status, 0);
      EXPECT_NE(service.get("/v1/asks", token).status, 0);
      EXPECT_EQ(service.get("/health", token).status, 200);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    EXPECT_NE(service.post("/v1/kill", "{}", token).status, 0);
    EXPECT_TRUE(service.running());
    service.kill();
    expect_outside_untouched(outside.path());
  }
}

}  // namespace
}  // namespace korva
