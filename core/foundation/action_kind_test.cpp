/*
 * Pins the wire names of the action kinds to the enumeration order and checks the lookup both
 * ways, from kind to name and from name back to kind. Near misses must give none.
 */
#include "core/foundation/action_kind.hpp"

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
  // Stops the test here on a mismatch, since the loop below indexes the shared table with the
  // length of the local one.
  ASSERT_EQ(std::size(kinds), kActionKindNames.size());
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(action_kind_name(kinds[i]), names[i]);
    EXPECT_EQ(kActionKindNames[i], names[i]);
    EXPECT_EQ(action_kind_from_name(names[i]), kinds[i]);
  }
}

TEST(ActionKind, UnknownNamesGiveNone) {
  // "del" is cut short and "withdrawal" runs past "withdraw", so a prefix match in either
  // direction would fail here.
  for (const std::string_view name : {"", "Read", "READ", "read ", "del", "withdrawal"}) {
    EXPECT_EQ(action_kind_from_name(name), std::nullopt) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace korva
