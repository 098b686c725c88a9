#pragma once
// The kinds of proof records, and what checking one stored record gives:
// the record that holds, or why it does not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace korva {

// The full kind texts that proof records carry.
inline constexpr std::string_view kProofKindDay = "halvion.korva.proof-day";
inline constexpr std::string_view kProofKindWeek = "halvion.korva.proof-week";
inline constexpr std::string_view kProofKindMonth = "halvion.korva.proof-month";

// The three kinds of record. Records, files and routes carry them as text:
// the full kind above inside a record, the short name ("day", "week",
// "month") in file names, paths and summaries.
enum class ProofKind : std::uint8_t { Day, Week, Month };

// The full kind text of a kind.
std::string_view proof_kind_text(ProofKind kind);
// The kind of a full kind text (exact); none for any other text.
std::optional<ProofKind> proof_kind_of(std::string_view kind_text);

// The full kind text of a short name: "day", "week" and "month" exactly;
// none for anything else, a capital letter included.
std::optional<std::string_view> proof_kind_from_short(std::string_view short_name);
// The short name of a full kind text: "day" and "month" for those kinds,
// "week" for every other text.
std::string_view proof_kind_short(std::string_view kind_text);
// Whether the label is one of the kind: a date label for days, a month label
// for months, an ISO week label for every other kind text.
bool proof_label_valid(std::string_view kind_text, std::string_view label);

// The sentence every record carries in `limit_en`, byte for byte.
inline constexpr std::string_view kProofLimitEn =
    "This record shows what Korva saw and decided. It does not prove that agents did nothing outside "
    "Korva.";

// Why a stored record does not hold.
class ProofCheckError {
 public:
  enum class Kind : std::uint8_t { BadSignature, NotAProof, Malformed, OtherSigner, LogMismatch };

  static ProofCheckError bad_signature() { return ProofCheckError(Kind::BadSignature, {}); }
  static ProofCheckError not_a_proof() { return ProofCheckError(Kind::NotAProof, {}); }
  // `what` names the member that is missing or has the wrong shape.
  static ProofCheckError malformed(std::string what) { return ProofCheckError(Kind::Malformed, std::move(what)); }
  static ProofCheckError other_signer() { return ProofCheckError(Kind::OtherSigner, {}); }
  // Part of the type and its text form; no check gives it.
  static ProofCheckError log_mismatch() { return ProofCheckError(Kind::LogMismatch, {}); }

  Kind kind() const { return kind_; }
  // The member a Malformed error names; empty for the other kinds.
  const std::string& what() const { return what_; }

  // "BadSignature", "NotAProof", "OtherSigner", "LogMismatch", or
  // Malformed("days") with the text quoted and escaped.
  std::string text() const;

  friend bool operator==(const ProofCheckError&, const ProofCheckError&) = default;

 private:
  ProofCheckError(Kind kind, std::string what) : kind_(kind), what_(std::move(what)) {}
  Kind kind_;
  std::string what_;
};

// A record that holds. The caller owns it.
struct CheckedProof {
  std::string label;    // the record's `date`, `week` or `month`
  std::string sha256;   // lower-case hex SHA-256 of the payload text: the record's identity
  std::string signer;   // the envelope's `pubkey` as stored
  Json payload;         // the parsed record
  std::string kind;     // the full kind text
  std::int64_t from = 0;
  std::int64_t to = 0;
};

}  // namespace korva
