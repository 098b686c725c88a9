// Service tests of the owner's learning routes: starting a watch, the list
// of watched agents, proposals, and accepting or dismissing them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/approvals_snapshot.hpp"
#include "core/engine/learning.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::test_owner_key;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

LearnItem tighten(ActionKind action) { return LearnItem{LearnItemKind::Tighten, action, std::nullopt, {}, 0, 0}; }

LearnItem always(ActionKind action, std::string service, std::vector<std::string> values, std::uint32_t would) {
  return LearnItem{LearnItemKind::Always, action, std::move(service), std::move(values), 3, would};
}

Suggestion proposal(std::string id, std::vector<LearnItem> items) {
  Suggestion s;
  s.id = std::move(id);
  s.agent = "openclaw";
  s.window_start = 1'700'000'000;
  s.window_end = 1'700'600'000;
  s.decisions = 30;
  s.days_seen = 4;
  s.enough_evidence = true;
  s.items = std::move(items);
  return s;
}

// A proposal with only saved answers, and one that also tightens.
const Suggestion kAlwaysOnly =
    proposal("a1b2c3d4e5f6", {always(ActionKind::Read, "files", {"notes.md"}, 5),
                              always(ActionKind::Write, "repo", {}, 2)});
const Suggestion kMixed = proposal("0f0f0f0f0f0f", {tighten(ActionKind::Delete),
                                                    always(ActionKind::Read, "files", {"notes.md"}, 7),
                                                    tighten(ActionKind::Send)});

class LearnServiceTest : public ::testing::Test {
 protected:
  LearnServiceTest() {
    build_data_folder(home_.path());
    // The proposals are there before the service starts, so no test waits
    // for days of decisions.
    LearnProposals stored;
    stored.emplace(kAlwaysOnly.id, kAlwaysOnly);
    stored.emplace(kMixed.id, kMixed);
    EXPECT_TRUE(save_learn_proposals(home_.path(), stored));
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    EXPECT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  HttpReply post(std::string_view path, const std::string& body) {
    return service_->post(path, body, service_->owner_token());
  }

  Json observations() {
    const HttpReply reply = service_->get("/v1/learn", service_->owner_token());
    EXPECT_EQ(reply.status, 200) << reply.body;
    const Json body = parse_json(reply.body).value_or(Json());
    const Json* list = body.find("observations");
    return list != nullptr ? *list : Json();
  }

  std::vector<std::string> bodies(std::string_view kind, std::string_view event) {
    std::vector<std::string> out;
    for (const Json& b : testing::ledger_bodies(home_.path(), kind)) {
      if (testing::member_text(b, "event") == event) out.push_back(canonical_json(b));
    }
    return out;
  }

  std::vector<std::string> approval_ids() {
    std::vector<std::string> ids;
    auto db = SqliteDb::open(home_.path() / "asks.db");
    EXPECT_TRUE(db.has_value());
    if (!db) return ids;
    auto stmt = db->prepare("SELECT id FROM approvals ORDER BY id");
    EXPECT_TRUE(stmt.has_value());
    if (!stmt) return ids;
    while (stmt->step().value_or(false)) ids.push_back(stmt->column_text(0).value_or("?"));
    return ids;
  }

  std::string rules_file() const { return read_file(home_.path() / "rules.signed.json"); }

  static std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(LearnServiceTest, StartStoresTheHeldWindowAndLogsTheOneSent) {
  const struct {
    const char* body;
    std::int64_t stored;
    const char* logged;
  } cases[] = {
      {R"({"agent":"openclaw"})", 7, "7"},
      {R"({"agent":"openclaw","days":365})", 90, "365"},
      {R"({"agent":"openclaw","days":-3})", 0, "-3"},
      {R"({"agent":"openclaw","days":"5"})", 7, "7"},
      {R"({"agent":"openclaw","days":2.5})", 7, "7"},
      {R"({"agent":"openclaw","days":12})", 12, "12"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = post("/v1/learn/start", c.body);
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.body, R"({"ok":true})") << c.body;
    const LearnState state = load_learn_state(home_.path());
    ASSERT_TRUE(state.contains("openclaw"));
    EXPECT_EQ(state.at("openclaw").days, c.stored) << c.body;
    EXPECT_EQ(bodies("config-change", "learn-start").back(),
              std::string(R"({"agent":"openclaw","days":)") + c.logged + R"(,"event":"learn-start"})")
        << c.body;
  }
}

TEST_F(LearnServiceTest, ListRightAfterStart) {
  ASSERT_EQ(post("/v1/learn/start", R"({"agent":"openclaw"})").status, 200);
  ASSERT_EQ(post("/v1/learn/start", R"({"agent":"cursor","days":0})").status, 200);
  const Json list = observations();
  ASSERT_EQ(list.size(), 2u);
  const Json& cursor = list.as_array()[0];
  const Json& openclaw = list.as_array()[1];
  EXPECT_EQ(testing::member_text(cursor, "agent"), "cursor");
  EXPECT_EQ(cursor.find("day")->as_uint(), 1u);
  EXPECT_EQ(cursor.find("ready")->as_bool(), true);
  EXPECT_EQ(testing::member_text(openclaw, "agent"), "openclaw");
  EXPECT_EQ(openclaw.find("day")->as_uint(), 1u);
  EXPECT_EQ(openclaw.find("days")->as_uint(), 7u);
  EXPECT_EQ(openclaw.find("ready")->as_bool(), false);
  EXPECT_EQ(testing::member_text(openclaw, "state"), "observing");
  EXPECT_EQ(testing::member_text(openclaw, "proposal"), "null");
  const LearnState state = load_learn_state(home_.path());
  EXPECT_EQ(openclaw.find("ends")->as_uint(), static_cast<std::uint64_t>(state.at("openclaw").start_ts + 7 * 86400));
}

TEST_F(LearnServiceTest, ProposeNeedsAWatch) {
  const HttpReply refused = post("/v1/learn/propose", R"({"agent":"openclaw"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"not observing this assistant"})");

  ASSERT_EQ(post("/v1/learn/start", R"({"agent":"openclaw"})").status, 200);
  const HttpReply made = post("/v1/learn/propose", R"({"agent":"openclaw"})");
  EXPECT_EQ(made.status, 200) << made.body;
  auto parsed = parse_json(made.body);
  ASSERT_TRUE(parsed.has_value());
  auto suggestion = read_suggestion(*parsed);
  ASSERT_TRUE(suggestion.has_value()) << made.body;
  EXPECT_EQ(suggestion->agent, "openclaw");
  // The list shows the record proposed, with the proposal itself.
  const Json list = observations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(testing::member_text(list.as_array()[0], "state"), "proposed");
  EXPECT_EQ(canonical_json(*list.as_array()[0].find("proposal")), canonical_json(suggestion_serialize(*suggestion)));
}

TEST_F(LearnServiceTest, AcceptingOnlySavedAnswersLeavesTheRules) {
  const std::string rules_before = rules_file();
  const HttpReply reply = post("/v1/learn/accept", R"({"id":"a1b2c3d4e5f6"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"approvals":2,"ok":true,"rules":0})");
  EXPECT_EQ(rules_file(), rules_before);
  EXPECT_EQ(approval_ids(), (std::vector<std::string>{"learn-a1b2c3d4e5f6-read", "learn-a1b2c3d4e5f6-write"}));
}

TEST_F(LearnServiceTest, AcceptingTwiceRebuildsOneLayer) {
  ASSERT_EQ(post("/v1/learn/start", R"({"agent":"openclaw"})").status, 200);
  // The signed file shows each rule in its payload and in its slip: the
  // second acceptance must leave as many mentions as the first.
  std::size_t layer_mentions = 0;
  std::size_t rule_mentions = 0;
  for (int round = 0; round < 2; ++round) {
    const HttpReply reply = post("/v1/learn/accept", R"({"id":"0f0f0f0f0f0f"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, R"({"approvals":1,"ok":true,"rules":2})");
    if (round == 0) {
      layer_mentions = count_of(rules_file(), "Learned: openclaw");
      rule_mentions = count_of(rules_file(), "learn.openclaw.delete");
      EXPECT_GT(layer_mentions, 0u);
      EXPECT_GT(rule_mentions, 0u);
    }
    EXPECT_EQ(count_of(rules_file(), "Learned: openclaw"), layer_mentions) << round;
    EXPECT_EQ(count_of(rules_file(), "learn.openclaw.delete"), rule_mentions) << round;
    EXPECT_EQ(approval_ids(), std::vector<std::string>{"learn-0f0f0f0f0f0f-read"});
    EXPECT_EQ(load_learn_state(home_.path()).at("openclaw").state, ObservationState::Accepted);
  }
  EXPECT_EQ(bodies("rule-change", "learn-accepted").size(), 2u);
}

TEST_F(LearnServiceTest, AcceptFailures) {
  const struct {
    const char* body;
    const char* reply;
  } cases[] = {
      {R"({"id":"ffffffffffff"})", R"({"error":"unknown proposal"})"},
      {R"({})", R"({"error":"unknown proposal"})"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = post("/v1/learn/accept", c.body);
    EXPECT_EQ(reply.status, 409) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }

  const std::string rules_before = rules_file();
  std::filesystem::remove(home_.path() / "owner.key");
  ASSERT_EQ(post("/v1/reload", "{}").status, 200);
  const HttpReply no_key = post("/v1/learn/accept", R"({"id":"0f0f0f0f0f0f"})");
  EXPECT_EQ(no_key.status, 409);
  EXPECT_EQ(no_key.body, R"({"error":"no owner key"})");
  EXPECT_EQ(rules_file(), rules_before);
  EXPECT_TRUE(approval_ids().empty());
  EXPECT_TRUE(bodies("rule-change", "learn-accepted").empty());
}

TEST_F(LearnServiceTest, TheLedgerSignatureVerifiesOverTheSnapshot) {
  ASSERT_EQ(post("/v1/learn/accept", R"({"id":"0f0f0f0f0f0f"})").status, 200);
  const std::vector<Json> entries = testing::ledger_bodies(home_.path(), "rule-change");
  const Json* accepted = nullptr;
  for (const Json& e : entries) {
    if (testing::member_text(e, "event") == "learn-accepted") accepted = &e;
  }
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(testing::member_text(*accepted, "agent"), "openclaw");
  EXPECT_EQ(testing::member_text(*accepted, "proposal"), "0f0f0f0f0f0f");

  ApprovalsSnapshot snapshot{kMixed.id, {}, {7}};
  std::size_t cursor = 0;
  while (auto approval = next_always_item_approval(kMixed, cursor)) snapshot.approvals.push_back(*approval);
  const SignedDoc doc{canonical_json(approvals_snapshot_json(snapshot)), testing::member_text(*accepted, "sig"),
                      test_owner_key().public_key_hex()};
  EXPECT_TRUE(check_signed_doc(doc).has_value());
  // The same signature does not cover other counts.
  ApprovalsSnapshot other = snapshot;
  other.replay_counts = {8};
  const SignedDoc wrong{canonical_json(approvals_snapshot_json(other)), doc.sig, doc.pubkey};
  EXPECT_FALSE(check_signed_doc(wrong).has_value());
}

TEST_F(LearnServiceTest, DismissWithoutARecordAnswersAndLogs) {
  const HttpReply reply = post("/v1/learn/dismiss", R"({"agent":"openclaw"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_EQ(bodies("config-change", "learn-dismissed"),
            std::vector<std::string>{R"({"agent":"openclaw","event":"learn-dismissed"})"});
  EXPECT_TRUE(load_learn_state(home_.path()).empty());
  EXPECT_TRUE(std::filesystem::exists(home_.path() / kLearnFile));

  ASSERT_EQ(post("/v1/learn/start", R"({"agent":"openclaw"})").status, 200);
  ASSERT_EQ(post("/v1/learn/dismiss", R"({"agent":"openclaw"})").status, 200);
  EXPECT_EQ(testing::member_text(observations().as_array().at(0), "state"), "dismissed");
}

}  // namespace
}  // namespace korva
