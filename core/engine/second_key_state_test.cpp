/*
 * Checks the rule decision, the status report, the holder lookup and the scans over waiting
 * actions. Small builders make settings, states and requests, and the rule tests feed tables of
 * named cases through check(). The scan tests share a fixture whose two maps, waiting actions and
 * asks, are filled separately so that they can disagree.
 */
#include "core/engine/second_key_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korva {
namespace {

// Unless a test overrides them, the values are picked to show edges: 1799 seconds is one short of
// 30 minutes, so rounding is visible, and the second holder has an empty role.
Settings settings_with(Rules rules, std::string currency = "EUR") {
  Settings s;
  s.version = 2;
  s.holders = {{"maria", "Maria Pop", "sister"}, {"dan", "Dan", ""}};
  s.rules = rules;
  s.wait_secs = 1799;
  s.currency = std::move(currency);
  return s;
}

// Payees are stored through payee_hash, the same function the rule uses to look them up, so tests
// can pass plain names. A raw name in the set would not be found that way.
SecondKeyState state_with(SecondKeyMode mode, std::vector<std::string> known_payees = {}) {
  SecondKeyState state;
  state.mode = std::move(mode);
  for (const std::string& p : known_payees) state.known_payees.insert(payee_hash(p));
  return state;
}

// Arguments left out stay absent rather than zero or empty, so request(Pay) is a payment with no
// amount, no currency and no payee.
Request request(ActionKind action, std::optional<std::int64_t> amount = std::nullopt,
                std::optional<std::string> currency = std::nullopt, std::optional<std::string> payee = std::nullopt) {
  Request r;
  r.agent_id = "shop-bot";
  r.action = action;
  r.service = "stripe";
  r.amount = amount;
  r.currency = std::move(currency);
  r.payee = std::move(payee);
  return r;
}

using enum ActionKind;
using Tripped = std::optional<std::string_view>;

struct RuleCase {
  std::string name;
  Request req;
  Tripped tripped;
};

// Uses EXPECT rather than ASSERT, so one failing case does not hide the ones after it, and the
// case name tells which row failed.
void check(const SecondKeyState& state, const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) EXPECT_EQ(second_key_rule_for(state, c.req), c.tripped) << c.name;
}

TEST(SecondKeyRuleFor, LimitWithoutNewPayees) {
  // The three rule values are, in order, the pay limit, the new payee flag and the publish or send
  // flag. With only the limit on, 10'000 passes and 10'001 trips. 5 USD trips as well, because it
  // cannot be compared with a limit in EUR.
  const SecondKeyState state = state_with(SecondKeyMode::on(settings_with({10'000, false, false})));
  check(state, {
                   {"at the limit", request(Pay, 10'000, "EUR", "acme"), std::nullopt},
                   {"over the limit", request(Pay, 10'001, "EUR", "acme"), "pay_over"},
                   {"no currency counts as the settings'", request(Pay, 10'001, std::nullopt, "acme"), "pay_over"},
                   {"small amount in another currency", request(Pay, 5, "USD", "acme"), "pay_over"},
                   {"currency compared exactly", request(Pay, 5, "eur", "acme"), "pay_over"},
                   {"no amount", request(Pay), "pay_over"},
                   {"under the limit", request(Spend, 500, "EUR"), std::nullopt},
                   {"trade over", request(Trade, 20'000), "pay_over"},
                   {"withdraw over", request(Withdraw, 20'000), "pay_over"},
                   {"send needs nothing", request(Send), std::nullopt},
               });
}

TEST(SecondKeyRuleFor, NewPayees) {
  // The payee is stored as "acme ltd", and the case with capitals and blanks still finds it, so
  // payee_hash has to give both spellings the same key. The last row fixes the order of the
  // checks: 5 RON to a new shop trips on the payee before the unknown amount is considered.
  const SecondKeyState state = state_with(SecondKeyMode::on(settings_with({10'000, true, false})), {"acme ltd"});
  check(state, {
                   {"over the limit beats a new payee", request(Pay, 20'000, "EUR", "new shop"), "pay_over"},
                   {"under the limit to a new payee", request(Pay, 500, "EUR", "new shop"), "new_payee"},
                   {"no payee", request(Pay, 500, "EUR"), "new_payee"},
                   {"known payee", request(Pay, 500, "EUR", "acme ltd"), std::nullopt},
                   {"known payee in capitals with blanks", request(Pay, 500, "EUR", "  ACME Ltd "), std::nullopt},
                   {"known payee, amount unknown", request(Pay, std::nullopt, std::nullopt, "acme ltd"), "pay_over"},
                   {"new payee, amount in another currency", request(Pay, 5, "RON", "new shop"), "new_payee"},
               });

  // An absent limit turns off both pay_over checks, so even 1'000'000 is stopped only by the
  // unknown payee.
  const SecondKeyState no_limit = state_with(SecondKeyMode::on(settings_with({std::nullopt, true, false})));
  check(no_limit, {
                      {"no limit, new payee", request(Pay, 1'000'000, "EUR", "x"), "new_payee"},
                  });
  // With no limit and the payee flag off, a payment without amount or payee passes. Delete and
  // read pass because they belong to neither the money actions nor the outward ones.
  const SecondKeyState nothing_on = state_with(SecondKeyMode::on(settings_with({std::nullopt, false, true})));
  check(nothing_on, {
                        {"no money rule on", request(Pay), std::nullopt},
                        {"send", request(Send), "publish_or_send"},
                        {"share", request(Share), "publish_or_send"},
                        {"push", request(Push), "publish_or_send"},
                        {"delete", request(Delete), std::nullopt},
                        {"read", request(Read), std::nullopt},
                    });
  const SecondKeyState send_off = state_with(SecondKeyMode::on(settings_with({std::nullopt, false, false})));
  check(send_off, {{"send with the rule off", request(Send), std::nullopt}});
}

TEST(SecondKeyRuleFor, SettingsCurrencyIsUsed) {
  // Both rows ask for exactly 100, the limit. Only the currency differs: RON is compared and
  // passes, EUR cannot be compared and trips.
  const SecondKeyState state = state_with(SecondKeyMode::on(settings_with({100, false, false}, "RON")));
  check(state, {
                   {"in the settings' currency", request(Pay, 100, "RON"), std::nullopt},
                   {"in euros", request(Pay, 100, "EUR"), "pay_over"},
               });
}

TEST(SecondKeyRuleFor, OffAndNotLoadedTripNothingAndBrokenTripsAlmostEverything) {
  const SecondKeyState off = state_with(SecondKeyMode::off());
  check(off, {
                 {"off: big payment", request(Pay, 1'000'000'000), std::nullopt},
                 {"off: send", request(Send), std::nullopt},
             });
  // Gives the same answers as off, although it is a mode of its own.
  const SecondKeyState not_loaded = state_with(SecondKeyMode::not_loaded());
  check(not_loaded, {
                        {"not loaded: big payment", request(Pay, 1'000'000'000), std::nullopt},
                        {"not loaded: send", request(Send), std::nullopt},
                    });
  // Looks at a bare state because state_with overwrites the mode. SecondKeyMode's own default kind
  // is Off, so this holds only through the initializer in SecondKeyState.
  EXPECT_EQ(SecondKeyState{}.mode.kind, SecondKeyMode::Kind::NotLoaded) << "a new state has not been loaded";
  // Amounts 0 and 1 to the known payee show that the limit of 0 is strict: 0 passes, 1 trips. Zero
  // in USD still trips, since the currency is checked before the number counts.
  const SecondKeyState broken = state_with(SecondKeyMode::broken(), {"acme"});
  check(broken, {
                    {"broken: any positive amount", request(Pay, 1, "EUR", "acme"), "pay_over"},
                    {"broken: zero to a known payee", request(Pay, 0, "EUR", "acme"), std::nullopt},
                    {"broken: zero to a new payee", request(Pay, 0, "EUR", "other"), "new_payee"},
                    {"broken: no amount", request(Pay, std::nullopt, std::nullopt, "acme"), "pay_over"},
                    {"broken: another currency", request(Pay, 0, "USD", "acme"), "pay_over"},
                    {"broken: send", request(Send), "publish_or_send"},
                    {"broken: write", request(Write), std::nullopt},
                });
}

// ---- Status and holders ------------------------------------------------------

TEST(SecondKeyStatus, EveryForm) {
  EXPECT_EQ(canonical_json(second_key_status_json(state_with(SecondKeyMode::off()))), R"({"state":"off"})");
  EXPECT_EQ(canonical_json(second_key_status_json(state_with(SecondKeyMode::broken()))), R"({"state":"broken"})");
  EXPECT_EQ(canonical_json(second_key_status_json(state_with(SecondKeyMode::not_loaded()))), R"({"state":"off"})");

  SecondKeyState on = state_with(SecondKeyMode::on(settings_with({std::nullopt, true, true})));
  // The report counts the entries without looking at their deadlines or asks, so these two give
  // "waiting":2.
  on.pending["A1"] = Pending{"A1", "new_payee", 1, 2, std::nullopt};
  on.pending["A2"] = Pending{"A2", "publish_or_send", 1, 2, std::nullopt};
  // The canonical form sorts the keys of each object, so "currency" comes first although the code
  // builds "state" first. Holders are an array and keep the order of the settings.
  EXPECT_EQ(canonical_json(second_key_status_json(on)),
            R"({"currency":"EUR","holders":[{"id":"maria","name":"Maria Pop","role":"sister"},)"
            R"({"id":"dan","name":"Dan","role":""}],"rules":{"new_payee":true,"pay_over":null,)"
            R"("publish_or_send":true},"state":"on","version":2,"wait_minutes":29,"waiting":2})");

  struct Case {
    std::int64_t wait_secs;
    std::int64_t minutes;
  };
  // Integer division cuts toward zero: 59 seconds give 0 minutes, and -61 give -1, not -2.
  const Case cases[] = {{1799, 29}, {1800, 30}, {59, 0}, {0, 0}, {-61, -1}};
  for (const Case& c : cases) {
    Settings s = settings_with({1, false, false});
    s.wait_secs = c.wait_secs;
    const Json status = second_key_status_json(state_with(SecondKeyMode::on(s)));
    EXPECT_EQ(*status.find("wait_minutes"), Json(c.minutes)) << c.wait_secs;
  }
}

TEST(FindSecondKeyHolder, OnlyWhileSettingsAreInForce) {
  const SecondKeyMode on = SecondKeyMode::on(settings_with({1, false, false}));
  // Has to be an ASSERT, as the next line reads through the optional.
  ASSERT_TRUE(find_second_key_holder(on, "dan").has_value());
  EXPECT_EQ(find_second_key_holder(on, "dan")->name, "Dan");
  // Ids are compared byte by byte, so the holder's name "Dan" does not match the id "dan".
  EXPECT_FALSE(find_second_key_holder(on, "Dan").has_value());
  EXPECT_FALSE(find_second_key_holder(on, "eve").has_value());
  EXPECT_FALSE(find_second_key_holder(SecondKeyMode::broken(), "dan").has_value());
  EXPECT_FALSE(find_second_key_holder(SecondKeyMode::off(), "dan").has_value());
}

// ---- Pending scans -----------------------------------------------------------

class PendingScanTest : public ::testing::Test {
 protected:
  // Sets the map key and the entry's own ask_id to the same id, so the tests may compare either
  // one.
  void add_pending(const std::string& id, std::int64_t deadline) {
    state_.pending[id] = Pending{id, "pay_over", 0, deadline, std::nullopt};
  }
  // Adding an id again replaces the earlier ask, which lets a test change the status of an ask in
  // place.
  void add_ask(const std::string& id, AskStatus status) {
    Ask ask;
    ask.id = id;
    ask.status = status;
    asks_[id] = ask;
  }

  // The mode stays not loaded here, which does not matter because the scans read only the pending
  // map.
  SecondKeyState state_;
  std::map<std::string, Ask, std::less<>> asks_;
};

TEST_F(PendingScanTest, FirstExpiredInAskIdOrder) {
  add_pending("A9", 50);
  add_pending("A10", 100);
  add_pending("A11", 200);
  EXPECT_EQ(first_expired_pending(state_, 50), std::nullopt) << "a deadline equal to now has not passed";
  // Byte order puts A10 before A9, whatever the deadlines.
  ASSERT_TRUE(first_expired_pending(state_, 101).has_value());
  // At 101 the deadlines 50 and 100 have both passed, and the key order decides. At 60 only A9 has
  // expired, so the scan walks past A10 and A11 to reach it.
  EXPECT_EQ(first_expired_pending(state_, 101)->ask_id, "A10");
  EXPECT_EQ(first_expired_pending(state_, 60)->ask_id, "A9");
}

// Mixes the ways an entry can stand: A1 has no ask, A2 and A3 have open ones, A4 a finished one.
// Removing each match in turn shows the scan moving on, from A1 to A4 and then to nothing.
TEST_F(PendingScanTest, OpenAndMissingAsks) {
  add_pending("A1", 0);  // its ask is gone
  add_pending("A2", 0);
  add_pending("A3", 0);
  add_pending("A4", 0);
  add_ask("A2", AskStatus::Waiting);
  add_ask("A3", AskStatus::TimedOut);
  add_ask("A4", AskStatus::Approved);

  EXPECT_EQ(first_pending_without_open_ask(state_, asks_), "A1");
  EXPECT_EQ(first_pending_with_open_ask(state_, asks_), "A2");
  second_key_pending_remove(state_, "A1");
  EXPECT_EQ(first_pending_without_open_ask(state_, asks_), "A4");
  second_key_pending_remove(state_, "A4");
  second_key_pending_remove(state_, "A4");  // removing again does nothing
  EXPECT_EQ(first_pending_without_open_ask(state_, asks_), std::nullopt) << "a timed-out ask is still open";
  second_key_pending_remove(state_, "A2");
  // The ask for A2 is still in asks_, but the scan walks the pending entries, so it now finds A3.
  EXPECT_EQ(first_pending_with_open_ask(state_, asks_), "A3");

  struct Case {
    AskStatus status;
    bool open;
  };
  const Case cases[] = {
      {AskStatus::Waiting, true},        {AskStatus::Held, true},          {AskStatus::TimedOut, true},
      {AskStatus::ParkedForBrief, true}, {AskStatus::Approved, false},     {AskStatus::DeniedByUser, false},
      {AskStatus::Killed, false},        {AskStatus::RefusedFlood, false}, {AskStatus::Superseded, false},
  };
  // A3 is the only pending entry left, so whether the scan finds something depends on its status
  // alone.
  for (const Case& c : cases) {
    add_ask("A3", c.status);
    EXPECT_EQ(first_pending_with_open_ask(state_, asks_).has_value(), c.open) << ask_status_name(c.status);
  }
}

// With no pending entries the loops do not run, so even a very late time finds nothing.
TEST_F(PendingScanTest, EmptyStateFindsNothing) {
  EXPECT_EQ(first_expired_pending(state_, 1'000'000), std::nullopt);
  EXPECT_EQ(first_pending_without_open_ask(state_, asks_), std::nullopt);
  EXPECT_EQ(first_pending_with_open_ask(state_, asks_), std::nullopt);
}

}  // namespace
}  // namespace korva
