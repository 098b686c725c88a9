/*
 * Converts effects and origins between enumerators, wire names and JSON. The name tables are
 * indexed by enumerator value in both directions, so their order must match the enumerations.
 * Writing and reading an origin both ask has_source whether its kind carries a `source` beside
 * `kind`.
 */
#include "core/model/origin.hpp"

#include <cstddef>

#include "core/model/enum_json.hpp"

namespace korva {
namespace {

// The names the unit-variant text uses for the values without data; values
// that carry data never appear in that text.
constexpr std::array<std::string_view, 7> kOriginDisplay = {"User",      "Rule",      "Mandate", "Answer",
                                                            "Untrusted", "Sensitive", "Unknown"};

}  // namespace

std::string_view effect_name(Effect effect) { return kEffectNames[static_cast<std::size_t>(effect)]; }

// The match is exact, and a name outside the table gives none instead of a default.
std::optional<Effect> effect_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kEffectNames.size(); ++i) {
    if (kEffectNames[i] == name) return static_cast<Effect>(i);
  }
  return std::nullopt;
}

std::string_view origin_kind_name(OriginKind kind) { return kOriginKindNames[static_cast<std::size_t>(kind)]; }

std::optional<OriginKind> origin_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOriginKindNames.size(); ++i) {
    if (kOriginKindNames[i] == name) return static_cast<OriginKind>(i);
  }
  return std::nullopt;
}

// The switch lists the kinds without a default, so compilers that warn about unhandled enumerators
// can point out a new one. Until it is sorted, it falls to the last return and gives false.
bool Origin::is_trusted() const {
  switch (kind) {
    case OriginKind::User:
    case OriginKind::Rule:
    case OriginKind::Mandate:
    case OriginKind::Answer:
      return true;
    case OriginKind::Untrusted:
    case OriginKind::Sensitive:
    case OriginKind::Unknown:
      return false;
  }
  return false;
}

ReadResult<Effect> read_effect(const Json& v) { return read_plain_enum<Effect>(v, kEffectNames); }

ReadResult<Origin> read_origin(const Json& v) {
  Origin origin;
  auto tagged = read_tagged(
      v, "adjacently tagged enum Origin", "kind", "source", kOriginKindNames,
      [&origin](const Tagged& t) -> std::optional<ReadError> {
        // The kind must be set before has_source is asked, as the answer decides whether the
        // content is read as text or expected to be absent.
        origin.kind = static_cast<OriginKind>(t.index);
        if (!origin.has_source()) return expect_unit_content(t, unit_expectation("Origin", kOriginDisplay[t.index]));
        auto source = read_tagged_content<std::string>(t, read_string);
        if (!source) return std::move(source.error());
        origin.source = std::move(*source);
        return std::nullopt;
      });
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return origin;
}

Json origin_serialize(const Origin& origin) {
  Json out = Json::object();
  serialize_kind_field(out, origin_kind_name(origin.kind));
  if (origin.has_source()) out.set("source", origin.source);
  return out;
}

}  // namespace korva
