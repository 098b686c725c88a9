#pragma once
// The HTML page of an exported proof record: a readable summary, the record
// picture, the signature facts, the printed limit and the whole signed record,
// offered as a link that saves the record file and shown in a folded block,
// so that the page can be checked again offline. The page runs no script and
// loads nothing else.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/signed_doc.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/lightprint.hpp"
#include "core/proof/report_text.hpp"

namespace korva {

// Replaces "&", "<", ">" and the double quote; nothing else.
std::string html_escape(std::string_view text);

// One line of a day or week report: the heading, the period, a paragraph, or
// a spacer for an empty line. A paragraph's leading blanks, which indent it,
// are written as non-breaking spaces so that the browser keeps them.
std::string html_line(std::size_t index, std::string_view text);

// The record picture as one SVG element, 200 units square.
std::string svg_picture(const HashBytes& h);

// The page of a record that has passed its check. `key_compared` tells
// whether the signer was compared with a known key (the page then says it was
// signed by this computer's key); `hash` is the record's fingerprint as bytes.
std::string html_page(const SignedDoc& doc, const ReportRecord& record, const HashBytes& hash, bool key_compared,
                      std::optional<Audience> audience);

// The page of a record that has passed its check. A fingerprint that is not
// 64 hex digits cannot be drawn and fails as Malformed("sha256").
std::expected<std::string, ProofCheckError> html_report(const SignedDoc& doc, const CheckedProof& record,
                                                        bool key_compared, std::optional<Audience> audience);

// The page of a stored record: the record is checked first (against the
// expected signer key when one is given), and a record that does not hold
// gives the reason instead of a page. The page says the record was signed by
// this computer's key only when a key was given to compare with.
std::expected<std::string, ProofCheckError> html_report(const SignedDoc& doc,
                                                        std::optional<std::string_view> expected_key,
                                                        std::optional<Audience> audience);

}  // namespace korva
