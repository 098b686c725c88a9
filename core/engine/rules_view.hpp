#pragma once
// The rules view for the person's interface: the signed version in force and
// whether the saved history is intact, the live rules as YAML and JSON, the
// signed slip and whether it still matches the live rules, one exposure
// score with the heaviest reasons behind it, the spaces and environments,
// and the saved answers. Everything is computed on request.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/engine/engine_view.hpp"
#include "core/foundation/json.hpp"
#include "core/model/approval.hpp"
#include "core/policy/rule_set.hpp"

namespace korva {

struct AsksStore;

// How much the base rules and the installations let through, 0 (nothing)
// to 100, with up to four reasons, heaviest first.
struct Exposure {
  std::int64_t score = 0;
  std::vector<std::string> reasons;

  friend bool operator==(const Exposure&, const Exposure&) = default;
};

// The exposure of the rule set with `bypass_count` installations that let
// actions through while the service cannot be reached.
Exposure rules_exposure(const RuleSet& rules, std::uint64_t bypass_count);

// {"name": layer name} for a space layer.
Json space_layer_json(const Layer& layer);
// {"name": layer name, "rules": number of rules} for an environment layer.
Json environment_layer_json(const Layer& layer);
// {"count", "personal": true, "spaces": [...], "environments": [...]}.
Json spaces_json(const RuleSet& rules);

// Iterator step over the saved answers in id order: the next one at or
// after `it` that is not revoked, with `it` moved past it; null at the end.
using SavedAnswers = std::map<std::string, AnswerRule, std::less<>>;
const AnswerRule* next_live_saved_answer(const SavedAnswers& answers, SavedAnswers::const_iterator& it);

// {"answers": [...]}: the saved answers that are not revoked, with whether
// they can still be undone at `now`.
Json answers_json(const AsksStore& asks, std::int64_t now);

// The whole rules view at `now` (the overview is built with the same time
// and offset to count the fail-open installations, which also sweeps the
// ask time-outs). A version, and an entry of the history chain, count only
// when the document is signed by the owner's key in owner.pub and passes the
// signed-rules check.
Json rules_status_json(const EngineView& engine, std::int64_t now, std::int64_t utc_offset);

}  // namespace korva
