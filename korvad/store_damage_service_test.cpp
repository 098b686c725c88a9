// Service tests of a damaged ledger or asks store: a data folder used
// through the hooks, then one file damaged the way a bad day damages it, and
// the service started again. It must refuse to decide, name the file and the
// fault, leave the file exactly as it is, and decide again once the person
// has run `korva recover`. A kill in the middle of a burst of decisions is no
// damage at all.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_check.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::filesystem::path kKorvaTool = KORVA_TOOL_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

std::string hook_body(std::string_view tool, std::string_view input_json, std::string_view tool_use_id) {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":")" +
         std::string(tool_use_id) + R"("})";
}

std::string read_call(int n) {
  return hook_body("Read", R"({"file_path":"/home/ann/proj/r)" + std::to_string(n) + R"(.txt"})",
                   "toolu_r" + std::to_string(n));
}

std::string write_call(int n) {
  return hook_body("Write", R"({"file_path":"/home/ann/proj/w)" + std::to_string(n) + R"(.txt","content":"x"})",
                   "toolu_w" + std::to_string(n));
}

// The SHA-256 of a file's bytes, or "none" when it is not there.
std::string file_digest(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return "none";
  return sha256_hex(read_file(path));
}

// Moves every entry of a WAL into log.db itself and removes the WAL, as a
// service that stopped cleanly leaves it.
void settle_ledger(const std::filesystem::path& home) {
  auto db = SqliteDb::open(home / "log.db");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void sql(const std::filesystem::path& file, std::string_view statement) {
  auto db = SqliteDb::open(file);
  ASSERT_TRUE(db) << db.error().message;
  auto ok = db->exec(statement);
  ASSERT_TRUE(ok) << ok.error().message;
}

class StoreDamageTest : public ::testing::Test {
 protected:
  StoreDamageTest() { new_folder(); }

  // A data folder as `korva init` and one agent's registration leave it.
  void new_folder() {
    folder_ = std::make_unique<TempDir>();
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home(), spec);
  }

  const std::filesystem::path& home() const { return folder_->path(); }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // Ends the service the hard way; its WAL stays behind.
  void kill() {
    service_->kill();
    service_.reset();
  }

  // The pre-hook's outcome and reason.
  std::string pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    if (!parsed) return "not json: " + reply.body;
    return std::string(json_str_ref(*parsed, "outcome")) + " " + std::string(json_str_ref(*parsed, "reason"));
  }

  Json health() {
    const HttpReply reply = service_->get("/health", service_->owner_token());
    EXPECT_EQ(reply.status, 200);
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed ? *parsed : Json();
  }

  std::string reload() { return service_->post("/v1/reload", "", service_->owner_token()).body; }

  // Decisions and an open ask, made through the hooks; the ask is followed
  // by more decisions, so the ledger holds it well before its newest entry.
  void use_the_folder() {
    start();
    ASSERT_EQ(pre(read_call(1)), "allow RuleAllow");
    ASSERT_EQ(pre(write_call(1)), "ask RuleAsk");
    ASSERT_EQ(pre(read_call(2)), "allow RuleAllow");
    ASSERT_EQ(pre(read_call(3)), "allow RuleAllow");
    kill();
  }

  korva::testing::ProcessResult recover() { return korva::testing::run_korvad_to_end(kKorvaTool, home(), {"recover"}); }

  std::unique_ptr<TempDir> folder_;
  std::unique_ptr<ServiceProcess> service_;
};

struct Damage {
  std::string name;
  std::string file;  // the damaged store
  // Watched for writes besides the store itself (a WAL left behind).
  std::string watched;
  std::function<void(const std::filesystem::path&)> apply;
  // The fault's text, or its beginning when it ends in SQLite's own words.
  std::string fault;
  bool fault_is_prefix = false;
};

std::vector<Damage> damages() {
  return {
      {"log.db emptied", "log.db", "log.db",
       [](const std::filesystem::path& home) {
         settle_ledger(home);
         std::filesystem::resize_file(home / "log.db", 0);
       },
       "it is empty, although the data folder shows it was in use (asks.db holds asks or approvals)"},
      {"log.db cut in half", "log.db", "log.db",
       [](const std::filesystem::path& home) {
         settle_ledger(home);
         std::filesystem::resize_file(home / "log.db", std::filesystem::file_size(home / "log.db") / 2);
       },
       "it cannot be read: ", true},
      {"one body edited", "log.db", "log.db",
       [](const std::filesystem::path& home) {
         settle_ledger(home);
         // An allow turned into a deny, as someone covering their tracks
         // would do.
         sql(home / "log.db",
             "UPDATE log_entries SET body=replace(body,'\"kind\":\"allow\"','\"kind\":\"deny\"') WHERE seq=("
             "SELECT MIN(seq) FROM log_entries WHERE kind='decision' AND body LIKE '%\"kind\":\"allow\"%')");
       },
       "was changed: its hash does not match its contents", true},
      {"one row deleted", "log.db", "log.db",
       [](const std::filesystem::path& home) {
         settle_ledger(home);
         sql(home / "log.db", "DELETE FROM log_entries WHERE seq=2");
       },
       "entries are missing before entry 3"},
      {"log.db removed, its WAL left", "log.db", "log.db-wal",
       [](const std::filesystem::path& home) {
         ASSERT_GT(std::filesystem::file_size(home / "log.db-wal"), 0u);
         std::filesystem::remove(home / "log.db");
       },
       "it is missing, but log.db-wal, which holds its newest entries, is still there"},
      {"asks.db emptied", "asks.db", "asks.db",
       [](const std::filesystem::path& home) {
         settle_ledger(home);
         std::filesystem::resize_file(home / "asks.db", 0);
       },
       "it is empty, but the ledger records asks made before"},
  };
}

// The body edit names the entry it found; the others are exact.
bool fault_matches(const Damage& damage, const std::string& fault) {
  if (!damage.fault_is_prefix) return fault == damage.fault;
  if (damage.fault.starts_with("it ")) return fault.starts_with(damage.fault);
  return fault.starts_with("entry ") && fault.ends_with(damage.fault);
}

TEST_F(StoreDamageTest, EachDamageIsRefusedNamedLeftAloneAndRecovered) {
  for (const Damage& damage : damages()) {
    SCOPED_TRACE(damage.name);
    new_folder();

    use_the_folder();
    damage.apply(home());
    const std::filesystem::path watched = home() / damage.watched;
    const std::string before = file_digest(watched);
    ASSERT_NE(before, "none");

    // The service starts, refuses every decision and says why, in /health
    // and in korvad.log.
    start();
    const Json refusing = health();
    EXPECT_EQ(json_str_ref(refusing, "rules"), "not_verified");
    const Json* named = refusing.find("damaged");
    ASSERT_NE(named, nullptr) << canonical_json(refusing);
    EXPECT_EQ(json_str_ref(*named, "file"), damage.file);
    const std::string fault(json_str_ref(*named, "fault"));
    EXPECT_TRUE(fault_matches(damage, fault)) << fault;
    const std::string line = "korvad: damaged: " + damage.file + ": " + fault + "; " + damage.file +
                             " is kept as it is and every decision is deny until it is moved aside (korva recover, "
                             "then reload)";
    EXPECT_NE(read_file(home() / "korvad.log").find(line), std::string::npos) << read_file(home() / "korvad.log");
    EXPECT_EQ(pre(read_call(7)), "deny RulesNotVerified");
    // A reload runs the same check and finds the same fault.
    EXPECT_EQ(reload(), canonical_json(Json(Json::Object{{"ok", false},
                                                        {"error", "damaged: " + damage.file + ": " + fault}})));
    EXPECT_EQ(pre(write_call(7)), "deny RulesNotVerified");
    EXPECT_EQ(file_digest(watched), before) << "the damaged file was written to";

    // The person's way out: the damaged file goes aside, kept, and the
    // ledger records it.
    const auto recovered = recover();
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_NE(recovered.out.find(damage.file + " was damaged: " + fault), std::string::npos) << recovered.out;
    EXPECT_EQ(reload(), R"({"ok":true})");
    const Json deciding = health();
    EXPECT_EQ(json_str_ref(deciding, "rules"), "verified");
    EXPECT_EQ(deciding.find("damaged"), nullptr);
    EXPECT_EQ(pre(read_call(8)), "allow RuleAllow");
    EXPECT_EQ(pre(write_call(8)), "ask RuleAsk");

    // The entry that records the move names the file and where it went;
    // for the ledger it is the first entry of the new chain.
    const auto changes = korva::testing::ledger_entries(home(), "config-change");
    ASSERT_FALSE(changes.empty());
    const LogEntry* record = nullptr;
    for (const LogEntry& e : changes) {
      if (e.body.find(R"("event":"store-recovered")") != std::string::npos) record = &e;
    }
    ASSERT_NE(record, nullptr);
    if (damage.file == "log.db") {
      EXPECT_EQ(record->seq, 1);
      EXPECT_EQ(record->prev_hash, kZeroHash);
    }
    auto body = parse_json(record->body);
    ASSERT_TRUE(body);
    EXPECT_EQ(json_str_ref(*body, "file"), damage.file);
    EXPECT_EQ(json_str_ref(*body, "fault"), fault);
    const Json* moved = body->find("moved");
    ASSERT_TRUE(moved != nullptr && moved->is_array() && !moved->as_array().empty()) << record->body;
    bool watched_kept = false;
    for (const Json& step : moved->as_array()) {
      const std::string to(json_str_ref(step, "to"));
      EXPECT_TRUE(to.starts_with(damage.file + ".damaged-")) << to;
      if (json_str_ref(step, "from") == damage.watched) {
        EXPECT_EQ(file_digest(home() / to), before) << "the file set aside is not the damaged one";
        watched_kept = true;
      }
    }
    EXPECT_TRUE(watched_kept) << record->body;
    kill();
  }
}

TEST_F(StoreDamageTest, RecoverDoesNothingWhenTheStoresCheckOut) {
  use_the_folder();
  const std::string before = file_digest(home() / "log.db-wal");
  const auto result = recover();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("log.db and asks.db check out; nothing was moved"), std::string::npos) << result.out;
  EXPECT_EQ(file_digest(home() / "log.db-wal"), before);
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos);
  }
  const auto wrong = korva::testing::run_korvad_to_end(kKorvaTool, home(), {"recover", "now"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("korva recover"), std::string::npos) << wrong.err;
}

// A service killed while it decides leaves committed entries whole and the
// rest not at all: the chain it finds on restart is intact.
TEST_F(StoreDamageTest, AKillDuringABurstOfDecisionsRestartsWithAnIntactChain) {
  start();
  ASSERT_EQ(pre(write_call(0)), "ask RuleAsk");
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 2000;
  constexpr int kAnsweredBeforeKill = 40;
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  const std::uint16_t port = service_->port();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread && !stop; ++i) {
        const int n = t * kCallsPerThread + i;
        const std::string body = n % 3 == 0 ? write_call(n) : read_call(n);
        const std::string request = korva::testing::http_request_text(
            "POST", "/v1/hook/pre", {{"x-korva-token", kClaudeToken}, {"content-type", "application/json"}}, body);
        // Once the service is gone every call fails; the thread ends.
        if (!korva::testing::http_exchange(port, request)) return;
        answered.fetch_add(1);
      }
    });
  }
  // Kill while the threads are still sending: only after enough answers,
  // and before they can have run out of calls.
  const bool enough = service_->wait_until([&] { return answered.load() >= kAnsweredBeforeKill; },
                                           std::chrono::seconds(120));
  kill();
  stop = true;
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(enough) << answered.load();
  ASSERT_LT(answered.load(), kThreads * kCallsPerThread);

  start();
  const Json after = health();
  EXPECT_EQ(json_str_ref(after, "rules"), "verified") << canonical_json(after);
  EXPECT_EQ(after.find("damaged"), nullptr);
  EXPECT_EQ(pre(read_call(99999)), "allow RuleAllow");
  kill();

  auto db = ReadOnlyDb::open(home() / "log.db");
  ASSERT_TRUE(db);
  auto summary = check_whole_ledger(*db);
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_GE(summary->count, static_cast<std::uint64_t>(kAnsweredBeforeKill));
}

// The ask id an agent was given names one question for good: an asks.db
// emptied while that ask was the newest thing the ledger holds is damage,
// and once the person set it aside the next ask takes a new number.
TEST_F(StoreDamageTest, AnEmptiedAsksStoreIsNamedAndItsAskIdsAreNeverGivenAgain) {
  start();
  ASSERT_EQ(pre(read_call(1)), "allow RuleAllow");
  const HttpReply asked = service_->post("/v1/hook/pre", write_call(1), kClaudeToken);
  ASSERT_NE(asked.body.find(R"("ask_id":"A1")"), std::string::npos) << asked.body;
  kill();
  settle_ledger(home());
  std::filesystem::resize_file(home() / "asks.db", 0);

  start();
  const Json refusing = health();
  const Json* named = refusing.find("damaged");
  ASSERT_NE(named, nullptr) << canonical_json(refusing);
  EXPECT_EQ(json_str_ref(*named, "file"), "asks.db");
  EXPECT_EQ(json_str_ref(*named, "fault"), "it is empty, but the ledger records asks made before");
  EXPECT_EQ(std::filesystem::file_size(home() / "asks.db"), 0u);
  // The agent waiting on A1 is not told it was answered.
  EXPECT_EQ(service_->get("/v1/asks/poll?id=A1", kClaudeToken).body.find("approved"), std::string::npos);

  ASSERT_EQ(recover().exit_code, 0);
  EXPECT_EQ(reload(), R"({"ok":true})");
  const HttpReply next = service_->post("/v1/hook/pre", write_call(2), kClaudeToken);
  EXPECT_NE(next.body.find(R"("ask_id":"A2")"), std::string::npos) << next.body;
}

// A ledger emptied in a folder that other stores show was in use is damage;
// one where nothing shows any use starts afresh, as a new folder does.
TEST_F(StoreDamageTest, AnEmptiedLedgerIsJudgedByWhatTheOtherStoresRecorded) {
  // Only reads, all allowed: nothing but the ledger remembers them.
  start();
  ASSERT_EQ(pre(read_call(1)), "allow RuleAllow");
  kill();
  settle_ledger(home());
  std::filesystem::resize_file(home() / "log.db", 0);
  start();
  EXPECT_EQ(json_str_ref(health(), "rules"), "verified");
  kill();

  // What an agent read, stored in lineage.db with the entry it came with.
  new_folder();
  start();
  ASSERT_EQ(pre(read_call(1)), "allow RuleAllow");
  const std::string post =
      R"({"session_id":"s-1","hook_event_name":"PostToolUse","tool_name":"WebFetch","tool_input":{"url":"https://x.test"},)"
      R"("tool_response":"mail bob@example.com","tool_use_id":"toolu_02"})";
  ASSERT_EQ(service_->post("/v1/hook/post", post, kClaudeToken).status, 200);
  // What was read is stored on a thread of its own, after the reply.
  ASSERT_TRUE(service_->wait_until([this] {
    auto db = SqliteDb::open(home() / "lineage.db");
    if (!db) return false;
    auto any = db->prepare("SELECT 1 FROM lineage_values LIMIT 1");
    return any && any->step().value_or(false);
  }));
  kill();
  settle_ledger(home());
  std::filesystem::resize_file(home() / "log.db", 0);
  start();
  const Json refusing = health();
  const Json* named = refusing.find("damaged");
  ASSERT_NE(named, nullptr) << canonical_json(refusing);
  EXPECT_EQ(json_str_ref(*named, "file"), "log.db");
  EXPECT_NE(std::string(json_str_ref(*named, "fault")).find("lineage.db holds what agents read"), std::string::npos)
      << canonical_json(*named);
  EXPECT_EQ(pre(read_call(2)), "deny RulesNotVerified");
  EXPECT_EQ(std::filesystem::file_size(home() / "log.db"), 0u);
}

}  // namespace
}  // namespace korva
