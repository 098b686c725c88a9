#pragma once
// The rule set written as YAML for the person's rules screen: the members of
// the JSON form, but in the order the records declare them, so the text
// reads top-down the way the owner thinks of the rules. Whatever it writes
// reads back through rule_set_deserialize_yaml to the same rule set.

#include <string>

#include "core/policy/rule_set.hpp"

namespace korva {

// The whole rule set as one YAML document. Texts are always double-quoted
// (so "null", "42" or an empty text stay texts), enumerations and numbers
// plain. A rule set that the service holds always writes; the emitter
// failing is a broken invariant and goes through fatal("yaml").
std::string rule_set_serialize_yaml(const RuleSet& rules);

}  // namespace korva
