#pragma once
// One reading of a call's parameters. The decision judges the parameters
// the broker reads; the service acts on the parameters it reads. Wherever
// the two could differ the call is refused before anyone is asked and
// before anything is sent: a form or query key given twice (services
// differ in whether the first or the last counts), a ';' in a form or query
// piece (some readers split there, others do not), a key given both in the
// query and in the body with two texts, and a JSON object that gives one
// key twice.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

enum class ReadingFault {
  RepeatedKey,   // a form, query or JSON key given more than once
  SplitPiece,    // a ';' inside a form or query piece
  QueryAndBody,  // one key in the query and in the body, with two texts
};

// The "&"-separated pieces of a form or query text, empty pieces skipped,
// each split at its first '=' (none: the value is empty), both sides
// decoded with form_decode.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

// A key written as a list ("name[]"), which every reader takes as one list
// of all its values, so it may be given more than once.
bool list_key(std::string_view key);

// The fault of a form or query text read alone: a repeated key (list keys
// aside) or a ';' in any piece. Pieces whose key is one of `ignored` are
// passed over (the stand-in's query parameter, which never goes upstream).
std::optional<ReadingFault> form_fault(std::string_view text, const std::vector<std::string>& ignored = {});

// '+' as a blank, '%' with two hexadecimal digits as that byte, any other
// '%' as it is; the bytes read as UTF-8 with broken sequences replaced.
std::string form_decode(std::string_view text);

// The body as form fields (an object of texts; a list key, "name[]", holds
// the array of its values) when the content type starts with
// "application/x-www-form-urlencoded"; otherwise the body read as JSON, and
// null when it does not read. None when a form key other than a list key is
// given more than once: services differ in which one they take, so such a
// body has no one reading.
std::optional<Json> form_or_json_body(std::string_view body, std::string_view content_type);

// Whether an object anywhere in the value gives one key twice.
bool json_has_repeated_key(const Json& value);

// The fault of a whole call: its query (the text after the first '?'), its
// body read as a form when the content type says so and as JSON otherwise
// (a body that is neither has no keys to compare), and the keys they share
// with two texts (a JSON string compared by its own text, a JSON number by
// its compact text; a list, an object, a truth value or null never reads
// as the query's text).
// The stand-in's "access_token" query parameter is left out.
std::optional<ReadingFault> call_reading_fault(std::string_view query, std::string_view body,
                                               std::string_view content_type);

}  // namespace korva
