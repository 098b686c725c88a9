#pragma once
// The signed snapshot of the approvals a learning proposal would install:
// the owner signs exactly what will be installed, and the install checks
// that the signature covers those approvals and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/model/approval.hpp"

namespace korva {

struct ApprovalsSnapshot {
  std::string id;  // the learning proposal's id
  std::vector<Approval> approvals;
  std::vector<std::uint32_t> replay_counts;

  friend bool operator==(const ApprovalsSnapshot&, const ApprovalsSnapshot&) = default;
};

// {"id", "approvals", "replay_counts"} with each approval as its row object;
// the caller writes it with canonical_json before signing.
Json approvals_snapshot_json(const ApprovalsSnapshot& snapshot);

enum class SnapshotCheckFailure { BadSignature, SignedSomethingElse };

// "BadSignature" or "SignedSomethingElse".
std::string_view snapshot_check_name(SnapshotCheckFailure failure);

// Checks a signed snapshot before its approvals are installed: the envelope
// must check, and its payload must be exactly the canonical text of the
// snapshot made again from the same approvals. None when both hold.
std::optional<SnapshotCheckFailure> check_approvals_snapshot(const SignedDoc& doc,
                                                             const ApprovalsSnapshot& snapshot);

}  // namespace korva
