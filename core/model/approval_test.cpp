/*
 * Checks the JSON rows of approvals and answer rules: their literal text, the round trip through
 * text and back, and the messages for refused input. One builder sets the thirteen declared
 * members, often to edge values, and the other sets little more than the required ones. The tests
 * take copies of these and add the command hash or the currency where they need it.
 */
#include "core/model/approval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

// command_sha256 and currency stay unset here, so the row text ends at `max_uses` until a test
// adds one of them.
Approval full_approval() {
  Approval a;
  a.id = "once-A7";
  a.kind = ApprovalKind::Once;
  a.agent_id = "mcp:bank";
  a.action = ActionKind::Trade;
  a.service = "bank";
  a.scope_prefix = "acct/";
  a.allowed_values = {"a@example.com", ""};
  // The smallest 64-bit value, written as a subtraction because 9223372036854775808 does not fit
  // the signed type and so cannot be negated.
  a.max_amount = -9223372036854775807 - 1;
  // Present but empty, which must come back as an empty list and not as none.
  a.destinations = std::vector<std::string>{};
  a.expires_at = 1700000900;
  a.action_hash = std::string(64, 'f');
  a.price_band = std::pair<std::int64_t, std::int64_t>{-5, 5};
  a.max_uses = 4294967295u;
  return a;
}

// allowed_values stays empty but is still required in JSON, so it must appear in the row as [].
Approval bare_approval() {
  Approval a;
  a.id = "answer-A2";
  a.kind = ApprovalKind::Answer;
  a.agent_id = "claude-code";
  a.action = ActionKind::Send;
  return a;
}

// Gives "<read>" for accepted text, so a case that should have been refused shows as a plain
// mismatch of strings. The error's path is not part of the result.
std::string read_error(std::string_view text) {
  auto a = approval_from_json_text(text);
  return a ? std::string("<read>") : a.error().message;
}

TEST(ApprovalRecord, RowTextHasThirteenMembersInOrderWithNulls) {
  EXPECT_EQ(approval_json(bare_approval()),
            R"({"id":"answer-A2","kind":"answer","agent_id":"claude-code","action":"send","service":null,)"
            R"("scope_prefix":null,"allowed_values":[],"max_amount":null,"destinations":null,"expires_at":null,)"
            R"("action_hash":null,"price_band":null,"max_uses":null})");
}

TEST(ApprovalRecord, RoundTripsEveryField) {
  for (Approval a : {full_approval(), bare_approval()}) {
    // Each approval is tried without the hash and then with it. The order matters, because the
    // hash stays set on the copy once added.
    for (bool with_command : {false, true}) {
      if (with_command) a.command_sha256 = std::string(64, '0');
      auto back = approval_from_json_text(approval_json(a));
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(*back, a);
    }
  }
  const std::string text = approval_json(full_approval());
  // The closing brace in the searched text shows that nothing follows `max_uses` when neither
  // extra member is set.
  EXPECT_NE(text.find(R"("price_band":[-5,5],"max_uses":4294967295})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("destinations":[],)"), std::string::npos) << text;

  // The ceiling's currency comes after the declared members, only when set.
  Approval priced = full_approval();
  priced.currency = "EUR";
  const std::string priced_text = approval_json(priced);
  EXPECT_TRUE(priced_text.ends_with(R"("max_uses":4294967295,"currency":"EUR"})")) << priced_text;
  auto back = approval_from_json_text(priced_text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, priced);
}

// The members stand out of declared order, the optional ones are left out altogether and `other`
// is unknown; none of this may cause an error.
TEST(ApprovalRecord, MissingOptionalMembersReadAsNone) {
  auto a = approval_from_json_text(
      R"({"allowed_values":["x"],"action":"pay","agent_id":"g","kind":"mandate","id":"m1","other":{"y":1}})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->kind, ApprovalKind::Mandate);
  EXPECT_FALSE(a->service || a->scope_prefix || a->max_amount || a->destinations || a->expires_at ||
               a->action_hash || a->price_band || a->max_uses || a->command_sha256);
}

TEST(ApprovalRecord, RefusedRows) {
  // A valid object without its closing brace: the cases built on it append one more member and
  // then close it.
  const std::string head = R"({"id":"x","kind":"once","agent_id":"g","action":"read","allowed_values":[])";
  struct Case {
    std::string text;
    std::string error;
  };
  // The two duplicates are caught in different places: `kind` by read_record, `currency` by the
  // separate scan that follows it.
  const std::vector<Case> cases = {
      {"{}", "missing field `id`"},
      {R"({"id":"x","kind":"once","agent_id":"g","action":"read"})", "missing field `allowed_values`"},
      {head + R"(,"price_band":[1,2,3]})", "trailing characters"},
      {head + R"(,"price_band":[1]})", "invalid length 1, expected a tuple of size 2"},
      {head + R"(,"price_band":{"low":1}})", "invalid type: map, expected a tuple of size 2"},
      {head + R"(,"max_uses":-1})", "invalid value: integer `-1`, expected u32"},
      {head + R"(,"kind":"once"})", "duplicate field `kind`"},
      {head + R"(,"currency":"EUR","currency":"BTC"})", "duplicate field `currency`"},
      {R"({"id":"x","kind":"always","agent_id":"g","action":"read","allowed_values":[]})",
       "unknown variant `always`, expected one of `mandate`, `answer`, `once`"},
      {R"(["x","once","g"])", "invalid length 3, expected struct Approval with 13 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(ApprovalRecord, AnswerRuleRowAndItsRequiredMembers) {
  // The limit is 100 + 86400, the 86500 expected in the text below.
  const AnswerRule rule{bare_approval(), 100, 100 + kAnswerUndoSeconds, true};
  const std::string text = answer_rule_json(rule);
  EXPECT_EQ(text, R"({"approval":)" + approval_json(rule.approval) +
                      R"(,"created_ts":100,"undoable_until":86500,"revoked":true})");
  auto back = answer_rule_from_json_text(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rule);

  const std::string approval = approval_json(rule.approval);
  // `revoked` has a default in the struct, yet a row without it is refused instead of being read
  // as false.
  EXPECT_EQ(answer_rule_from_json_text(R"({"approval":)" + approval + R"(,"created_ts":1,"undoable_until":2})")
                .error()
                .message,
            "missing field `revoked`");
  EXPECT_EQ(answer_rule_from_json_text(R"([)" + approval + R"(,1,2])").error().message,
            "invalid length 3, expected struct AnswerRule with 4 elements");
}

}  // namespace
}  // namespace korva
