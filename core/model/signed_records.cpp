/*
 * Builds the JSON text of small records that get signed. Each record is put together as a Json
 * object and passed through canonical_json, which settles the member order, so equal records give
 * equal bytes. Only the pass counters are signed here; the other writers return the text for their
 * caller to sign.
 */
#include "core/model/signed_records.hpp"

#include "core/foundation/json.hpp"

namespace korva {

namespace {

// Tests for presence, not for the value: a limit of 0 is written as 0, and only an absent one
// becomes null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json grant_proposal_json(const GrantProposal& proposal) {
  Json::Array verbs;
  verbs.reserve(proposal.verbs.size());
  // Arrays keep the order of the vector, so the same verbs in another order give other bytes to
  // sign.
  for (const ActionKind verb : proposal.verbs) verbs.emplace_back(action_kind_name(verb));
  Json::Array values(proposal.values.begin(), proposal.values.end());
  return Json(Json::Object{
      {"verbs", Json(std::move(verbs))},
      {"values", Json(std::move(values))},
      {"max_amount", or_null(proposal.max_amount)},
      {"max_uses", or_null(proposal.max_uses)},
      {"expires_at", Json(proposal.expires_at)},
  });
}

}  // namespace

SignedDoc sign_pass_uses(const OwnerKey& key, std::uint64_t previous_seq,
                         const std::map<std::string, std::uint32_t>& uses) {
  Json::Object counts;
  counts.reserve(uses.size());
  for (const auto& [pass_id, count] : uses) counts.emplace_back(pass_id, Json(count));
  // The caller passes the last number used, not the next: with previous_seq 41 the signed text
  // carries seq 42.
  const Json meta(Json::Object{
      {"seq", Json(previous_seq + 1)},
      {"uses", Json(std::move(counts))},
  });
  return sign_canonical(key, canonical_json(meta));
}

std::string dial_record_json(const DialSetting& setting) {
  return canonical_json(Json(Json::Object{
      {"dial", Json(setting.dial)},
      {"ts", Json(setting.ts)},
  }));
}

std::string grant_record_json(const GrantRecord& grant) {
  return canonical_json(Json(Json::Object{
      {"id", Json(grant.id)},
      {"agent_id", Json(grant.agent_id)},
      {"source", Json(grant.source)},
      {"created", Json(grant.created)},
      {"proposal", grant_proposal_json(grant.proposal)},
  }));
}

std::string saved_copy_json(const SavedCopy& copy) {
  return canonical_json(Json(Json::Object{
      {"id", Json(copy.id)},
      {"conn", Json(copy.conn)},
      {"doc_id", Json(copy.doc_id)},
      {"revision_before", Json(copy.revision_before)},
      {"revision_after", Json(copy.revision_after)},
      {"text_sha256", Json(copy.text_sha256)},
      {"text", Json(copy.text)},
      {"ts", Json(copy.ts)},
  }));
}

}  // namespace korva
