// Service tests of the history routes against the real korvad, which runs
// no broker yet: the retention status over an empty store, the export that
// writes nothing, and who may reach either path.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/copies/retention.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

// Runs the real service as a child process over a temporary data folder and checks the history
// routes by their HTTP replies and by what is on disk. The fixture builds the folder at
// construction, but each test calls start() itself, so a test can plant a retention record that
// the service finds when it starts. Requests pass through send(), while status() also notes the
// clock on both sides of its request. Replies that hold a moving timestamp are checked against
// that window, the rest against exact values.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kClaudeToken = "claude-code-test-token";

class HistoryService : public ::testing::Test {
 protected:
  HistoryService() { build_data_folder(home_.path(), {.agents = {{"claude-code", kClaudeToken}}}); }

  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // Anything but a GET carries an empty JSON object as its body. A failed exchange marks the test
  // as failed and yields a default reply, so the caller can still compare status and body.
  HttpReply send(std::string_view method, std::string_view target, const std::string& token) {
    auto reply = korva::testing::http_exchange(
        service_->port(),
        korva::testing::http_request_text(method, target, {{"x-korva-token", token}},
                                          method == "GET" ? std::nullopt : std::optional<std::string>("{}")));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  // The status, with the moments just before and after it was asked for.
  struct Status {
    Json body;
    std::int64_t before = 0;
    std::int64_t after = 0;
  };
  Status status() {
    Status s;
    // With no prune still ahead, the service answers with its own current time, which the test
    // can't know exactly. The two readings around the request bound it, even on a slow machine.
    s.before = unix_now();
    const HttpReply reply = send("GET", "/v1/history", service_->owner_token());
    s.after = unix_now();
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = parse_json(reply.body);
    EXPECT_TRUE(body.has_value()) << reply.body;
    s.body = body.value_or(Json::object());
    return s;
  }

  static std::int64_t int_member(const Json& body, std::string_view key) {
    const Json* value = body.find(key);
    EXPECT_TRUE(value != nullptr && value->is_integer()) << key;
    if (value == nullptr || !value->is_integer()) return 0;
    // Both integer kinds are accepted, since a parsed number may be held signed or unsigned.
    return value->type() == Json::Type::Int ? value->as_int() : static_cast<std::int64_t>(value->as_uint());
  }

  // Declared before service_, so it is destroyed after it: the process object goes before its
  // folder does.
  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(HistoryService, WithoutABrokerTheStatusReportsAnEmptyStoreNeverPruned) {
  start();
  const Status s = status();
  Json fixed = s.body;
  const std::int64_t next = int_member(s.body, "next_prune_ts");
  EXPECT_GE(next, s.before);
  EXPECT_LE(next, s.after);
  // The one field that changes from run to run has been checked above; fixing it at 0 lets the
  // whole body be compared as one canonical string.
  fixed.set("next_prune_ts", 0);
  EXPECT_EQ(canonical_json(fixed),
            R"({"copies":0,"export":true,"keep_days":365,"last_prune_ts":null,"last_removed":null,)"
            R"("next_prune_ts":0,"next_removes_some":false,"records_pruned":false})");
  // Without a broker the housekeeping has pruned nothing and recorded
  // nothing.
  EXPECT_FALSE(std::filesystem::exists(retention_json_path(home_.path())));
}

TEST_F(HistoryService, ARecordLeftBeforeStartIsReported) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::int64_t> last_ts;  // none: reported as never pruned
    std::int64_t last_removed;
  };
  const std::int64_t hour_ago = unix_now() - 3600;
  // One case for each way a record can be read: complete; with last_removed absent, which is
  // reported as 0; and with a text stamp, which discards the whole record, so its last_removed of
  // 2 comes back as null.
  const std::vector<Case> cases = {
      {"a prune an hour ago", retention_state_text({3, hour_ago}), hour_ago, 3},
      {"only a stamp, long ago", R"({"last_ts":5})", 5, 0},
      {"a stamp that is no integer", R"({"last_removed":2,"last_ts":"5"})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(retention_json_path(home_.path()), c.file);
    start();
    const Status s = status();
    const std::int64_t next = int_member(s.body, "next_prune_ts");
    if (c.last_ts) {
      EXPECT_EQ(int_member(s.body, "last_prune_ts"), *c.last_ts);
      EXPECT_EQ(int_member(s.body, "last_removed"), c.last_removed);
      // The next prune is due 86400 seconds after the last. A stamp from an hour ago gives a time
      // about 23 hours ahead, while stamp 5 gives 86405, long past, so the service reports its
      // current time instead.
      if (*c.last_ts + 86'400 > s.after) {
        EXPECT_EQ(next, *c.last_ts + 86'400);
      } else {
        EXPECT_GE(next, s.before);
        EXPECT_LE(next, s.after);
      }
    } else {
      EXPECT_EQ(*s.body.find("last_prune_ts"), Json(nullptr));
      EXPECT_EQ(*s.body.find("last_removed"), Json(nullptr));
      EXPECT_GE(next, s.before);
      EXPECT_LE(next, s.after);
    }
    EXPECT_EQ(canonical_json(*s.body.find("copies")), "0");
    EXPECT_EQ(*s.body.find("next_removes_some"), Json(false));
    // The old process must be gone before the next round rewrites the record. Without this,
    // start() would launch the new service while the old one still held the same folder, as the
    // pointer is replaced only after the construction.
    service_.reset();
  }
}

TEST_F(HistoryService, TheExportWritesNothingWithoutABrokerAndOnlyTheOwnerReachesEitherPath) {
  start();
  const HttpReply exported = send("POST", "/v1/history/export", service_->owner_token());
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, R"({"copies":0,"path":null})");
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "exports"));

  struct Case {
    std::string method;
    std::string target;
    std::string token;
  };
  // The first four use a valid route with a token that isn't the owner's, the last two the owner's
  // token with the wrong method. All get the same 404, so a refused caller can't tell that the
  // route exists.
  const std::vector<Case> cases = {
      {"GET", "/v1/history", service_->connector_token()},
      {"POST", "/v1/history/export", service_->connector_token()},
      {"GET", "/v1/history", kClaudeToken},
      {"POST", "/v1/history/export", kClaudeToken},
      {"GET", "/v1/history/export", service_->owner_token()},
      {"POST", "/v1/history", service_->owner_token()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.token.substr(0, 8));
    const HttpReply reply = send(c.method, c.target, c.token);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"not_found"})");
  }
}

}  // namespace
}  // namespace korva
