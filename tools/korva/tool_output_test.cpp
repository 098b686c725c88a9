// Text from agents and settings files shown on the person's terminal.

#include "tools/korva/tool_output.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(TerminalText, ControlAndInvisibleCharactersAreShownNotObeyed) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"rm -rf build", "rm -rf build"},
      {"ok\x1b[2J\x1b]0;title\x07", "ok\\x1b[2J\\x1b]0;title\\x07"},
      {"line\r\nnext\tend\x7f", "line\\x0d\\x0anext\\x09end\\x7f"},
      {"invoice_\xE2\x80\xAE" "fdp.exe", "invoice_\\u{202e}fdp.exe"},
      {"a\xE2\x80\x8B" "b\xE2\x81\xA6" "c", "a\\u{200b}b\\u{2066}c"},
      // Other characters of the same block stay as they are.
      {"caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D", "caf\xC3\xA9 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace korva
