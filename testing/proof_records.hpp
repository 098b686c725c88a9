#pragma once
// Small signed proof records for the report tests: a day, a week and a month
// with every member the reports read, signed by a test key. Tests change a
// member of the payload and sign again to show one case.

#include <cstdint>
#include <string>

#include "core/foundation/json.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/proof/lightprint.hpp"
#include "core/proof/report_text.hpp"

namespace korva::testing {

// A signed record with the facts a report is drawn from. The view borrows
// the payload, so the record must outlive it.
struct SampleProof {
  SignedDoc doc;
  Json payload;
  std::string kind;
  std::string label;
  std::string sha256;

  HashBytes hash() const;
  ReportRecord view() const;
};

// Day 2025-03-07 with two assistants, one named with "(", ")" and "\".
Json sample_day_payload();
// Week 2025-W10 (Monday 3 March 2025).
Json sample_week_payload();
// March 2025: 31 days, 12 went fine, 3 asked, 0 stopped; a second key needed
// twice; one phone; `agents` present.
Json sample_month_payload();

// Signs the canonical text of the payload with the key; kind and label are
// read from the payload.
SampleProof sign_sample(Json payload, const OwnerKey& key);

}  // namespace korva::testing
