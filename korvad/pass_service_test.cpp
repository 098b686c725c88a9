// Service tests of connector passes: an agent acting through the broker's
// connectors describes each operation in its pre-hook call, and the running
// service holds it to the passes signed into the data folder.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/pass_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/rule_set.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::HttpReply;
using korva::testing::rule_set_from_rows;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_signed_rules;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kAgent = "mcp:connect-mail";

constexpr std::string_view kPassDenyEn =
    "Korva blocked this action: it is outside the Pass the person gave you (or the Pass has ended or was "
    "cancelled). Do not try another way around it. Tell the person what you wanted to do and let them decide in "
    "Korva.";

// One operation as the connector reports it: the tool call, and the pass
// member naming the service, op and action it performs.
struct Op {
  std::string tool;
  std::string input;
  std::string service;
  std::string op;
  std::string action;
};

std::string pre_body(const Op& op) {
  return std::string(R"({"connector":"mcp","agent":")") + std::string(kAgent) +
         R"(","session_id":"s-1","hook_event_name":"PreToolUse","tool_name":")" + op.tool +
         R"(","tool_input":)" + op.input + R"(,"pass":{"service":")" + op.service + R"(","op":")" + op.op +
         R"(","action":")" + op.action + R"("}})";
}

const Op kRead{"mcp__gmail__read_inbox", "{}", "gmail", "read", "read"};
const Op kDraft{"mcp__gmail__create_draft", R"({"subject":"hello"})", "gmail", "draft.create", "write"};
const Op kEdit{"mcp__docs__edit_document", R"({"text":"hello"})", "docs", "doc.edit", "write"};
const Op kUpdateDraft{"mcp__gmail__update_draft", R"({"subject":"hi"})", "gmail", "draft.update", "write"};
const Op kShare{"mcp__docs__share_document", R"({"doc":"d1"})", "docs", "doc.share", "share"};

Op send_to(std::string_view address) {
  return Op{"mcp__gmail__send_email", std::string(R"({"to":")") + std::string(address) + R"("})", "gmail",
            "message.send", "send"};
}

class PassServiceTest : public ::testing::Test {
 protected:
  PassServiceTest() {
    // Reading and writing allowed by the rules, sending and sharing asked;
    // the sends here go to addresses nobody has seen, which the origin
    // lock would otherwise hold before any pass is looked at.
    build_data_folder(home_.path());
    const std::vector<RuleRow> rows = {{"base.read", ActionKind::Read, Mode::Allow},
                                       {"base.write", ActionKind::Write, Mode::Allow},
                                       {"base.send", ActionKind::Send, Mode::Ask},
                                       {"base.share", ActionKind::Share, Mode::Ask}};
    RuleSet rules = rule_set_from_rows(rows);
    rules.settings.origin_lock = false;
    write_signed_rules(home_.path(), test_owner_key(), rules);
  }

  // The person's pass for the agent, signed into pass-store.json with its
  // ledger entries, as the pass routes would leave them.
  void grant(Dial dial, std::uint32_t max_uses = 3) {
    PassStore store = load_pass_store(home_.path(), test_owner_key().public_key_hex());
    auto log = open_log_db(home_.path() / "log.db");
    ASSERT_TRUE(log.has_value());
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    Pass pass;
    pass.id = new_pass_id(now - 60);
    pass.agent_id = std::string(kAgent);
    pass.sentence = "look after my mail";
    pass.created = now - 60;
    pass.expires_at = now + 86'400;
    pass.does_alone = {{"gmail", "read"}, {"gmail", "draft.create"}, {"gmail", "message.send"},
                       {"docs", "doc.edit"}, {"gmail", "draft.update"}, {"docs", "doc.share"}};
    pass.asks_first = {{"docs", "doc.share"}};
    pass.never = {{"gmail", "draft.update"}};
    pass.values = {"bob@example.com", "example.com"};
    pass.max_uses = max_uses;
    const PassChangeOutcome added = add_pass(store, *log, test_owner_key(), pass);
    ASSERT_TRUE(added.logged && added.saved.has_value());
    const PassChangeOutcome dialled = set_pass_dial(store, *log, test_owner_key(), dial, now - 30);
    ASSERT_TRUE(dialled.logged && dialled.saved.has_value());
    pass_id_ = pass.id;
  }

  // The person turns the dial while the service is down; the service reads
  // the store again when it starts.
  void set_dial(Dial dial) {
    service_.reset();
    PassStore store = load_pass_store(home_.path(), test_owner_key().public_key_hex());
    auto log = open_log_db(home_.path() / "log.db");
    ASSERT_TRUE(log.has_value());
    const PassChangeOutcome changed =
        set_pass_dial(store, *log, test_owner_key(), dial, static_cast<std::int64_t>(std::time(nullptr)));
    ASSERT_TRUE(changed.logged && changed.saved.has_value());
    start();
  }

  void start() {
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // The owner's token may speak for any agent, connectors included.
  Json pre(const std::string& body) {
    const HttpReply reply = service_->post("/v1/hook/pre", body, service_->owner_token());
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = parse_json(reply.body);
    EXPECT_TRUE(parsed.has_value()) << reply.body;
    return parsed ? *parsed : Json();
  }

  static std::string member(const Json& j, std::string_view name) { return testing::member_text(j, name); }

  std::vector<Json> bodies_of(std::string_view kind) { return testing::ledger_bodies(home_.path(), kind); }

  TempDir home_;
  std::unique_ptr<ServiceProcess> service_;
  std::string pass_id_;
};

TEST_F(PassServiceTest, AConnectorWithoutAPassIsRefused) {
  start();
  // A read the rules allow, a send they ask about, and a call that does
  // not say what it does: all refused, none asked.
  const std::string unexplained = std::string(R"({"connector":"mcp","agent":")") + std::string(kAgent) +
                                  R"(","tool_name":"mcp__gmail__read_inbox","tool_input":{}})";
  for (const std::string& body : {pre_body(kRead), pre_body(send_to("bob@example.com")), unexplained}) {
    const Json reply = pre(body);
    EXPECT_EQ(member(reply, "outcome"), "deny") << body;
    EXPECT_EQ(member(reply, "reason"), "PassDeny") << body;
    EXPECT_EQ(member(reply, "ask_id"), "null") << body;
    EXPECT_EQ(member(reply, "message_en"), kPassDenyEn) << body;
  }
  const std::vector<Json> decisions = bodies_of("decision");
  ASSERT_EQ(decisions.size(), 3u);
  for (const Json& d : decisions) {
    EXPECT_EQ(member(d, "agent"), kAgent);
    EXPECT_EQ(member(d, "pass"), "");
    EXPECT_EQ(member(d, "pass_verdict"), "deny");
    EXPECT_EQ(member(d, "reason"), "pass_deny");
  }
}

TEST_F(PassServiceTest, TheDialDecidesWhatThePassLetsRunAlone) {
  struct Expect {
    const Op* op;
    const char* outcome;
    const char* reason;
  };
  const Op listed = send_to("bob@example.com");
  const Op unlisted = send_to("eve@other.test");
  const struct {
    Dial dial;
    std::vector<Expect> expect;
  } dials[] = {
      {Dial::Watch,
       {{&kRead, "allow", "RuleAllow"}, {&kDraft, "ask", "PassAsk"}, {&listed, "ask", "RuleAsk"}}},
      {Dial::Draft,
       {{&kDraft, "allow", "RuleAllow"}, {&kEdit, "ask", "PassAsk"}, {&listed, "ask", "RuleAsk"}}},
      {Dial::DoWithUndo, {{&kEdit, "allow", "RuleAllow"}, {&listed, "ask", "RuleAsk"}}},
      {Dial::AutopilotWithinBudget,
       {{&kEdit, "allow", "RuleAllow"},
        {&listed, "allow", "ApprovedByPass"},
        {&unlisted, "ask", "RuleAsk"},
        // Listed in asks_first as well as does_alone: asked.
        {&kShare, "ask", "RuleAsk"},
        // Listed in never as well as does_alone: refused though the rules allow it.
        {&kUpdateDraft, "deny", "PassDeny"}}},
  };
  grant(Dial::Watch);
  for (const auto& d : dials) {
    set_dial(d.dial);
    for (const Expect& e : d.expect) {
      const Json reply = pre(pre_body(*e.op));
      EXPECT_EQ(member(reply, "outcome"), e.outcome) << dial_name(d.dial) << " " << e.op->tool;
      EXPECT_EQ(member(reply, "reason"), e.reason) << dial_name(d.dial) << " " << e.op->tool;
      // Every verdict names the deciding pass.
      EXPECT_EQ(member(bodies_of("decision").back(), "pass"), pass_id_) << dial_name(d.dial) << " " << e.op->tool;
    }
  }
}

TEST_F(PassServiceTest, UsesAreCountedUpToMaxUsesAndSurviveARestart) {
  grant(Dial::AutopilotWithinBudget, 3);
  start();
  for (int i = 1; i <= 3; ++i) {
    const Json reply = pre(pre_body(send_to("bob@example.com")));
    EXPECT_EQ(member(reply, "outcome"), "allow") << i;
    EXPECT_EQ(member(reply, "reason"), "ApprovedByPass") << i;
  }
  const Json fourth = pre(pre_body(send_to("bob@example.com")));
  EXPECT_EQ(member(fourth, "outcome"), "ask");
  EXPECT_EQ(member(fourth, "reason"), "RuleAsk");

  std::vector<std::string> counted;
  for (const Json& body : bodies_of("pass")) {
    if (member(body, "event") != "pass.uses") continue;
    EXPECT_EQ(member(body, "agent"), kAgent);
    EXPECT_EQ(member(body, "pass_id"), "");
    counted.push_back(json_compact(*body.find("n")));
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"1", "2", "3"}));

  const std::vector<Json> decisions = bodies_of("decision");
  ASSERT_EQ(decisions.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(member(decisions[i], "pass"), pass_id_);
    EXPECT_EQ(member(decisions[i], "pass_verdict"), "allow");
    EXPECT_EQ(member(decisions[i], "rule"), pass_id_);
  }
  EXPECT_EQ(member(decisions[3], "pass"), pass_id_);
  EXPECT_EQ(member(decisions[3], "pass_verdict"), "ask");

  // The signed counter in pass-store.json holds the three uses, and the
  // store still agrees with the ledger after a restart: the budget stays
  // spent rather than the store being distrusted.
  const PassStore saved = load_pass_store(home_.path(), test_owner_key().public_key_hex());
  EXPECT_FALSE(saved.tampered);
  ASSERT_TRUE(saved.uses.contains(std::string(kAgent)));
  EXPECT_EQ(saved.uses.at(std::string(kAgent)), 3u);
  start();
  const Json after = pre(pre_body(send_to("bob@example.com")));
  EXPECT_EQ(member(after, "outcome"), "ask");
  EXPECT_EQ(member(after, "reason"), "RuleAsk");
  EXPECT_EQ(member(bodies_of("decision").back(), "pass_verdict"), "ask");
}

}  // namespace
}  // namespace korva
