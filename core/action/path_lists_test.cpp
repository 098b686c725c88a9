/*
 * Checks the path table from both sides: the embedded one must read and reach the rules unchanged,
 * and small broken ones must be refused with an exact message. The first test parses the embedded
 * text itself and then compares the result with the shared lists, the rule spans and the folder
 * names. The second runs read_path_lists() on texts written in place, so it does not depend on
 * what the embedded table holds.
 */
#include "core/action/path_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/config/embedded.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

TEST(PathLists, EmbeddedTableReadsAndFeedsTheRules) {
  const auto text = embedded_file("config/path-lists.json");
  ASSERT_TRUE(text.has_value());
  // Without two bytes the subtraction below would wrap round and substr would throw. The ending
  // check then catches a table that was cut short or had bytes added after its last newline.
  ASSERT_GE(text->size(), 2u);
  EXPECT_EQ(text->substr(text->size() - 2), "}\n");
  // Read directly before path_lists() is called: a bad table then fails here with its error text,
  // whereas path_lists() would end the whole test program.
  const auto read = read_path_lists(*text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  const PathLists& lists = path_lists();
  EXPECT_EQ(read->secret, lists.secret);
  EXPECT_EQ(read->persistence, lists.persistence);

  // The rules path classification uses are the table's rows, in order.
  const auto same = [](std::span<const PathRule> rules, const std::vector<PathListRow>& rows) {
    // The sizes are compared first because the loop indexes both sequences by the length of rows.
    if (rules.size() != rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rules[i].pattern != rows[i].pattern || rules[i].contents != rows[i].contents) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(secret_path_rules(), lists.secret));
  EXPECT_TRUE(same(persistence_path_rules(), lists.persistence));

  // A group's contents flag reaches each of its rows; rows without it
  // name only themselves.
  const auto row = [](const std::vector<PathListRow>& rows, std::string_view pattern) -> const PathListRow* {
    // Patterns are compared as plain text, so a '*' in the name looked up must stand in the table
    // as well.
    for (const PathListRow& r : rows) {
      if (r.pattern == pattern) return &r;
    }
    return nullptr;
  };
  // ASSERT leaves the test when the row is absent, so the null pointer is not dereferenced on the
  // next line. The pairs below work the same way.
  ASSERT_NE(row(lists.secret, "**/.ssh"), nullptr);
  EXPECT_TRUE(row(lists.secret, "**/.ssh")->contents);
  ASSERT_NE(row(lists.secret, "**/.env"), nullptr);
  EXPECT_FALSE(row(lists.secret, "**/.env")->contents);
  ASSERT_NE(row(lists.persistence, "**/etc/cron*"), nullptr);
  EXPECT_TRUE(row(lists.persistence, "**/etc/cron*")->contents);
  ASSERT_NE(row(lists.persistence, "**/.bashrc"), nullptr);
  EXPECT_FALSE(row(lists.persistence, "**/.bashrc")->contents);
  const std::vector<std::string> folders = secret_folder_names();
  EXPECT_NE(std::find(folders.begin(), folders.end(), ".config/gcloud"), folders.end());
  EXPECT_EQ(std::find(folders.begin(), folders.end(), ".env"), folders.end());
}

// A broken table is refused with the place and the reason, so that the
// program stops when it first reads it instead of matching nothing.
TEST(PathLists, BrokenTablesAreRefused) {
  // A table text and the whole message its refusal must carry.
  struct Case {
    const char* text;
    const char* message;
  };
  // Each text has one thing wrong, so the message can only come from that. In the backslash case
  // the raw string holds a JSON escape for a single backslash, and the message shows it escaped
  // again, which takes four in an ordinary C++ literal.
  const Case cases[] = {
      {R"({"persistence": []})", "missing field `secret`"},
      {R"({"secret": []})", "missing field `persistence`"},
      {R"({"secret": [{"note": "n"}], "persistence": []})", "missing field `rows`"},
      {R"({"secret": [{"rows": ["**/.env"]}], "persistence": []})", "missing field `note`"},
      {R"({"secret": [{"note": "n", "rows": "**/.env"}], "persistence": []})",
       "invalid type: string \"**/.env\", expected a sequence"},
      {R"({"secret": [{"note": "n", "contents": "yes", "rows": []}], "persistence": []})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"secret": [], "persistence": [{"note": "n", "rows": ["**/.Bashrc"]}]})",
       "invalid value: string \"**/.Bashrc\", expected a lower-case path pattern with '/' between parts"},
      {R"({"secret": [{"note": "n", "rows": [""]}], "persistence": []})",
       "invalid value: string \"\", expected a lower-case path pattern with '/' between parts"},
      {R"({"secret": [{"note": "n", "rows": ["**/.ssh/"]}], "persistence": []})",
       "invalid value: string \"**/.ssh/\", expected a lower-case path pattern with '/' between parts"},
      {R"({"secret": [{"note": "n", "rows": [" **/.ssh"]}], "persistence": []})",
       "invalid value: string \" **/.ssh\", expected a lower-case path pattern with '/' between parts"},
      {R"({"secret": [{"note": "n", "rows": ["**\\.ssh"]}], "persistence": []})",
       "invalid value: string \"**\\\\.ssh\", expected a lower-case path pattern with '/' between parts"},
      {R"({"secret": [{"note": "n", "rows": [7]}], "persistence": []})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const Case& c : cases) {
    const auto read = read_path_lists(c.text);
    // error() may only be used when no value is held, so a table that is wrongly accepted has to
    // end the test here.
    ASSERT_FALSE(read.has_value()) << c.text;
    // Only the message is compared; the position stored in the error is not checked.
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
  // Notes beside the lists, and groups in any number, are read.
  const auto read = read_path_lists(
      R"({"_comment": "x", "secret": [{"note": "a", "rows": ["**/a"]}, {"note": "b", "contents": true, "rows": ["**/b", "**/c"]}], "persistence": []})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->secret, (std::vector<PathListRow>{{"**/a", false}, {"**/b", true}, {"**/c", true}}));
  // An empty list is valid as long as its key is present; leaving the key out is one of the
  // refused cases above.
  EXPECT_TRUE(read->persistence.empty());
}

}  // namespace
}  // namespace korva
