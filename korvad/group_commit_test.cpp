// Hook calls that arrive together share one ledger commit: each still hears
// its answer only once its own entry is stored, one refused entry does not
// take the others with it, and a service killed in the middle of a burst
// leaves an intact chain holding every decision an agent was told about.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/sqlite.hpp"
#include "korvad/ledger_writer.hpp"
#include "korvad/request_loop.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kOwner(64, 'a');
const std::string kConnector(64, 'c');

// A read the default rules allow, reported for one MCP agent.
std::string read_call(std::string_view agent, std::string_view file) {
  return R"({"connector":"mcp","agent":")" + std::string(agent) +
         R"(","session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Read",)"
         R"("tool_input":{"file_path":"/home/ann/proj/)" +
         std::string(file) + R"("},"tool_use_id":"toolu_01"})";
}

std::string outcome_of(const WireReply& reply) {
  auto body = parse_json(reply.body);
  return body ? testing::member_text(*body, "outcome") : "?";
}

// The decisions recorded for each agent, in ledger order.
std::map<std::string, int> decisions_by_agent(const std::vector<LogEntry>& entries) {
  std::map<std::string, int> out;
  for (const LogEntry& e : entries) {
    if (e.kind != "decision") continue;
    out[std::string(json_str_ref(parse_json(e.body).value_or(Json()), "agent"))] += 1;
  }
  return out;
}

class GroupCommitTest : public ::testing::Test {
 protected:
  GroupCommitTest() {
    build_data_folder(home_.path());
    // The database refuses the decision entry of one agent, the way a full
    // disk or a damaged page refuses an insert, but only for that agent.
    auto log = open_log_db(home_.path() / "log.db");
    EXPECT_TRUE(log && log->exec("CREATE TRIGGER refuse_agent BEFORE INSERT ON log_entries "
                                 "WHEN NEW.kind = 'decision' AND NEW.body LIKE '%mcp:refused%' "
                                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
    context_.data_dir = home_.path();
    context_.tokens = {kOwner, kConnector};
    context_.start_instant = std::chrono::steady_clock::now();
    auto engine = engine_open_handle(home_.path());
    EXPECT_TRUE(engine) << engine.error().text();
    if (engine) context_.engine = std::move(*engine);
  }

  IncomingRequest hook_pre(std::string body) const {
    IncomingRequest r;
    r.method = "POST";
    r.target = "/v1/hook/pre";
    r.headers.emplace_back("x-korva-token", kOwner);
    r.body = std::move(body);
    return r;
  }

  // Serves the requests as one batch taken from the queue; none for a
  // request left unanswered.
  std::vector<std::optional<WireReply>> serve_together(const std::vector<IncomingRequest>& requests) {
    std::vector<const IncomingRequest*> pointers;
    for (const IncomingRequest& r : requests) pointers.push_back(&r);
    std::vector<std::optional<WireReply>> replies(requests.size());
    std::vector<int> answered(requests.size(), 0);
    serve_batch(pointers, context_, [&](std::size_t i, std::optional<WireReply> reply) {
      ++answered[i];
      replies[i] = std::move(reply);
    });
    for (int count : answered) EXPECT_EQ(count, 1);
    return replies;
  }

  std::vector<LogEntry> stored_chain() {
    auto reader = SqliteDb::open(home_.path() / "log.db");
    EXPECT_TRUE(reader);
    if (!reader) return {};
    auto entries = read_all_log_entries(*reader);
    EXPECT_TRUE(entries);
    if (!entries) return {};
    EXPECT_TRUE(check_log_chain(*entries).has_value());
    return *entries;
  }

  TempDir home_;
  ServiceContext context_;
};

TEST_F(GroupCommitTest, ARefusedEntryMidBatchLeavesTheOthersAnsweredAndRecorded) {
  ASSERT_TRUE(context_.engine);
  // Each agent's first call is kept out of the batch: it may start the
  // learning offer for a new agent, which is not what is looked at here.
  const IncomingRequest alone = hook_pre(read_call("mcp:refused", "a.txt"));
  const std::vector<std::optional<WireReply>> first =
      serve_together({hook_pre(read_call("mcp:alpha", "a.txt"))});
  ASSERT_TRUE(first[0]);
  EXPECT_EQ(outcome_of(*first[0]), "allow");
  (void)serve_together({hook_pre(read_call("mcp:gamma", "a.txt"))});
  // What the refused agent hears when it calls alone: today's answer to a
  // decision whose entry could not be written.
  const std::vector<std::optional<WireReply>> refused_alone = serve_together({alone});
  ASSERT_TRUE(refused_alone[0]);
  EXPECT_EQ(outcome_of(*refused_alone[0]), "deny");

  const std::vector<LogEntry> before = stored_chain();
  const std::vector<std::optional<WireReply>> replies = serve_together({
      hook_pre(read_call("mcp:alpha", "b.txt")),
      hook_pre(read_call("mcp:refused", "b.txt")),
      hook_pre(read_call("mcp:gamma", "b.txt")),
  });
  ASSERT_TRUE(replies[0] && replies[1] && replies[2]);
  EXPECT_EQ(outcome_of(*replies[0]), "allow");
  EXPECT_EQ(outcome_of(*replies[2]), "allow");
  EXPECT_EQ(replies[1]->status, refused_alone[0]->status);
  EXPECT_EQ(replies[1]->body, refused_alone[0]->body);

  std::map<std::string, int> expected = decisions_by_agent(before);
  expected["mcp:alpha"] += 1;
  expected["mcp:gamma"] += 1;
  const std::vector<LogEntry> after = stored_chain();
  EXPECT_EQ(decisions_by_agent(after), expected);
  EXPECT_EQ(expected.count("mcp:refused"), 0u);
}

TEST_F(GroupCommitTest, ABatchWhoseCommitFailsIsNotAnsweredAndTheNextCallFollowsTheStoredChain) {
  ASSERT_TRUE(context_.engine);
  (void)serve_together({hook_pre(read_call("mcp:alpha", "a.txt"))});
  (void)serve_together({hook_pre(read_call("mcp:doomed", "a.txt"))});
  const std::vector<LogEntry> before = stored_chain();

  // A deferred foreign key broken by one agent's entry makes the commit
  // itself fail, after every statement of the batch succeeded.
  SqliteDb& log = context_.engine->log;
  ASSERT_TRUE(log.exec("PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(log.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                       "CREATE TRIGGER doom AFTER INSERT ON log_entries WHEN NEW.body LIKE '%mcp:doomed%' "
                       "BEGIN INSERT INTO child(p) VALUES (7); END;"));
  const std::vector<std::optional<WireReply>> replies = serve_together({
      hook_pre(read_call("mcp:alpha", "b.txt")),
      hook_pre(read_call("mcp:doomed", "b.txt")),
  });
  EXPECT_FALSE(replies[0]);
  EXPECT_FALSE(replies[1]);
  EXPECT_EQ(stored_chain().size(), before.size());

  // The next call alone is answered and links to what is really stored.
  const std::vector<std::optional<WireReply>> next = serve_together({hook_pre(read_call("mcp:alpha", "c.txt"))});
  ASSERT_TRUE(next[0]);
  EXPECT_EQ(outcome_of(*next[0]), "allow");
  const std::vector<LogEntry> after = stored_chain();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().prev_hash, before.back().hash);
}

TEST_F(GroupCommitTest, OtherRequestsInTheBatchAreServedAsBeforeBetweenGroups) {
  ASSERT_TRUE(context_.engine);
  IncomingRequest health;
  health.method = "GET";
  health.target = "/health";
  health.headers.emplace_back("x-korva-token", kOwner);
  const std::vector<std::optional<WireReply>> replies = serve_together({
      hook_pre(read_call("mcp:alpha", "a.txt")),
      hook_pre(read_call("mcp:gamma", "a.txt")),
      health,
      hook_pre(read_call("mcp:alpha", "b.txt")),
  });
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  EXPECT_EQ(decisions_by_agent(stored_chain()), (std::map<std::string, int>{{"mcp:alpha", 2}, {"mcp:gamma", 1}}));
}

// The commit step of the ledger's writer, held closed until the test opens
// it; the n-th commit can be made to fail as a failed sync would.
class GatedCommit {
 public:
  LogStoreSteps steps() {
    LogStoreSteps out;
    out.commit = [this] {
      std::unique_lock lock(mutex_);
      const int ordinal = ++begun_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      return ordinal != fail_ordinal_;
    };
    return out;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void fail_begun(int n) {
    std::lock_guard lock(mutex_);
    fail_ordinal_ = n;
  }
  void wait_begun(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return begun_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int fail_ordinal_ = 0;
  int begun_ = 0;
};

class WriterTest : public GroupCommitTest {
 protected:
  struct Handed {
    std::optional<WireReply> reply;
    int calls = 0;
    std::int64_t stored_then = 0;  // decisions on disk when it was handed over
    int order = 0;                  // when it was handed over, counted from 1
  };

  std::unique_ptr<LedgerWriter> make_writer(LogStoreSteps steps) {
    auto log = open_log_db(home_.path() / "log.db");
    EXPECT_TRUE(log);
    return std::make_unique<LedgerWriter>(log ? std::move(*log) : SqliteDb(), std::move(steps));
  }

  // Serves one batch with the writer; its replies land in `handed` from
  // whichever thread hands them over.
  void serve_written(const std::vector<IncomingRequest>& requests, LedgerWriter& writer) {
    std::vector<const IncomingRequest*> pointers;
    for (const IncomingRequest& r : requests) pointers.push_back(&r);
    std::size_t base = 0;
    {
      std::lock_guard lock(mutex_);
      base = handed_.size();
      handed_.resize(base + requests.size());
    }
    serve_batch(
        pointers, context_,
        [this, base](std::size_t i, std::optional<WireReply> reply) {
          const std::int64_t stored = decisions_on_disk();
          std::lock_guard lock(mutex_);
          Handed& h = handed_[base + i];
          ++h.calls;
          h.reply = std::move(reply);
          h.stored_then = stored;
          h.order = ++handed_count_;
        },
        writer);
  }

  std::vector<Handed> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }

  // Counted through a connection of its own, as a crash would find them.
  std::int64_t decisions_on_disk() {
    auto reader = SqliteDb::open(home_.path() / "log.db");
    if (!reader) return -1;
    auto stmt = reader->prepare("SELECT count(*) FROM log_entries WHERE kind = 'decision'");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0).value_or(-1);
  }

  std::string service_log() {
    std::ifstream in(log_file_path(home_.path()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Both agents' first calls, made before the writer is involved, so that
  // learning offers for new agents stay out of what is looked at.
  void first_calls() {
    (void)serve_together({hook_pre(read_call("mcp:alpha", "a.txt"))});
    (void)serve_together({hook_pre(read_call("mcp:gamma", "a.txt"))});
  }

  GatedCommit gate_;
  std::mutex mutex_;
  std::vector<Handed> handed_;
  int handed_count_ = 0;
};

TEST_F(WriterTest, TheNextBatchIsJudgedWhileTheWriterStoresAndNoReplyPrecedesItsEntryOnDisk) {
  ASSERT_TRUE(context_.engine);
  first_calls();
  const std::int64_t before = decisions_on_disk();
  {
    std::unique_ptr<LedgerWriter> writer = make_writer(gate_.steps());
    serve_written({hook_pre(read_call("mcp:alpha", "b.txt")), hook_pre(read_call("mcp:gamma", "b.txt"))}, *writer);
    gate_.wait_begun(1);
    // The first batch's commit is held: the next batches are judged all
    // the same, and a call on its own goes the same way.
    serve_written({hook_pre(read_call("mcp:alpha", "c.txt")), hook_pre(read_call("mcp:gamma", "c.txt"))}, *writer);
    serve_written({hook_pre(read_call("mcp:alpha", "d.txt"))}, *writer);
    EXPECT_EQ(decisions_on_disk(), before);
    for (const Handed& h : handed()) EXPECT_EQ(h.calls, 0);
    EXPECT_TRUE(writer->busy());

    gate_.open();
    EXPECT_TRUE(writer->settle());
    const std::vector<Handed> replies = handed();
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].calls, 1) << i;
      ASSERT_TRUE(replies[i].reply) << i;
      EXPECT_EQ(outcome_of(*replies[i].reply), "allow") << i;
    }
    // Each reply was handed over once its own decision, and every earlier
    // one, was on disk, and batches were answered in the order judged.
    const std::int64_t needed[] = {before + 2, before + 2, before + 4, before + 4, before + 5};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_GE(replies[i].stored_then, needed[i]) << i;
    EXPECT_LT(std::max(replies[0].order, replies[1].order), std::min(replies[2].order, replies[3].order));
    EXPECT_LT(std::max(replies[2].order, replies[3].order), replies[4].order);
  }
  EXPECT_EQ(decisions_by_agent(stored_chain()), (std::map<std::string, int>{{"mcp:alpha", 4}, {"mcp:gamma", 3}}));
}

// An entry the database refuses in the middle of a batch, and a commit that
// fails as a failed sync would: the entry and everything chained on it stay
// unanswered and unrecorded, the chain head goes back to the last stored
// entry, and the next calls are answered and chain on it.
TEST_F(WriterTest, AFailedWriteLeavesItsEntryAndEveryLaterOneUnansweredAndTheChainGoesOnFromDisk) {
  ASSERT_TRUE(context_.engine);
  first_calls();
  const std::map<std::string, int> before = decisions_by_agent(stored_chain());
  {
    std::unique_ptr<LedgerWriter> writer = make_writer({});
    serve_written({hook_pre(read_call("mcp:alpha", "b.txt")), hook_pre(read_call("mcp:refused", "b.txt")),
                   hook_pre(read_call("mcp:gamma", "b.txt"))},
                  *writer);
    (void)writer->settle();
    EXPECT_TRUE(writer->failed());
    std::vector<Handed> replies = handed();
    ASSERT_EQ(replies.size(), 3u);
    for (const Handed& h : replies) EXPECT_EQ(h.calls, 1);
    ASSERT_TRUE(replies[0].reply);
    EXPECT_EQ(outcome_of(*replies[0].reply), "allow");
    EXPECT_FALSE(replies[1].reply);
    EXPECT_FALSE(replies[2].reply);

    serve_written({hook_pre(read_call("mcp:alpha", "c.txt")), hook_pre(read_call("mcp:gamma", "c.txt"))}, *writer);
    EXPECT_TRUE(writer->settle());
    replies = handed();
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i = 3; i < 5; ++i) {
      ASSERT_TRUE(replies[i].reply) << i;
      EXPECT_EQ(outcome_of(*replies[i].reply), "allow") << i;
    }
    // /health says the ledger failed until the next batch finds entries
    // stored after the failure; that ends the episode, and the log says
    // what it cost.
    const Json failing = health_reply(context_, std::chrono::steady_clock::now());
    EXPECT_EQ(json_str_ref(failing, "status"), "ledger_failing");
    ASSERT_NE(failing.find("ledger_failing"), nullptr);
    EXPECT_EQ(json_str_ref(*failing.find("ledger_failing"), "error"), R"(Db("refused by the test"))");
    serve_written({hook_pre(read_call("mcp:alpha", "d.txt"))}, *writer);
    EXPECT_TRUE(writer->settle());
    const Json healthy = health_reply(context_, std::chrono::steady_clock::now());
    EXPECT_EQ(json_str_ref(healthy, "status"), "ok");
    EXPECT_EQ(healthy.find("ledger_failing"), nullptr);
    EXPECT_NE(service_log().find("the ledger stores entries again; it refused them from "), std::string::npos)
        << service_log();
    EXPECT_NE(service_log().find(R"(: Db("refused by the test"); 2 requests were left unanswered)"), std::string::npos)
        << service_log();
  }
  std::map<std::string, int> expected = before;
  expected["mcp:alpha"] += 3;
  expected["mcp:gamma"] += 1;
  EXPECT_EQ(decisions_by_agent(stored_chain()), expected);
  EXPECT_NE(service_log().find("ledger write failed: Db(\"refused by the test\"); 2 requests left unanswered"),
            std::string::npos)
      << service_log();

  // The engine's own connection goes on from the same head.
  const std::vector<LogEntry> stored = stored_chain();
  auto next = append_log_entry(context_.engine->log, "config-change", Json::object(), 1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->prev_hash, stored.back().hash);
  EXPECT_EQ(stored_chain().size(), stored.size() + 1);
}

TEST_F(WriterTest, AFailedCommitLeavesItsBatchAndEveryBatchChainedOnItUnanswered) {
  ASSERT_TRUE(context_.engine);
  first_calls();
  const std::int64_t before = decisions_on_disk();
  {
    std::unique_ptr<LedgerWriter> writer = make_writer(gate_.steps());
    gate_.fail_begun(1);
    serve_written({hook_pre(read_call("mcp:alpha", "b.txt")), hook_pre(read_call("mcp:gamma", "b.txt"))}, *writer);
    gate_.wait_begun(1);
    serve_written({hook_pre(read_call("mcp:alpha", "c.txt"))}, *writer);
    gate_.open();
    EXPECT_FALSE(writer->settle());
    for (const Handed& h : handed()) {
      EXPECT_EQ(h.calls, 1);
      EXPECT_FALSE(h.reply);
    }
    EXPECT_EQ(decisions_on_disk(), before);

    serve_written({hook_pre(read_call("mcp:alpha", "d.txt")), hook_pre(read_call("mcp:gamma", "d.txt"))}, *writer);
    EXPECT_TRUE(writer->settle());
    const std::vector<Handed> replies = handed();
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i = 3; i < 5; ++i) {
      ASSERT_TRUE(replies[i].reply) << i;
      EXPECT_EQ(outcome_of(*replies[i].reply), "allow");
      EXPECT_GE(replies[i].stored_then, before + 2);
    }
  }
  EXPECT_NE(service_log().find("3 requests left unanswered"), std::string::npos) << service_log();
  EXPECT_EQ(decisions_by_agent(stored_chain()), (std::map<std::string, int>{{"mcp:alpha", 2}, {"mcp:gamma", 2}}));
}

TEST_F(WriterTest, OtherRequestsWaitUntilTheWriterStoredEveryEntryBeforeThem) {
  ASSERT_TRUE(context_.engine);
  first_calls();
  const std::int64_t before = decisions_on_disk();
  std::unique_ptr<LedgerWriter> writer = make_writer(gate_.steps());
  serve_written({hook_pre(read_call("mcp:alpha", "b.txt")), hook_pre(read_call("mcp:gamma", "b.txt"))}, *writer);
  gate_.wait_begun(1);
  IncomingRequest coverage;
  coverage.method = "GET";
  coverage.target = "/v1/coverage";
  coverage.headers.emplace_back("x-korva-token", kOwner);
  std::thread owner([&] { serve_written({coverage}, *writer); });
  gate_.open();
  owner.join();
  const std::vector<Handed> replies = handed();
  ASSERT_EQ(replies.size(), 3u);
  ASSERT_EQ(replies[2].calls, 1);
  ASSERT_TRUE(replies[2].reply);
  EXPECT_EQ(replies[2].reply->status, 200);
  EXPECT_GE(replies[2].stored_then, before + 2);
  EXPECT_EQ(replies[0].calls, 1);
  EXPECT_EQ(replies[1].calls, 1);
  EXPECT_LT(std::max(replies[0].order, replies[1].order), replies[2].order);
}

// Several agents call at once while the service is killed outright. Every
// decision an agent was answered about must be in the stored chain, which
// must check out whole.
TEST(GroupCommitServiceTest, KillNineDuringABurstKeepsEveryAnsweredDecision) {
  TempDir home;
  build_data_folder(home.path());
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready());
  const std::string token = service.owner_token();

  constexpr int kAgents = 6;
  constexpr int kAnsweredBeforeKill = 150;
  std::vector<int> sent(kAgents, 0);
  std::vector<int> answered(kAgents, 0);
  std::mutex mutex;
  std::condition_variable progress;
  int answered_total = 0;
  std::atomic<bool> stop{false};

  std::vector<std::thread> clients;
  for (int a = 0; a < kAgents; ++a) {
    clients.emplace_back([&, a] {
      const std::string agent = "mcp:burst-" + std::to_string(a);
      for (int n = 0; !stop.load(); ++n) {
        {
          std::lock_guard lock(mutex);
          ++sent[a];
        }
        const testing::HttpReply reply =
            service.post("/v1/hook/pre", read_call(agent, "f" + std::to_string(n) + ".txt"), token);
        // The service is gone: nothing more will be answered.
        if (reply.status != 200) return;
        auto body = parse_json(reply.body);
        ASSERT_TRUE(body);
        ASSERT_EQ(testing::member_text(*body, "outcome"), "allow") << reply.body;
        {
          std::lock_guard lock(mutex);
          ++answered[a];
          ++answered_total;
        }
        progress.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    const bool enough = progress.wait_for(lock, std::chrono::seconds(120),
                                          [&] { return answered_total >= kAnsweredBeforeKill; });
    EXPECT_TRUE(enough);
  }
  // Killed while the agents keep calling.
  service.kill();
  stop = true;
  for (std::thread& t : clients) t.join();

  // Read back as a reader that changes nothing.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home.path() / "log.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<LogEntry> entries;
  {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries ORDER BY seq",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
      entries.push_back(LogEntry{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), text(2), text(3),
                                 text(4), text(5)});
    }
    sqlite3_finalize(stmt);
    std::string head;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT v FROM log_meta WHERE k='head'", -1, &stmt, nullptr), SQLITE_OK);
    if (sqlite3_step(stmt) == SQLITE_ROW) head = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(head, std::to_string(entries.back().seq) + ":" + entries.back().hash);
  }
  sqlite3_close(raw);

  const ChainCheck check = check_log_chain(entries);
  ASSERT_TRUE(check.has_value()) << "chain broken at " << check.error().seq;
  // Each agent calls one at a time, so its answered calls are its first
  // ones; at most the one in flight when the service died may be stored
  // without an answer.
  const std::map<std::string, int> stored = decisions_by_agent(entries);
  for (int a = 0; a < kAgents; ++a) {
    const std::string agent = "mcp:burst-" + std::to_string(a);
    const int count = stored.contains(agent) ? stored.at(agent) : 0;
    EXPECT_GE(count, answered[a]) << agent;
    EXPECT_LE(count, sent[a]) << agent;
  }
}

// Many agents keep the request loop judging one batch while the one before
// is being synced; the service is killed in the middle of that. Every
// decision an agent was answered about must be stored, in one intact chain.
TEST(GroupCommitServiceTest, KillNineWhileBatchesArePipelinedKeepsEveryAnsweredDecision) {
  TempDir home;
  build_data_folder(home.path());
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready());
  const std::string token = service.owner_token();

  constexpr int kAgents = 16;
  constexpr int kAnsweredBeforeKill = 400;
  std::vector<int> sent(kAgents, 0);
  std::vector<int> answered(kAgents, 0);
  std::mutex mutex;
  std::condition_variable progress;
  int answered_total = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int a = 0; a < kAgents; ++a) {
    clients.emplace_back([&, a] {
      const std::string agent = "mcp:piped-" + std::to_string(a);
      for (int n = 0; !stop.load(); ++n) {
        {
          std::lock_guard lock(mutex);
          ++sent[a];
        }
        const testing::HttpReply reply =
            service.post("/v1/hook/pre", read_call(agent, "f" + std::to_string(n) + ".txt"), token);
        if (reply.status != 200) return;
        {
          std::lock_guard lock(mutex);
          ++answered[a];
          ++answered_total;
        }
        progress.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(progress.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return answered_total >= kAnsweredBeforeKill; }));
  }
  service.kill();
  stop = true;
  for (std::thread& t : clients) t.join();

  // Opened read-only: reading must not repair or change anything.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2((home.path() / "log.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<LogEntry> entries;
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT seq, ts, kind, body, prev_hash, hash FROM log_entries ORDER BY seq", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
    entries.push_back(
        LogEntry{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), text(2), text(3), text(4), text(5)});
  }
  sqlite3_finalize(stmt);
  sqlite3_close(raw);

  const ChainCheck check = check_log_chain(entries);
  ASSERT_TRUE(check.has_value()) << "chain broken at " << check.error().seq;
  const std::map<std::string, int> stored = decisions_by_agent(entries);
  for (int a = 0; a < kAgents; ++a) {
    const std::string agent = "mcp:piped-" + std::to_string(a);
    const int count = stored.contains(agent) ? stored.at(agent) : 0;
    EXPECT_GE(count, answered[a]) << agent;
    EXPECT_LE(count, sent[a]) << agent;
  }
}

}  // namespace
}  // namespace korva
