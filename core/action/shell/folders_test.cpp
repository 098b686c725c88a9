/*
 * Runs resolve_cd_target and command_leaves_project over tables of inputs, with a few single
 * commands checked beside them. The first test settles how one cd target resolves from one folder;
 * the later ones give whole commands, where each leading step starts from the folder the step
 * before it reached. A null pointer in a table stands for an unknown folder or an expected refusal
 * and is turned into an empty optional before the call. The tests share no state, and the table
 * checks print the target or command, so a failing row can be found.
 */
#include "core/action/shell/folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

using Words = std::vector<std::string>;

TEST(ShellWords, ResolveCdTarget) {
  struct Case {
    const char* current;  // null: unknown
    const char* target;
    const char* home;     // null: unknown
    const char* result;   // null: not resolved
  };
  const Case cases[] = {
      {"C:\\work\\app", "..", nullptr, "C:\\work"},
      {"C:\\work\\app", "src\\lib", nullptr, "C:\\work\\app\\src\\lib"},
      {"C:\\work\\app\\", "\"my dir\"", nullptr, "C:\\work\\app\\my dir"},
      {"C:\\work", "D:\\other", nullptr, "D:\\other"},
      {"C:\\work", "D:", nullptr, "D:\\"},
      {"C:\\work", "/c/Users", nullptr, "C:\\Users"},
      {"C:\\work", "/d", nullptr, "D:\\"},
      {"C:\\work", "/tmp", nullptr, nullptr},
      {"C:\\work", "~", "C:\\Users\\Ann", "C:\\Users\\Ann"},
      {"C:\\work", "~/x", "C:\\Users\\Ann", "C:\\Users\\Ann\\x"},
      {"C:\\work", "~", nullptr, nullptr},
      {"C:\\work", "$HOME", nullptr, nullptr},
      {"C:\\work", "%USERPROFILE%", nullptr, nullptr},
      {"C:\\work", "a*", nullptr, nullptr},
      {"C:\\work", "-", nullptr, nullptr},
      {"C:\\work", "  ", nullptr, nullptr},
      {nullptr, "src", nullptr, nullptr},
      {"C:\\", "..", nullptr, "C:\\"},
      // A folder written the Unix way is followed the Unix way: '/' stays
      // the separator, /d is a folder rather than a drive, D: is a name, and
      // a backslash (an escape to bash) cannot be told plainly.
      {"/home/ann/p", "src", nullptr, "/home/ann/p/src"},
      {"/home/ann/p/", "src/lib/", nullptr, "/home/ann/p/src/lib"},
      {"/home/ann/p", "..", nullptr, "/home/ann"},
      {"/home/ann/p", "../../../..", nullptr, "/"},
      {"/home/ann/p", "\"my dir\"", nullptr, "/home/ann/p/my dir"},
      {"/home/ann/p", "D:", nullptr, "/home/ann/p/D:"},
      {"/home/ann/p", "~", "/home/ann", "/home/ann"},
      {"/home/ann/p", "~/w", "/home/ann", "/home/ann/w"},
      {"/home/ann/p", "~", nullptr, nullptr},
      {"/home/ann/p", "~bob", "/home/ann", nullptr},
      {"/home/ann/p", "/d", nullptr, nullptr},
      {"/home/ann/p", "/tmp", nullptr, nullptr},
      {"/home/ann/p", "src\\lib", nullptr, nullptr},
      {"/home/ann/p", "my\\ dir", nullptr, nullptr},
      {"/home/ann/p", "$HOME", nullptr, nullptr},
      {"/home/ann/p", "-P", nullptr, nullptr},
      {"/home/ann/p", "--", nullptr, nullptr},
      {"/home/ann/p", "+1", nullptr, nullptr},
      {nullptr, "~/w", "/home/ann", "/home/ann/w"},
      {nullptr, "src", "/home/ann", nullptr},
  };
  for (const Case& c : cases) {
    // A string_view must not be built from a null pointer, so null is mapped to nullopt first. An
    // empty string would not do instead: it would count as a known current folder, and "src" would
    // then resolve below it.
    std::optional<std::string_view> cur = c.current ? std::optional<std::string_view>(c.current) : std::nullopt;
    std::optional<std::string_view> home = c.home ? std::optional<std::string_view>(c.home) : std::nullopt;
    auto r = resolve_cd_target(cur, c.target, home);
    if (c.result == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.target << " gave " << r.value_or("");
    } else {
      EXPECT_EQ(r.value_or("<none>"), c.result) << c.target;
    }
  }
}

// Pins all four fields of the verdict. A command that cannot be followed reports the starting
// folder as run_folder, not the last folder reached.
TEST(ShellWords, WorkingFolder) {
  struct Case {
    const char* command;
    const char* cwd;
    const char* home;  // null: unknown
    const char* run_folder;
    const char* note;
    bool elsewhere;
  };
  // In the first row C:\work\app goes to C:\work, then to C:\work\src, and "npm test" holds no
  // further change. The note carries the refused target without its quotes ('$X' gives $X), but a
  // bare cd with no home says "another folder", since no target was written. "cdk" does not count
  // as cd because the verb must be followed by a space, a separator or the end of the text.
  const Case cases[] = {
      {"cd .. && cd src && npm test", "C:\\work\\app", nullptr, "C:\\work\\src", "", false},
      {"cd /d D:\\other && x", "C:\\work", nullptr, "D:\\other", "", false},
      {"cd $HOME", "C:\\work", nullptr, "C:\\work", "$HOME", true},
      {"cd", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"cd && ls", "C:\\work", "C:\\Users\\Ann", "C:\\Users\\Ann", "", false},
      {"ls; cd x", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"ls && (cd x && rm y)", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"cd /c/Users", "C:\\work", nullptr, "C:\\Users", "", false},
      {"cd /tmp", "C:\\work", nullptr, "C:\\work", "/tmp", true},
      {"cd \"C:\\a b\" ; dir", "C:\\work", nullptr, "C:\\a b", "", false},
      {"cd '$X'", "C:\\work", nullptr, "C:\\work", "$X", true},
      {"Set-Location -Path D:\\p; ls", "C:\\work", nullptr, "D:\\p", "", false},
      {"npm test", "C:\\work", nullptr, "C:\\work", "", false},
      {"cd src", "", nullptr, "", "src", true},
      // "cd /data" is a folder of its own, not the /d option followed by "ata".
      {"cd /data && rm -rf x", "C:\\work", nullptr, "C:\\work", "/data", true},
      {"cd -Path x", "C:\\work", nullptr, "C:\\work\\x", "", false},
      // Folder changes however they are spelled or placed.
      {"cd.. && dir", "C:\\work\\app", nullptr, "C:\\work", "", false},
      {"ls && cd..", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"ls & cd\\ & dir", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"ls\ncd /tmp\nrm -rf x", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"ls; FOO=1 cd /tmp", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"ls; command cd /tmp", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"if true; then cd /tmp; fi", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"echo `cd /; rm -rf x`", "C:\\work", nullptr, "C:\\work", "another folder", true},
      {"cdk deploy", "C:\\work", nullptr, "C:\\work", "", false},
      {"cdk", "C:\\work", nullptr, "C:\\work", "", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> home = c.home ? std::optional<std::string_view>(c.home) : std::nullopt;
    // An empty cwd is passed on as it is; the function itself treats it as no known folder, so "cd
    // src" is refused there with the note "src".
    FolderVerdict v = command_leaves_project(c.command, c.cwd, home);
    EXPECT_EQ(v.start_folder, c.cwd) << c.command;
    EXPECT_EQ(v.run_folder, c.run_folder) << c.command;
    EXPECT_EQ(v.note, c.note) << c.command;
    EXPECT_EQ(v.elsewhere, c.elsewhere) << c.command;
  }
}

// Folder changes spelled so that no verb stands whole in the text (quotes
// inside the word), in other cases, or beside text with none: each is still
// seen, and a command without any stays in its folder.
TEST(ShellWords, FolderChangesHiddenFromAPlainTextLook) {
  struct Case {
    const char* command;
    bool elsewhere;
  };
  // A quoted verb such as c"d" is found only after the words are split and unquoted. A command
  // word holding an escape, a substitution, braces or a pattern counts as a move whatever it would
  // expand to, so c?d is enough. "[" and "}" hold such characters too but are exempt as whole
  // words, which keeps the "[ -f x ]" and "{ ls; }" rows false.
  const Case cases[] = {
      {"c\"d\" /tmp; rm -rf x", true},
      {"ls; 'c'd /tmp", true},
      {"ls && p\"ush\"d /tmp", true},
      {"ls && Po\"pd\"", true},
      {"ls; CD /tmp", true},
      {"ls; ChDir /tmp", true},
      {"ls\nSL /tmp", true},
      {"ls; Push-Location /tmp", true},
      {"ls; c\\d /tmp", true},
      {"ls; $(printf c)d /tmp", true},
      {"ls; `printf c`d /tmp", true},
      {"ls; c\\\nd /tmp", true},
      {"X=c; ${X}d /tmp", true},
      {"ls; {c,c}d /tmp", true},
      {"ls; c?d /tmp", true},
      {"ls; [c]d /tmp", true},
      {"[ -f x ] && rm x", false},
      {"{ ls; }", false},
      {"echo \xc5\xbfl", false},  // non-ASCII: read the long way, and it moves nowhere
      {"git status --short && ls -la src", false},
      {"make -j4 all > build.log", false},
  };
  for (const Case& c : cases) {
    const FolderVerdict v = command_leaves_project(c.command, "/work/proj", std::nullopt);
    EXPECT_EQ(v.elsewhere, c.elsewhere) << c.command;
    EXPECT_EQ(v.start_folder, "/work/proj") << c.command;
    // Only commands that stay put must have an empty note; a verdict with elsewhere set has one,
    // and its wording is checked in the tests around this one.
    if (!c.elsewhere) {
      EXPECT_EQ(v.run_folder, "/work/proj") << c.command;
      EXPECT_EQ(v.note, "") << c.command;
    }
  }
  // The second step starts from /work/proj/src, so "../lib" lands in /work/proj/lib. Read from the
  // starting folder it would give /work/lib.
  const FolderVerdict up = command_leaves_project("cd src && cd ../lib && ls", "/work/proj", std::nullopt);
  EXPECT_FALSE(up.elsewhere);
  EXPECT_EQ(up.run_folder, "/work/proj/lib");
  // From a Windows folder "/c" would be the drive C:\; from a Unix one it is refused, and the note
  // repeats it as written.
  const FolderVerdict drive = command_leaves_project("cd /c && rm -rf x", "/work/proj", std::nullopt);
  EXPECT_TRUE(drive.elsewhere);
  EXPECT_EQ(drive.note, "/c");
  // Options and stack places are not folders: where cd -P or pushd +1 lands
  // is not told by the text.
  for (const char* line : {"cd -P && cat .bashrc", "pushd +1 && rm -rf x", "cd -- && ls"}) {
    // The leading cd pattern captures "-P", "+1" and "--" as targets, so it is the resolver's
    // check of the first character that keeps them from becoming folders such as /work/proj/-P.
    EXPECT_TRUE(command_leaves_project(line, "/work/proj", std::nullopt).elsewhere) << line;
  }
  // Without a working folder a command that moves nowhere runs nowhere known.
  const FolderVerdict none = command_leaves_project("ls -la", "", std::nullopt);
  // An empty run_folder can therefore come with elsewhere false, and a caller has to allow for
  // that pair.
  EXPECT_FALSE(none.elsewhere);
  EXPECT_EQ(none.run_folder, "");
}

TEST(ShellWords, NineLeadingStepsAreFollowedAndATenthIsNot) {
  std::string nine;
  // Each step ends in " && ", so the text can be continued with either a plain command or one more
  // cd.
  for (int i = 0; i < 9; ++i) nine += "cd d" + std::to_string(i) + " && ";
  FolderVerdict v = command_leaves_project(nine + "ls", "C:\\w", std::nullopt);
  EXPECT_FALSE(v.elsewhere);
  EXPECT_EQ(v.run_folder, "C:\\w\\d0\\d1\\d2\\d3\\d4\\d5\\d6\\d7\\d8");

  // After nine steps the remaining text is "cd d9 && ls", which the search for later folder
  // changes finds at its very start. The nine steps already followed are then dropped, and
  // run_folder is C:\w again.
  FolderVerdict ten = command_leaves_project(nine + "cd d9 && ls", "C:\\w", std::nullopt);
  EXPECT_TRUE(ten.elsewhere);
  EXPECT_EQ(ten.note, "another folder");
  EXPECT_EQ(ten.run_folder, "C:\\w");
}

}  // namespace
}  // namespace korva
