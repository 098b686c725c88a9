/*
 * Converts each rule enumeration to its wire name and back. The public functions only pair an
 * enumeration with its table from the header; two templates do the work, indexing one way and
 * searching the other.
 */
#include "core/policy/rule_set.hpp"

#include <cstddef>

namespace korva {
namespace {

// Enumerators and their wire names share one order, so both directions are
// an index into the name table.
template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) {
  // The index is unchecked, so the value must be a declared enumerator.
  return names[static_cast<std::size_t>(value)];
}

// E appears only in the return type, so callers must spell it out; N is deduced.
template <class E, std::size_t N>
std::optional<E> from_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // The position decides the value: "never" is index 2 among modes but 3 among tiers.
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The view points at static literals, so it never dangles.
std::string_view mode_name(Mode mode) { return name_of(mode, kModeNames); }
std::string_view on_exceed_name(OnExceed on_exceed) { return name_of(on_exceed, kOnExceedNames); }
std::string_view tier_name(Tier tier) { return name_of(tier, kTierNames); }
std::string_view layer_kind_name(LayerKind kind) { return name_of(kind, kLayerKindNames); }
std::string_view wait_choice_kind_name(WaitChoiceKind kind) { return name_of(kind, kWaitChoiceKindNames); }
std::string_view on_timeout_kind_name(OnTimeoutKind kind) { return name_of(kind, kOnTimeoutKindNames); }

std::optional<Mode> mode_from_name(std::string_view name) { return from_name<Mode>(name, kModeNames); }
std::optional<OnExceed> on_exceed_from_name(std::string_view name) {
  return from_name<OnExceed>(name, kOnExceedNames);
}
std::optional<Tier> tier_from_name(std::string_view name) { return from_name<Tier>(name, kTierNames); }
std::optional<LayerKind> layer_kind_from_name(std::string_view name) {
  return from_name<LayerKind>(name, kLayerKindNames);
}
// Yields the kind alone; a minute or seconds value must be supplied separately.
std::optional<WaitChoiceKind> wait_choice_kind_from_name(std::string_view name) {
  return from_name<WaitChoiceKind>(name, kWaitChoiceKindNames);
}
std::optional<OnTimeoutKind> on_timeout_kind_from_name(std::string_view name) {
  return from_name<OnTimeoutKind>(name, kOnTimeoutKindNames);
}

}  // namespace korva
