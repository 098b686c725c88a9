// Service tests of the proof routes: the real korvad over a data folder whose
// proof folder was filled before start with records signed by the record
// code itself, and over real log.db files, talked to over loopback HTTP.

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/policy/signed_rules.hpp"
#include "core/platform/clock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_write.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/proof_records.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::EnvGuard;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::sample_day_payload;
using korva::testing::sample_month_payload;
using korva::testing::sample_week_payload;
using korva::testing::SampleProof;
using korva::testing::ServiceProcess;
using korva::testing::sign_sample;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kNotFound = R"({"error":"not_found"})";

Json parsed(const HttpReply& reply) {
  auto value = parse_json(reply.body);
  EXPECT_TRUE(value.has_value()) << reply.body;
  return value ? *value : Json();
}

std::vector<std::string> strings_of(const Json& list, std::string_view member) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list.as_array()) {
    const Json* value = item.find(member);
    out.push_back(value != nullptr && value->is_string() ? value->as_string() : "?");
  }
  return out;
}

class ProofRoutesServiceTest : public ::testing::Test {
 protected:
  ProofRoutesServiceTest() : key_(build_data_folder(home_.path())) {}

  std::filesystem::path folder() const { return proof_dir(home_.path()); }

  // Stores a record signed with the key and gives it.
  SampleProof store(Json payload, const std::optional<OwnerKey>& key = std::nullopt) {
    SampleProof proof = sign_sample(std::move(payload), key ? *key : key_);
    const auto written = write_proof_once(folder(), proof.kind, proof.label, proof.doc);
    EXPECT_TRUE(written.has_value());
    return proof;
  }

  // A day record of the date, linked to the hash given.
  SampleProof store_day(std::int64_t day, const std::optional<std::string>& prev,
                        const std::optional<OwnerKey>& key = std::nullopt) {
    Json p = sample_day_payload();
    p.set("date", date_label(day));
    p.set("prev_day_sha256", prev ? Json(*prev) : Json(nullptr));
    return store(std::move(p), key);
  }

  // Consecutive chained day records from the first day on.
  std::vector<SampleProof> store_days(std::int64_t first, int count) {
    std::vector<SampleProof> out;
    std::optional<std::string> prev;
    for (int i = 0; i < count; ++i) {
      out.push_back(store_day(first + i, prev));
      prev = out.back().sha256;
    }
    return out;
  }

  // The day list of a week or month: every date from the first day on with
  // a null hash, save the hashes given.
  static Json day_list(std::int64_t first, std::int64_t count,
                       const std::vector<std::pair<std::string, Json>>& hashes) {
    Json days = Json::array();
    for (std::int64_t d = first; d < first + count; ++d) {
      Json e = Json::object();
      e.set("date", date_label(d));
      e.set("sha256", nullptr);
      for (const auto& [date, sha] : hashes) {
        if (date == date_label(d)) e.set("sha256", sha);
      }
      days.push_back(std::move(e));
    }
    return days;
  }

  SampleProof store_week(std::int64_t monday, const std::optional<std::string>& prev,
                         const std::vector<std::pair<std::string, Json>>& hashes = {}) {
    Json p = sample_week_payload();
    p.set("week", iso_week_label(monday));
    p.set("monday", date_label(monday));
    p.set("sunday", date_label(monday + 6));
    p.set("days", day_list(monday, 7, hashes));
    p.set("prev_week_sha256", prev ? Json(*prev) : Json(nullptr));
    return store(std::move(p));
  }

  SampleProof store_month(std::int64_t year, std::int64_t month, const std::optional<std::string>& prev,
                          const std::vector<std::pair<std::string, Json>>& hashes = {}) {
    Json p = sample_month_payload();
    const auto [first, last] = month_days(year, month);
    p.set("month", month_label(year, month));
    p.set("first_day", date_label(first));
    p.set("last_day", date_label(last));
    p.set("days", day_list(first, last - first + 1, hashes));
    p.set("prev_month_sha256", prev ? Json(*prev) : Json(nullptr));
    return store(std::move(p));
  }

  void start(korva::testing::EnvChanges env = {}) {
    env.emplace_back("KORVA_TZ_OFFSET_SECS", "0");
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
    ASSERT_EQ(service_->get("/health", service_->owner_token()).status, 200);
  }

  HttpReply get(std::string_view target) const { return service_->get(target, service_->owner_token()); }
  HttpReply post(std::string_view target, const std::string& body) const {
    return service_->post(target, body, service_->owner_token());
  }
  HttpReply request(std::string_view method, std::string_view target, const std::string& token) const {
    auto reply = korva::testing::http_exchange(
        service_->port(),
        korva::testing::http_request_text(method, target, {{"x-korva-token", token}}, std::string()));
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : HttpReply{};
  }

  EnvGuard utc_{"KORVA_TZ_OFFSET_SECS", "0"};
  TempDir home_;
  OwnerKey key_;
  std::unique_ptr<ServiceProcess> service_;
};

const std::int64_t kMar7 = days_from_civil(2025, 3, 7);

// ---- routing ----------------------------------------------------------------

TEST_F(ProofRoutesServiceTest, OnlyTheNamedRoutesAnswerAndOnlyForTheOwner) {
  store_days(kMar7, 1);
  start();
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> not_found = {
      {"GET", "/v1/proof/"},          {"GET", "/v1/proof/list/"},        {"PUT", "/v1/proof/list"},
      {"GET", "/v1/proof/year/2025"}, {"POST", "/v1/proof/list"},        {"GET", "/v1/proof/close"},
      {"GET", "/v1/proof/export"},    {"GET", "/v1/proof/day"},          {"GET", "/v1/proof/day/2025-03-07/"},
      {"GET", "/v1/proof//list"},     {"DELETE", "/v1/proof/list"},      {"POST", "/v1/proof/close/"},
      {"GET", "/v1/proof/Day/2025-03-07"},
  };
  for (const Case& c : not_found) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpReply reply = request(c.method, c.target, service_->owner_token());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, kNotFound);
  }
  // The query is split off before the segments are counted.
  EXPECT_EQ(get("/v1/proof/day/2025-03-07?x=1").status, 200);
  EXPECT_EQ(get("/v1/proof/verify?").status, 200);

  // The connector's token never reaches the proof routes, whatever the path.
  for (const std::string target : {"/v1/proof/list", "/v1/proof/day/2025-03-07", "/v1/proof/verify"}) {
    SCOPED_TRACE(target);
    const HttpReply reply = request("GET", target, service_->connector_token());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, kNotFound);
  }
  const HttpReply close = service_->post("/v1/proof/close", "", service_->connector_token());
  EXPECT_EQ(close.status, 404);
}

// ---- one record ---------------------------------------------------------------

TEST_F(ProofRoutesServiceTest, OneRecordIsServedWithTheRecordReplyAndItsErrors) {
  const SampleProof day = store_day(kMar7, std::nullopt);
  // A day file whose record is another day's does not verify.
  write_file(folder() / "day-2025-03-08.json", read_file(folder() / "day-2025-03-07.json"));
  start();

  const HttpReply ok = get("/v1/proof/day/2025-03-07");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const Json body = parsed(ok);
  EXPECT_EQ(body.find("sha256")->as_string(), day.sha256);
  EXPECT_EQ(body.find("signed_by")->as_string(), "this computer");
  EXPECT_EQ(body.find("limit_en")->as_string(), kProofLimitEn);
  EXPECT_TRUE(body.find("verified")->as_bool());

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/v1/proof/day/2025-3-7", 400, R"({"error":"bad_label"})"},
      {"/v1/proof/week/2025-03-07", 400, R"({"error":"bad_label"})"},
      // The label is taken as it stands: an escaped form is not a label.
      {"/v1/proof/day/2025%2D03-07", 400, R"({"error":"bad_label"})"},
      {"/v1/proof/day/..%2Fowner", 400, R"({"error":"bad_label"})"},
      {"/v1/proof/day/2025-03-06", 404, R"({"error":"no_such_record"})"},
      {"/v1/proof/month/2025-03", 404, R"({"error":"no_such_record"})"},
      {"/v1/proof/day/2025-03-08", 500, R"({"error":"record_does_not_verify"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// ---- list -----------------------------------------------------------------------

class ProofListServiceTest : public ProofRoutesServiceTest {
 protected:
  // 490 days from 2024-01-01, six weeks (from 2025-W02) and four months:
  // 500 records, and a
  // newest day that does not check.
  void SetUp() override {
    days_ = store_days(days_from_civil(2024, 1, 1), 490);
    std::optional<std::string> prev;
    for (int i = 0; i < 6; ++i) prev = store_week(days_from_civil(2025, 1, 6) + 7 * i, prev).sha256;
    prev.reset();
    for (int m = 1; m <= 4; ++m) prev = store_month(2025, m, prev).sha256;
    // A day after all others whose signature fails: skipped without counting.
    const std::int64_t broken = days_from_civil(2024, 1, 1) + 490;
    SampleProof bad = sign_sample(sample_day_payload(), key_);
    Json p = sample_day_payload();
    p.set("date", date_label(broken));
    bad = sign_sample(p, key_);
    bad.doc.sig[0] = bad.doc.sig[0] == '0' ? '1' : '0';
    write_file(folder() / proof_file_name(kProofKindDay, date_label(broken)), signed_doc_write_pretty(bad.doc));
    start();
  }

  Json list(std::string_view query) const {
    const HttpReply reply = get("/v1/proof/list" + std::string(query));
    EXPECT_EQ(reply.status, 200);
    return parsed(reply);
  }

  std::vector<SampleProof> days_;
};

TEST_F(ProofListServiceTest, TheLimitIsReadCappedAndDefaulted) {
  struct Case {
    std::string query;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"?limit=0", 0},       {"?limit=1000", 400},  {"?limit=400", 400},  {"?limit=abc", 60},
      {"?limit=-1", 60},     {"", 60},              {"?limit=", 60},      {"?limit=+7", 7},
      {"?limit=+", 60},      {"?limit=7x", 60},     {"?limit=%207", 60},  {"?limit=18446744073709551615", 400},
      {"?limit=18446744073709551616", 60},          {"?limit=0x10", 60},  {"?kind=day&limit=3", 3},
      {"?x=1&limit=5&limit=9", 5},                  {"?limit=007", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json body = list(c.query);
    EXPECT_EQ(body.find("limit_en")->as_string(), kProofLimitEn);
    EXPECT_EQ(body.find("records")->size(), c.count);
  }
  EXPECT_EQ(get("/v1/proof/list?limit=0").body,
            R"({"limit_en":"This record shows what Korva saw and decided. It does not prove that agents did nothing )"
            R"(outside Korva.","records":[]})");
}

TEST_F(ProofListServiceTest, RecordsComeNewestFirstWeeksThenMonthsThenDays) {
  // An unknown kind is no filter.
  const Json all = list("?kind=days&limit=12");
  const std::vector<std::string> files = strings_of(*all.find("records"), "file");
  const std::vector<std::string> expected = {
      "week-2025-W07.json",  "week-2025-W06.json",  "week-2025-W05.json",  "week-2025-W04.json",
      "week-2025-W03.json",  "week-2025-W02.json",  "month-2025-04.json",  "month-2025-03.json",
      "month-2025-02.json",  "month-2025-01.json",
      // The broken newest day is left out.
      "day-" + days_[489].label + ".json", "day-" + days_[488].label + ".json",
  };
  EXPECT_EQ(files, expected);
  const Json& first = all.find("records")->as_array().front();
  EXPECT_EQ(first.find("kind")->as_string(), "week");
  EXPECT_EQ(first.find("label")->as_string(), "2025-W07");
  EXPECT_EQ(first.find("signed_by")->as_string(), "this computer");

  const Json days = list("?kind=day&limit=14");
  std::vector<std::string> labels;
  for (int i = 489; i > 489 - 14; --i) labels.push_back(days_[i].label);
  EXPECT_EQ(strings_of(*days.find("records"), "label"), labels);
  std::vector<std::string> hashes;
  for (int i = 489; i > 489 - 14; --i) hashes.push_back(days_[i].sha256);
  EXPECT_EQ(strings_of(*days.find("records"), "sha256"), hashes);

  EXPECT_EQ(strings_of(*list("?kind=month").find("records"), "label"),
            (std::vector<std::string>{"2025-04", "2025-03", "2025-02", "2025-01"}));
  // The kind is exact.
  EXPECT_EQ(list("?kind=Month&limit=1").find("records")->as_array().front().find("kind")->as_string(), "week");
}

// ---- latest -----------------------------------------------------------------------

TEST_F(ProofRoutesServiceTest, LatestServesTheGreatestLabelOfTheKindWeekByDefault) {
  store_days(kMar7, 3);
  std::optional<std::string> prev;
  SampleProof newest_week;
  for (int i = 0; i < 3; ++i) {
    newest_week = store_week(days_from_civil(2025, 3, 3) + 7 * i, prev);
    prev = newest_week.sha256;
  }
  store_month(2025, 2, std::nullopt);
  start();

  struct Case {
    std::string query;
    std::string sha256;
  };
  const std::vector<Case> cases = {
      {"", newest_week.sha256},
      {"?kind=Month", newest_week.sha256},
      {"?kind=", newest_week.sha256},
      {"?kind=week", newest_week.sha256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpReply reply = get("/v1/proof/latest" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(parsed(reply).find("sha256")->as_string(), c.sha256);
  }
  EXPECT_EQ(parsed(get("/v1/proof/latest?kind=day")).find("record")->find("date")->as_string(), "2025-03-09");
  EXPECT_EQ(parsed(get("/v1/proof/latest?kind=month")).find("record")->find("month")->as_string(), "2025-02");
}

TEST_F(ProofRoutesServiceTest, LatestWithoutARecordOfTheKindIsNotFound) {
  store_days(kMar7, 2);
  start();
  for (const std::string query : {"", "?kind=Month", "?kind=month"}) {
    SCOPED_TRACE(query);
    const HttpReply reply = get("/v1/proof/latest" + query);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"no_such_record"})");
  }
}

// ---- verify -----------------------------------------------------------------------

Json verify_body(const ServiceProcess& service) {
  const HttpReply reply = service.get("/v1/proof/verify", service.owner_token());
  EXPECT_EQ(reply.status, 200);
  auto value = parse_json(reply.body);
  EXPECT_TRUE(value.has_value()) << reply.body;
  return value ? *value : Json();
}

std::vector<std::string> problems_of(const Json& body) {
  std::vector<std::string> out;
  for (const Json& p : body.find("problems")->as_array()) out.push_back(p.as_string());
  return out;
}

TEST_F(ProofRoutesServiceTest, VerifyOfAWholeChainFindsNothing) {
  const std::vector<SampleProof> days = store_days(days_from_civil(2025, 3, 3), 7);
  std::vector<std::pair<std::string, Json>> inside;
  for (const SampleProof& d : days) inside.emplace_back(d.label, d.sha256);
  const SampleProof w1 = store_week(days_from_civil(2025, 3, 3), std::nullopt, inside);
  store_week(days_from_civil(2025, 3, 10), w1.sha256);
  store_month(2025, 3, std::nullopt);
  start();
  EXPECT_EQ(get("/v1/proof/verify").body, R"({"checked":10,"ok":true,"problems":[]})");
}

TEST_F(ProofRoutesServiceTest, VerifyNamesAMissingDayAsTheNextNotFollowing) {
  const std::vector<SampleProof> days = store_days(kMar7, 3);
  std::filesystem::remove(folder() / "day-2025-03-08.json");
  start();
  EXPECT_EQ(get("/v1/proof/verify").body,
            R"x({"checked":2,"ok":false,"problems":["day 2025-03-09: it does not follow day 2025-03-07 )x"
            R"x((a record was removed, replaced or changed)"]})x");
}

TEST_F(ProofRoutesServiceTest, VerifyNamesEachKindOfProblemInOrder) {
  // Days 3 to 6 March; the file of the 5th is moved to the name of the 20th,
  // the 6th is replaced by an unreadable file, and a file signed by another
  // key stands for the 10th.
  const std::vector<SampleProof> days = store_days(days_from_civil(2025, 3, 3), 4);
  std::filesystem::rename(folder() / "day-2025-03-05.json", folder() / "day-2025-03-20.json");
  write_file(folder() / "day-2025-03-06.json", "{\"payload\":");
  store_day(days_from_civil(2025, 3, 10), days[3].sha256, korva::testing::test_owner_key(0x07));

  // Week 10 holds the 3rd with its own hash and the 4th with another; a
  // null hash and a date without a record are not compared.
  const std::vector<std::pair<std::string, Json>> inside = {
      {"2025-03-03", days[0].sha256},
      {"2025-03-04", std::string(64, 'a')},
      {"2025-03-07", std::string(64, 'b')},
  };
  store_week(days_from_civil(2025, 3, 3), std::nullopt, inside);
  store_week(days_from_civil(2025, 3, 10), std::string(64, 'e'));
  // Two months with no link between them; the second claims a day of March.
  store_month(2025, 2, std::nullopt);
  store_month(2025, 3, std::nullopt, {{"2025-03-03", std::string(64, 'f')}});
  start();

  const Json body = verify_body(*service_);
  const std::vector<std::string> expected = {
      "day-2025-03-06.json: unreadable",
      "day-2025-03-10.json: OtherSigner",
      "day-2025-03-20.json: the file name says 2025-03-20 but the record is 2025-03-05",
      "week 2025-W11: it does not follow week 2025-W10",
      "month 2025-03: it does not follow month 2025-02",
      "week 2025-W10: day 2025-03-04 is not the record it was made from",
      "month 2025-03: day 2025-03-03 is not the record it was made from",
  };
  EXPECT_EQ(problems_of(body), expected);
  // The unreadable file is not counted as checked.
  EXPECT_EQ(body.find("checked")->as_uint(), 8u);
  EXPECT_FALSE(body.find("ok")->as_bool());

  // The list still shows the record signed by another key, as such.
  const Json listed = parsed(get("/v1/proof/list?kind=day&limit=2"));
  EXPECT_EQ(strings_of(*listed.find("records"), "file"),
            (std::vector<std::string>{"day-2025-03-20.json", "day-2025-03-10.json"}));
  EXPECT_EQ(strings_of(*listed.find("records"), "signed_by"),
            (std::vector<std::string>{"this computer", "another key"}));
}

TEST_F(ProofRoutesServiceTest, VerifyWithoutTheOwnersKeyDoesNotCompareSigners) {
  store_day(kMar7, std::nullopt, korva::testing::test_owner_key(0x07));
  std::filesystem::remove(home_.path() / "owner.pub");
  start();
  EXPECT_EQ(get("/v1/proof/verify").body, R"({"checked":1,"ok":true,"problems":[]})");
}

// ---- chain -------------------------------------------------------------------------

class ProofChainServiceTest : public ProofRoutesServiceTest {
 protected:
  // A second connection to the running service's ledger, as any other
  // program on the computer could open it.
  void edit_ledger(std::string_view sql) {
    auto db = SqliteDb::open(home_.path() / "log.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->set_busy_timeout(30'000).has_value());
    const auto done = db->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  Json chain() const {
    const HttpReply reply = get("/v1/proof/chain");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parsed(reply);
  }
};

TEST_F(ProofChainServiceTest, AnEmptyLedgerHoldsAndALeftOverHeadDoesNot) {
  std::filesystem::remove(home_.path() / "log.db");
  start();
  const Json empty = chain();
  EXPECT_TRUE(empty.find("ok")->as_bool()) << get("/v1/proof/chain").body;
  EXPECT_EQ(empty.find("entries")->as_uint(), 0u);
  EXPECT_TRUE(empty.find("checked_at")->is_integer());
  EXPECT_EQ(empty.size(), 3u);

  edit_ledger("DELETE FROM log_entries; INSERT OR REPLACE INTO log_meta (k, v) VALUES ('head', '7:abc');");
  const Json left_over = chain();
  EXPECT_EQ(left_over.find("error")->as_string(), "HeadMismatch");
  EXPECT_FALSE(left_over.find("ok")->as_bool());
  EXPECT_EQ(left_over.size(), 3u);
}

TEST_F(ProofChainServiceTest, EveryEntryIsCheckedAndAnEditedBodyIsNamed) {
  {
    auto log = open_log_db(home_.path() / "log.db");
    ASSERT_TRUE(log.has_value());
    for (int i = 0; i < 20; ++i) {
      Json body = Json::object();
      body.set("n", i);
      ASSERT_TRUE(append_log_entry(*log, "decision", body, 1'741'305'600 + i).has_value());
    }
  }
  start();
  const Json intact = chain();
  ASSERT_TRUE(intact.find("ok")->as_bool()) << get("/v1/proof/chain").body;
  const std::uint64_t entries = intact.find("entries")->as_uint();
  EXPECT_GE(entries, 20u);

  edit_ledger("UPDATE log_entries SET body = '{\"n\":99}' WHERE seq = 12;");
  const HttpReply edited = get("/v1/proof/chain");
  EXPECT_EQ(edited.status, 200);
  const Json body = parsed(edited);
  EXPECT_EQ(body.find("error")->as_string(), "Edited(12)");
  EXPECT_FALSE(body.find("ok")->as_bool());
}

TEST_F(ProofChainServiceTest, WithoutAnEngineTheChainAndCloseAreRefused) {
  std::filesystem::remove(home_.path() / kRulesSignedFile);
  start();
  for (const auto& reply : {get("/v1/proof/chain"), post("/v1/proof/close", "")}) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"rules_not_verified"})");
  }
  // The routes that read only the proof folder still answer.
  EXPECT_EQ(get("/v1/proof/verify").status, 200);
}

// Both checks read all there is, which grows with the months: they run off
// the thread that judges agents' calls. Held before they start, they leave
// an agent's call answered meanwhile, and once let go they read the ledger
// as it stands then, the call's entries included.
TEST_F(ProofChainServiceTest, AgentsCallsAreJudgedWhileTheLongChecksRun) {
  TempDir hold_dir;
  const std::filesystem::path hold = hold_dir.path() / "hold";
  write_file(hold, "");
  store_days(kMar7, 2);
  start({{"KORVA_TEST_HOLD_OWNER_READ", hold.string()}});

  std::future<HttpReply> chain_held = std::async(std::launch::async, [this] { return get("/v1/proof/chain"); });
  std::future<HttpReply> verify_held = std::async(std::launch::async, [this] { return get("/v1/proof/verify"); });
  const HttpReply hook = service_->post(
      "/v1/hook/pre",
      R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Read",)"
      R"("tool_input":{"file_path":"/home/ann/proj/a.txt"},"tool_use_id":"toolu_01"})",
      service_->owner_token());
  EXPECT_EQ(hook.status, 200) << hook.body;
  EXPECT_NE(hook.body.find(R"("outcome":"allow")"), std::string::npos) << hook.body;
  // Nothing lets the checks go but the file's removal.
  EXPECT_EQ(chain_held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(verify_held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::filesystem::remove(hold);

  const HttpReply chain_reply = chain_held.get();
  ASSERT_EQ(chain_reply.status, 200) << chain_reply.body;
  const Json checked = parsed(chain_reply);
  ASSERT_TRUE(checked.find("ok")->as_bool()) << chain_reply.body;
  // The same count as a check made now: the call's entries were stored
  // before the check began.
  EXPECT_EQ(checked.find("entries")->as_uint(), chain().find("entries")->as_uint());
  EXPECT_GE(checked.find("entries")->as_uint(), 1u);
  const HttpReply verify_reply = verify_held.get();
  EXPECT_EQ(verify_reply.status, 200);
  EXPECT_EQ(verify_reply.body, R"({"checked":2,"ok":true,"problems":[]})");
}

// ---- close -------------------------------------------------------------------------

TEST_F(ProofRoutesServiceTest, CloseNeedsTheOwnersKey) {
  std::filesystem::remove(home_.path() / "owner.key");
  start();
  const HttpReply reply = post("/v1/proof/close", "");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"no_owner_key"})");
}

TEST_F(ProofRoutesServiceTest, CloseWritesTheFinishedPeriodsAndAnswersWhatItWrote) {
  start();
  // The loop's own closing at start found nothing to write. Decisions of
  // earlier days then reach the ledger from another connection, so the
  // route's run is the one that writes their records.
  const std::int64_t today = day_of_minute_ago(unix_now());
  const std::vector<std::int64_t> days = {today - 4, today - 3, today - 2};
  {
    auto log = open_log_db(home_.path() / "log.db");
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE(log->set_busy_timeout(30'000).has_value());
    for (std::int64_t d : days) {
      Json body = Json::object();
      body.set("agent", "claude-code");
      body.set("outcome", "allow");
      body.set("action", "read");
      ASSERT_TRUE(append_log_entry(*log, "decision", body, local_day_start(d) + 12 * 3600).has_value());
    }
  }
  // A body that does not read closes nothing; any other is not read.
  ASSERT_EQ(post("/v1/proof/close", "not json").status, 400);
  EXPECT_FALSE(std::filesystem::exists(folder()) && !std::filesystem::is_empty(folder()));
  const HttpReply reply = post("/v1/proof/close", R"({"ignored":true})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = parsed(reply);
  ASSERT_EQ(body.size(), 1u);
  std::vector<std::string> day_labels;
  for (const Json& item : body.find("closed")->as_array()) {
    EXPECT_EQ(item.size(), 3u);
    const std::string kind = item.find("kind")->as_string();
    const std::string label = item.find("label")->as_string();
    if (kind == "day") day_labels.push_back(label);
    const auto full = proof_kind_from_short(kind);
    ASSERT_TRUE(full.has_value()) << kind;
    auto doc = signed_doc_from_str(read_file(folder() / proof_file_name(*full, label)));
    ASSERT_TRUE(doc.has_value()) << label;
    EXPECT_EQ(item.find("sha256")->as_string(), sha256_hex(doc->payload));
    EXPECT_EQ(doc->pubkey, read_owner_pub(home_.path()));
  }
  std::vector<std::string> expected;
  for (std::int64_t d : days) expected.push_back(date_label(d));
  EXPECT_EQ(day_labels, expected);

  // What is stored is not written again.
  EXPECT_EQ(post("/v1/proof/close", "").body, R"({"closed":[]})");
}

// ---- export ------------------------------------------------------------------------

class ProofExportServiceTest : public ProofRoutesServiceTest {
 protected:
  std::filesystem::path exported(std::string_view name) const { return folder() / "exports" / name; }

  Json export_ok(const std::string& body) const {
    const HttpReply reply = post("/v1/proof/export", body);
    EXPECT_EQ(reply.status, 200) << body << " -> " << reply.body;
    return parsed(reply);
  }
};

TEST_F(ProofExportServiceTest, RequestsThatCannotBeExportedAreRefusedWithTheirCode) {
  store_days(kMar7, 1);
  store_week(days_from_civil(2025, 3, 3), std::nullopt);
  start();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"WEEK"})", 400, R"({"error":"kind_needed"})"},
      {"not json", 400, R"({"error":"bad_body"})"},
      {"", 400, R"({"error":"kind_needed"})"},
      {R"({"kind":7})", 400, R"({"error":"kind_needed"})"},
      {R"(["week"])", 400, R"({"error":"kind_needed"})"},
      {R"({"kind":"week","label":"2025-03"})", 400, R"({"error":"bad_label"})"},
      {R"({"kind":"day","label":"../owner"})", 400, R"({"error":"bad_label"})"},
      {R"({"kind":"month","label":"2025-03","for":"boss"})", 400, R"({"error":"bad_cover"})"},
      {R"({"kind":"month","label":"2025-03","for":"You"})", 400, R"({"error":"bad_cover"})"},
      // The label is looked up before the audience is read.
      {R"({"kind":"month","for":"boss"})", 404, R"({"error":"no_such_record"})"},
      {R"({"kind":"month","label":"2025-03"})", 404, R"({"error":"no_such_record"})"},
      {R"({"kind":"day","label":"2025-03-08"})", 404, R"({"error":"no_such_record"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply reply = post("/v1/proof/export", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "exports"));
}

TEST_F(ProofExportServiceTest, AMonthForYourselfWritesTheTwoFiles) {
  Json p = sample_month_payload();
  store(std::move(p));
  start();
  const Json body = export_ok(R"({"for":"you","kind":"month","label":"2025-03"})");
  const std::filesystem::path html = exported("month-2025-03.html");
  const std::filesystem::path pdf = exported("month-2025-03.pdf");
  EXPECT_EQ(body.find("html")->as_string(), html.string());
  EXPECT_EQ(body.find("pdf")->as_string(), pdf.string());
  EXPECT_EQ(body.find("label")->as_string(), "2025-03");
  EXPECT_EQ(body.size(), 3u);

  const std::string page = read_file(html);
  EXPECT_NE(page.find("<h2>For: Yourself</h2>"), std::string::npos);
  EXPECT_NE(page.find("<title>Halvion Korva - 2025-03</title>"), std::string::npos);
  const std::string command = "qpdf --check '" + pdf.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // No temporary sibling is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder() / "exports")) ++files;
  EXPECT_EQ(files, 2u);

  // "yourself" is the same audience; "auditor" changes the page.
  const std::string before = read_file(html);
  export_ok(R"({"for":"yourself","kind":"month","label":"2025-03"})");
  EXPECT_EQ(read_file(html), before);
  export_ok(R"({"for":"auditor","kind":"month"})");
  EXPECT_NE(read_file(html), before);
}

TEST_F(ProofExportServiceTest, TheNewestRecordIsTakenWithoutALabelAndAReExportReplacesBoth) {
  std::optional<std::string> prev;
  for (int i = 0; i < 3; ++i) prev = store_week(days_from_civil(2025, 3, 3) + 7 * i, prev).sha256;
  start();
  const Json first = export_ok(R"({"kind":"week"})");
  EXPECT_EQ(first.find("label")->as_string(), "2025-W12");
  EXPECT_EQ(first.find("html")->as_string(), exported("week-2025-W12.html").string());

  // Spoil both files; a second export writes them whole again.
  write_file(exported("week-2025-W12.html"), "x");
  write_file(exported("week-2025-W12.pdf"), "y");
  const Json second = export_ok(R"({"kind":"week","label":"2025-W12"})");
  EXPECT_EQ(second, first);
  EXPECT_NE(read_file(exported("week-2025-W12.html")), "x");
  EXPECT_TRUE(read_file(exported("week-2025-W12.pdf")).starts_with("%PDF-"));
}

TEST_F(ProofExportServiceTest, OnlyAMonthHasACoverAndAForThatIsNotATextIsNone) {
  store_days(kMar7, 1);
  store(sample_month_payload());
  start();
  export_ok(R"({"kind":"day","label":"2025-03-07"})");
  const std::string html = read_file(exported("day-2025-03-07.html"));
  const std::string pdf = read_file(exported("day-2025-03-07.pdf"));
  export_ok(R"({"kind":"day","label":"2025-03-07","for":"client"})");
  EXPECT_EQ(read_file(exported("day-2025-03-07.html")), html);
  EXPECT_EQ(read_file(exported("day-2025-03-07.pdf")), pdf);

  export_ok(R"({"kind":"month","for":5})");
  const std::string no_cover = read_file(exported("month-2025-03.html"));
  EXPECT_EQ(no_cover.find("<h2>For: "), std::string::npos);
  export_ok(R"({"kind":"month","for":null})");
  EXPECT_EQ(read_file(exported("month-2025-03.html")), no_cover);
  export_ok(R"({"kind":"month","for":"client"})");
  EXPECT_NE(read_file(exported("month-2025-03.html")).find("<h2>For: "), std::string::npos);
}

TEST_F(ProofExportServiceTest, ARecordThatDoesNotCheckOrCannotBeWrittenIsRefused) {
  store_days(kMar7, 1);
  // A record signed by another key is checked on its own key and exported.
  store_day(kMar7 + 1, std::nullopt, korva::testing::test_owner_key(0x07));
  // A day file holding another day's record does not verify.
  write_file(folder() / "day-2025-03-10.json", read_file(folder() / "day-2025-03-07.json"));
  start();

  export_ok(R"({"kind":"day","label":"2025-03-08"})");
  const HttpReply bad = post("/v1/proof/export", R"({"kind":"day","label":"2025-03-10"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"record_does_not_verify"})");
  EXPECT_FALSE(std::filesystem::exists(exported("day-2025-03-10.html")));

  // A file where the exports folder should be cannot be written through.
  std::filesystem::remove_all(folder() / "exports");
  write_file(folder() / "exports", "in the way");
  const HttpReply blocked = post("/v1/proof/export", R"({"kind":"day","label":"2025-03-07"})");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_EQ(blocked.body, R"({"error":"could_not_write"})");
}

}  // namespace
}  // namespace korva
