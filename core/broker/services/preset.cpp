/*
 * Judges a request by elimination: the preset name picks a checker, and the checker compares the
 * method and the path segments with the shapes it lists. A request that matches none of them falls
 * through to OutsideProfile at the end, so a new kind of call stays refused until a branch is
 * written for it. The mail checker also asks the OwnedSet who made a draft, while the documents
 * checker reads the body to choose between operation names.
 */
#include "core/broker/services/preset.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/broker/call/broker_path.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/services/owned_set.hpp"
#include "core/broker/services/service_call.hpp"

namespace korva {
namespace {

constexpr std::string_view kBatchUpdate = ":batchUpdate";

using Segments = std::vector<std::string>;

PresetVerdict blocked(PresetRefusal code) { return PresetBlocked{code}; }

PresetVerdict allowed_mail(std::string_view op, ActionKind action) {
  return PresetAllowed{std::nullopt, std::string(service_name(FixedService::Gmail)), std::string(op), action};
}

bool starts_with_segments(const Segments& s, std::initializer_list<std::string_view> head) {
  // The length test keeps the index below in range when the path is shorter than the words asked
  // for.
  if (s.size() < head.size()) return false;
  std::size_t i = 0;
  for (std::string_view word : head) {
    if (s[i++] != word) return false;
  }
  return true;
}

bool exactly(const Segments& s, std::initializer_list<std::string_view> words) {
  return s.size() == words.size() && starts_with_segments(s, words);
}

PresetVerdict check_gmail(std::string_view method, const Segments& s, std::string_view connection_id,
                          const OwnedSet& owned) {
  if (!starts_with_segments(s, {"gmail", "v1", "users", "me", "drafts"})) return blocked(PresetRefusal::OutsideProfile);
  // The test above proves there are at least five segments, so this cannot wrap below zero. The
  // value 0 means the draft collection and 1 a single draft, as in "drafts/d1". "POST drafts/send"
  // also gives 1, but POST is taken only at 0, so sending is refused.
  const std::size_t rest = s.size() - 5;
  if (method == "POST" && rest == 0) return allowed_mail("draft.create", ActionKind::Write);
  if ((method == "PUT" || method == "GET") && rest == 1) {
    const std::string& draft_id = s[5];
    // Both tests must pass: an id with a character such as "." is refused even when this
    // connection owns it. Both failures give the same code.
    if (!is_safe_id(draft_id) || !owned.is_owned(connection_id, draft_id)) {
      return blocked(PresetRefusal::NotOwnDraft);
    }
    return method == "PUT" ? allowed_mail("draft.update", ActionKind::Write) : allowed_mail("read", ActionKind::Read);
  }
  return blocked(PresetRefusal::OutsideProfile);
}

// A permission for anyone or a whole domain publishes the file; any other
// grant shares it with named people. A body that names its type more than
// once cannot be read with certainty, so any publishing value among them
// counts.
bool publishes(const Json& body) {
  if (!body.is_object()) return false;
  for (const auto& [key, value] : body.as_object()) {
    if (key == "type" && value.is_string() && (value.as_string() == "anyone" || value.as_string() == "domain")) {
      return true;
    }
  }
  return false;
}

PresetVerdict check_docs(std::string_view method, const Segments& s, const Json& body) {
  if (method == "POST" && exactly(s, {"v1", "documents"})) return docs_allowed("doc.create", std::nullopt, ActionKind::Write);
  if (method == "POST" && s.size() == 3 && starts_with_segments(s, {"v1", "documents"}) &&
      s[2].ends_with(kBatchUpdate)) {
    // Only the last suffix is cut. "abc:batchUpdate" leaves "abc", which passes, while
    // "abc:batchUpdate:batchUpdate" leaves "abc:batchUpdate", whose ":" fails the id test and ends
    // in a refusal.
    const std::string_view id = std::string_view(s[2]).substr(0, s[2].size() - kBatchUpdate.size());
    if (is_safe_id(id)) {
      // A safe id holds no ":", so it is also the document id the rest of
      // the pipeline reads from the segment.
      const DocsEditScan scan = docs_edit_scan(body);
      // An edit is plain only when the scan found nothing at all to report. A body without a
      // readable request list puts "?" among the unlisted kinds, so it is let through as
      // "doc.edit.external" and not as "doc.edit".
      const bool plain = scan.hosts.empty() && scan.unlisted_kinds.empty();
      return docs_allowed(plain ? "doc.edit" : "doc.edit.external", doc_id_of(s[2]), ActionKind::Write);
    }
  }
  if (method == "POST" && s.size() == 5 && starts_with_segments(s, {"drive", "v3", "files"}) &&
      s[4] == "permissions" && is_safe_id(s[3])) {
    return docs_allowed(publishes(body) ? "doc.publish" : "doc.share", std::nullopt, ActionKind::Share);
  }
  if (method == "GET" && s.size() == 3 && starts_with_segments(s, {"v1", "documents"}) && is_safe_id(s[2])) {
    return docs_allowed("doc.read", s[2], ActionKind::Read);
  }
  if (method == "DELETE" && s.size() == 4 && starts_with_segments(s, {"drive", "v3", "files"}) && is_safe_id(s[3])) {
    return docs_allowed("doc.delete", std::nullopt, ActionKind::Delete);
  }
  return blocked(PresetRefusal::OutsideProfile);
}

}  // namespace

std::optional<std::string_view> preset_for_service(std::string_view service) {
  if (is_service(service, FixedService::Gmail)) return kPresetGmailDraftOnly;
  if (is_service(service, FixedService::Docs)) return kPresetDocsEditWithCopy;
  return std::nullopt;
}

std::string_view preset_refusal_code(PresetRefusal refusal) {
  switch (refusal) {
    case PresetRefusal::OutsideProfile:
      return "outside_profile";
    case PresetRefusal::NotOwnDraft:
      return "not_own_draft";
    case PresetRefusal::NoProfile:
      break;
  }
  // NoProfile leaves the switch to reach this line, which also gives a value outside the
  // enumerators a defined result.
  return "no_profile";
}

bool is_safe_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    // The ranges are written out so that the locale has no say. The bytes of a multi-byte UTF-8
    // character lie outside them and fail.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

PresetAllowed docs_allowed(std::string_view op, std::optional<std::string> doc_id, ActionKind action) {
  return PresetAllowed{std::move(doc_id), std::string(service_name(FixedService::Docs)), std::string(op), action};
}

PresetVerdict check_preset(std::string_view preset, std::string_view method, std::string_view path,
                           const Json& body, std::string_view connection_id, const OwnedSet& owned) {
  if (preset == kPresetGmailDraftOnly) return check_gmail(method, path_segments(path), connection_id, owned);
  if (preset == kPresetDocsEditWithCopy) return check_docs(method, path_segments(path), body);
  return blocked(PresetRefusal::NoProfile);
}

}  // namespace korva
