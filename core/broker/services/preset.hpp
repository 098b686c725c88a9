#pragma once
// Connector presets: what an agent may do through a connection made for it.
// A mail connection may only write its own drafts and read them back; a
// documents connection may create, read, edit (a copy is kept first), share
// and delete documents and nothing else. The request pipeline applies the
// preset to every request of a connection before it asks for a decision.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/foundation/json.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

class OwnedSet;

inline constexpr std::string_view kPresetGmailDraftOnly = "gmail-draft-only";
inline constexpr std::string_view kPresetDocsEditWithCopy = "docs-edit-with-copy";

// The preset of a service: "gmail" has gmail-draft-only, "docs" has
// docs-edit-with-copy, every other service none.
std::optional<std::string_view> preset_for_service(std::string_view service);

// Why a preset refused a call.
enum class PresetRefusal {
  OutsideProfile,  // the call is not one the preset allows
  NotOwnDraft,     // a draft this connection did not create, or no plain id
  NoProfile,       // the connection's service has no preset
};

// "outside_profile", "not_own_draft" or "no_profile".
std::string_view preset_refusal_code(PresetRefusal refusal);

// A call the preset lets through, described for the decision.
struct PresetAllowed {
  std::optional<std::string> doc_id;
  std::string service;
  std::string op;  // e.g. "draft.create", "read", "doc.edit.external"
  ActionKind action = ActionKind::Read;

  friend bool operator==(const PresetAllowed&, const PresetAllowed&) = default;
};

struct PresetBlocked {
  PresetRefusal code = PresetRefusal::OutsideProfile;

  friend bool operator==(const PresetBlocked&, const PresetBlocked&) = default;
};

using PresetVerdict = std::variant<PresetAllowed, PresetBlocked>;

// 1 to 128 characters, each an ASCII letter or digit, "-" or "_". Ids that
// pass stay one path segment upstream and cannot be read two ways.
bool is_safe_id(std::string_view text);

// An Allowed verdict of the documents service.
PresetAllowed docs_allowed(std::string_view op, std::optional<std::string> doc_id, ActionKind action);

// Judges one call of a connection against its preset. `path` is the
// service's own path below the service name (its query is ignored), `body`
// the request body read as JSON or form fields, and `owned` the broker's
// record of what each connection created. An unknown preset gives
// no_profile. Segment counts are exact: anything the preset does not name
// is outside it.
PresetVerdict check_preset(std::string_view preset, std::string_view method, std::string_view path,
                           const Json& body, std::string_view connection_id, const OwnedSet& owned);

}  // namespace korva
