#pragma once
// Where a value came from and how lasting an action's effect is: the two
// small enumerations that requests, rules, asks and the ledger all carry,
// with their wire names and JSON forms. They sit below the classifiers and
// the rules so that neither has to include the other to name them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

// The enumerators are declared in the order of their wire names, so the
// built-in comparison is "the more lasting effect".
enum class Effect { None, Lasting, Irreversible };
inline constexpr std::array<std::string_view, 3> kEffectNames = {"none", "lasting", "irreversible"};

std::string_view effect_name(Effect effect);
// The value with exactly this wire name (case matters), or none.
std::optional<Effect> effect_from_name(std::string_view name);

enum class OriginKind { User, Rule, Mandate, Answer, Untrusted, Sensitive, Unknown };
inline constexpr std::array<std::string_view, 7> kOriginKindNames = {
    "user", "rule", "mandate", "answer", "untrusted", "sensitive", "unknown"};

// Where a value came from. `source` names the source for `Untrusted` and
// `Sensitive` and is empty for every other kind. A default-built origin is
// `Unknown`: a value whose origin nobody stated must not count as trusted.
// Build it through the named constructors so that equality and the writers
// see one form per value.
struct Origin {
  OriginKind kind = OriginKind::Unknown;
  std::string source;

  static Origin user() { return {OriginKind::User, {}}; }
  static Origin rule() { return {OriginKind::Rule, {}}; }
  static Origin mandate() { return {OriginKind::Mandate, {}}; }
  static Origin answer() { return {OriginKind::Answer, {}}; }
  static Origin untrusted(std::string source) { return {OriginKind::Untrusted, std::move(source)}; }
  static Origin sensitive(std::string source) { return {OriginKind::Sensitive, std::move(source)}; }
  static Origin unknown() { return {OriginKind::Unknown, {}}; }

  // The person, the rule set, a mandate and a saved answer are trusted;
  // untrusted, sensitive and unknown values are not.
  bool is_trusted() const;
  // True for the kinds that carry a source.
  bool has_source() const { return kind == OriginKind::Untrusted || kind == OriginKind::Sensitive; }

  friend bool operator==(const Origin&, const Origin&) = default;
};

std::string_view origin_kind_name(OriginKind kind);
std::optional<OriginKind> origin_kind_from_name(std::string_view name);

// ---- JSON form ------------------------------------------------------------
// An effect is its wire name (or an object whose single member is the wire
// name with null as its value). An origin is an object with `kind` and, for
// the untrusted and sensitive origins, `source` (or the array [name,
// source]).

ReadResult<Effect> read_effect(const Json& v);
ReadResult<Origin> read_origin(const Json& v);
// {"kind": name}, with "source" for the untrusted and sensitive origins.
Json origin_serialize(const Origin& origin);

}  // namespace korva
