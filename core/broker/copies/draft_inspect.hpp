#pragma once
// Reading a raw mail draft for the person: who it goes to, its subject, and
// which outside hosts its text would load images and other resources from
// when it is opened. Inspection runs on the connection thread of every draft
// an agent writes, so it never fails and its work is bounded: a message that
// cannot be read gives an empty record, not an error.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva {

// At most this many hosts are kept, the first ones in byte order.
inline constexpr std::size_t kDraftImageHosts = 10;
// A subject is cut to this many characters.
inline constexpr std::size_t kDraftSubjectChars = 200;
// Multipart parts are opened this many levels deep at most.
inline constexpr int kDraftDeepestMultipart = 5;

struct DraftMeta {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  // Lower-cased host names, sorted by bytes, without repeats, at most 10.
  std::vector<std::string> images;

  friend bool operator==(const DraftMeta&, const DraftMeta&) = default;
};

// Head and body of a message or part: cut at the first CR LF CR LF when the
// text holds one, else at the first LF LF; with neither, all is head.
std::pair<std::string_view, std::string_view> split_head_body(std::string_view text);

// The headers of a head, in order: (name trimmed and lower-cased, value
// trimmed). A line that starts with a blank or a tab continues the header
// before it (one blank, then the line trimmed); other lines without ":" are
// skipped.
std::vector<std::pair<std::string, std::string>> parse_mime_headers(std::string_view head);

// The bare addresses of an address header, in order. Items are split at ","
// and ";" outside double quotes and angle brackets; an item's address is
// the text between its angle brackets, or the whole trimmed item when it has
// none; only addresses holding "@" are kept.
std::vector<std::string> parse_address_list(std::string_view value);

// Adds to `hosts` the outside hosts the text parts of one part refer to,
// opening multipart parts up to six levels deep. `depth` is 0 for the
// message itself.
void walk_mime_part(std::string_view head, std::string_view body, std::set<std::string>& hosts, int depth);

// The whole record of one raw message (UTF-8 text).
DraftMeta inspect_draft(std::string_view raw);

}  // namespace korva
