#pragma once
// The kinds of action an agent can take, as rules, grants and the ledger
// name them.

#include <array>
#include <optional>
#include <string_view>

namespace korva {

enum class ActionKind { Read, Write, Send, Share, Delete, Pay, Spend, Push, Secret, Trade, Withdraw };

// Wire names in the order of the enumeration, so an index read with the
// record toolkit's read_enum converts straight back to the kind.
inline constexpr std::array<std::string_view, 11> kActionKindNames = {
    "read", "write", "send", "share", "delete", "pay", "spend", "push", "secret", "trade", "withdraw"};

// The lower-case wire name of the kind.
std::string_view action_kind_name(ActionKind kind);

// The kind with this exact wire name, or none.
std::optional<ActionKind> action_kind_from_name(std::string_view name);

// Pay, spend and trade: the actions that move the person's money to someone
// else, and so may be held against the spend limits and their payee.
constexpr bool moves_money(ActionKind kind) {
  return kind == ActionKind::Pay || kind == ActionKind::Spend || kind == ActionKind::Trade;
}

// The money-moving actions and withdrawing: the actions whose amount a grant
// or saved answer must be able to read before it covers them, and that the
// summaries and the second key count as money.
constexpr bool moves_money_or_withdraws(ActionKind kind) {
  return moves_money(kind) || kind == ActionKind::Withdraw;
}

}  // namespace korva
