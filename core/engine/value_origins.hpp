#pragma once
// Where each decisive value of a proposed action was seen before, looked up
// in what the agents read: the request's params with their origins, the
// provenance an ask shows, and the sentences the agent's message gives.
// Content about to be sent that copies private material is noticed by its
// fingerprints.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/action/lineage.hpp"
#include "core/action/values.hpp"
#include "core/engine/ask.hpp"
#include "core/foundation/json.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/request.hpp"

namespace korva {

// How many distinct values of one call are traced to where they were read.
// Each is a lookup, and the decisions of every agent wait while a call is
// decided; values past this many are taken as of unknown origin.
inline constexpr std::size_t kMaxTracedValues = 1000;

// How much of the content of a send is compared with private material read
// before. Longer content is taken as of unknown origin.
inline constexpr std::size_t kMaxCopyCheckedBytes = 128 * 1024;

struct ValueOrigins {
  std::vector<Param> params;
  std::vector<Provenance> provenance;  // one per param
  // By value: where it was seen, in one sentence.
  std::map<std::string, std::string, std::less<>> labels;
};

// Never fails: a lookup that fails gives the origin unknown, a failed
// fingerprint lookup no content param. `carried_text` is what the call
// carries in a form its input does not show (the decoded path and query of
// a fetched address); it is read for copied content with the input.
// `values_cut` says the call held more text than was searched for values.
ValueOrigins value_origins(LineageStore& lineage, std::span<const FoundValue> values, ActionKind action,
                           const std::optional<std::string>& destination, const Json& tool_input,
                           std::string_view carried_text = {}, bool values_cut = false);

// The labels of the given values, by position ("" for a value without one).
std::vector<std::string> value_labels(const ValueOrigins& origins, std::span<const std::string> values);

}  // namespace korva
