/*
 * Reads the embedded JSON table of path patterns and serves it as rule lists and as folder names.
 * The readers nest as the JSON does: a row is checked as text, a group spreads its flag over its
 * rows, a list joins its groups, and an error found inside is handed outwards. path_lists() runs
 * this once and stops the program on failure. The rule spans and the two folder helpers rest on
 * that one static copy, so callers need no set-up call and must not expect a changed table to be
 * seen later.
 */
#include "core/action/path_lists.hpp"

#include <string>
#include <utility>

#include "core/config/embedded.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

constexpr std::string_view kTablePath = "config/path-lists.json";

// A row is compared with path keys, which are lower case with '/' between
// parts and none at the end: a row that no key can equal would silently
// never match, so it is refused.
bool is_row_pattern(std::string_view p) {
  // The empty test has to come first: front() and back() are undefined on an empty view.
  if (p.empty() || p.back() == '/') return false;
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  if (white(p.front()) || white(p.back())) return false;
  // White space inside a row is allowed, and the capitals looked for are the ASCII ones.
  for (const char c : p) {
    if (c == '\\' || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

ReadResult<std::string> read_row(const Json& v) {
  auto text = read_string(v);
  if (!text) return text;
  if (!is_row_pattern(*text)) {
    return std::unexpected(ReadError{"invalid value: " + describe_found(v) +
                                         ", expected a lower-case path pattern with '/' between parts",
                                     v.pos(), {}});
  }
  return text;
}

// The flag stands once per group and is copied onto each of its rows, staying false when the group
// leaves it out. The note must be present but is dropped after reading.
ReadResult<std::vector<PathListRow>> read_group(const Json& v) {
  std::string note;
  bool contents = false;
  std::vector<std::string> rows;
  // read_record hands back an error, not a success flag, so a true result here means failure.
  if (auto err = read_record(v, "struct PathGroup",
                             {required("note", note, read_string), defaulted("contents", contents, read_bool),
                              required("rows", rows, [](const Json& x) { return read_list<std::string>(x, read_row); })})) {
    return std::unexpected(std::move(*err));
  }
  std::vector<PathListRow> out;
  out.reserve(rows.size());
  for (std::string& row : rows) out.push_back(PathListRow{std::move(row), contents});
  return out;
}

// Flattens the groups into one list, keeping the order of groups and of rows within them; repeated
// patterns are kept too.
ReadResult<std::vector<PathListRow>> read_list_of_groups(const Json& v) {
  auto groups = read_list<std::vector<PathListRow>>(v, read_group);
  if (!groups) return std::unexpected(std::move(groups.error()));
  std::vector<PathListRow> out;
  for (std::vector<PathListRow>& group : *groups) {
    for (PathListRow& row : group) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

ReadResult<PathLists> read_path_lists(std::string_view text) {
  return read_from_text<PathLists>(text, [](const Json& v) -> ReadResult<PathLists> {
    PathLists lists;
    if (auto err = read_record(v, "struct PathLists",
                               {required("secret", lists.secret, read_list_of_groups),
                                required("persistence", lists.persistence, read_list_of_groups)})) {
      return std::unexpected(std::move(*err));
    }
    return lists;
  });
}

const PathLists& path_lists() {
  // A function-local static is initialised once, even with several threads calling. The
  // dereferences below rely on fatal() not returning.
  static const PathLists lists = [] {
    const auto text = embedded_file(kTablePath);
    if (!text) fatal(std::string(kTablePath) + " is valid: the table is not embedded");
    auto read = read_path_lists(*text);
    if (!read) fatal(std::string(kTablePath) + " is valid: " + read.error().text());
    return std::move(*read);
  }();
  return lists;
}

namespace {

// The rows as the rules of path_class.hpp, viewing the texts of the table
// read once above.
std::vector<PathRule> rules_of(const std::vector<PathListRow>& rows) {
  // The rules point into the strings of rows, so rows must outlive the result and stay unchanged.
  std::vector<PathRule> out;
  out.reserve(rows.size());
  for (const PathListRow& row : rows) out.push_back(PathRule{row.pattern, row.contents});
  return out;
}

}  // namespace

std::span<const PathRule> secret_path_rules() {
  // path_lists() finishes building its static before this one is complete, so at exit the rules
  // are destroyed before the texts they view.
  static const std::vector<PathRule> rules = rules_of(path_lists().secret);
  return rules;
}

std::span<const PathRule> persistence_path_rules() {
  static const std::vector<PathRule> rules = rules_of(path_lists().persistence);
  return rules;
}

std::vector<std::string> secret_folder_names() {
  std::vector<std::string> out;
  for (const PathRule& row : secret_path_rules()) {
    if (row.contents && row.pattern.starts_with("**/")) out.emplace_back(row.pattern.substr(3));
  }
  return out;
}

std::vector<std::vector<std::string>> secret_places_in_folders() {
  std::vector<std::vector<std::string>> out;
  for (const PathRule& row : secret_path_rules()) {
    if (!row.pattern.starts_with("**/")) continue;
    const std::string_view rest = row.pattern.substr(3);
    // A further "**" can stand for any number of folders, so such a row has no fixed list of
    // parts.
    if (rest.find("**") != std::string_view::npos) continue;
    std::vector<std::string> parts;
    // With ".config/gcloud" the slash at 7 gives ".config" and moves at to 8; no slash follows, so
    // the size, 14, ends "gcloud" and at becomes 15, which stops the loop.
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t slash = rest.find('/', at);
      if (slash == std::string_view::npos) slash = rest.size();
      parts.emplace_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    // A file of a single name may lie anywhere (".env", "*.pem"): which
    // folders hold one is not a fact of their names.
    if (parts.size() < 2 && !row.contents) continue;
    out.push_back(std::move(parts));
  }
  return out;
}

}  // namespace korva
