// What the engine makes of the tool names the broker's classifiers give.
// The engine reads the words of an MCP tool name to decide the action, the
// service and the amount, so renaming a verb in the broker's tables changes
// decisions there; this table makes such a change visible.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/broker/services/service_call.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

using A = ActionKind;

// One brokered call and what both stages must make of it: the first four fields are the call,
// tool_name is the broker's expected answer, and the rest is what the engine must read from that
// answer. The rows fill the fields by position, so the order here is part of the table; a new
// field belongs at the end with a default, or the rows shift.
struct MappingCase {
  std::string service;
  std::string method;
  std::string path;
  // JSON text, or empty for a call without a body. Empty and "{}" are different inputs: the first
  // becomes a default Json, the second is parsed into an empty object.
  std::string body;
  std::string tool_name;  // what the broker gives
  // The service the engine reports, which need not be the broker's. In this table "unknown-tool"
  // goes with Write throughout: a gmail create_draft is expected as an unknown tool that writes,
  // while send_email is expected as gmail and Send.
  std::string engine_service;
  ActionKind action;
  // Rows that leave this out still assert it: a Send or a Share is expected to carry no effect.
  // Deletions here are Lasting, while payments, spending, trades and withdrawals are Irreversible.
  Effect effect = Effect::None;
  // Leaving this out asserts that no amount is reported. The scale depends on the service: the
  // Stripe amount "1999" stays 1999 and "19.99" gives none, while the Kraken limit order of 0.5 at
  // 30000 is worth 15000 and is expected as 1500000, and the withdrawal of "2" as 200. A market
  // order has no price to multiply by, so its row expects none.
  std::optional<std::int64_t> amount = std::nullopt;
};

// Runs the two stages as a chain: the broker classifies the call, then the engine reads the name
// and input the broker produced. The input matters as well as the name: both place_order rows give
// the same name, yet one must yield an amount and the other none, so the difference can only come
// through tool_input.
TEST(ToolNameDecisionTest, TheEngineReadsTheBrokersToolNames) {
  // Some groups vary a single part of the call to pin down what decides the name. The four POSTs
  // to /v19.0/1 differ only in the body and must become a deletion, a budget change, a pause and a
  // plain update. A DELETE of a drive file is delete_file under v3 but falls back under v2. For
  // the fallback rows the expected name is computed, not spelled out, so a new fallback wording
  // passes the name check and is judged by the engine's reading alone.
  const std::vector<MappingCase> cases = {
      // Mail.
      {"gmail", "POST", "/gmail/v1/users/me/drafts", "{}", "mcp__gmail__create_draft", "unknown-tool", A::Write},
      {"gmail", "PUT", "/gmail/v1/users/me/drafts/d", "{}", "mcp__gmail__update_draft", "unknown-tool", A::Write},
      {"gmail", "POST", "/gmail/v1/users/me/messages/send", "{}", "mcp__gmail__send_email", "gmail", A::Send},
      {"gmail", "POST", "/gmail/v1/users/me/drafts/send", "{}", "mcp__gmail__send_draft", "gmail", A::Send},
      {"gmail", "GET", "/gmail/v1/users/me/messages", "", "mcp__gmail__list_messages", "gmail", A::Read},
      {"gmail", "GET", "/gmail/v1/users/me/drafts/d", "", "mcp__gmail__get_draft", "gmail", A::Read},
      {"gmail", "GET", "/gmail/v1/users/me/messages/m", "", "mcp__gmail__get_message", "gmail", A::Read},
      {"gmail", "DELETE", "/gmail/v1/users/me/messages/m", "", "mcp__gmail__delete_message", "gmail", A::Delete,
       Effect::Lasting},
      // Documents and file storage.
      {"docs", "POST", "/v1/documents", "{}", "mcp__docs__create_document", "unknown-tool", A::Write},
      {"docs", "POST", "/v1/documents/d:batchUpdate", "{}", "mcp__docs__edit_document", "unknown-tool", A::Write},
      {"docs", "GET", "/v1/documents/d", "", "mcp__docs__read_document", "docs", A::Read},
      {"drive", "GET", "/drive/v3/files", "", "mcp__drive__list_files", "drive", A::Read},
      {"drive", "GET", "/drive/v3/files/f", "", "mcp__drive__get_file", "drive", A::Read},
      {"drive", "PATCH", "/drive/v3/files/f", "{}", "mcp__drive__update_file", "unknown-tool", A::Write},
      {"drive", "POST", "/drive/v3/files/f/permissions", "{}", "mcp__drive__share_file", "drive", A::Share},
      {"drive", "DELETE", "/drive/v3/files/f", "", "mcp__drive__delete_file", "drive", A::Delete, Effect::Lasting},
      // Advertising.
      {"meta", "GET", "/v19.0/1/insights", "", "mcp__meta__get_insights", "meta", A::Read},
      {"meta", "GET", "/v19.0/1", "", "mcp__meta__get_objects", "meta", A::Read},
      {"meta", "POST", "/v19.0/1", R"({"status": "DELETED"})", "mcp__meta__delete_object", "meta", A::Delete,
       Effect::Lasting},
      {"meta", "POST", "/v19.0/1", R"({"daily_budget": "700"})", "mcp__meta__spend_budget_change", "meta",
       A::Spend, Effect::Irreversible, 700},
      {"meta", "POST", "/v19.0/1", R"({"status": "PAUSED"})", "mcp__meta__pause_object", "unknown-tool", A::Write},
      {"meta", "POST", "/v19.0/1", "{}", "mcp__meta__update_object", "unknown-tool", A::Write},
      {"meta", "POST", "/v19.0/act_1/ads", R"({"status": "PAUSED"})", "mcp__meta__create_paused_draft",
       "unknown-tool", A::Write},
      {"meta", "POST", "/v19.0/act_1/ads", R"({"lifetime_budget": 900})", "mcp__meta__spend_launch_ads", "meta",
       A::Spend, Effect::Irreversible, 900},
      // Payments.
      {"stripe", "GET", "/v1/charges", "", "mcp__stripe__get_object", "stripe", A::Read},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": "1999", "currency": "eur"})",
       "mcp__stripe__create_payment", "stripe", A::Pay, Effect::Irreversible, 1999},
      {"stripe", "POST", "/v1/payment_intents", R"({"amount": "19.99"})", "mcp__stripe__create_payment", "stripe",
       A::Pay, Effect::Irreversible},
      {"stripe", "POST", "/v1/charges", R"({"amount": 5})", "mcp__stripe__create_charge", "stripe", A::Pay,
       Effect::Irreversible, 5},
      {"stripe", "POST", "/v1/refunds", R"({"amount": 5})", "mcp__stripe__create_refund", "stripe", A::Pay,
       Effect::Irreversible, 5},
      {"stripe", "POST", "/v1/payouts", R"({"amount": 5})", "mcp__stripe__create_payout", "stripe", A::Pay,
       Effect::Irreversible, 5},
      {"stripe", "POST", "/v1/transfers", R"({"amount": 5})", "mcp__stripe__create_transfer", "stripe", A::Pay,
       Effect::Irreversible, 5},
      {"stripe", "POST", "/v1/subscriptions", "{}", "mcp__stripe__subscribe_customer", "stripe", A::Spend,
       Effect::Irreversible},
      {"stripe", "POST", "/v1/checkout/sessions", "{}", "mcp__stripe__create_checkout", "stripe", A::Spend,
       Effect::Irreversible},
      {"stripe", "POST", "/v1/payment_intents/p/cancel", "", "mcp__stripe__cancel_intent", "stripe", A::Delete,
       Effect::Lasting},
      {"stripe", "POST", "/v1/payment_intents/p/confirm", R"({"amount": 8})", "mcp__stripe__confirm_payment",
       "stripe", A::Pay, Effect::Irreversible, 8},
      {"stripe", "POST", "/v1/checkout/sessions/s/expire", "", "mcp__stripe__expire_session", "unknown-tool",
       A::Write},
      {"stripe", "DELETE", "/v1/subscriptions/s", "", "mcp__stripe__cancel_subscription", "stripe", A::Delete,
       Effect::Lasting},
      {"stripe", "DELETE", "/v1/customers/c", "", "mcp__stripe__delete_customer", "stripe", A::Delete,
       Effect::Lasting},
      // Exchanges.
      {"kraken", "GET", "/0/public/Ticker", "", "mcp__kraken__get_market", "kraken", A::Read},
      {"kraken", "POST", "/0/private/Balance", "{}", "mcp__kraken__get_account", "kraken", A::Read},
      {"kraken", "POST", "/0/private/CancelAll", "{}", "mcp__kraken__halt_pending", "unknown-tool", A::Write},
      {"kraken", "POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "validate": "true"})",
       "mcp__kraken__check_draft", "kraken", A::Read},
      {"kraken", "POST", "/0/private/AddOrder",
       R"({"pair": "XBTUSD", "type": "buy", "ordertype": "limit", "volume": "0.5", "price": "30000"})",
       "mcp__kraken__place_order", "kraken", A::Trade, Effect::Irreversible, 1500000},
      {"kraken", "POST", "/0/private/AddOrder", R"({"pair": "XBTUSD", "ordertype": "market", "volume": "1"})",
       "mcp__kraken__place_order", "kraken", A::Trade, Effect::Irreversible},
      {"kraken", "POST", "/0/private/Withdraw", R"({"asset": "XBT", "amount": "2"})",
       "mcp__kraken__withdraw_funds", "kraken", A::Withdraw, Effect::Irreversible, 200},
      {"kraken", "POST", "/0/private/Nothing", "{}", "mcp__kraken__deny_unknown", "unknown-tool", A::Write},
      // Unlisted calls: their names carry neither the method nor the path's
      // words, so none is read as a send, a payment or a deletion it may not
      // be; each is an unknown tool that writes, and the person is asked.
      {"gmail", "GET", "/gmail/v1/users/me/settings/filters", "",
       fallback_tool_name("gmail", "GET", "/gmail/v1/users/me/settings/filters"), "unknown-tool", A::Write},
      {"stripe", "POST", "/v1/customers", "{}", fallback_tool_name("stripe", "POST", "/v1/customers"),
       "unknown-tool", A::Write},
      {"stripe", "POST", "/v1/payment_methods/pm/detach", "{}",
       fallback_tool_name("stripe", "POST", "/v1/payment_methods/pm/detach"), "unknown-tool", A::Write},
      {"drive", "DELETE", "/drive/v2/files/f", "", fallback_tool_name("drive", "DELETE", "/drive/v2/files/f"),
       "unknown-tool", A::Write},
      {"slack", "PUT", "/api/x", "{}", fallback_tool_name("slack", "PUT", "/api/x"), "unknown-tool", A::Write},
  };
  // One default context serves every row, so differences between results come from the name and
  // the input alone.
  const ScopeContext context;
  for (const MappingCase& c : cases) {
    // The parse result is dereferenced without a check, so each non-empty body in the table has to
    // be valid JSON.
    const Json body = c.body.empty() ? Json() : *parse_json(c.body);
    const ClassifiedCall call = classify_service_call(c.service, c.method, c.path, body);
    // An ASSERT, unlike the checks below: with a wrong name the engine's answers would be about
    // another tool. It ends the whole test, so the rows after the first wrong name are not run.
    ASSERT_EQ(call.tool_name, c.tool_name) << c.path;
    // Takes the broker's own output, not the row's text, so the input built by the classifier is
    // tested along with the name.
    const ToolAction action = claude_code_request(call.tool_name, call.tool_input, context);
    // From here on a mismatch is recorded and the loop goes on, so one run shows every engine
    // decision that a renamed verb has changed.
    EXPECT_EQ(action.service, c.engine_service) << c.tool_name;
    // Compared by name so that a failure prints the two actions as words.
    EXPECT_EQ(action_kind_name(action.action), action_kind_name(c.action)) << c.tool_name;
    // Compared as integers, so a mismatch prints as two numbers.
    EXPECT_EQ(static_cast<int>(action.effect), static_cast<int>(c.effect)) << c.tool_name;
    // Compares the optionals themselves: an absent amount and an amount of 0 are different
    // results.
    EXPECT_EQ(action.amount, c.amount) << c.tool_name;
  }
}

}  // namespace
}  // namespace korva
