#include "core/engine/ask_summary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {
namespace {

TEST(MinorUnitsText, TwoPlacesWhateverTheAmount) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0.00"},
      {5, "0.05"},
      {24999, "249.99"},
      {5000, "50.00"},
      {-150, "-1.50"},
      {std::numeric_limits<std::int64_t>::max(), "92233720368547758.07"},
      {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& [minor, text] : cases) EXPECT_EQ(minor_units_text(minor), text) << minor;
}

Request request_of(ActionKind action, std::optional<std::int64_t> amount, std::optional<std::string> currency,
                   std::vector<std::string> decisive = {}) {
  Request r;
  r.action = action;
  r.amount = amount;
  r.currency = std::move(currency);
  for (std::string& value : decisive) r.params.push_back(Param{"value", std::move(value), true, {}});
  return r;
}

Json input_of(std::string_view text) { return parse_json(text).value(); }

TEST(AskSummary, SaysWhatGoesWhere) {
  struct Case {
    std::string name;
    Request request;
    std::string tool;
    std::string input;
    std::string words;
  };
  const std::vector<Case> cases = {
      {"a shell payment names its decisive values",
       request_of(ActionKind::Pay, 1200, "EUR", {"DE89370400440532013000"}), "Bash", R"({"command":"pay"})",
       "pay 12.00 EUR to DE89 3704 0044 0532 0130 00"},
      {"no payee that can be read is said to be so", request_of(ActionKind::Pay, 100, std::nullopt), "mcp__bank__pay",
       R"({"memo":"x"})", "pay 1.00 to an account Korva cannot read"},
      {"spending names no payee when there is none", request_of(ActionKind::Spend, 999, "USD"), "mcp__shop__buy_item",
       "{}", "spend 9.99 USD"},
      {"a trade is made with someone", request_of(ActionKind::Trade, std::nullopt, "BTC"), "mcp__ex__trade",
       R"({"account":"acct-7"})", "trade an amount Korva cannot read (BTC) with acct-7"},
      {"many recipients are counted past three", request_of(ActionKind::Send, std::nullopt, std::nullopt),
       "mcp__mail__send_email", R"({"to":["a@x.io","b@x.io","c@x.io","d@x.io","e@x.io"]})",
       "send an email to a@x.io, b@x.io, c@x.io and 2 more"},
      {"a message with only a subject", request_of(ActionKind::Send, std::nullopt, std::nullopt),
       "mcp__slack__post_message", R"({"title":"  Release\tnotes  "})", "send a message, subject \u201cRelease notes\u201d"},
      {"controls in a payee are shown, never obeyed", request_of(ActionKind::Pay, 1, "EUR"), "mcp__bank__pay",
       R"({"iban":"RO49\u202eAAAA"})", "pay 0.01 EUR to RO49<U+202E>AAAA"},
      {"a charge says money comes in and from whom", request_of(ActionKind::Pay, 24999, "EUR"),
       "mcp__stripe__create_charge", R"({"amount_cents":24999,"currency":"EUR","customer":"cus_Q1"})",
       "charge 249.99 EUR: money comes in to you, from cus_Q1"},
      {"a charge from nobody named says so", request_of(ActionKind::Pay, 500, "USD"), "mcp__shop__chargeCard", "{}",
       "charge 5.00 USD: money comes in to you, from a payer Korva cannot read"},
      {"a card payment taken from a customer comes in", request_of(ActionKind::Pay, 1000, "EUR"),
       "mcp__stripe__create_payment", R"({"customer":"cus_Q2","payment_method":"pm_1"})",
       "charge 10.00 EUR: money comes in to you, from cus_Q2"},
      {"a payment to a payee still goes out though a customer is named", request_of(ActionKind::Pay, 1000, "EUR"),
       "mcp__bank__create_payment", R"({"customer":"me","iban":"DE89370400440532013000"})",
       "pay 10.00 EUR to DE89 3704 0044 0532 0130 00"},
      {"a refund says so with its currency", request_of(ActionKind::Pay, 1000, "EUR"), "mcp__stripe__create_refund",
       R"({"charge":"ch_9"})", "refund 10.00 EUR: money goes back to whoever made payment ch_9"},
      {"a refund without a currency is in the payment's", request_of(ActionKind::Pay, 1000, std::nullopt),
       "mcp__stripe__create_refund", R"({"payment_intent":"pi_3"})",
       "refund 10.00 in the currency of the payment: money goes back to whoever made payment pi_3"},
      {"a payout goes out", request_of(ActionKind::Pay, 5000, "EUR"), "mcp__stripe__create_payout",
       R"({"destination":"ba_77"})", "pay 50.00 EUR to ba_77"},
      {"a send with nothing to name has no words", request_of(ActionKind::Send, std::nullopt, std::nullopt),
       "mcp__mail__send_email", R"({"body":"hi"})", ""},
      {"other actions have no words of their own", request_of(ActionKind::Write, std::nullopt, std::nullopt), "Write",
       R"({"file_path":"/a"})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask_summary(c.request, c.tool, input_of(c.input)), c.words) << c.name;
  }
}

}  // namespace
}  // namespace korva
