#pragma once
// The words of an exported proof report. The HTML page and the PDF page say
// the same things in the same words, so both take their texts from here: the
// facts of a month report, the lines of a day or week report, the two columns
// of what a month report shows and does not, the cover for an audience, the
// dates and month names, and the word wrap the PDF uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/proof/checked_proof.hpp"

namespace korva {

// Who a month report's cover speaks to.
enum class Audience : std::uint8_t { Yourself, Client, Insurer, Auditor };

// What a report is drawn from: a record that has passed its check. The
// payload is borrowed and must outlive the view.
struct ReportRecord {
  std::string_view kind;    // the full kind text
  std::string_view label;   // the record's date, week or month
  std::string_view sha256;  // the record's fingerprint, 64 hex digits
  std::string_view signer;  // the envelope's public key as stored
  const Json& payload;
};

// One row of a month report's facts table.
struct ReportRow {
  std::string th;
  std::string td;
  std::string small;  // a remark; empty for none

  friend bool operator==(const ReportRow&, const ReportRow&) = default;
};

inline constexpr std::string_view kLeftColumnHeading = "What this report shows";
inline constexpr std::string_view kLeftColumnText =
    "That these counts come from a record that was signed entry by entry and not changed afterwards, and "
    "that risky actions waited for a person\u2019s answer.";
inline constexpr std::string_view kRightColumnHeading = "What it does not show";
inline constexpr std::string_view kRightColumnText =
    "What the actions were about, any amount or account, or that every Agent on the device was covered. "
    "It is evidence of a routine, not a certificate.";
inline constexpr std::string_view kCoverNote =
    "This cover sentence was chosen when the page was made. It is not part of the signed record.";
// The limit every record states and every report prints.
inline constexpr std::string_view kPrintedLimit = kProofLimitEn;

// "January" to "December"; numbers below 1 give January, above 12 December.
std::string_view month_name(std::int64_t month);
// "Jan" to "Dec", with the same bounds.
std::string_view short_month_name(std::int64_t month);
// "March 2025" for the label 2025-03; the label itself when it is not one.
std::string month_heading(std::string_view month_label);
// The month a cover sentence names: the label's month, January when the
// label is not a month label.
std::string_view label_month_name(std::string_view month_label);
// The day of the month of a date label, 0 when it is not one.
std::int64_t day_of_month(std::string_view date_label);
// "4 Mar 2025" for the label 2025-03-04; the label itself when it is not one.
std::string short_date(std::string_view date_label);

std::string_view cover_title(Audience audience);
std::string cover_sentence(Audience audience, std::string_view month);

// The six rows of a month report's facts table.
std::vector<ReportRow> month_rows(const ReportRecord& record);
// The lines of a day or week report: the title, the period, then the counts;
// an empty text is a blank line.
std::vector<std::string> period_lines(const ReportRecord& record);

// Splits the text into words at runs of Unicode white space and fills lines
// of at most `width` bytes; a longer word stands alone, unbroken.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

}  // namespace korva
