#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/action/claude_code_testing.hpp"
#include "core/action/shell/classifier.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"

// MCP tools sorted by the words of their names.

namespace korva {
namespace {

using namespace claude_code_testing;

TEST(ClaudeCode, ToolNameWords) {
  struct Case {
    const char* tool;
    Strings words;
  };
  const Case cases[] = {
      {"sendSlackMessage2", {"send", "slack", "message", "2"}},
      {"XMLParser", {"xml", "parser"}},
      {"list_payments", {"list", "payments"}},
      {"get__secret", {"get", "secret"}},
      {"runScript", {"run", "script"}},
      {"ABC", {"abc"}},
      {"v2Beta", {"v", "2", "beta"}},
      {"a1b22c", {"a", "1", "b", "22", "c"}},
      {"getHTTPResponse", {"get", "http", "response"}},
      {"\xc3\x9c"
       "berWeisung",
       {"\xc3\xbc"
        "ber",
        "weisung"}},  // ÜberWeisung: non-ASCII capitals split too
      {"pay-\xe2\x82\xac"
       "now",
       {"pay", "now"}},  // the euro sign is no letter
      {"\xff"
       "send",
       {"send"}},  // a broken byte ends a word
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_name_words(c.tool), c.words) << c.tool;
}

TEST(ClaudeCode, McpToolsByTheirWords) {
  const ScopeContext none;
  const Expect cases[] = {
      {"mcp__gmail__send_email", "{}", "gmail", A::Send, "send_email"},
      {"mcp__stripe__list_payments", "{}", "stripe", A::Read, "list_payments"},
      {"mcp__bank__get_payment_status", "{}", "bank", A::Read, "get_payment_status"},
      {"mcp__acme__runScript", "{}", "unknown-tool", A::Write, "acme/runScript"},
      {"mcp__fs__write_file", "{}", "unknown-tool", A::Write, "fs/write_file"},
      {"mcp__x", "{}", "unknown-tool", A::Write, "x/"},
      {"mcp__", "{}", "unknown-tool", A::Write, "/"},
      {"mcp__vault__get_secret", "{}", "vault", A::Secret, "get_secret"},
      {"mcp__a__b__c_delete", "{}", "a", A::Delete, "b__c_delete", Effect::Lasting},
      {"mcp__gh__merge_pull_request", "{}", "gh", A::Push, "merge_pull_request"},
      {"mcp__drive__share_file", "{}", "drive", A::Share, "share_file"},
      {"mcp__ex__sellAll", "{}", "ex", A::Trade, "sellAll", Effect::Irreversible},
      {"mcp__shop__checkout", "{}", "shop", A::Spend, "checkout", Effect::Irreversible},
      {"mcp__ex__withdrawal_create", "{}", "ex", A::Withdraw, "withdrawal_create", Effect::Irreversible},
      // Earlier lists win over later ones.
      {"mcp__pay__send_money", "{}", "pay", A::Pay, "send_money", Effect::Irreversible},
      {"mcp__ci__get_task", "{}", "unknown-tool", A::Write, "ci/get_task"},
      {"mcp__mon__health", "{}", "mon", A::Read, "health"},
      // Object words only drop after a read word.
      {"mcp__shop__list_orders", "{}", "shop", A::Read, "list_orders"},
      {"mcp__shop__orders_list", "{}", "shop", A::Trade, "orders_list", Effect::Irreversible},
      {"mcp__mail__fetch_messages_and_reply", "{}", "mail", A::Send, "fetch_messages_and_reply"},
      // A payment verb anywhere in the name keeps it from being a read: a
      // verb written in two words, or one that acts on the object named.
      {"mcp__shop__check_out", "{}", "shop", A::Spend, "check_out", Effect::Irreversible},
      {"mcp__psp__get_payment_and_capture", "{}", "psp", A::Pay, "get_payment_and_capture", Effect::Irreversible},
      {"mcp__bank__fetch_transfer_initiate", "{}", "bank", A::Pay, "fetch_transfer_initiate", Effect::Irreversible},
      {"mcp__bank__list_transfers", "{}", "bank", A::Read, "list_transfers"},
      // Names are compared exactly: MCP is not mcp.
      {"MCP__x__send", "{}", "unknown-tool", A::Write, "MCP__x__send"},
  };
  for (const Expect& e : cases) check(e, none);
}

}  // namespace
}  // namespace korva
