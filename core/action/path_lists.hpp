#pragma once
// The secret and persistence lists as data: core/config/path-lists.json,
// compiled into the program and read once, on first use. A table that
// cannot be read stops the program then; the tests read it at once.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {

// One row of a list as the table gives it.
struct PathListRow {
  std::string pattern;
  bool contents = false;

  friend bool operator==(const PathListRow&, const PathListRow&) = default;
};

// Both lists, each row in the order the table gives it.
struct PathLists {
  std::vector<PathListRow> secret;
  std::vector<PathListRow> persistence;
};

// Reads the table's text. Each list is a run of groups ({"note", "rows",
// "contents"}); a row must be a lower-case pattern, not empty, with no
// white space at either end and no '/' at the end.
ReadResult<PathLists> read_path_lists(std::string_view text);

// The embedded table, read once; the rows view texts that live as long as
// the program.
const PathLists& path_lists();

}  // namespace korva
