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

}  // namespace korva
