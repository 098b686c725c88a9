#pragma once
// The rule set from YAML text: the owner may hand over the whole rule set in
// YAML instead of JSON. The text is parsed by libyaml (the parser stays
// inside the source file) and read by the same record readers as the JSON
// form, so both forms give the same rule set and the same error wording.

#include <expected>
#include <string>
#include <string_view>

#include "core/policy/rule_set.hpp"

namespace korva {

// Reads the first document of the YAML text as a rule set. On failure gives
// one text: the path of the failing value ("layers[0].rules[1].mode"), a
// colon and a blank, the reader's message, then " at line L column C" (the
// start of the failing value, left out at line 1 column 1); a syntax error
// gives the parser's own description with its position. No side effect, no
// state kept between calls.
std::expected<RuleSet, std::string> rule_set_deserialize_yaml(std::string_view text);

}  // namespace korva
