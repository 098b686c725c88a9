/*
 * Checks how operations are sorted into the three lists when probed against small rule sets built
 * in memory. With allow_all_but as the rule set, an operation lands in `never` either through an
 * added refusal or for want of an effects-table row. The last test runs a built-in pack through
 * probe_pass_pack and compares whole lists, so it depends on the pack's content and order.
 */
#include "core/engine/pass_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the id and mode are set. A rule that names no agent, service, scope or action applies to
// every request, which is what lets "allow-all" allow everything.
Rule rule(std::string id, Mode mode) {
  Rule r;
  r.id = std::move(id);
  r.mode = mode;
  return r;
}

// A base layer that allows everything, followed by the given rules.
RuleSet allow_all_but(std::vector<Rule> extra) {
  Layer base;
  base.kind = LayerKind::Base;
  base.name = "base";
  base.rules.push_back(rule("allow-all", Mode::Allow));
  for (Rule& r : extra) base.rules.push_back(std::move(r));
  RuleSet rules;
  rules.layers.push_back(std::move(base));
  return rules;
}

// Matches on the action alone, so what it refuses depends on the action the effects table gives an
// operation.
Rule never_action(ActionKind action) {
  Rule r = rule("never", Mode::Never);
  r.action = action;
  return r;
}

TEST(ProbePassOp, RulesThatRefuseSendTheOperationToNever) {
  const RuleSet rules = allow_all_but({never_action(ActionKind::Share)});
  PassProbeContext context{rules, 1'700'000'000};
  probe_pass_op(context, "docs", "doc.publish", true);
  probe_pass_op(context, "docs", "doc.publish", false);
  probe_pass_op(context, "gmail", "draft.create", true);
  probe_pass_op(context, "gmail", "message.send", false);
  // The same operation twice is listed twice where it is allowed.
  probe_pass_op(context, "gmail", "draft.create", true);
  // doc.publish was refused with `alone` set and again without, yet stands here once: add_never
  // drops the repeat, and `alone` plays no part in a deny.
  EXPECT_EQ(context.never, (std::vector<PassOp>{{"docs", "doc.publish"}}));
  EXPECT_EQ(context.does_alone, (std::vector<PassOp>{{"gmail", "draft.create"}, {"gmail", "draft.create"}}));
  EXPECT_EQ(context.asks_first, (std::vector<PassOp>{{"gmail", "message.send"}}));
}

TEST(ProbePassOp, AnyServiceIsProbedAsThePassProbeService) {
  // A rule that refuses exactly what the probe of ("*", "payment") asks.
  Rule probe_payment = rule("no-probe-payment", Mode::Never);
  // These fields mirror the request the probe builds for "*". The "stripe" probe keeps its own
  // service name, so this rule misses it and allow-all decides.
  probe_payment.agent = "pass-probe";
  probe_payment.service = "pass-probe";
  probe_payment.scope = "payment";
  probe_payment.action = ActionKind::Pay;
  const RuleSet rules = allow_all_but({probe_payment});

  PassProbeContext context{rules, 0};
  probe_pass_op(context, "*", "payment", true);
  probe_pass_op(context, "stripe", "payment", true);
  EXPECT_EQ(context.never, (std::vector<PassOp>{{"*", "payment"}}));
  EXPECT_EQ(context.does_alone, (std::vector<PassOp>{{"stripe", "payment"}}));
}

TEST(ProbePassOp, ProbeRunsAtNoonWithNothingUsed) {
  // An allow rule limited to the morning would refuse an afternoon probe,
  // and one limited by a spent budget would refuse once anything was used.
  Layer base;
  base.kind = LayerKind::Base;
  Rule mornings = rule("mornings", Mode::Allow);
  // Noon is minute 720, the last one inside this window, because the end minute is not part of it.
  mornings.conditions.working_hours = MinuteWindow{600, 721};
  mornings.conditions.max_count_per_day = 1;
  base.rules.push_back(mornings);
  RuleSet rules;
  rules.layers.push_back(base);
  PassProbeContext context{rules, 0};
  probe_pass_op(context, "gmail", "draft.create", true);
  EXPECT_EQ(context.does_alone, (std::vector<PassOp>{{"gmail", "draft.create"}}));

  // The same probe now falls just outside the window. The context only refers to the rule set, so
  // a second context is used to start with empty lists.
  rules.layers[0].rules[0].conditions.working_hours = MinuteWindow{0, 720};
  PassProbeContext late{rules, 0};
  probe_pass_op(late, "gmail", "draft.create", true);
  EXPECT_EQ(late.never, (std::vector<PassOp>{{"gmail", "draft.create"}}));
}

TEST(ProbePassOp, UnlistedOperationsGoToNeverWithoutAProbe) {
  const RuleSet rules = allow_all_but({});
  PassProbeContext context{rules, 0};
  // allow-all would pass these, so ending in `never` shows that no row matched. Names are compared
  // exactly: "Gmail" is not the listed "gmail".
  probe_pass_op(context, "slack", "message.post", true);
  probe_pass_op(context, "Gmail", "draft.create", true);
  probe_pass_op(context, "docs", "DOC.READ", false);
  EXPECT_EQ(context.never,
            (std::vector<PassOp>{{"slack", "message.post"}, {"Gmail", "draft.create"}, {"docs", "DOC.READ"}}));
  EXPECT_THAT(context.does_alone, IsEmpty());
  EXPECT_THAT(context.asks_first, IsEmpty());
}

TEST(ProbePassOp, NoRulesRefuseEverything) {
  const RuleSet rules;
  PassProbeContext context{rules, 0};
  probe_pass_op(context, "*", "read", true);
  EXPECT_EQ(context.never, (std::vector<PassOp>{{"*", "read"}}));
}

TEST(ProbePassPack, KeepsThePacksNeverAndProbesTheRest) {
  const PassPack* ad_report = nullptr;
  for (const PassPack& p : pass_packs()) {
    if (p.id == "ad-report") ad_report = &p;
  }
  ASSERT_NE(ad_report, nullptr);

  const RuleSet rules = allow_all_but({never_action(ActionKind::Share)});
  const PassProbeContext context = probe_pass_pack(*ad_report, rules, 1'700'000'000);
  // Order counts: the pack's own entries come first and refused operations are appended as they
  // are probed.
  EXPECT_EQ(context.never,
            (std::vector<PassOp>{
                {"*", "payment"}, {"*", "spend"}, {"*", "withdraw"}, {"docs", "doc.delete"}, {"docs", "doc.share"}}));
  EXPECT_EQ(context.does_alone, ad_report->does_alone);
  EXPECT_EQ(context.asks_first, (std::vector<PassOp>{{"gmail", "message.send"},
                                                     {"docs", "doc.read.other"},
                                                     {"docs", "doc.edit.other"},
                                                     {"docs", "doc.edit.external"}}));

  // With rules that refuse everything, every operation ends in `never`.
  const RuleSet none;
  const PassProbeContext refused = probe_pass_pack(*ad_report, none, 0);
  // These are the operations of all three lists above taken together, each held once.
  EXPECT_EQ(refused.never.size(), 13u);
  EXPECT_THAT(refused.does_alone, IsEmpty());
  EXPECT_THAT(refused.asks_first, IsEmpty());
}

}  // namespace
}  // namespace korva
