#pragma once
// The rule set told in plain English, one line per layer and one per rule:
// the "slip" the owner reads instead of the rules' JSON.
//
// The slip is signed together with the rules and recomputed when a signed
// rules file is checked, so its wording is part of the file format: any
// change to a word, a blank or a line break makes every stored rules file
// fail its check.

#include <string>

#include "core/policy/rule_set.hpp"

namespace korva {

// The slip of a rule set. Pure: it reads nothing but the rule set (no
// clock, locale or file), so the same rules always give the same bytes.
// Only the kill switch, the layers and, of each rule, its id, agent,
// action, service, scope, mode, per-action and per-day amounts,
// destinations and on_exceed are told; everything else leaves the slip
// unchanged.
std::string rules_slip_text(const RuleSet& rules);

}  // namespace korva
