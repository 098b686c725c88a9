/*
 * Checks the rule set's value types: which origins count as trusted, what a record holds when code
 * sets no field, how enumerators are ordered, and how names map to values. The tests share no
 * fixture or state, so each can run alone and in any order.
 */
#include "core/policy/rule_set.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace korva {
namespace {

TEST(RuleSetModel, OriginTrust) {
  struct Case {
    Origin origin;
    bool trusted;
  };
  const Case cases[] = {
      {Origin::user(), true},          {Origin::rule(), true},           {Origin::mandate(), true},
      {Origin::answer(), true},        {Origin::untrusted("web"), false}, {Origin::sensitive("vault"), false},
      {Origin::unknown(), false},
  };
  for (const auto& c : cases) {
    // All rows fail on this same line, so the streamed kind name tells which one did; EXPECT lets
    // the remaining rows run.
    EXPECT_EQ(c.origin.is_trusted(), c.trusted) << origin_kind_name(c.origin.kind);
  }
  // A value whose origin nobody stated must not pass as trusted.
  EXPECT_FALSE(Origin{}.is_trusted());
}

TEST(RuleSetModel, DefaultsOfRecordsBuiltInCode) {
  Rule rule;
  EXPECT_EQ(rule.on_exceed, OnExceed::Deny);
  // A bare Origin{} is untrusted, while Origin::rule() is trusted, so Rule has to set this member
  // itself.
  EXPECT_EQ(rule.origin, Origin::rule());
  EXPECT_EQ(rule.conditions, Conditions{});
  EXPECT_FALSE(rule.wait);
  GlobalSettings settings;
  EXPECT_TRUE(settings.origin_lock);
  EXPECT_FALSE(settings.kill_switch);
  EXPECT_FALSE(settings.rhythm);
}

TEST(RuleSetModel, EnumerationsCompareInWireOrder) {
  // Less-than checks order alone: a new enumerator between two of these still passes, a swapped
  // pair fails.
  EXPECT_LT(Mode::Allow, Mode::Ask);
  EXPECT_LT(Mode::Ask, Mode::Never);
  EXPECT_LT(Effect::None, Effect::Lasting);
  EXPECT_LT(Effect::Lasting, Effect::Irreversible);
  EXPECT_LT(Tier::Low, Tier::MoneySend);
  EXPECT_LT(Tier::MoneySend, Tier::IrreversibleFlagged);
  EXPECT_LT(Tier::IrreversibleFlagged, Tier::Never);
}

// Every wire name converts to its value and back; names are exact.
TEST(RuleSetModel, WireNamesConvertBothWays) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    EXPECT_EQ(mode_name(*mode_from_name(kModeNames[i])), kModeNames[i]);
  }
  for (auto name : kOnExceedNames) EXPECT_EQ(on_exceed_name(*on_exceed_from_name(name)), name);
  for (auto name : kEffectNames) EXPECT_EQ(effect_name(*effect_from_name(name)), name);
  for (auto name : kTierNames) EXPECT_EQ(tier_name(*tier_from_name(name)), name);
  for (auto name : kLayerKindNames) EXPECT_EQ(layer_kind_name(*layer_kind_from_name(name)), name);
  for (auto name : kOriginKindNames) EXPECT_EQ(origin_kind_name(*origin_kind_from_name(name)), name);
  for (auto name : kWaitChoiceKindNames) {
    EXPECT_EQ(wait_choice_kind_name(*wait_choice_kind_from_name(name)), name);
  }
  for (auto name : kOnTimeoutKindNames) EXPECT_EQ(on_timeout_kind_name(*on_timeout_kind_from_name(name)), name);

  // A round trip would still pass if both directions shared the same mix-up, so these two tie a
  // name to its enumerator.
  EXPECT_EQ(tier_from_name("money_send"), Tier::MoneySend);
  EXPECT_EQ(wait_choice_kind_from_name("custom_secs"), WaitChoiceKind::CustomSecs);
  EXPECT_FALSE(mode_from_name("Allow"));
  EXPECT_FALSE(mode_from_name(""));
  // Only the separator differs from the name accepted above.
  EXPECT_FALSE(tier_from_name("money-send"));
}

}  // namespace
}  // namespace korva
