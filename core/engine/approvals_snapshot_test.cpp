#include "core/engine/approvals_snapshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/owner_key.hpp"

namespace korva {
namespace {

Approval approval(std::string id, ApprovalKind kind) {
  Approval a;
  a.id = std::move(id);
  a.kind = kind;
  a.agent_id = "claude-code";
  a.action = ActionKind::Send;
  return a;
}

TEST(ApprovalsSnapshot, SignedSnapshotChecks) {
  ed25519::Seed seed{};
  seed[0] = 7;
  const OwnerKey key = owner_key_from_seed(seed);
  ApprovalsSnapshot snapshot{
      "p1", {approval("learn-p1-send", ApprovalKind::Answer), approval("learn-p1-pay", ApprovalKind::Answer)}, {3, 0}};
  const std::string canonical = canonical_json(approvals_snapshot_json(snapshot));
  EXPECT_TRUE(canonical.starts_with(R"({"approvals":[{"action":"send","action_hash":null,)")) << canonical;
  EXPECT_TRUE(canonical.ends_with(R"(],"id":"p1","replay_counts":[3,0]})")) << canonical;

  const SignedDoc doc = sign_canonical(key, canonical);
  EXPECT_EQ(check_approvals_snapshot(doc, snapshot), std::nullopt);

  ApprovalsSnapshot other = snapshot;
  other.approvals[0].allowed_values.push_back("more");
  EXPECT_EQ(check_approvals_snapshot(doc, other), SnapshotCheckFailure::SignedSomethingElse);

  SignedDoc forged = doc;
  forged.payload = canonical_json(approvals_snapshot_json(other));
  EXPECT_EQ(check_approvals_snapshot(forged, other), SnapshotCheckFailure::BadSignature);

  EXPECT_EQ(snapshot_check_name(SnapshotCheckFailure::BadSignature), "BadSignature");
  EXPECT_EQ(snapshot_check_name(SnapshotCheckFailure::SignedSomethingElse), "SignedSomethingElse");
}

}  // namespace
}  // namespace korva
