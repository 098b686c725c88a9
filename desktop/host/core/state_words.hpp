#pragma once
// The words for the state the service is in, one table for the page and the
// tray. The page's table (desktop/web/src/frame/state-words.json) is
// compiled in when the program is built, so the tray's tooltip and the
// page's status chip can never name different states.

#include <span>
#include <string_view>

namespace korva {

struct StateWordsRow {
  // "running", "asking", "second" (only asks that wait for a second
  // holder's key are open), "paused", "stopped" or "down" (the service does
  // not answer).
  std::string_view state;
  // The page's word for the state, as its status chip shows it.
  std::string_view word;
  // The tray's tooltip in that state.
  std::string_view tray;
};

// The rows in the order above.
std::span<const StateWordsRow> state_words_table();

// The row of a state; the row of "down" for any other name.
const StateWordsRow& state_words(std::string_view state);

}  // namespace korva
