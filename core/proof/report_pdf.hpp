#pragma once
// The PDF page of an exported proof record: one A4 page in PDF 1.4, written
// by hand from text with the two standard fonts, no embedded font and no
// compression. It says what the HTML page says. Every line is measured with
// the fonts' standard widths and wrapped to the room it has, so no text runs
// into the picture, the signature box, another line or off the page.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/signed_doc.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/lightprint.hpp"
#include "core/proof/report_text.hpp"

namespace korva {

// The text in WinAnsiEncoding, the encoding both page fonts name: every
// character that the encoding has (ASCII from the blank up, the Latin-1
// letters and signs, and the typographic marks such as · ’ “ ” … –
// — €) becomes its one-byte code; every other character, control
// characters included, becomes one "?", and so does each byte that does not
// belong to valid UTF-8.
std::string pdf_win_ansi(std::string_view text);

// The two standard fonts of the page.
enum class PdfFont : std::uint8_t { Helvetica, Courier };

// The width, in points at `size`, of text in WinAnsiEncoding as the font's
// standard metrics give it. PDF readers draw the standard fonts with these
// widths, so a line measured here takes this room on the page.
double pdf_text_width(std::string_view win_ansi, PdfFont font, double size);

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
