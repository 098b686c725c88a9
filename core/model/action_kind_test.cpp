#include "core/model/action_kind.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace korva {
namespace {

TEST(ActionKind, WireNamesInOrderAndBack) {
  // The order is part of the contract: kinds are compared and stored by it.
  const ActionKind kinds[] = {ActionKind::Read,  ActionKind::Write,  ActionKind::Send,
                              ActionKind::Share, ActionKind::Delete, ActionKind::Pay,
                              ActionKind::Spend, ActionKind::Push,   ActionKind::Secret,
                              ActionKind::Trade, ActionKind::Withdraw};
  const std::string_view names[] = {"read",  "write", "send",   "share", "delete",  "pay",
                                    "spend", "push",  "secret", "trade", "withdraw"};
  ASSERT_EQ(std::size(kinds), kActionKindNames.size());
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(action_kind_name(kinds[i]), names[i]);
    EXPECT_EQ(kActionKindNames[i], names[i]);
    EXPECT_EQ(action_kind_from_name(names[i]), kinds[i]);
  }
}

TEST(ActionKind, UnknownNamesGiveNone) {
  for (const std::string_view name : {"", "Read", "READ", "read ", "del", "withdrawal"}) {
    EXPECT_EQ(action_kind_from_name(name), std::nullopt) << '"' << name << '"';
  }
}

// Each named set of kinds, kind by kind. The rows were taken from the sets as
// each reader held them before they were written as one table; a change of
// the table that moves a kind into or out of a set shows here.
TEST(ActionKind, NamedSetsPerKind) {
  struct Row {
    ActionKind kind;
    bool money;           // moves_money
    bool money_or_out;    // moves_money_or_withdraws
    bool carries;         // carries_money_or_data (the origin lock, value origins)
    bool outward;         // is_outward_action (the second key)
    bool value;           // moves_value (values read from a shell line)
    bool never_suggest;   // never_suggested
  };
  const Row rows[] = {
      {ActionKind::Read, false, false, false, false, false, false},
      {ActionKind::Write, false, false, false, false, false, false},
      {ActionKind::Send, false, false, true, true, true, true},
      {ActionKind::Share, false, false, true, true, true, true},
      {ActionKind::Delete, false, false, false, false, false, true},
      {ActionKind::Pay, true, true, true, false, true, true},
      {ActionKind::Spend, true, true, true, false, true, true},
      {ActionKind::Push, false, false, false, true, true, true},
      {ActionKind::Secret, false, false, false, false, false, true},
      {ActionKind::Trade, true, true, true, false, true, true},
      {ActionKind::Withdraw, false, true, false, false, true, true},
  };
  ASSERT_EQ(std::size(rows), kActionKindNames.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(static_cast<std::size_t>(row.kind), i) << "rows follow the enumeration";
    const std::string_view name = action_kind_name(row.kind);
    EXPECT_EQ(moves_money(row.kind), row.money) << name;
    EXPECT_EQ(moves_money_or_withdraws(row.kind), row.money_or_out) << name;
    EXPECT_EQ(carries_money_or_data(row.kind), row.carries) << name;
    EXPECT_EQ(is_outward_action(row.kind), row.outward) << name;
    EXPECT_EQ(moves_value(row.kind), row.value) << name;
    EXPECT_EQ(never_suggested(row.kind), row.never_suggest) << name;
  }
}

}  // namespace
}  // namespace korva
