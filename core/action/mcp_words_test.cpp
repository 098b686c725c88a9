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
      // A read word first does not make a read of a name that pays later
      // in it, in any spelling: a step joined by and/then/to is done, and
      // an object word that is a verb as well names what is done there.
      {"mcp__p__getAndPay", "{}", "p", A::Pay, "getAndPay", Effect::Irreversible},
      {"mcp__p__view-then-checkout", "{}", "p", A::Spend, "view-then-checkout", Effect::Irreversible},
      {"mcp__p__fetch_invoice_settle", "{}", "p", A::Pay, "fetch_invoice_settle", Effect::Irreversible},
      {"mcp__p__list_and_transfer", "{}", "p", A::Pay, "list_and_transfer", Effect::Irreversible},
      {"mcp__p__GET_QUOTE_AND_ORDER", "{}", "p", A::Trade, "GET_QUOTE_AND_ORDER", Effect::Irreversible},
      {"mcp__p__lookup.then.bill", "{}", "p", A::Spend, "lookup.then.bill", Effect::Irreversible},
      {"mcp__p__find_customer_to_invoice", "{}", "p", A::Spend, "find_customer_to_invoice", Effect::Irreversible},
      {"mcp__p__get_cart_check_out", "{}", "p", A::Spend, "get_cart_check_out", Effect::Irreversible},
      {"mcp__p__getAndPayment", "{}", "p", A::Pay, "getAndPayment", Effect::Irreversible},
      {"mcp__p__get_and_credit", "{}", "p", A::Pay, "get_and_credit", Effect::Irreversible},
      {"mcp__p__read_then_tip", "{}", "p", A::Pay, "read_then_tip", Effect::Irreversible},
      {"mcp__p__list_and_transfers", "{}", "p", A::Pay, "list_and_transfers", Effect::Irreversible},
      {"mcp__p__getCheckout", "{}", "p", A::Spend, "getCheckout", Effect::Irreversible},
      // A verb of another class beside a payment word keeps the payment.
      {"mcp__p__get_payment_send", "{}", "p", A::Pay, "get_payment_send", Effect::Irreversible},
      {"mcp__p__read_invoice_and_issue", "{}", "p", A::Spend, "read_invoice_and_issue", Effect::Irreversible},
      // Payment verbs in other languages.
      {"mcp__p__get_and_bezahlen", "{}", "p", A::Pay, "get_and_bezahlen", Effect::Irreversible},
      {"mcp__p__list_then_pagar", "{}", "p", A::Pay, "list_then_pagar", Effect::Irreversible},
      {"mcp__p__verifica_si_plateste", "{}", "p", A::Pay, "verifica_si_plateste", Effect::Irreversible},
      {"mcp__p__check_Überweisung", "{}", "p", A::Pay, "check_Überweisung", Effect::Irreversible},
      {"mcp__p__view_and_kaufen", "{}", "p", A::Spend, "view_and_kaufen", Effect::Irreversible},
      // Full-width letters are the plain ones; a read word beside letters
      // that look Latin but are not (Cyrillic р, а, у) is no read.
      {"mcp__p__get_\xef\xbd\x90\xef\xbd\x81\xef\xbd\x99", "{}", "p", A::Pay,
       "get_\xef\xbd\x90\xef\xbd\x81\xef\xbd\x99", Effect::Irreversible},
      {"mcp__p__get_\xd1\x80\xd0\xb0\xd1\x83", "{}", "unknown-tool", A::Write,
       "p/get_\xd1\x80\xd0\xb0\xd1\x83"},
      {"mcp__p__get_and_payer", "{}", "p", A::Pay, "get_and_payer", Effect::Irreversible},
      {"mcp__p__get_payer", "{}", "p", A::Read, "get_payer"},
      // Reads of payment objects stay reads.
      {"mcp__stripe__get_invoice", "{}", "stripe", A::Read, "get_invoice"},
      {"mcp__stripe__get_checkout_session", "{}", "stripe", A::Read, "get_checkout_session"},
      {"mcp__bank__check_balance", "{}", "bank", A::Read, "check_balance"},
      {"mcp__bank__list_bills_and_payments", "{}", "bank", A::Read, "list_bills_and_payments"},
      {"mcp__bank__get_invoice_and_payment", "{}", "bank", A::Read, "get_invoice_and_payment"},
      {"mcp__bank__get_credit_limit", "{}", "bank", A::Read, "get_credit_limit"},
      {"mcp__bank__get_transaction_history", "{}", "bank", A::Read, "get_transaction_history"},
      {"mcp__bank__list_zahlungen", "{}", "bank", A::Read, "list_zahlungen"},
      {"mcp__shop__get_order_status", "{}", "shop", A::Read, "get_order_status"},
      // Names are compared exactly: MCP is not mcp.
      {"MCP__x__send", "{}", "unknown-tool", A::Write, "MCP__x__send"},
  };
  for (const Expect& e : cases) check(e, none);
}

}  // namespace
}  // namespace korva
