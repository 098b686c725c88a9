// The owner's phone step on the main loop, in process: a real engine over a
// fixture data folder, a link whose channels the test holds, and the clocks
// passed in by the test.

#include "korvad/phone_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/broker/copies/held_drafts.hpp"
#include "core/broker/transport/broker_state.hpp"
#include "core/engine/ask.hpp"
#include "core/engine/asks_store.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/notices.hpp"
#include "core/engine/pass_admin.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_close.hpp"
#include "core/proof/proof_read.hpp"
#include "core/proof/proof_write.hpp"
#include "core/relay/phone_cards.hpp"
#include "testing/broker_state_fixture.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/fake_phone_link.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::build_data_folder;
using korva::testing::FakePhoneLink;
using korva::testing::TempDir;

constexpr std::int64_t kNow = 1'767'268'800;  // 2026-01-01 12:00 UTC
constexpr std::string_view kDevice = "0a1b2c3d";

Ask waiting_ask(std::string id, ActionKind action = ActionKind::Send) {
  Ask a;
  a.id = std::move(id);
  a.request.agent_id = "claude-code";
  a.request.action = action;
  a.request.service = "gmail";
  a.request.scope = "inbox/";
  a.request.destination = a.id + "@example.com";
  a.request.params = {Param{"to", a.id + "@example.com", true, Origin::user()}};
  a.request.now_unix = kNow - 600;
  a.action_hash = action_hash(a.request);
  a.created_ts = kNow - 600;
  a.surface_at_ts = kNow - 600;
  a.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::UntilAnswered), OnTimeout::deny()};
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::LowRisk};
  a.shown = Shown{"mcp__gmail__send", "send it", "/work"};
  return a;
}

class PhoneEventsTest : public ::testing::Test {
 protected:
  PhoneEventsTest() {
    build_data_folder(dir_.path());
    auto opened = engine_open_handle(dir_.path());
    EXPECT_TRUE(opened.has_value());
    if (opened) engine_ = std::move(*opened);
    link_.status.state = "paired";
  }

  Engine& engine() { return *engine_; }

  // One pass of the step at the given monotonic offset from the start.
  void pass_at(std::chrono::milliseconds since_start, std::int64_t offset = 0) {
    handle_phone_events(engine(), link_, state_, start_ + since_start, now_, offset, broker_);
  }

  void add_ask(const Ask& ask) {
    ASSERT_TRUE(put_ask(engine().asks, ask));
    engine().asks.asks.insert_or_assign(ask.id, ask);
  }

  std::vector<Json> bodies_of(std::string_view kind) {
    std::vector<Json> out;
    auto all = read_all_log_entries(engine().log);
    EXPECT_TRUE(all.has_value());
    for (const LogEntry& e : all.value_or(std::vector<LogEntry>{})) {
      if (e.kind == kind) out.push_back(parse_json(e.body).value_or(Json()));
    }
    return out;
  }

  std::size_t entry_count() { return read_all_log_entries(engine().log).value_or(std::vector<LogEntry>{}).size(); }

  std::vector<std::string> sent_ask_ids(std::size_t list) {
    std::vector<std::string> ids;
    const std::vector<std::vector<AskSummary>> lists = link_.asks();
    for (const AskSummary& s : lists.at(list)) ids.push_back(s.ask_id);
    return ids;
  }

  TempDir dir_;
  EngineHandle engine_;
  FakePhoneLink link_;
  PhoneEventsState state_;
  std::shared_ptr<BrokerState> broker_;
  std::int64_t now_ = kNow;
  ScopedTestClock wall_{[this] { return now_; }};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1000h;
};

TEST_F(PhoneEventsTest, EachEventActsOnTheEngine) {
  // Not paired: the events alone, without the asks list's time-out sweep.
  link_.status.state = "none";
  add_ask(waiting_ask("A1"));
  add_ask(waiting_ask("A2"));
  // A pass to sign, so that a revocation has something to revoke.
  auto pass = create_pass(engine(), PassCreateRequest{{}, {}, "draft follow-ups", false}, now_, 0);
  ASSERT_TRUE(pass.has_value()) << pass.error();

  const auto wait_of = [&](const char* id) { return engine().asks.asks.at(id).wait.wait; };
  struct Case {
    const char* name;
    std::vector<PhoneEvent> events;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a yes from the phone",
       {phone_event::Answer{"A1", true, std::string(kDevice)}},
       [&] {
         EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::Approved);
         const std::vector<Json> answers = bodies_of("answer");
         ASSERT_EQ(answers.size(), 1u);
         EXPECT_EQ(json_str_ref(answers[0], "channel"), "phone");
         EXPECT_EQ(json_str_ref(answers[0], "device"), kDevice);
         EXPECT_EQ(json_str_ref(answers[0], "answer"), "yes");
       }},
      {"an answer to an ask already answered",
       {phone_event::Answer{"A1", false, std::string(kDevice)}, phone_event::Answer{"A9", true, std::nullopt}},
       [&] {
         EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::Approved);
         EXPECT_EQ(bodies_of("answer").size(), 1u);
       }},
      {"the four waits", {phone_event::Wait{"A2", "2m"}},
       [&] { EXPECT_EQ(wait_of("A2"), WaitChoice::of(WaitChoiceKind::Min2)); }},
      {"", {phone_event::Wait{"A2", "15m"}}, [&] { EXPECT_EQ(wait_of("A2"), WaitChoice::of(WaitChoiceKind::Min15)); }},
      {"", {phone_event::Wait{"A2", "1h"}}, [&] { EXPECT_EQ(wait_of("A2"), WaitChoice::of(WaitChoiceKind::Hour1)); }},
      {"", {phone_event::Wait{"A2", "until"}},
       [&] { EXPECT_EQ(wait_of("A2"), WaitChoice::of(WaitChoiceKind::UntilAnswered)); }},
      {"a wait the phone does not offer",
       {phone_event::Wait{"A2", "5m"}, phone_event::Wait{"A2", "2M"}, phone_event::Wait{"A2", ""}},
       [&] { EXPECT_EQ(wait_of("A2"), WaitChoice::of(WaitChoiceKind::UntilAnswered)); }},
      {"gone at the relay", {phone_event::GoneAtRelay{}},
       [&] {
         const std::vector<Json> phone = bodies_of("phone");
         ASSERT_EQ(phone.size(), 1u);
         EXPECT_EQ(json_compact(phone[0]), R"({"step":"gone_at_relay"})");
       }},
      {"an approver stopping means nothing on the owner's phone", {phone_event::ApproverStopped{}}, [&] {}},
      {"a pass revoked", {phone_event::PassRevoke{pass->id}, phone_event::PassRevoke{"no-such-pass"}},
       [&] {
         EXPECT_TRUE(engine().passes.revoked.contains(pass->id));
         EXPECT_EQ(engine().passes.revoked.size(), 1u);
       }},
      {"drafts without the broker", {phone_event::Digest{true, std::nullopt, std::nullopt}}, [&] {}},
      {"stop", {phone_event::Stop{}},
       [&] {
         EXPECT_TRUE(engine().rules.settings.kill_switch);
         EXPECT_TRUE(std::filesystem::exists(dir_ / "killed.flag"));
         EXPECT_EQ(engine().asks.asks.at("A2").status, AskStatus::Killed);
       }},
      {"resume after the stop", {phone_event::ResumeAll{}},
       [&] {
         EXPECT_FALSE(engine().rules.settings.kill_switch);
         EXPECT_FALSE(std::filesystem::exists(dir_ / "killed.flag"));
         std::vector<std::string> resumes;
         for (const Json& body : bodies_of("config-change")) {
           if (json_str_ref(body, "event") == "resume") resumes.push_back(json_compact(body));
         }
         EXPECT_EQ(resumes, (std::vector<std::string>{R"({"event":"resume"})",
                                                      R"j({"event":"resume","via":"phone (passkey)"})j"}));
       }},
      {"the pause ended from the phone", {phone_event::KorvaResume{}},
       [&] {
         EXPECT_EQ(engine().asks.supervision_pause.kind, SupervisionPause::Kind::None);
         EXPECT_EQ(bodies_of("supervision-resume").size(), 1u);
       }},
  };

  std::chrono::milliseconds at = 0ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "the pause ended from the phone") {
      engine().asks.supervision_pause = SupervisionPause{SupervisionPause::Kind::Open, 0};
    }
    const std::size_t before = entry_count();
    for (const PhoneEvent& event : c.events) link_.push_event(event);
    pass_at(at);
    at += 100ms;
    c.check();
    if (std::string_view(c.name).starts_with("an approver") || std::string_view(c.name).starts_with("drafts") ||
        std::string_view(c.name).starts_with("an answer to")) {
      EXPECT_EQ(entry_count(), before);
    }
    EXPECT_FALSE(link_.try_recv_event().has_value());
  }
}

TEST_F(PhoneEventsTest, ResumeAndDraftsBringTheCardsBackInTheSamePass) {
  pass_at(0ms);
  ASSERT_EQ(link_.infos().size(), 1u);
  pass_at(1000ms);
  EXPECT_EQ(link_.infos().size(), 1u);  // not five seconds yet

  // A resume that finds nothing stopped still refreshes the cards.
  link_.push_event(phone_event::ResumeAll{});
  pass_at(1100ms);
  EXPECT_EQ(link_.infos().size(), 2u);
  link_.push_event(phone_event::Digest{false, std::string("c1:d1"), std::nullopt});
  pass_at(1200ms);
  EXPECT_EQ(link_.infos().size(), 3u);
  // Other events wait for the timer.
  link_.push_event(phone_event::GoneAtRelay{});
  pass_at(1300ms);
  EXPECT_EQ(link_.infos().size(), 3u);
}

TEST_F(PhoneEventsTest, NothingGoesToALinkThatIsNotPairedAndEverythingGoesAtOnceWhenItPairs) {
  add_ask(waiting_ask("A1"));
  link_.status.state = "pairing";
  pass_at(0ms);
  pass_at(6000ms);
  EXPECT_TRUE(link_.asks().empty());
  EXPECT_TRUE(link_.infos().empty());
  // Events are handled all the same.
  link_.push_event(phone_event::Answer{"A1", false, std::nullopt});
  pass_at(6100ms);
  EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::DeniedByUser);

  add_ask(waiting_ask("A2"));
  link_.status.state = "paired";
  pass_at(6200ms);
  ASSERT_EQ(link_.asks().size(), 1u);
  EXPECT_EQ(sent_ask_ids(0), (std::vector<std::string>{"A2"}));
  EXPECT_EQ(link_.infos().size(), 1u);

  // The list goes every whole second, the cards every five.
  struct Step {
    std::chrono::milliseconds at;
    std::size_t lists;
    std::size_t cards;
  };
  for (const Step& s : std::vector<Step>{{7199ms, 1, 1},
                                         {7200ms, 2, 1},
                                         {8100ms, 2, 1},
                                         {8200ms, 3, 1},
                                         {11199ms, 4, 1},
                                         {11200ms, 4, 2}}) {
    pass_at(s.at);
    EXPECT_EQ(link_.asks().size(), s.lists) << s.at.count();
    EXPECT_EQ(link_.infos().size(), s.cards) << s.at.count();
  }

  // With no open ask the list still goes, empty.
  link_.push_event(phone_event::Answer{"A2", true, std::nullopt});
  pass_at(12200ms);
  ASSERT_EQ(link_.asks().size(), 5u);
  EXPECT_TRUE(link_.asks().back().empty());

  // Unpaired and paired again: at once, whatever the timers said.
  link_.status.state = "none";
  pass_at(12300ms);
  link_.status.state = "paired";
  pass_at(12400ms);
  EXPECT_EQ(link_.asks().size(), 6u);
  EXPECT_EQ(link_.infos().size(), 3u);
}

TEST_F(PhoneEventsTest, TheAsksListHoldsTheOpenAsksInIdOrderAfterTheirTimeOuts) {
  Ask held = waiting_ask("A10");
  held.status = AskStatus::Held;
  add_ask(held);
  add_ask(waiting_ask("A9", ActionKind::Pay));
  Ask parked = waiting_ask("A2");
  parked.status = AskStatus::ParkedForBrief;
  add_ask(parked);
  Ask done = waiting_ask("A3");
  done.status = AskStatus::Approved;
  add_ask(done);
  Ask running_out = waiting_ask("A4");
  running_out.wait = WaitSettings{WaitChoice::of(WaitChoiceKind::Secs30), OnTimeout::deny()};
  running_out.created_ts = kNow - 60;  // its 30 s ran out 30 s ago
  running_out.surface_at_ts = kNow - 60;
  add_ask(running_out);
  pass_at(0ms);
  ASSERT_EQ(link_.asks().size(), 1u);
  EXPECT_EQ(sent_ask_ids(0), (std::vector<std::string>{"A10", "A2", "A9"}));
  EXPECT_NE(engine().asks.asks.at("A4").status, AskStatus::Waiting);
  const AskSummary pay = link_.asks()[0][2];
  EXPECT_EQ(json_str_ref(pay.card, "what"), "pay \u2192 A9@example.com");
  EXPECT_EQ(pay.action_hash, engine().asks.asks.at("A9").action_hash);
}

// The status card over a fixture engine.
class PhoneStatusCardTest : public PhoneEventsTest {
 protected:
  Json status_card(bool passkey = false) {
    return phone_info_cards(engine(), phone_broker_parts(engine(), broker_.get(), now_), passkey, now_, 0).status;
  }
};

TEST_F(PhoneStatusCardTest, TheModeFollowsTheStopBeforeTheWaitingAsks) {
  EXPECT_EQ(json_str_ref(status_card(), "mode"), "calm");
  add_ask(waiting_ask("A1"));
  const Json asking = status_card(true);
  EXPECT_EQ(json_str_ref(asking, "mode"), "asking");
  EXPECT_EQ(json_int64(asking.find("asks_waiting")), 1);
  EXPECT_EQ(asking.find("passkey_set")->as_bool(), true);
  // Stopped shows even while asks wait (the stop's own asks are ended, so
  // the switch is set by hand here to keep one waiting).
  engine().rules.settings.kill_switch = true;
  EXPECT_EQ(json_str_ref(status_card(), "mode"), "stopped");
  EXPECT_EQ(status_card().find("passkey_set")->as_bool(), false);
}

TEST_F(PhoneStatusCardTest, TheCardCarriesEveryMember) {
  add_ask(waiting_ask("A1"));
  Json decision = Json::object();
  decision.set("agent", "claude-code");
  Json outcome = Json::object();
  outcome.set("kind", "ask");
  decision.set("outcome", std::move(outcome));
  decision.set("action", "send");
  ASSERT_TRUE(append_log_entry(engine().log, "decision", decision, now_ - 60));
  for (int i = 0; i < 12; ++i) {
    push_notice(engine().notices, EngineNotice{kNow + i, "k" + std::to_string(i), "en", "ro"});
  }
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(create_pass(engine(), PassCreateRequest{{}, {}, "draft follow-ups", false}, now_, 0).has_value());
  }
  const Json card = status_card();
  std::vector<std::string> keys;
  for (const auto& member : card.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "mode", "agents", "notes", "dial", "passes", "digest",
                                            "asks_waiting", "korva_paused", "coverage", "proof", "passkey_set"}));
  EXPECT_EQ(json_str_ref(card, "type"), "status");

  // Notes newest first, at most ten, from the twenty the engine keeps.
  const Json& notes = *card.find("notes");
  ASSERT_EQ(notes.size(), 10u);
  EXPECT_EQ(json_compact(notes.as_array()[0]), R"({"ts":1767268811,"kind":"k11","text":"en","text_ro":"ro"})");
  EXPECT_EQ(json_str_ref(notes.as_array()[9], "kind"), "k2");

  // Only active passes, at most ten.
  EXPECT_EQ(card.find("passes")->size(), 10u);
  for (const Json& pass : card.find("passes")->as_array()) {
    EXPECT_FALSE(json_str_ref(pass, "summary").empty()) << json_compact(pass);
  }
  EXPECT_TRUE(card.find("dial")->is_string() || card.find("dial")->is_null());

  // The waiting agent, then coverage and proofs without a broker.
  const Json& agents = *card.find("agents");
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(json_str_ref(agents.as_array()[0], "name"), "Your coding helper (Claude Code)");
  EXPECT_EQ(json_str_ref(agents.as_array()[0], "state"), "waits");
  EXPECT_EQ(json_compact(*card.find("digest")), "[]");
  EXPECT_TRUE(card.find("coverage")->is_array());
  EXPECT_EQ(json_compact(*card.find("proof")),
            R"({"day":null,"week":null,"month":null,"limit_en":"This record shows what Korva saw and decided. )"
            R"(It does not prove that agents did nothing outside Korva."})");
}

TEST_F(PhoneStatusCardTest, TheNewestProofOfEachKindWithItsDocumentAndNoneForAMissingKind) {
  // Two months of decisions, then every proof they close.
  const std::int64_t first = local_day_start(local_day_of(kNow) - 45);
  for (std::int64_t day = 0; day < 45; day += 3) {
    ASSERT_TRUE(append_log_entry(engine().log, "decision", Json::object(), first + day * 86'400 + 3600));
  }
  (void)close_proofs(engine().log, *engine().owner_key, proof_dir(dir_.path()), now_, first,
                     agent_coverage_counts(dir_.path()));
  const std::filesystem::path folder = proof_dir(dir_.path());
  std::optional<ProofFileName> newest_week;
  for (const ProofFileName& file : list_proof_files(folder)) {
    if (file.kind == kProofKindWeek) newest_week = file;
  }
  ASSERT_TRUE(newest_week.has_value());

  const Json proof = *status_card().find("proof");
  const Json* week = proof.find("week");
  ASSERT_TRUE(week->is_object()) << json_compact(proof);
  EXPECT_EQ(json_str_ref(*week, "label"), newest_week->label);
  EXPECT_EQ(json_str_ref(*week, "signed_by"), "this computer");
  const Json* doc = week->find("doc");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(json_str_ref(*doc, "pubkey"), engine().owner_key->public_key_hex());
  EXPECT_FALSE(json_str_ref(*doc, "payload").empty());
  EXPECT_TRUE(proof.find("day")->is_object());
  EXPECT_TRUE(proof.find("month")->is_object());

  // Without day proofs the day is null and the week keeps its card.
  for (const ProofFileName& file : list_proof_files(folder)) {
    if (file.kind == kProofKindDay) std::filesystem::remove(folder / file.file_name);
  }
  const Json after = *status_card().find("proof");
  EXPECT_TRUE(after.find("day")->is_null());
  EXPECT_EQ(json_str_ref(*after.find("week"), "label"), newest_week->label);
  ASSERT_NE(after.find("week")->find("doc"), nullptr);

  // A record that no longer holds gives no card.
  std::optional<ProofFileName> newest_month;
  for (const ProofFileName& file : list_proof_files(folder)) {
    if (file.kind == kProofKindMonth) newest_month = file;
  }
  ASSERT_TRUE(newest_month.has_value());
  testing::write_file(folder / newest_month->file_name, "{\"payload\":\"{}\",\"sig\":\"00\",\"pubkey\":\"00\"}");
  EXPECT_FALSE(latest_proof_card(folder, std::nullopt, kProofKindMonth).has_value());
}

// Held mail drafts with the broker's state and a fake mail service.
class PhoneDraftsTest : public PhoneEventsTest {
 protected:
  PhoneDraftsTest() {
    broker_ = fixture_.state;
    broker_->allow_plain_upstream = true;
    fixture_.plain_upstream("gmail", upstream_.port());
    fixture_.put_key("connect-c1", "real-mail-key");
    broker_->connections.by_id["c1"] = Connection{"gmail", "connect-c1", "ana@example.com", "mcp:connect-ana"};
    for (const char* id : {"d1", "d2", "d3", "d4"}) {
      HeldDraft draft;
      draft.id = std::string("c1:") + id;
      draft.conn = "c1";
      draft.agent = "mcp:connect-ana";
      draft.draft_id = id;
      draft.subject = std::string("about ") + id;
      draft.ts = 100;
      hold_draft(broker_->held_drafts, draft);
      broker_->owned.add("c1", id);
    }
    // A draft of a connection that is gone.
    HeldDraft orphan;
    orphan.id = "c9:d9";
    orphan.conn = "c9";
    orphan.draft_id = "d9";
    hold_draft(broker_->held_drafts, orphan);
  }

  std::string state_of(std::string_view id) {
    const std::lock_guard lock(broker_->held_drafts.mutex);
    for (const HeldDraft& d : broker_->held_drafts.drafts) {
      if (d.id == id) return std::string(held_draft_state_name(d.state));
    }
    return "missing";
  }

  std::vector<std::string> digest_ids(const Json& status) {
    std::vector<std::string> ids;
    for (const Json& d : status.find("digest")->as_array()) ids.emplace_back(json_str_ref(d, "id"));
    return ids;
  }

  testing::BrokerStateFixture fixture_;
  testing::FakeUpstream upstream_;
};

TEST_F(PhoneDraftsTest, TheStatusCardListsTheReadyDraftsNewestFirst) {
  pass_at(0ms);
  ASSERT_EQ(link_.infos().size(), 1u);
  EXPECT_EQ(digest_ids(link_.infos()[0].status),
            (std::vector<std::string>{"c9:d9", "c1:d4", "c1:d3", "c1:d2", "c1:d1"}));
}

TEST_F(PhoneDraftsTest, KeepMarksOnlyTheChosenDraftAndAsksNoService) {
  link_.push_event(phone_event::Digest{false, std::string("c1:d2"), std::nullopt});
  pass_at(0ms);
  EXPECT_EQ(state_of("c1:d2"), "kept");
  EXPECT_EQ(state_of("c1:d1"), "ready");
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_TRUE(broker_->owned.is_owned("c1", "d2"));
  EXPECT_EQ(digest_ids(link_.infos().back().status), (std::vector<std::string>{"c9:d9", "c1:d4", "c1:d3", "c1:d1"}));
}

TEST_F(PhoneDraftsTest, DiscardDeletesOnlyTheListedReadyDraftsAndKeepsThoseTheServiceRefused) {
  upstream_.set_responder([](const testing::RecordedRequest& request) {
    if (request.target.ends_with("/d1")) return testing::ScriptedReply{404, {}, R"({"error":"gone"})"};
    if (request.target.ends_with("/d3")) return testing::ScriptedReply{500, {}, "{}"};
    return testing::ScriptedReply{204, {}, ""};
  });
  {
    // Kept already: not ready, so not deleted even though listed.
    ASSERT_TRUE(keep_held_draft(broker_->held_drafts, "c1:d4"));
  }
  pass_at(0ms);
  ASSERT_EQ(link_.infos().size(), 1u);
  link_.push_event(phone_event::Digest{
      true, std::nullopt, std::vector<std::string>{"c1:d1", "c1:d3", "c1:d4", "c9:d9", "c1:d5"}});
  pass_at(100ms);
  ASSERT_TRUE(state_.digests.wait_finished(30s));

  const std::vector<testing::RecordedRequest> requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].target, "/gmail/v1/users/me/drafts/d1");
  EXPECT_EQ(requests[1].target, "/gmail/v1/users/me/drafts/d3");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer real-mail-key");
  EXPECT_EQ(requests[0].body, "");

  EXPECT_EQ(state_of("c1:d1"), "discarded");
  EXPECT_FALSE(broker_->owned.is_owned("c1", "d1"));
  EXPECT_EQ(state_of("c1:d3"), "ready");
  EXPECT_TRUE(broker_->owned.is_owned("c1", "d3"));
  EXPECT_EQ(state_of("c1:d2"), "ready");
  EXPECT_EQ(state_of("c1:d4"), "kept");
  EXPECT_EQ(state_of("c9:d9"), "ready");  // no connection: left alone

  // The worker's report brings the cards back in the next pass.
  pass_at(200ms);
  ASSERT_EQ(link_.infos().size(), 3u);  // one for the event, one for the report
  EXPECT_EQ(digest_ids(link_.infos().back().status), (std::vector<std::string>{"c9:d9", "c1:d3", "c1:d2"}));
}

TEST_F(PhoneDraftsTest, ADraftIdIsSentAsOnePathSegment) {
  HeldDraft odd;
  odd.id = "c1:x/../y?z";
  odd.conn = "c1";
  odd.draft_id = "x/../y?z #A: b";
  hold_draft(broker_->held_drafts, odd);
  discard_ready_drafts(*broker_, {ReadyDraft{odd.id, odd.conn, odd.draft_id}});
  const std::vector<testing::RecordedRequest> requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/gmail/v1/users/me/drafts/x%2F..%2Fy%3Fz%20%23A:%20b");
  EXPECT_EQ(state_of(odd.id), "discarded");
}

}  // namespace
}  // namespace korva
