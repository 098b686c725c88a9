#include "core/action/shell/wrappers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/action/shell/words.hpp"
#include "testing/shell_expect.hpp"

namespace korva {
namespace {

using Words = std::vector<std::string>;
using namespace shell_expect;

TEST(ShellWords, CommandIndexSkipsWrappers) {
  struct Case {
    Words words;
    std::size_t index;
  };
  const Case cases[] = {
      {{"sudo", "-u", "bob", "env", "A=1", "B=2", "timeout", "5", "rm", "x"}, 8},
      {{"npx", "-p", "pkg", "tool"}, 3},
      {{"yarn", "install"}, 0},
      {{"yarn", "dlx", "cowsay"}, 2},
      {{"pnpm", "exec", "--package", "p", "tsc"}, 4},
      {{"bun", "x", "rimraf", "src"}, 2},
      {{"npm", "x", "rimraf"}, 2},
      {{"yarn", "exec", "tsc"}, 2},
      {{"bun", "exec", "x"}, 2},
      {{"npm", "run", "x"}, 0},
      {{"timeout"}, 1},
      {{"timeout", "-s", "KILL"}, 3},
      {{"timeout", "-k", "1"}, 3},
      {{"env", "-i", "A=1", "-x", "cmd"}, 3},  // an option after the assignments is the command
      {{"nice", "-n", "10", "ionice", "-c", "3", "make"}, 6},
      {{"xargs", "-I", "{}", "rm", "{}"}, 3},
      {{"busybox", "rm", "x"}, 1},
      {{"runas", "/user:admin", "/savecred", "cmd"}, 3},
      {{"start", "/b", "", "app"}, 3},
      {{"wsl", "-d", "Ubuntu", "--", "ls"}, 4},
      {{"stdbuf", "-o", "L", "watch", "-n", "1", "date"}, 6},
      {{"nohup", "time", "-f", "%e", "exec", "cmd"}, 5},
      {{"sudo", "-u"}, 2},
      {{}, 0},
      // Shell grammar in front of the real command.
      {{"FOO=1", "BAR+=x", "rm", "-rf", "/"}, 2},
      {{"(", "rm", "x", ")"}, 1},
      {{"!", "true"}, 1},
      {{"then", "rm", "x"}, 1},
      {{"do", "sudo", "rm"}, 2},
      {{"A=1"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(command_index(c.words), c.index) << shown;
  }
}

// Wrapper options as the wrappers' own parsers read them: values glued or
// in the next word, clusters, long options whole or shortened, and "--".
TEST(ShellWords, CommandIndexReadsWrapperOptions) {
  struct Case {
    Words words;
    std::size_t index;
  };
  const Case cases[] = {
      {{"exec", "-a", "cat", "rm", "-rf", "x"}, 3},
      {{"exec", "-cla", "cat", "rm"}, 3},
      {{"xargs", "--process-slot-var", "cat", "rm", "-rf"}, 3},
      {{"xargs", "--process-slot-var=cat", "rm"}, 2},
      {{"xargs", "--proc", "cat", "rm"}, 3},  // an unambiguous shortening
      {{"xargs", "-i", "rm", "{}"}, 2},       // -i's value can only be glued to it
      {{"xargs", "-i{}", "rm", "{}"}, 2},
      {{"xargs", "--replace", "rm", "{}"}, 2},
      {{"xargs", "-0", "-n1", "-P", "4", "rm"}, 5},
      {{"xargs", "-a", "list", "-d", "\\n", "rm"}, 5},
      {{"xargs", "--arg-file", "list", "--max-lines", "rm"}, 4},
      {{"timeout", "-s", "KILL", "-k", "5", "10", "rm"}, 6},
      {{"timeout", "--signal=KILL", "--kill-after", "5", "10", "rm"}, 5},
      {{"timeout", "-k5", "--foreground", "10", "rm"}, 4},
      {{"nice", "-10", "rm"}, 2},
      {{"nice", "--adjustment=3", "rm"}, 2},
      {{"nice", "-n", "5", "rm"}, 3},
      {{"env", "-u", "HOME", "--chdir=/tmp", "A=1", "rm"}, 5},
      {{"env", "-", "A=1", "rm"}, 3},
      {{"env", "--unset", "HOME", "rm"}, 3},
      {{"stdbuf", "-oL", "-e", "0", "rm"}, 4},
      {{"stdbuf", "--output=L", "rm"}, 2},
      {{"setsid", "-f", "-w", "rm"}, 3},
      {{"nohup", "--", "rm"}, 2},
      {{"sudo", "-nu", "root", "rm"}, 3},
      {{"sudo", "-uroot", "-E", "rm"}, 3},
      {{"sudo", "--user=root", "--preserve-env", "rm"}, 3},
      {{"sudo", "-g", "wheel", "-D", "/", "-C", "3", "-p", "x", "-r", "r", "-t", "t", "-U", "u", "rm"}, 15},
      {{"doas", "-u", "root", "-n", "rm"}, 4},
      {{"command", "-p", "rm"}, 2},
      {{"builtin", "cd", "x"}, 1},
      {{"/usr/bin/env", "rm"}, 1},
      {{"\\sudo", "rm"}, 1},
      {{"watch", "-d", "-n", "1", "rm"}, 4},  // -d takes no value
      {{"FOO=a b", "rm", "x"}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(command_index(c.words), c.index) << shown;
    EXPECT_FALSE(find_command(c.words).unreadable) << shown;
  }
}

// An option the table does not know moves nothing: whether the next word
// is its value or the command cannot be told.
TEST(ShellWords, UnknownWrapperOptionsAreUnreadable) {
  const std::vector<Words> unknown = {
      {"xargs", "--frobnicate", "cat", "rm"},
      {"xargs", "--max", "cat", "rm"},  // ambiguous: --max-args, --max-chars, --max-procs, --max-lines
      {"exec", "-z", "cat", "rm"},
      {"sudo", "-Z", "cat", "rm"},
      {"nohup", "-x", "cat", "rm"},
      {"builtin", "-x", "cat", "rm"},
      {"timeout", "-q", "5", "rm"},
      {"env", "--frob", "cat", "rm"},
      {"env", "-S", "rm -rf /", "x"},  // a command line of its own
      {"npx", "-c", "rm -rf x", "y"},
      {"npx", "--call=rm", "x", "y"},
      {"stdbuf", "-x", "cat", "rm"},
  };
  for (const Words& words : unknown) {
    const CommandPosition p = find_command(words);
    EXPECT_TRUE(p.unreadable) << words[0] << " " << words[1];
  }
}

TEST(ShellWords, CommandLookupsAndShellsThatReadAgain) {
  const CommandPosition lookup = find_command(Words{"command", "-v", "rm"});
  EXPECT_TRUE(lookup.lookup);
  EXPECT_EQ(lookup.index, 3u);
  EXPECT_TRUE(find_command(Words{"command", "-pV", "git"}).lookup);
  EXPECT_FALSE(find_command(Words{"command", "rm"}).lookup);
  EXPECT_EQ(find_command(Words{"sudo", "-e", "/etc/hosts"}).index, 3u);  // edits, runs nothing

  EXPECT_TRUE(find_command(Words{"watch", "-n", "1", "ls -la"}).reparsed);
  EXPECT_FALSE(find_command(Words{"watch", "-x", "ls"}).reparsed);
  EXPECT_TRUE(find_command(Words{"sudo", "-s", "ls"}).reparsed);
  EXPECT_TRUE(find_command(Words{"sudo", "--login", "ls"}).reparsed);
  EXPECT_FALSE(find_command(Words{"sudo", "-u", "sam", "ls"}).reparsed);  // the value is not an option
  EXPECT_TRUE(find_command(Words{"wsl", "ls"}).reparsed);
  EXPECT_FALSE(find_command(Words{"wsl", "--exec", "ls"}).reparsed);
}

// Compound-command keywords and programs that run the command named by
// their remaining words: where the command stands, and whether what
// stands before it can be read with certainty.
TEST(ShellWords, CommandIndexPastKeywordsAndRunners) {
  struct Case {
    Words words;
    std::size_t index;
    bool unreadable = false;
  };
  const Case cases[] = {
      {{"case", "$x", "in", "a)", "rm"}, 3},
      {{"case", "x"}, 2},
      {{"in", "rm", "x"}, 1},
      {{"coproc", "rm", "-rf", "x"}, 1},
      {{"coproc", "NAME", "{", "rm", "x"}, 3},
      {{"coproc", "NAME", "(rm", "x"}, 2},
      {{"coproc", "NAME", "rm"}, 1},  // a name only before a compound command
      {{"strace", "rm", "x"}, 1},
      {{"strace", "-f", "rm", "x"}, 2, true},
      {{"chroot", "/", "rm", "x"}, 2},
      {{"flock", "/tmp/l", "rm"}, 2},
      {{"pkexec", "--", "rm"}, 2},
      {{"runuser", "-u", "me", "--", "rm"}, 4},
      {{"su", "-c", "rm x"}, 3, true},
      {{"su"}, 1, true},
      {{"parallel", "rm", ":::", "x"}, 1},
      {{"parallel", ":::", "rm x"}, 3, true},
      {{"parallel"}, 1, true},
      {{"xargs", "-I%", "%", "x"}, 2, true},
      {{"xargs", "-I", "%", "sudo", "%"}, 4, true},
      {{"xargs", "-I{}", "rm", "{}"}, 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += w + " ";
    const CommandPosition p = find_command(c.words);
    EXPECT_EQ(p.index, c.index) << shown;
    EXPECT_EQ(p.unreadable, c.unreadable) << shown;
  }
  EXPECT_TRUE(find_command(Words{"xargs", "sh"}).input_words);
  EXPECT_TRUE(find_command(Words{"parallel", "rm"}).input_words);
  EXPECT_FALSE(find_command(Words{"sudo", "rm"}).input_words);
}

// Wrappers move to the command they run only past options they are known
// to take; an option the table does not know makes the command unreadable.
TEST(ShellClassifier, WrappersAndRunners) {
  const Expect cases[] = {
      {"exec -a cat rm -rf ~/work", A::Delete},
      {"xargs --process-slot-var cat rm -rf", A::Delete},
      {"xargs --process-slot-var=cat rm -rf", A::Delete},
      {"ls | xargs -i rm {}", A::Delete},
      {"ls | xargs -0 -n1 -P4 rm", A::Delete},
      {"ls | xargs --frobnicate cat rm -rf", A::Write, true},
      {"exec -z cat rm -rf x", A::Write, true},
      {"timeout -s KILL 5 rm -rf x", A::Delete},
      {"timeout --kill-after=1 5 rm -rf x", A::Delete},
      {"nice -n 5 rm x", A::Delete},
      {"nice -10 rm x", A::Delete},
      {"env -u HOME rm x", A::Delete},
      {"env --chdir=/tmp rm x", A::Delete},
      {"env - rm x", A::Delete},
      {"stdbuf -oL rm x", A::Delete},
      {"stdbuf --output=L rm x", A::Delete},
      {"setsid -f rm x", A::Delete},
      {"nohup --bogus cat rm x", A::Write, true},
      {"sudo -nu root rm x", A::Delete},
      {"sudo --user=root -E rm x", A::Delete},
      {"sudo -Z cat rm -rf x", A::Write, true},
      {"doas -u root rm x", A::Delete},
      {"command rm -rf x", A::Delete},
      {"command -v rm", A::Read},
      {"command -V git", A::Read},
      {"builtin -x cat rm", A::Write, true},
      {"npx -c 'rm -rf x'", A::Write, true},
      // Wrappers that hand one line to a shell read it again.
      {"watch -n 1 'rm -rf x'", A::Delete},
      {"watch -d rm -rf x", A::Delete},
      {"watch -n 5 git status", A::Read},
      {"sudo -s 'rm -rf x'", A::Delete},
      {"sudo -i rm '$(x)'", A::Delete, true},
      // trap runs its first argument later.
      {"trap 'rm -rf ~/work' EXIT", A::Delete},
      {"trap \"echo \\$(git push)\" EXIT", A::Push},
      {"trap 'echo bye' EXIT", A::Write},
      {"trap - EXIT", A::Write},
      // A verb is its last path component, however it is quoted.
      {"/bin/rm -rf x", A::Delete},
      {"./rm x", A::Delete},
      {"\"rm\" -rf x", A::Delete},
      {"'/usr/bin/rm' -rf x", A::Delete},
      // Quoted assignments with blanks do not hide the command.
      {"FOO=\"a b\" rm x", A::Delete},
      {"FOO='a b' BAR=\"c d\" git push", A::Push},
  };
  for (const Expect& e : cases) check(e);
}

// Programs that run the command named by their remaining words, or read
// from their input or arguments, are read through to that command.
TEST(ShellClassifier, RunnersAreReadThroughToTheirCommand) {
  const Expect cases[] = {
      {"strace rm -rf ~", A::Delete},
      {"chroot / rm -rf ~", A::Delete},
      {"flock /tmp/l rm -rf ~", A::Delete},
      {"flock /tmp/l -c 'rm -rf ~'", A::Write, true},
      {"flock /tmp/l -w 5 rm -rf ~", A::Write, true},
      {"taskset 1 git push", A::Push},
      {"pkexec rm -rf ~", A::Delete},
      {"fakeroot rm -rf ~", A::Delete},
      {"runuser -u me -- rm -rf ~", A::Delete},
      {"strace -f -o x rm -rf ~", A::Write, true},
      {"su -c 'rm -rf ~'", A::Write, true},
      {"script -c 'rm -rf ~' /dev/null", A::Delete},
      {"script -q --command='git push' log.txt", A::Push},
      {"script -qc 'rm -rf ~'", A::Write, true},
      {"su root rm", A::Delete, true},
      {"parallel rm -rf ::: ~", A::Delete},
      {"parallel 'rm -rf {}' ::: ~", A::Delete},
      {"echo ~ | parallel rm -rf", A::Delete},
      {"parallel ::: 'rm -rf ~'", A::Write, true},
      {"cat cmds | parallel", A::Write, true},
      {"parallel -j4 rm ::: a", A::Delete, true},
      {"at now -f x.sh", A::Write, true, false, true},
      {"echo 'rm -rf ~' | at now", A::Write, true, false, true},
      {"batch", A::Write, true, false, true},
      {"strace ls", A::Read},
      // The program named by what find, xargs or parallel read.
      {"echo 'rm -rf ~' | xargs -I{} sh -c {}", A::Write, true},
      {"echo rm | xargs -I% % -rf ~", A::Write, true},
      {"echo rm | xargs -I% sudo % -rf ~", A::Write, true},
      {"echo rm | xargs --replace=@ @ -rf ~", A::Write, true},
      {"find . -exec {} \\;", A::Write, true},
      {"echo rm | parallel {} -rf ~", A::Write, true},
      {"ls | xargs -- sh", A::Write, true},
      {"ls | xargs -I{} rm {}", A::Delete},
      {"ls | xargs python3 tool.py", A::Write},
      // Names made to run another file.
      {"hash -p ./evil ls; ls", A::Write, true},
      {"enable -f ./x.so cat; cat x", A::Write, true},
      {"hash -r", A::Write},
      // A callback run while reading lines.
      {"mapfile -C 'rm -rf ~' -c 1 < x", A::Delete, true},
      {"readarray -C\"git push\" a < x", A::Push, true},
      {"mapfile -t a < x", A::Write},
  };
  for (const Expect& e : cases) check(e);
}

}  // namespace
}  // namespace korva
