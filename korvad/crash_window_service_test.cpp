// The service killed outright at the riskiest moment: after it wrote what it
// keeps beside the ledger for a batch of calls (a lasting effect, a read's
// values, an ask), before the group commit that makes the batch's entries
// durable. A test hook holds the ledger's writer just before that commit, so
// the kill lands there every time. The next start must read that as the
// crash it is: the service serves, names a recovery and no damage, every
// reply an agent heard has its entry with the same outcome, every answer
// the person was told was taken is kept, and the chain checks out.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/effects.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "core/policy/signed_rules.hpp"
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

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

std::string call(std::string_view tool, std::string_view input_json, int n) {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":)" + std::string(input_json) + R"(,"tool_use_id":"toolu_)" +
         std::to_string(n) + R"("})";
}
std::string read_call(int n) {
  return call("Read", R"({"file_path":"/home/ann/proj/a)" + std::to_string(n) + R"(.txt"})", n);
}
std::string removal_call(int n) {
  return call("Bash", R"({"command":"rm -rf build)" + std::to_string(n) + R"("})", n);
}
std::string write_call(int n) {
  return call("Write", R"({"file_path":"/home/ann/proj/w)" + std::to_string(n) + R"(.txt","content":"x"})", n);
}
std::string fetched(int n) {
  return R"({"session_id":"s-1","hook_event_name":"PostToolUse","tool_name":"WebFetch",)"
         R"("tool_input":{"url":"https://x.test/)" +
         std::to_string(n) + R"("},"tool_response":"mail bob)" + std::to_string(n) +
         R"(@example.com","tool_use_id":"toolu_p"})";
}

// Rows of a table of a database the service keeps open, read as another
// process reads it; -1 when it cannot be read.
std::int64_t rows_of(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* raw = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      out = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(raw);
  return out;
}

std::int64_t journal_lines(const std::filesystem::path& home) {
  const std::string text = read_file(home / kEffectsJournalFile);
  return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
}

// Public: the table of risks below reaches into it.
class CrashWindowServiceTest : public ::testing::Test {
 public:
  CrashWindowServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    spec.rules = {{"base.read", ActionKind::Read, Mode::Allow},
                  {"base.write", ActionKind::Write, Mode::Ask},
                  {"base.delete", ActionKind::Delete, Mode::Allow}};
    build_data_folder(home_.path(), spec);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(
        kKorvad, home_.path(), std::vector<std::string>{"run"},
        testing::EnvChanges{{"KORVA_TEST_HOLD_LEDGER_COMMIT", hold_.string()}});
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // A hook call heard: its reply's outcome, kept in the order heard.
  std::string heard_pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json parsed = parse_json(reply.body).value_or(Json());
    const std::string outcome(json_str_ref(parsed, "outcome"));
    heard_.push_back(outcome);
    if (outcome == "ask") last_ask_ = std::string(json_str_ref(parsed, "ask_id"));
    return outcome;
  }

  // Calls sent while the writer is held: no reply comes before the kill.
  void send_unheard(const std::string& route, const std::string& body) {
    const ServiceProcess* service = service_.get();
    unheard_.emplace_back([service, route, body] { (void)service->post(route, body, kClaudeToken); });
  }

  void kill_and_restart() {
    service_->kill();
    for (std::thread& t : unheard_) t.join();
    unheard_.clear();
    std::filesystem::remove(hold_);
    service_.reset();
    start();
  }

  // What must hold after every restart.
  void expect_recovered(bool names_recovery) {
    const HttpReply health = service_->get("/health", service_->owner_token());
    EXPECT_EQ(health.status, 200);
    const Json parsed = parse_json(health.body).value_or(Json());
    EXPECT_EQ(json_str_ref(parsed, "status"), "ok") << health.body;
    EXPECT_EQ(parsed.find("damaged"), nullptr) << health.body;
    const std::string log = read_file(log_file_path(home_.path()));
    EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
    EXPECT_EQ(log.find("korvad: recovered from a crash") != std::string::npos, names_recovery) << log;

    // Every reply heard has its entry, in order, with the same outcome.
    const std::vector<Json> decisions = testing::ledger_bodies(home_.path(), "decision");
    ASSERT_GE(decisions.size(), heard_.size());
    for (std::size_t i = 0; i < heard_.size(); ++i) {
      const Json* outcome = decisions[i].find("outcome");
      EXPECT_EQ(outcome ? testing::member_text(*outcome, "kind") : "?", heard_[i]) << i;
    }
    // The answer the person was told was taken stands.
    if (!answered_.empty()) {
      const HttpReply poll = service_->get("/v1/asks/poll?id=" + answered_, kClaudeToken);
      EXPECT_NE(poll.body.find(R"("state":"approved")"), std::string::npos) << poll.body;
    }
    auto db = SqliteDb::open(home_.path() / "log.db");
    ASSERT_TRUE(db);
    auto all = read_all_log_entries(*db);
    ASSERT_TRUE(all);
    EXPECT_TRUE(check_log_chain(*all).has_value());

    // It serves, and what it keeps beside the ledger names the right entry.
    EXPECT_EQ(heard_pre(removal_call(900)), "allow");
    const std::vector<LogEntry> after = testing::ledger_entries(home_.path(), "decision");
    ASSERT_FALSE(after.empty());
    TempDir copy;
    for (std::string_view name : {kEffectsFile, kEffectsJournalFile}) {
      std::error_code ec;
      std::filesystem::copy_file(home_.path() / name, copy.path() / name, ec);
    }
    const LastingEffects effects = load_effects(copy.path());
    ASSERT_FALSE(effects.list.empty());
    EXPECT_EQ(effects.list.back().receipt, after.back().seq);
  }

  // Waits until the service has written what the test waits for.
  bool wait_for(const std::function<bool()>& done) {
    return service_->wait_until(done, std::chrono::seconds(30));
  }

  TempDir home_;
  std::filesystem::path hold_ = home_.path() / "hold-ledger-commit";
  std::unique_ptr<ServiceProcess> service_;
  std::vector<std::thread> unheard_;
  std::vector<std::string> heard_;
  std::string last_ask_;
  std::string answered_;
};

// Some calls heard and an ask answered first; then, for each store the
// service writes before the commit, calls are judged, that store written,
// and the service killed before their entries are durable.
TEST_F(CrashWindowServiceTest, AKillBetweenTheStoresAndTheLedgersCommitIsACrashNotDamage) {
  struct Risk {
    std::string name;
    std::function<void(CrashWindowServiceTest&, int)> send;
    std::function<bool(CrashWindowServiceTest&, std::int64_t)> written;  // given the count before
    std::function<std::int64_t(CrashWindowServiceTest&)> count;
    bool names_recovery;
  };
  const auto lineage_rows = [](CrashWindowServiceTest& t) {
    return rows_of(t.home_.path() / "lineage.db", "SELECT count(*) FROM lineage_values");
  };
  const auto ask_rows = [](CrashWindowServiceTest& t) {
    return rows_of(t.home_.path() / "asks.db", "SELECT count(*) FROM asks");
  };
  const std::vector<Risk> risks = {
      {"lasting effects",
       [](CrashWindowServiceTest& t, int n) {
         for (int i = 0; i < 3; ++i) t.send_unheard("/v1/hook/pre", removal_call(n + i));
       },
       [](CrashWindowServiceTest& t, std::int64_t before) { return journal_lines(t.home_.path()) > before; },
       [](CrashWindowServiceTest& t) { return journal_lines(t.home_.path()); }, true},
      {"reads reported",
       [](CrashWindowServiceTest& t, int n) {
         for (int i = 0; i < 2; ++i) t.send_unheard("/v1/hook/post", fetched(n + i));
       },
       [&](CrashWindowServiceTest& t, std::int64_t before) { return lineage_rows(t) > before; }, lineage_rows,
       true},
      {"asks", [](CrashWindowServiceTest& t, int n) { t.send_unheard("/v1/hook/pre", write_call(n)); },
       [&](CrashWindowServiceTest& t, std::int64_t before) { return ask_rows(t) > before; }, ask_rows, false},
  };
  start();
  int n = 0;
  for (const Risk& risk : risks) {
    SCOPED_TRACE(risk.name);
    EXPECT_EQ(heard_pre(read_call(++n)), "allow");
    EXPECT_EQ(heard_pre(removal_call(++n)), "allow");
    ASSERT_EQ(heard_pre(write_call(++n)), "ask");
    const HttpReply yes = service_->post("/v1/asks/answer", R"({"id":")" + last_ask_ + R"(","yes":true})",
                                         service_->owner_token());
    ASSERT_EQ(yes.status, 200) << yes.body;
    answered_ = last_ask_;
    ASSERT_EQ(service_->post("/v1/hook/post", fetched(++n), kClaudeToken).status, 200);
    // A call heard after it: its reply comes once its entry is durable, so
    // the writer has stored everything before it, the read just reported
    // included, and the count below is not moved by them.
    EXPECT_EQ(heard_pre(read_call(++n)), "allow");

    std::filesystem::create_directories(hold_.parent_path());
    testing::write_file(hold_, "");
    const std::int64_t before = risk.count(*this);
    risk.send(*this, n += 10);
    ASSERT_TRUE(wait_for([&] { return risk.written(*this, before); })) << risk.name;
    // Still held: nothing of those calls is in the ledger yet.
    kill_and_restart();
    expect_recovered(risk.names_recovery);
    std::filesystem::remove(log_file_path(home_.path()));
  }
}

// Before the first group commit of a new folder the ledger holds nothing,
// while an ask, a lasting effect or a read is already on file. The writer
// writes those stores for the batch it holds and waits, so each store gets a
// folder and a kill of its own.
class FirstCommitCrashTest : public CrashWindowServiceTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(FirstCommitCrashTest, AKillBeforeTheFirstCommitOfANewFolderIsACrashNotDamage) {
  const std::string store = GetParam();
  // The folder as the person's first start finds it: signed rules, no
  // ledger yet.
  for (const char* name : {"log.db", "log.db-wal", "log.db-shm"}) std::filesystem::remove(home_.path() / name);
  testing::write_file(hold_, "");
  start();
  std::function<bool()> written;
  if (store == "ask") {
    send_unheard("/v1/hook/pre", write_call(1));
    written = [&] { return rows_of(home_.path() / "asks.db", "SELECT count(*) FROM asks") > 0; };
  } else if (store == "effect") {
    send_unheard("/v1/hook/pre", removal_call(2));
    written = [&] { return journal_lines(home_.path()) >= 1; };
  } else {
    send_unheard("/v1/hook/post", fetched(3));
    written = [&] { return rows_of(home_.path() / "lineage.db", "SELECT count(*) FROM lineage_values") > 0; };
  }
  ASSERT_TRUE(wait_for(written)) << service_->err_text() << read_file(log_file_path(home_.path()));
  ASSERT_TRUE(testing::ledger_entries(home_.path(), "decision").empty());
  kill_and_restart();
  expect_recovered(true);
}

INSTANTIATE_TEST_SUITE_P(EachStore, FirstCommitCrashTest, ::testing::Values("ask", "effect", "read"));

}  // namespace
}  // namespace korva
