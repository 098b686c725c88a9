#pragma once
// The kinds of action an agent can take, as rules, grants and the ledger
// name them.

#include <array>
#include <cstddef>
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

// What an action does beyond the agent's own machine, one row per kind. Every
// set of kinds the rules, the engine and the readers of calls act on is read
// from this table, so the sets cannot drift apart.
struct ActionKindTraits {
  bool pays = false;        // moves the person's money to someone else
  bool withdraws = false;   // takes money out of an account or exchange
  bool hands_over = false;  // gives data to a named recipient (a mail, a shared file)
  bool publishes = false;   // puts the person's work where others fetch it
  bool destroys = false;    // removes something that cannot be had back
  bool reveals = false;     // hands a password or key to the agent
};

inline constexpr std::array<ActionKindTraits, kActionKindNames.size()> kActionKindTraits = {{
    /* Read     */ {},
    /* Write    */ {},
    /* Send     */ {.hands_over = true},
    /* Share    */ {.hands_over = true},
    /* Delete   */ {.destroys = true},
    /* Pay      */ {.pays = true},
    /* Spend    */ {.pays = true},
    /* Push     */ {.publishes = true},
    /* Secret   */ {.reveals = true},
    /* Trade    */ {.pays = true},
    /* Withdraw */ {.withdraws = true},
}};

constexpr const ActionKindTraits& action_kind_traits(ActionKind kind) {
  return kActionKindTraits[static_cast<std::size_t>(kind)];
}

// Pay, spend and trade: the actions that move the person's money to someone
// else, and so may be held against the spend limits and their payee.
constexpr bool moves_money(ActionKind kind) { return action_kind_traits(kind).pays; }

// The money-moving actions and withdrawing: the actions whose amount a grant
// or saved answer must be able to read before it covers them, and that the
// summaries and the second key count as money.
constexpr bool moves_money_or_withdraws(ActionKind kind) {
  const ActionKindTraits& t = action_kind_traits(kind);
  return t.pays || t.withdraws;
}

// Send, share and the money-moving actions: the actions that carry money or
// data to a destination, so the destination's origin matters. The origin lock
// holds them, and the values they carry are traced to where they came from.
constexpr bool carries_money_or_data(ActionKind kind) {
  const ActionKindTraits& t = action_kind_traits(kind);
  return t.pays || t.hands_over;
}

// Send, share and push: the actions that take the person's data outward,
// which the second key holds while it is armed.
constexpr bool is_outward_action(ActionKind kind) {
  const ActionKindTraits& t = action_kind_traits(kind);
  return t.hands_over || t.publishes;
}

// Everything that takes data or money off the machine: the outward actions,
// the money-moving ones and withdrawing. The values a command line of one of
// these kinds names are what it carries away, and are read from it.
constexpr bool moves_value(ActionKind kind) {
  const ActionKindTraits& t = action_kind_traits(kind);
  return t.pays || t.withdraws || t.hands_over || t.publishes;
}

// Actions whose ask is never suggested as a yes, even when the same thing was
// allowed before: they move data or money outward, cannot be undone, or hand
// a password or key to the agent.
constexpr bool never_suggested(ActionKind kind) {
  const ActionKindTraits& t = action_kind_traits(kind);
  return moves_value(kind) || t.destroys || t.reveals;
}

}  // namespace korva
