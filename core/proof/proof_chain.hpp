#pragma once
// How stored records hang together: each record of a kind names the one
// before it by its SHA-256, and a week or month names the day records it was
// made from. The service's check of the proof folder and the korva tool's
// check of one saved record both judge the links here.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/proof/checked_proof.hpp"

namespace korva {

// A record that holds, under the label of its file.
struct LabelledRecord {
  std::string label;
  CheckedProof record;
};

// The payload member that links a record to the one before it of its kind:
// "prev_day_sha256", "prev_month_sha256", or "prev_week_sha256" for every
// other kind text.
std::string_view proof_link_member(std::string_view kind);

// Whether `after` names `before` as the record before it.
bool proof_record_follows(const LabelledRecord& before, const LabelledRecord& after, std::string_view kind);

// One problem text for each record of the list (one kind, in label order)
// that does not follow the record before it in the list:
// "<kind> <label>: it does not follow <kind> <label>", for days followed by
// " (a record was removed, replaced or changed)".
void check_proof_links(const std::vector<LabelledRecord>& list, std::string_view kind,
                       std::vector<std::string>& problems);

// One problem text for each day a week or month record lists with a digest
// other than the day record's digest in `day_hashes` (label to SHA-256):
// "<word> <label>: day <date> is not the record it was made from". Days not
// in the map are not judged.
void check_days_inside(const std::vector<LabelledRecord>& list, std::string_view word,
                       const std::map<std::string, std::string, std::less<>>& day_hashes,
                       std::vector<std::string>& problems);

}  // namespace korva
