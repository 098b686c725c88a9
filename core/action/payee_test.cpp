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

// The money members of MCP calls: amount, payee, currency, and the
// texts that say where money or a message goes.

namespace korva {
namespace {

using namespace claude_code_testing;

TEST(ClaudeCode, McpMoneyAmountPayeeAndCurrency) {
  const ScopeContext none;
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Expect cases[] = {
      {"mcp__wallet__transfer", R"({"to":"DE89 3704 0044 0532 0130 00","amount":12.5,"currency":"eur"})", "wallet",
       A::Pay, "transfer", Effect::Irreversible, 1250, std::nullopt, "wallet||to=de89 3704 0044 0532 0130 00", "EUR"},
      // A stated amount that does not read removes the amount, so does a negative one.
      {"mcp__w__pay", R"({"amount":"twelve","amount_cents":500})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount_cents":-5})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":{"value":5,"currency":" usd "}})", "w", A::Pay, "pay", Effect::Irreversible,
       std::nullopt, std::nullopt, std::nullopt, "USD"},
      // The largest candidate counts; amounts in minor units are taken as they are.
      {"mcp__w__pay", R"({"amount":5,"amount_cents":700})", "w", A::Pay, "pay", Effect::Irreversible, 700},
      {"mcp__w__pay", R"({"amount":"  1e2 ","amountInCents":3})", "w", A::Pay, "pay", Effect::Irreversible, 10000},
      {"mcp__w__pay", R"({"amount":0.29})", "w", A::Pay, "pay", Effect::Irreversible, 29},
      {"mcp__w__pay", R"({"amount":"0.005"})", "w", A::Pay, "pay", Effect::Irreversible, 1},
      // Only a finite decimal number is an amount: not-a-number, the
      // infinities, an overflow to infinity, an empty text, a list or a flag
      // leave it unknown, and so do cents that are not a whole number.
      {"mcp__w__pay", R"({"amount":"Infinity"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"-Infinity"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"inf"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"1e400"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"nan"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"NaN","amount_cents":1})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"-NaN"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"j({"amount":"nan(1)"})j", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":""})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"   "})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":[]})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":[50]})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":{}})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":true})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"0x1388"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"50,00"})", "w", A::Pay, "pay", Effect::Irreversible},
      // An amount that cannot be taken as one number: a major part beside
      // a minor one, an amount in a named currency beside another, a
      // member that repeats or multiplies it.
      {"mcp__w__pay", R"({"amount_major":5000,"amount_minor":0})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"repeat":100})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"amount_eur":5000})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"Quantity":"3"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amountCents":100,"amount_cents":5})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"count":1})", "w", A::Pay, "pay", Effect::Irreversible, 5000},
      // Members that add to what is paid (a tip, a fee, items, a frequency,
      // also inside an object) leave no one amount; ones that add nothing
      // keep it.
      {"mcp__w__pay", R"({"amount":50,"tip":4950})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"service_fee":"10"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"line_items":[{"price":5000}]})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"frequency":"daily"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"order":{"Gratuity":1}})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":50,"tip":0,"frequency":"once","items":[]})", "w", A::Pay, "pay",
       Effect::Irreversible, 5000},
      {"mcp__w__pay", R"({"amount":50,"total_amt":null})", "w", A::Pay, "pay", Effect::Irreversible, 5000},
      {"mcp__w__pay", R"({"amount":5,"amount_cents":"NaN"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":5,"amount_cents":"500"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":5,"amount_minor":[1]})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":5,"amountInCents":false})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"5e3"})", "w", A::Pay, "pay", Effect::Irreversible, 500000},
      {"mcp__w__pay", R"({"amount":"0x10"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":"1_000"})", "w", A::Pay, "pay", Effect::Irreversible},
      {"mcp__w__pay", R"({"amount":null,"amount_minor":42})", "w", A::Pay, "pay", Effect::Irreversible, 42},
      {"mcp__w__pay", R"({"amount_cents":18446744073709551615})", "w", A::Pay, "pay", Effect::Irreversible, max},
      {"mcp__w__pay", R"({"amount_cents":5.0})", "w", A::Pay, "pay", Effect::Irreversible},
      // Currency: the first of the four members holding a string.
      {"mcp__w__pay", R"({"currency":1,"currency_code":" gbp"})", "w", A::Pay, "pay", Effect::Irreversible,
       std::nullopt, std::nullopt, std::nullopt, "GBP"},
      {"mcp__w__pay", R"({"curr":"  "})", "w", A::Pay, "pay", Effect::Irreversible, std::nullopt, std::nullopt,
       std::nullopt, ""},
      // Payee: every destination member anywhere, sorted, repeats dropped,
      // with the host of the first web address (members in name order).
      {"mcp__Bank__payout",
       R"({"z_note":"https://late.example","recipients":[" A@X.com ","b@y.com","b@y.com"],)"
       R"("meta":{"Account_Id":123,"IBAN":"","flag":true},"a_link":"https://Pay.Example.com/x","memo":"hi"})",
       "Bank", A::Pay, "payout", Effect::Irreversible, std::nullopt, "pay.example.com",
       "bank|pay.example.com|account_id=123|recipients=a@x.com|recipients=b@y.com"},
  };
  for (const Expect& e : cases) check(e, none);
}

// What a payment call pays beyond its amount member, under any name and at
// any depth, leaves no amount; a call whose other members only describe
// the payment keeps it.
TEST(ClaudeCode, McpMoneyInOtherMembersLeavesNoAmount) {
  const ScopeContext none;
  const char* const beyond[] = {
      // Added to what is paid, under names that hold the word.
      R"({"amount":50,"shipping_cost":4950})",
      R"({"amount":50,"tipCents":4950})",
      R"({"amount":50,"breakdown":{"tip_amount":4950}})",
      R"({"amount":50,"insurance":"4950"})",
      R"({"amount":50,"add-ons":[{"name":"x"}]})",
      R"({"amount":50,"extra_charge":4950})",
      R"({"amount":50,"servicecharge":4950})",
      R"({"amount":50,"shippingcost":4950})",
      R"({"amount":50,"discount":-4950})",
      R"({"amount":50,"discount":{"percent":"-99"}})",
      // Another figure of money, at any depth.
      R"({"amount":50,"details":{"amount":4950}})",
      R"({"amount":50,"price":4950})",
      R"({"amount":50,"price_data":{"unit_amount":4950}})",
      R"({"amount":50,"cost":4950})",
      R"({"amount":50,"value":5000})",
      R"({"amount":0.5,"cents":5000})",
      // Quantities and unit prices that come to more than the amount.
      R"({"amount":50,"options":{"quantity":100}})",
      R"({"amount":50,"price":50,"quantity":100})",
      R"({"amount":50,"unit_price":10,"qty":"6"})",
      // Repeats.
      R"({"amount":50,"auto_renew":true})",
      R"({"amount":50,"billing_cycles":12})",
      R"({"amount":50,"plan":{"interval":"month"}})",
      R"({"amount":50,"repeat_every":"day"})",
      R"({"amount":50,"num_payments":100})",
      R"({"amount":50,"payment_count":100})",
      R"({"amount":50,"billingcycle":"monthly"})",
      // Several payees or parts that do not add up to the amount.
      R"({"amount":50,"recipients":["a@x.com","b@y.com"]})",
      R"({"amount":50,"to":["DE44500105175407324931","DE89370400440532013000"]})",
      R"({"amount":50,"transfers":[{"to":"a","amount":5000}]})",
      R"({"amount_cents":5000,"orders":[{"amount_cents":5000},{"amount_cents":5000}]})",
      R"({"amount":50,"splits":2})",
      // Counts of what is paid for, and names in other languages.
      R"({"amount":50,"n":100})",
      R"({"amount":50,"seats":"40"})",
      R"({"amount":50,"betrag":5000})",
      R"({"amount":50,"trinkgeld":4950})",
      // Everything there is, or a hold above the amount.
      R"({"amount":50,"send_all":true})",
      R"({"amount":50,"use_full_balance":"yes"})",
      R"({"amount":50,"authorize_up_to":5000})",
      R"({"amount":50,"max_amount":5000})",
      // Members inside a text that holds JSON.
      R"({"amount":50,"payload":"{\"amount\":5000}"})",
      R"({"amount":50,"options":" [{\"tip\":4950}]"})",
      // A scale, or a second currency beside the one read.
      R"({"amount":50,"decimals":-2})",
      R"({"amount":50,"currency":"EUR","settlement_currency":"BTC"})",
      R"({"amount":50,"currency":"EUR","currency_code":"BTC"})",
      // A member given twice: tools differ on which one they take.
      R"({"amount":50,"amount":5000})",
      R"({"amount":5000,"to":"DE44500105175407324931","amount":50})",
  };
  for (const char* input : beyond) {
    const ToolAction t = claude_code_request("mcp__w__pay", input_of(input), none);
    EXPECT_EQ(t.amount, std::nullopt) << input;
  }

  struct Kept {
    std::string tool;
    std::string input;
    std::int64_t amount;
  };
  const Kept kept[] = {
      {"mcp__bank__send_payment",
       R"({"iban":"DE44500105175407324931","amount":50,"currency":"EUR","memo":"rent","reference":"May",)"
       R"("scheduled_date":"2026-06-01","tax_id":"RO123","delivery_address":{"city":"Cluj"}})",
       5000},
      {"mcp__w__pay", R"({"amount":50,"discount":10,"coupon":"SPRING","quantity":1,"recurring":false})", 5000},
      {"mcp__w__pay", R"({"amount":50,"recipients":["a@x.com"]})", 5000},
      {"mcp__w__pay", R"({"amount":50,"tip":"0.00","fee":" 0 ","shipping":null})", 5000},
      {"mcp__w__pay", R"({"amount":50,"memo":"[rent] {May}","full_name":"Ann Lee"})", 5000},
      {"mcp__w__pay", R"({"amount":50,"account_number":"5407324931","sort_code":"123456","seats":1})", 5000},
      // The broker's calls: a payment with its own members, an order whose
      // price and volume come to its amount, a batch under its total.
      {"mcp__stripe__create_payment",
       R"({"amount_cents":1999,"currency":"eur","customer":"cus_1","payment_method":"pm_1"})", 1999},
      {"mcp__stripe__create_refund", R"({"amount_cents":500,"currency":"eur","payment_intent":null,"charge":"ch_1"})",
       500},
      {"mcp__kraken__place_order",
       R"({"pair":"XBTEUR","side":"buy","order_type":"limit","volume":0.5,"price":30000,"amount_cents":1500000})",
       1500000},
      {"mcp__kraken__place_order",
       R"({"pair":"XBTEUR","side":"buy","order_type":"market","volume":null,"price":null,"amount_cents":2500})",
       2500},
      {"mcp__kraken__place_order",
       R"({"pair":"XBTEUR","side":"buy","order_type":"limit","volume":null,"price":null,"amount_cents":3000,)"
       R"("orders":[{"pair":"XBTEUR","volume":0.0001,"price":100000,"amount_cents":1000},)"
       R"({"pair":"XBTEUR","volume":0.0002,"price":100000,"amount_cents":2000}]})",
       3000},
  };
  for (const Kept& k : kept) {
    const ToolAction t = claude_code_request(k.tool, input_of(k.input), none);
    EXPECT_EQ(t.amount, k.amount) << k.tool << " " << k.input;
  }
}

TEST(ClaudeCode, McpPayeeInOtherScriptsAndAccountMembers) {
  const ScopeContext none;
  // Full-width letters and digits (U+FF21 ... and U+FF10 ...).
  const std::string full_width_iban =
      "\xef\xbc\xa4\xef\xbc\xa5\xef\xbc\x94\xef\xbc\x94"  // DE44
      "500105175407324931";
  // Arabic-Indic digits (U+0660 ...).
  const std::string arabic_indic = "DE\xd9\xa4\xd9\xa4" "500105175407324931";
  const Expect cases[] = {
      {"mcp__bank__send_payment", R"({"iban":")" + full_width_iban + R"("})", "bank", A::Pay, "send_payment",
       Effect::Irreversible, std::nullopt, std::nullopt, "bank||iban=de44500105175407324931"},
      {"mcp__bank__send_payment", R"({"iban":")" + arabic_indic + R"("})", "bank", A::Pay, "send_payment",
       Effect::Irreversible, std::nullopt, std::nullopt, "bank||iban=de44500105175407324931"},
      // Account numbers and bank codes are part of the payee.
      {"mcp__bank__send_payment", R"({"bank_code":"50010517","acct_no":"5407324931"})", "bank", A::Pay,
       "send_payment", Effect::Irreversible, std::nullopt, std::nullopt,
       "bank||acct_no=5407324931|bank_code=50010517"},
  };
  for (const Expect& e : cases) check(e, none);
}

TEST(ClaudeCode, PayeeValuesFoundOnlyWhenEveryPayeeMemberReads) {
  struct Case {
    std::string tool;
    std::string input;
    bool found;
  };
  const Case cases[] = {
      {"mcp__bank__send_payment", R"({"iban":"DE44500105175407324931","amount":50})", true},
      {"mcp__bank__send_payment", R"({"to":"DE44 5001 0517 5407 3249 31","bic":"COBADEFFXXX"})", true},
      {"mcp__bank__send_payment", R"({"recipient":{"iban":"DE44500105175407324931","swift_code":"X"}})", true},
      {"mcp__wallet__transfer", R"({"wallet":"0x52908400098527886e0f7030069857d2e4169ee7"})", true},
      {"mcp__pay__send", R"({"recipients":["a@x.com","b@y.com"]})", true},
      // In another script, the scans still read it.
      {"mcp__bank__send_payment", "{\"iban\":\"DE\xd9\xa4\xd9\xa4" "500105175407324931\"}", true},
      // An account the scans cannot read.
      {"mcp__bank__send_payment", R"({"bank_code":"50010517","acct_no":"5407324931","amount":50})", false},
      {"mcp__bank__send_payment", R"({"account":12345678})", false},
      {"mcp__bank__send_payment", R"({"iban":"DE00500105175407324931"})", false},  // checksum fails
      // What the scans read is a value of its own, which a mandate must list:
      // this one is a phone number.
      {"mcp__bank__send_payment", R"({"iban":"DE44 5001 0517 5407 3249 3"})", true},
      // A read payee beside an unread one: which one the tool uses is not known.
      {"mcp__bank__send_payment", R"({"iban":"DE44500105175407324931","acct_no":"5407324931"})", false},
      {"mcp__bank__send_payment", R"({"iban":"DE44500105175407324931","recipient_name":"Landlord"})", false},
      {"mcp__bank__send_payment", R"({"iban":"DE44500105175407324931","acct_bic":"5407324931"})", false},
      // The payee's value only elsewhere in the call is not a payee.
      {"mcp__bank__send_payment", R"({"memo":"DE44500105175407324931","nr":"5407324931"})", false},
      {"mcp__bank__send_payment", "{}", false},
      // A shell command's payee is never known from its words.
      {"Bash", R"({"command":"bank pay DE44500105175407324931 50"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(payee_values_found(c.tool, input_of(c.input)), c.found) << c.input;
}

TEST(ClaudeCode, McpValuesAndDestinations) {
  const ScopeContext none;
  // A send mines the whole input, but never amounts.
  ToolAction t =
      claude_code_request("mcp__gmail__send_email",
                          input_of(R"({"to":"bob@example.com","body":"pay 500 EUR at https://a.example/x"})"), none);
  EXPECT_EQ(t.destination, "a.example");
  for (const FoundValue& v : t.values) EXPECT_NE(v.kind, ValueKind::Amount) << v.value;
  EXPECT_NE(std::find(t.values.begin(), t.values.end(), FoundValue{ValueKind::Email, "bob@example.com"}),
            t.values.end());

  // An unrecognised tool mines only its "url" member.
  t = claude_code_request("mcp__acme__runIt", input_of(R"({"url":"mail ann@example.org","to":"bob@example.com"})"),
                          none);
  EXPECT_EQ(t.values,
            (std::vector<FoundValue>{{ValueKind::Email, "ann@example.org"}, {ValueKind::Domain, "example.org"}}));
  EXPECT_EQ(t.destination, std::nullopt);

  // A read mines nothing.
  t = claude_code_request("mcp__m__get_mail", input_of(R"({"url":"https://x.example","to":"bob@example.com"})"), none);
  EXPECT_TRUE(t.values.empty());
  EXPECT_EQ(t.destination, std::nullopt);
}

}  // namespace
}  // namespace korva
