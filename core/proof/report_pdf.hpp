#pragma once
// The PDF page of an exported proof record: one A4 page in PDF 1.4, written
// by hand from text with the two standard fonts, no embedded font and no
// compression. It says what the HTML page says.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/signed_doc.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/lightprint.hpp"
#include "core/proof/report_text.hpp"

namespace korva {

// Every character from U+007F up becomes one "?", since the standard fonts
// without a named encoding cannot show it. A byte that does not belong to
// valid UTF-8 also becomes "?".
std::string pdf_ascii(std::string_view text);
// Escapes the three delimiters of a PDF string: "\", "(" and ")".
std::string pdf_escape(std::string_view text);

// The record picture as content-stream path operators, 210 points square
// with its top left corner at (335, 770) of the page.
std::string pdf_picture(const HashBytes& h);

// The file's bytes for a record that has passed its check; `key_compared`
// tells whether the signer was compared with a known key.
std::string pdf_page(const ReportRecord& record, const HashBytes& hash, bool key_compared,
                     std::optional<Audience> audience);

// The file of a record that has passed its check. A fingerprint that is not
// 64 hex digits cannot be drawn and fails as Malformed("sha256").
std::expected<std::string, ProofCheckError> pdf_report(const CheckedProof& record, bool key_compared,
                                                       std::optional<Audience> audience);

// The file of a stored record: the record is checked first (against the
// expected signer key when one is given), and a record that does not hold
// gives the reason instead of a file.
std::expected<std::string, ProofCheckError> pdf_report(const SignedDoc& doc,
                                                       std::optional<std::string_view> expected_key,
                                                       std::optional<Audience> audience);

}  // namespace korva
