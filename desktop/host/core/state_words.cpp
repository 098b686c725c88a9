#include "desktop/host/core/state_words.hpp"

namespace korva {

const StateWordsRow& state_words(std::string_view state) {
  const std::span<const StateWordsRow> rows = state_words_table();
  for (const StateWordsRow& row : rows) {
    if (row.state == state) return row;
  }
  // A state the table does not know is no state Korva can vouch for.
  return rows.back();
}

}  // namespace korva
