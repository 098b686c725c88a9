#include "core/proof/proof_chain.hpp"

namespace korva {

std::string_view proof_link_member(std::string_view kind) {
  if (kind == kProofKindDay) return "prev_day_sha256";
  if (kind == kProofKindMonth) return "prev_month_sha256";
  return "prev_week_sha256";
}

bool proof_record_follows(const LabelledRecord& before, const LabelledRecord& after, std::string_view kind) {
  const Json* link = after.record.payload.find(proof_link_member(kind));
  return link != nullptr && link->is_string() && link->as_string() == before.record.sha256;
}

void check_proof_links(const std::vector<LabelledRecord>& list, std::string_view kind,
                       std::vector<std::string>& problems) {
  const std::string_view word = proof_kind_short(kind);
  for (std::size_t i = 1; i < list.size(); ++i) {
    const LabelledRecord& a = list[i - 1];
    const LabelledRecord& b = list[i];
    if (proof_record_follows(a, b, kind)) continue;
    std::string text = std::string(word) + " " + b.label + ": it does not follow " + std::string(word) + " " + a.label;
    if (kind == kProofKindDay) text += " (a record was removed, replaced or changed)";
    problems.push_back(std::move(text));
  }
}

void check_days_inside(const std::vector<LabelledRecord>& list, std::string_view word,
                       const std::map<std::string, std::string, std::less<>>& day_hashes,
                       std::vector<std::string>& problems) {
  for (const LabelledRecord& item : list) {
    const Json* days = item.record.payload.find("days");
    if (days == nullptr || !days->is_array()) continue;
    for (const Json& day : days->as_array()) {
      const Json* date = day.find("date");
      const Json* sha = day.find("sha256");
      if (date == nullptr || sha == nullptr || !date->is_string() || !sha->is_string()) continue;
      const auto found = day_hashes.find(date->as_string());
      if (found == day_hashes.end() || found->second == sha->as_string()) continue;
      problems.push_back(std::string(word) + " " + item.record.label + ": day " + date->as_string() +
                         " is not the record it was made from");
    }
  }
}

}  // namespace korva
