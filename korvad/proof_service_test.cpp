// Service tests of the daily proofs: the real korvad over a ledger that
// already holds decisions of earlier days closes those days in its first
// pass, signed with the owner's key and chained, and a restart leaves the
// stored records exactly as they are.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/clock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/proof_write.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::EnvGuard;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

// A JSON integer of either sign as a signed number; the reader keeps
// non-negative numbers unsigned.
std::int64_t number(const Json* value) {
  if (value == nullptr || !value->is_integer()) {
    ADD_FAILURE() << "not an integer";
    return -1;
  }
  return value->type() == Json::Type::Uint ? static_cast<std::int64_t>(value->as_uint()) : value->as_int();
}

struct Stamp {
  std::string bytes;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Stamp{read_file(path), st.st_ino,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

class ProofServiceTest : public ::testing::Test {
 protected:
  ProofServiceTest() { build_data_folder(home_.path()); }

  // Starts korvad and waits for its first reply: the loop runs its
  // housekeeping before it serves a request, so the first pass, and with it
  // the proof step, is over by then.
  void start() {
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"},
                                                korva::testing::EnvChanges{{"KORVA_TZ_OFFSET_SECS", "0"}});
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    ASSERT_EQ(service_->get("/health", service_->owner_token()).status, 200);
  }

  void stop() {
    service_->kill();
    service_.reset();
  }

  std::filesystem::path day_file(std::int64_t d) const {
    return proof_dir(home_.path()) / proof_file_name(kProofKindDay, date_label(d));
  }

  EnvGuard utc_{"KORVA_TZ_OFFSET_SECS", "0"};
  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ProofServiceTest, EarlierDaysAreClosedSignedAndChainedAtStartAndKeptOverARestart) {
  // Decisions at noon on three earlier days, the latest two days back, so
  // a start in the minute after midnight changes nothing.
  const std::int64_t today = day_of_minute_ago(unix_now());
  const std::vector<std::int64_t> days = {today - 4, today - 3, today - 2};
  {
    auto log = open_log_db(home_ / "log.db");
    ASSERT_TRUE(log.has_value());
    for (std::int64_t d : days) {
      Json body = Json::object();
      body.set("agent", "claude-code");
      body.set("outcome", "allow");
      body.set("action", "read");
      ASSERT_TRUE(append_log_entry(*log, "decision", body, local_day_start(d) + 12 * 3600).has_value());
    }
  }

  start();
  const std::optional<std::string> owner_pub = read_owner_pub(home_.path());
  ASSERT_TRUE(owner_pub.has_value());
  std::optional<std::string> prev;
  for (std::int64_t d : days) {
    SCOPED_TRACE(date_label(d));
    ASSERT_TRUE(std::filesystem::exists(day_file(d)));
    auto doc = signed_doc_from_str(read_file(day_file(d)));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->pubkey, *owner_pub);
    EXPECT_TRUE(check_signed_doc(*doc));
    auto record = parse_json(doc->payload);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->find("date")->as_string(), date_label(d));
    EXPECT_EQ(number(record->find("log")->find("entries")), 1);
    if (prev) {
      EXPECT_EQ(record->find("prev_day_sha256")->as_string(), *prev);
    } else {
      EXPECT_TRUE(record->find("prev_day_sha256")->is_null());
    }
    prev = sha256_hex(doc->payload);
  }
  // The empty day before today ended before the start: it is skipped.
  EXPECT_FALSE(std::filesystem::exists(day_file(today - 1)));

  std::vector<std::pair<std::filesystem::path, Stamp>> before;
  for (const auto& entry : std::filesystem::directory_iterator(proof_dir(home_.path()))) {
    before.emplace_back(entry.path(), stamp_of(entry.path()));
  }
  stop();
  start();
  std::size_t now_there = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proof_dir(home_.path()))) ++now_there;
  EXPECT_EQ(now_there, before.size());
  for (const auto& [path, stamp] : before) EXPECT_EQ(stamp_of(path), stamp) << path;
}

}  // namespace
}  // namespace korva
