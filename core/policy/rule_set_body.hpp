#pragma once
// Rule-set records carried in request bodies. The body has already been
// parsed once; these read one of its members with exactly the JSON form the
// rule set has everywhere else (the same names, defaults, array and tagged
// forms). A failure carries a short text; callers answer with a code of
// their own and never show it.

#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/action_kind.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

// Null, which callers pass for a member the body lacks, fails every reader.
ReadResult<RuleSet> rule_set_from_value(const Json& value);
ReadResult<Mode> mode_from_value(const Json& value);
ReadResult<ActionKind> action_kind_from_value(const Json& value);
ReadResult<WaitChoice> wait_choice_from_value(const Json& value);

}  // namespace korva
