#include "core/engine/approvals_snapshot.hpp"

#include <utility>

namespace korva {

Json approvals_snapshot_json(const ApprovalsSnapshot& snapshot) {
  Json::Array approvals;
  approvals.reserve(snapshot.approvals.size());
  for (const auto& a : snapshot.approvals) approvals.push_back(approval_to_value(a));
  Json::Array counts;
  counts.reserve(snapshot.replay_counts.size());
  for (auto n : snapshot.replay_counts) counts.emplace_back(n);
  Json::Object o;
  o.emplace_back("id", snapshot.id);
  o.emplace_back("approvals", Json(std::move(approvals)));
  o.emplace_back("replay_counts", Json(std::move(counts)));
  return Json(std::move(o));
}

std::string_view snapshot_check_name(SnapshotCheckFailure failure) {
  return failure == SnapshotCheckFailure::BadSignature ? "BadSignature" : "SignedSomethingElse";
}

std::optional<SnapshotCheckFailure> check_approvals_snapshot(const SignedDoc& doc,
                                                             const ApprovalsSnapshot& snapshot) {
  if (!check_signed_doc(doc)) return SnapshotCheckFailure::BadSignature;
  if (doc.payload != canonical_json(approvals_snapshot_json(snapshot))) {
    return SnapshotCheckFailure::SignedSomethingElse;
  }
  return std::nullopt;
}

}  // namespace korva
