/*
 * Builds fixed payloads for a day, a week and a month and turns a payload into a signed record.
 * The three builders share one path: header lays down the period, the builder adds its own
 * members, and add_summary fills in the counts. sign_sample then signs the canonical text and
 * derives the kind, label and hash from the same payload. A test that edits a payload must sign it
 * again, since nothing here updates an existing record.
 */
#include "testing/proof_records.hpp"

#include <cstdio>

#include "core/foundation/codec.hpp"
#include "core/proof/report_text.hpp"

namespace korva::testing {

namespace {

// The end is exclusive, so seconds is a plain difference: the day sample gives 1741392000 -
// 1741305600 = 86400. Both offsets are 0, so the periods begin and end at midnight UTC.
Json header(std::string_view kind, std::int64_t from, std::int64_t to) {
  Json p = Json::object();
  p.set("kind", kind);
  p.set("version", 1);
  p.set("from", from);
  p.set("to", to);
  p.set("seconds", to - from);
  p.set("utc_offset_start", 0);
  p.set("utc_offset_end", 0);
  p.set("limit_en", kPrintedLimit);
  return p;
}

Json counts3(std::string_view k1, std::uint64_t v1, std::string_view k2, std::uint64_t v2, std::string_view k3,
             std::uint64_t v3) {
  Json o = Json::object();
  o.set(k1, v1);
  o.set(k2, v2);
  o.set(k3, v3);
  return o;
}

Json counts2(std::string_view k1, std::uint64_t v1, std::string_view k2, std::uint64_t v2) {
  Json o = Json::object();
  o.set(k1, v1);
  o.set(k2, v2);
  return o;
}

// Writes into p in place. Sequence numbers start at 1, so the last one equals the entry count: 12
// allowed, 3 asked and 0 stopped give entries, last_seq and head.seq of 15.
void add_summary(Json& p, std::uint64_t allowed, std::uint64_t asked, std::uint64_t stopped) {
  Json log = Json::object();
  log.set("entries", allowed + asked + stopped);
  log.set("first_seq", 1);
  log.set("last_seq", allowed + asked + stopped);
  Json head = Json::object();
  head.set("seq", allowed + asked + stopped);
  head.set("hash", std::string(64, 'c'));
  log.set("head", head);
  p.set("log", log);
  p.set("totals", counts3("allowed", allowed, "asked", asked, "stopped", stopped));
  p.set("answers", counts3("yes", 2, "always", 1, "no", 1));
  p.set("money_actions", counts3("let_through", 0, "asked", 1, "refused", 0));
  // These figures are constants and do not follow the arguments. Their sums, 9 + 3 allowed and 2 +
  // 1 asked, match the 12 and 3 that the day and month samples pass in.
  Json assistants = Json::array();
  Json a = counts3("allowed", 9, "asked", 2, "stopped", 0);
  a.set("id", "claude-code");
  a.set("name_en", "Claude Code");
  assistants.push_back(a);
  Json b = counts3("allowed", 3, "asked", 1, "stopped", 0);
  b.set("id", "odd");
  b.set("name_en", "Helper (beta) \\ night");
  assistants.push_back(b);
  p.set("assistants", assistants);
  p.set("stopped_by", Json::object());
  Json passes = counts3("created", 1, "cancelled", 0, "used", 1);
  passes.set("calls_allowed", 2);
  passes.set("calls_asked", 0);
  passes.set("calls_refused", 0);
  p.set("passes", passes);
  Json stops = Json::object();
  stops.set("count", 0);
  stops.set("at", Json::array());
  p.set("stops", stops);
}

// Lists count consecutive days from first. There is no rollover into the next month, so first +
// count - 1 must be a real day of this one.
Json day_entries(std::int64_t year, std::int64_t month, int first, int count) {
  Json days = Json::array();
  for (int d = first; d < first + count; ++d) {
    Json e = Json::object();
    char label[16];
    std::snprintf(label, sizeof label, "%04lld-%02lld-%02d", static_cast<long long>(year),
                  static_cast<long long>(month), d);
    e.set("date", label);
    // Even days get null and odd days the hash of their date text, so both forms occur: the week
    // from the 3rd to the 9th has four hashes and three nulls.
    e.set("sha256", d % 2 == 0 ? Json(nullptr) : Json(sha256_hex(std::string_view(label))));
    days.push_back(e);
  }
  return days;
}

}  // namespace

// The result is dereferenced unchecked, so sha256 must hold a full hex digest, as sign_sample
// leaves it.
HashBytes SampleProof::hash() const { return *hash_bytes_from_hex(sha256); }

ReportRecord SampleProof::view() const { return ReportRecord{kind, label, sha256, doc.pubkey, payload}; }

Json sample_day_payload() {
  Json p = header(kProofKindDay, 1741305600, 1741392000);
  p.set("date", "2025-03-07");
  p.set("prev_day_sha256", nullptr);
  add_summary(p, 12, 3, 0);
  return p;
}

Json sample_week_payload() {
  Json p = header(kProofKindWeek, 1740960000, 1741564800);
  p.set("week", "2025-W10");
  p.set("monday", "2025-03-03");
  p.set("sunday", "2025-03-09");
  p.set("days", day_entries(2025, 3, 3, 7));
  p.set("prev_week_sha256", nullptr);
  add_summary(p, 40, 7, 2);
  return p;
}

Json sample_month_payload() {
  Json p = header(kProofKindMonth, 1740787200, 1743465600);
  p.set("month", "2025-03");
  p.set("first_day", "2025-03-01");
  p.set("last_day", "2025-03-31");
  p.set("days", day_entries(2025, 3, 1, 31));
  p.set("prev_month_sha256", nullptr);
  add_summary(p, 12, 3, 0);
  Json deciders = Json::object();
  deciders.set("this_device", counts2("yes", 3, "no", 1));
  Json phones = Json::array();
  Json phone = counts2("yes", 1, "no", 0);
  phone.set("device", "0a1b2c3d");
  phones.push_back(phone);
  deciders.set("phones", phones);
  // The outcomes add up to the need: 1 given + 0 refused + 1 expired = 2.
  Json second_key = counts3("needed", 2, "given", 1, "refused", 0);
  second_key.set("expired", 1);
  deciders.set("second_key", second_key);
  p.set("deciders", deciders);
  Json agents = Json::object();
  agents.set("covered", 2);
  agents.set("watching", 1);
  p.set("agents", agents);
  Json chain = Json::object();
  // Both ends count, so 101 to 115 is 15 entries, the same as 12 + 3 + 0 in the summary.
  chain.set("from_seq", 101);
  chain.set("to_seq", 115);
  chain.set("unbroken", true);
  p.set("chain", chain);
  return p;
}

// A kind that is neither day nor month is read as a week, so its label comes from "week".
SampleProof sign_sample(Json payload, const OwnerKey& key) {
  SampleProof s;
  s.doc = sign_canonical(key, canonical_json(payload));
  s.kind = json_str_ref(payload, "kind");
  if (s.kind == kProofKindDay) {
    s.label = json_str_ref(payload, "date");
  } else if (s.kind == kProofKindMonth) {
    s.label = json_str_ref(payload, "month");
  } else {
    s.label = json_str_ref(payload, "week");
  }
  // The hash covers the exact text that was signed, not a second rendering of the payload.
  s.sha256 = sha256_hex(s.doc.payload);
  // The move comes last because the signature, kind and label are all read from payload above.
  s.payload = std::move(payload);
  return s;
}

}  // namespace korva::testing
