#include "korvad/routes/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/broker/copies/copy_export.hpp"
#include "core/broker/copies/retention.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "korvad/request_loop.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 12:00 UTC
const std::string kOwner(64, 'a');
const std::string kConnector(64, 'c');

SignedDoc copy_at(std::string_view id, std::int64_t ts) {
  Json record = Json::object();
  record.set("id", id);
  record.set("ts", ts);
  return sign_canonical(test_owner_key(), canonical_json(record));
}

// The history routes as the request loop serves them, with or without a
// running broker's copy store in the service's hands.
class HistoryRoutesTest : public ::testing::Test {
 protected:
  HistoryRoutesTest() {
    build_data_folder(dir_.path());
    context_.data_dir = dir_.path();
    context_.tokens = {kOwner, kConnector};
  }

  CopyStore& run_broker(std::vector<SignedDoc> docs) {
    auto store = open_copy_store(dir_.path(), test_owner_key().public_key_hex());
    store->docs = std::move(docs);
    context_.background.broker = BrokerHandle{std::shared_ptr<CopyStore>(std::move(store))};
    return *context_.background.broker->copies;
  }

  WireReply serve(std::string method, std::string target, const std::string& token = kOwner) {
    IncomingRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.emplace_back("x-korva-token", token);
    return serve_request(r, context_, std::chrono::steady_clock::now());
  }

  TempDir dir_;
  ScopedTestClock clock_{kNow};
  ServiceContext context_;
};

TEST_F(HistoryRoutesTest, WithoutABrokerTheStatusIsOverNoCopiesAndTheExportWritesNothing) {
  const WireReply status = serve("GET", "/v1/history");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":null,"last_removed":null,)"
                         R"("next_prune_ts":1767268800,"next_removes_some":false,"records_pruned":false})");

  // copies.json on disk is the broker's; with no broker running it is not
  // looked at.
  write_file(dir_ / "copies.json", copies_to_text({copy_at("old", 1)}));
  write_file(retention_json_path(dir_.path()), R"({"last_removed":4,"last_ts":1767265200})");
  EXPECT_EQ(serve("GET", "/v1/history").body,
            R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":1767265200,"last_removed":4,)"
            R"("next_prune_ts":1767351600,"next_removes_some":false,"records_pruned":false})");

  const WireReply exported = serve("POST", "/v1/history/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, R"({"copies":0,"path":null})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "exports"));
}

TEST_F(HistoryRoutesTest, WithABrokerTheStatusAndTheExportCoverItsCopies) {
  CopyStore& store = run_broker({copy_at("old", kNow - kKeepSecs - 1), copy_at("new", kNow)});
  EXPECT_EQ(serve("GET", "/v1/history").body,
            R"({"copies":2,"export":true,"keep_days":365,"last_prune_ts":null,"last_removed":null,)"
            R"("next_prune_ts":1767268800,"next_removes_some":true,"records_pruned":false})");

  const WireReply exported = serve("POST", "/v1/history/export");
  const std::filesystem::path file = dir_ / "exports" / "saved-copies-1767268800.json";
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, R"({"copies":2,"path":")" + file.string() + R"("})");
  EXPECT_EQ(read_file(file), export_document_text(store.docs, kNow));
}

TEST_F(HistoryRoutesTest, AFailedExportAnswers500WithTheFailuresText) {
  run_broker({copy_at("a", kNow)});
  write_file(dir_ / "exports", "");
  const WireReply reply = serve("POST", "/v1/history/export");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"Not a directory"})");
}

TEST_F(HistoryRoutesTest, OtherMethodsAndOtherCallersGoOnToTheDispatcher) {
  run_broker({copy_at("a", kNow)});
  struct Case {
    std::string method;
    std::string target;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/history/export", kOwner},  {"PUT", "/v1/history/export", kOwner},
      {"POST", "/v1/history", kOwner},        {"DELETE", "/v1/history", kOwner},
      {"GET", "/v1/history/", kOwner},        {"GET", "/v1/history?x=1", kOwner},
      {"GET", "/v1/history", kConnector},     {"POST", "/v1/history/export", kConnector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const WireReply reply = serve(c.method, c.target, c.token);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not_found"})");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "exports"));
}

}  // namespace
}  // namespace korva
