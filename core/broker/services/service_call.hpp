#pragma once
// What a brokered call does, in the terms the service's decision route
// understands: a tool name, the tool's input, the effect it leaves and the
// kind of undo handle it can produce. Five web services are read from their
// own API paths (mail "gmail", documents "docs", file storage "drive",
// advertising "meta", payments "stripe"); a service id that names an
// exchange profile is read by the exchange classifier; everything else, and
// every call no table row knows, gets a generic name and is marked as not
// recognised. Classification never fails: bad paths, absent fields and
// amounts that do not read all come out as a call, never as an error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/broker/call/classified_call.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// The documents edit requests the scan does not report, in this order.
inline constexpr std::string_view kKnownDocRequests[] = {
    "insertText",           "deleteContentRange",    "replaceAllText",
    "updateTextStyle",      "updateParagraphStyle",  "createParagraphBullets",
    "deleteParagraphBullets", "insertPageBreak",     "insertSectionBreak",
    "insertTable",          "insertTableRow",        "insertTableColumn",
    "deleteTableRow",       "deleteTableColumn",     "updateTableCellStyle",
    "updateTableRowStyle",  "updateTableColumnProperties", "mergeTableCells",
    "unmergeTableCells",    "pinTableHeaderRows",    "createNamedRange",
    "deleteNamedRange",     "replaceNamedRangeContent", "updateDocumentStyle",
    "updateSectionStyle",   "createHeader",          "deleteHeader",
    "createFooter",         "deleteFooter",          "createFootnote",
    "deletePositionedObject"};

// Classifies one call. The path is the service's own API path with its
// query (what follows "/<service>" in the broker request); it is read with
// normalize_broker_path, and one that does not read is classified as the
// fallback for the path "/refused". The method is compared exactly.
ClassifiedCall classify_service_call(std::string_view service, std::string_view method, std::string_view path,
                                     const Json& body);

// The generic call: "mcp__<service>__call_unlisted_" and a short digest of
// the method and the path (with its query); input {"method", "path",
// "body"} with the body's members as the person is shown them (long texts
// and nested values cut); not known.
ClassifiedCall fallback_call(std::string_view service, std::string_view method, std::string_view path,
                             const Json& body);
std::string fallback_tool_name(std::string_view service, std::string_view method, std::string_view path);

// A whole amount in the currency's smallest unit: an integer JSON number
// within 64 signed bits, or a JSON text that, trimmed of white space, is
// such an integer in decimal with an optional sign. None for anything else
// (fractions, floats, other texts, larger numbers, absent).
std::optional<std::int64_t> json_amount(const Json* value);

// The recipients of a raw mail message (base64 of either alphabet) as the
// To, Cc and Bcc headers name them, folded lines joined, each address taken
// from between angle brackets when it has them; joined with ", ". The empty
// text when the value is not text or does not decode.
std::string mail_recipients(const Json* raw);

struct DocsEditScan {
  std::vector<std::string> hosts;           // hosts of "...uri" members, in order found
  std::vector<std::string> unlisted_kinds;  // request kinds outside kKnownDocRequests

  friend bool operator==(const DocsEditScan&, const DocsEditScan&) = default;
};

// Scans a documents batchUpdate body: the request kinds it holds that are
// not known plain edits ("?" for a body without a request list and for each
// request that is not an object), and every host that a member whose name
// ends in "uri" (any case) points at; a text that is no address with a host
// counts with its first 60 characters, a value that is neither text nor
// null as "?".
DocsEditScan docs_edit_scan(const Json& body);

// The text before the first ":batchUpdate".
std::string doc_id_of(std::string_view segment);

}  // namespace korva
