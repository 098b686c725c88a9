// Service test of a long history of answered asks: the running service
// keeps them in asks.db rather than in memory, and still reads every one of
// them on the routes that name a closed ask.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/asks_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::EnvChanges;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";
constexpr int kClosedAsks = 50'000;
// What 50,000 answered asks may add to the service's resident memory. Kept
// in memory they took well over this (about 0.9 KB each in an optimised
// build, several times that with the sanitizers).
constexpr long kGrowthBoundKb = 10 * 1024;

constexpr std::string_view kApprovedReply = R"({"message_en":"","message_ro":"","state":"approved"})";
constexpr std::string_view kSaidNoReply =
    R"({"message_en":"The person said no in Korva. The action did not run. Do not try again or find another way. )"
    R"(Ask the person what they would like instead.","message_ro":"Persoana a spus nu în Korva. Acțiunea nu s-a )"
    R"(executat. Nu reîncerca și nu căuta altă cale. Întreab-o ce ar prefera.","state":"denied"})";

std::string write_call(std::string_view path) {
  return std::string(
             R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
             R"("tool_input":{"file_path":")") +
         std::string(path) + R"(","content":"x"},"tool_use_id":"toolu_01"})";
}

// The resident memory of a process in KiB, from /proc; -1 when unreadable.
long resident_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Under the sanitizers freed memory is held back for a while to catch late
// uses; with that held memory the resident size would say nothing about
// what the service keeps.
EnvChanges measured_env() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr ? std::string(asan) + ":" : std::string();
  options += "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  return {{"ASAN_OPTIONS", options}};
}

class ClosedAsksServiceTest : public ::testing::Test {
 protected:
  ClosedAsksServiceTest() {
    DataFolderSpec spec;
    spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home_.path(), spec);
  }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"},
                                                measured_env());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  std::string owner() const { return service_->owner_token(); }

  std::string pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, kClaudeToken);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    if (!parsed) return "not json: " + reply.body;
    const Json* ask_id = parsed->find("ask_id");
    return std::string(json_str_ref(*parsed, "outcome")) + " " +
           (ask_id && ask_id->is_string() ? ask_id->as_string() : "null");
  }

  HttpReply answer(std::string_view id, bool yes) {
    const std::string body = R"({"id":")" + std::string(id) + R"(","yes":)" + (yes ? "true" : "false") + "}";
    return service_->post("/v1/asks/answer", body, owner());
  }

  std::string poll(std::string_view id) {
    const HttpReply reply = service_->get("/v1/asks/poll?id=" + std::string(id), kClaudeToken);
    EXPECT_EQ(reply.status, 200) << id;
    return reply.body;
  }

  // Every route that reads asks, closed ones included, so the memory they
  // use is in both measurements.
  void read_everything() {
    for (const char* target : {"/v1/asks", "/v1/overview", "/v1/activity", "/v1/learn"}) {
      const HttpReply reply = service_->get(target, owner());
      EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
    }
  }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ClosedAsksServiceTest, FiftyThousandAnsweredAsksKeepMemoryFlatAndAreReadAsBefore) {
  // One ask answered through the service: the history starts in use.
  start();
  ASSERT_EQ(pre(write_call("/home/ann/proj/a.txt")), "ask A1");
  ASSERT_EQ(answer("A1", false).status, 200);
  read_everything();
  const long before = resident_kb(service_->pid());
  ASSERT_GT(before, 0);
  service_->kill();

  // Fifty thousand more answered asks, saved as the store saves them, half
  // said yes to and half no.
  {
    auto store = open_asks_db(home_.path() / "asks.db");
    ASSERT_TRUE(store) << store.error().text();
    const Ask* first = find_ask(*store, "A1");
    ASSERT_NE(first, nullptr);
    Ask ask = *first;
    store->next_ask_number = kClosedAsks + 2;
    auto tx = SqliteTransaction::begin(store->db);
    ASSERT_TRUE(tx);
    for (int i = 2; i < kClosedAsks + 2; ++i) {
      ask.id = "A" + std::to_string(i);
      ask.status = i % 2 == 0 ? AskStatus::DeniedByUser : AskStatus::Approved;
      ASSERT_TRUE(put_ask(*store, ask)) << i;
    }
    ASSERT_TRUE(tx->commit());
  }

  start();
  // Closed asks old and new answer as they always did.
  EXPECT_EQ(poll("A1"), kSaidNoReply);
  EXPECT_EQ(poll("A2"), kSaidNoReply);
  EXPECT_EQ(poll("A50001"), kApprovedReply);
  const HttpReply again = answer("A3", false);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"AlreadyAnswered"})");
  // Ask numbers go on past the stored history, and asks closed while the
  // service runs leave memory the same way.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "A" + std::to_string(kClosedAsks + 2 + i);
    ASSERT_EQ(pre(write_call("/home/ann/proj/b" + std::to_string(i) + ".txt")), "ask " + id);
    ASSERT_EQ(answer(id, i % 2 == 0).status, 200) << id;
    EXPECT_EQ(poll(id), i % 2 == 0 ? kApprovedReply : kSaidNoReply) << id;
  }
  const HttpReply list = service_->get("/v1/asks", owner());
  EXPECT_EQ(list.body, R"({"asks":[]})");
  read_everything();

  const long after = resident_kb(service_->pid());
  ASSERT_GT(after, 0);
  EXPECT_LE(after - before, kGrowthBoundKb) << "resident " << before << " KiB with one ask, " << after
                                            << " KiB with " << kClosedAsks + 9;
}

// The decisions of a feed, newest first, with what each asked about.
std::vector<std::string> feed_decisions(const std::string& body) {
  std::vector<std::string> out;
  auto feed = parse_json(body);
  if (!feed) return {"not json: " + body};
  const Json* items = feed->find("items");
  if (items == nullptr || !items->is_array()) return {"no items: " + body};
  for (const Json& item : items->as_array()) {
    if (json_str_ref(item, "kind") != "decision") continue;
    const Json* what = item.find("what");
    out.push_back(canonical_json(*item.find("receipt")) + " " + std::string(json_str_ref(item, "outcome")) +
                  " " + (what != nullptr && what->is_string() ? what->as_string() : "-"));
  }
  return out;
}

TEST_F(ClosedAsksServiceTest, TheFeedReadsOnlyTheAsksItShowsAndAgentsAreAnsweredMeanwhile) {
  start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pre(write_call("/home/ann/proj/f" + std::to_string(i) + ".txt")), "ask A" + std::to_string(i + 1));
  }
  ASSERT_EQ(answer("A1", true).status, 200);
  ASSERT_EQ(answer("A2", false).status, 200);
  const std::vector<std::string> small = feed_decisions(service_->get("/v1/activity?limit=60", owner()).body);
  ASSERT_EQ(small.size(), 3u);
  service_->kill();

  // Fifty thousand answered asks made at other times, and one more made at
  // the second of A2's decision, about the same action but with another
  // text: the feed can then no longer tell which text A2's decision asked
  // about.
  std::string a2_text;
  {
    auto store = open_asks_db(home_.path() / "asks.db");
    ASSERT_TRUE(store) << store.error().text();
    const Ask* a2 = find_ask(*store, "A2");
    ASSERT_NE(a2, nullptr);
    a2_text = a2->shown.what;
    Ask ask = *a2;
    store->next_ask_number = kClosedAsks + 10;
    auto tx = SqliteTransaction::begin(store->db);
    ASSERT_TRUE(tx);
    for (int i = 0; i < kClosedAsks; ++i) {
      ask.id = "A" + std::to_string(i + 5);
      ask.created_ts = a2->created_ts - 1000 - i;
      ask.status = i % 2 == 0 ? AskStatus::DeniedByUser : AskStatus::Approved;
      ASSERT_TRUE(put_ask(*store, ask)) << i;
    }
    Ask twin = *a2;
    twin.id = "A" + std::to_string(kClosedAsks + 5);
    twin.shown.what = "another text";
    ASSERT_TRUE(put_ask(*store, twin));
    ASSERT_TRUE(tx->commit());
  }

  // The reference: the feed as it was, with A2's text no longer known.
  std::vector<std::string> expected = small;
  for (std::string& line : expected) {
    const std::size_t at = line.find(a2_text);
    if (at != std::string::npos && at + a2_text.size() == line.size()) line.replace(at, a2_text.size(), "-");
  }
  ASSERT_NE(expected, small);

  start();
  EXPECT_EQ(feed_decisions(service_->get("/v1/activity?limit=60", owner()).body), expected);

  // An agent's call sent while the owner reads the feed over and over is
  // answered, and so is every read.
  std::vector<int> reads;
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) reads.push_back(service_->get("/v1/activity?limit=60", owner()).status);
  });
  EXPECT_EQ(pre(write_call("/home/ann/proj/during.txt")), "ask A" + std::to_string(kClosedAsks + 10));
  reader.join();
  EXPECT_EQ(reads, std::vector<int>(20, 200));

  // A proposal for an agent being watched reads the asks of that agent
  // only, and answers.
  ASSERT_EQ(service_->post("/v1/learn/start", R"({"agent":"claude-code"})", owner()).status, 200);
  const HttpReply proposal = service_->post("/v1/learn/propose", R"({"agent":"claude-code"})", owner());
  EXPECT_EQ(proposal.status, 200) << proposal.body;
}

}  // namespace
}  // namespace korva
