/*
 * Maps proof kinds between enum, full text and short name, picks the label parser for a kind, and
 * renders check errors as text. proof_kind_of and proof_kind_from_short refuse unknown text, while
 * proof_kind_short and proof_label_valid treat it as week, so a caller that must tell unknown
 * kinds apart needs a strict lookup first.
 */
#include "core/proof/checked_proof.hpp"

#include "core/proof/calendar.hpp"

namespace korva {

std::string_view proof_kind_text(ProofKind kind) {
  switch (kind) {
    case ProofKind::Day:
      return kProofKindDay;
    case ProofKind::Week:
      return kProofKindWeek;
    case ProofKind::Month:
      return kProofKindMonth;
  }
  // Reached only by a value outside the three enumerators, for instance one made by a cast from a
  // larger number.
  return kProofKindWeek;
}

std::optional<ProofKind> proof_kind_of(std::string_view kind_text) {
  if (kind_text == kProofKindDay) return ProofKind::Day;
  if (kind_text == kProofKindWeek) return ProofKind::Week;
  if (kind_text == kProofKindMonth) return ProofKind::Month;
  return std::nullopt;
}

std::optional<std::string_view> proof_kind_from_short(std::string_view short_name) {
  if (short_name == "day") return kProofKindDay;
  if (short_name == "week") return kProofKindWeek;
  if (short_name == "month") return kProofKindMonth;
  return std::nullopt;
}

std::string_view proof_kind_short(std::string_view kind_text) {
  if (kind_text == kProofKindDay) return "day";
  if (kind_text == kProofKindMonth) return "month";
  return "week";
}

bool proof_label_valid(std::string_view kind_text, std::string_view label) {
  if (kind_text == kProofKindDay) return parse_date_label(label).has_value();
  if (kind_text == kProofKindMonth) return parse_month_label(label).has_value();
  return parse_iso_week_label(label).has_value();
}

std::string ProofCheckError::text() const {
  switch (kind_) {
    case Kind::BadSignature:
      return "BadSignature";
    case Kind::NotAProof:
      return "NotAProof";
    case Kind::OtherSigner:
      return "OtherSigner";
    case Kind::LogMismatch:
      return "LogMismatch";
    case Kind::Malformed:
      break;
  }
  std::string out = "Malformed(\"";
  for (char c : what_) {
    // Only the quote and the backslash are escaped, so a"b becomes a\"b while control characters
    // go through unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

}  // namespace korva
