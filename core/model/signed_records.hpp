#pragma once
// The canonical forms of the small records that the pass store, the dial,
// grants and saved copies sign. Each writer gives the exact bytes to hand to
// sign_canonical; the canonical writer orders the members, so the field order
// below is only the declared one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/signed_doc.hpp"
#include "core/model/action_kind.hpp"

namespace korva {

// The pass store's counters: a sequence number that rises with every write
// and how often each pass was used.
struct Meta {
  std::uint64_t seq = 0;
  std::map<std::string, std::uint32_t> uses;
};

// Signs the counters that follow `previous_seq`: {seq: previous_seq + 1, uses}.
SignedDoc sign_pass_uses(const OwnerKey& key, std::uint64_t previous_seq,
                         const std::map<std::string, std::uint32_t>& uses);

struct DialSetting {
  std::string dial;
  std::int64_t ts = 0;  // Unix seconds
};

// {"dial":…,"ts":…}
std::string dial_record_json(const DialSetting& setting);

// What a grant allows. An absent limit is written as null.
struct GrantProposal {
  std::vector<ActionKind> verbs;  // written as wire names
  std::vector<std::string> values;
  std::optional<std::int64_t> max_amount;
  std::optional<std::uint32_t> max_uses;
  std::int64_t expires_at = 0;
};

struct GrantRecord {
  std::string id;
  std::string agent_id;
  std::string source;
  std::int64_t created = 0;
  GrantProposal proposal;
};

std::string grant_record_json(const GrantRecord& grant);

// A copy of a document's text kept before a change was written over it.
struct SavedCopy {
  std::string id;
  std::string conn;
  std::string doc_id;
  std::string revision_before;
  std::string revision_after;
  std::string text_sha256;
  std::string text;
  std::int64_t ts = 0;
};

std::string saved_copy_json(const SavedCopy& copy);

}  // namespace korva
