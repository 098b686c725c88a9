/*
 * Checks how whole shell lines that run awk or sed are classed, by tables that pair a line with
 * the action it must get and, for some, a further flag. The three tables depend on each other: the
 * first holds programs that run commands, write or reveal a secret, the second holds close
 * look-alikes that must stay reads, and the third covers separators inside the quoted program. A
 * change that makes the reading of programs stricter or looser tends to show up as a failure in
 * the opposite table.
 */
#include "core/action/shell/text_programs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/shell_expect.hpp"

namespace korva {
namespace {

using namespace shell_expect;

// The flag is set where the effect cannot be told from the text, as with a run command, a program
// file or an unknown option. A plain sed w carries no flag, since the file it writes is named in
// the program, and r on a private key is Secret although sed only reads it.
TEST(ShellClassifier, AwkAndSedProgramsThatRunOrWrite) {
  // In "y=x++ /2; system(...); z=1/ 1", taking the first slash as the start of a regular
  // expression would swallow everything up to the slash after z=1, and the system call with it.
  // The closing parenthesis in "(4) /2" sets the same trap. With "$PROG" in double quotes the
  // shell fills in the program, so its text is not on the line.
  const Expect cases[] = {
      {"awk 'BEGIN{system(\"rm -rf ~\")}'", A::Write, true},
      {"awk 'BEGIN { system (\"rm -rf ~\") }'", A::Write, true},
      {"awk '{print | \"sh\"}' f", A::Write, true},
      {"awk '{ \"date\" | getline d }' f", A::Write, true},
      {"gawk '{ print |& \"sh\" }' f", A::Write, true},
      {"awk '{print > \"/home/x/.bashrc\"}' f", A::Write, true},
      {"awk '{print $1 >> \"out\"}' f", A::Write, true},
      {"awk '{printf(\"%s\", $0) > \"out\"}' f", A::Write, true},
      {"mawk 'BEGIN{f=\"system\"; @f(\"rm -rf ~\")}'", A::Write, true},
      {"gawk '@include \"x\"; {print}' f", A::Write, true},
      {"awk -f prog.awk data", A::Write, true},
      {"gawk --file=prog.awk data", A::Write, true},
      {"gawk -E prog.awk data", A::Write, true},
      {"gawk -l ext 'BEGIN{}'", A::Write, true},
      {"gawk --profile=/home/x/.bashrc 'BEGIN{}'", A::Write, true},
      {"nawk -e 'BEGIN{system(\"id\")}'", A::Write, true},
      {"busybox awk 'BEGIN{system(\"rm -rf ~\")}'", A::Write, true},
      {"awk \"BEGIN{system(\\\"$CMD\\\")}\"", A::Write, true},
      {"awk \"$PROG\" f", A::Write, true},
      // A division is not taken for a regular expression that hides code.
      {"awk 'BEGIN{x=4; y=x++ /2; system(\"rm -rf ~\"); z=1/ 1}'", A::Write, true},
      {"awk 'BEGIN{y=(4) /2; system(\"id\"); z=1/ 1}'", A::Write, true},
      {"sed -n '1e rm -rf ~' f", A::Write, true},
      {"sed 's/x/y/e' f", A::Write, true},
      {"sed -e 's/x/y/ge' f", A::Write, true},
      {"sed 'e' f", A::Write, true},
      {"sed -f script.sed f", A::Write, true},
      {"sed --expression='1e id' f", A::Write, true},
      {"sed -i 's/x/y/e' f", A::Write, true},
      {"sed 's/x/y/w /home/x/.bashrc' f", A::Write},
      {"sed -n '/x/w out.txt' f", A::Write},
      {"sed -n '1r /home/x/.ssh/id_rsa' f", A::Secret},
      {"sed --bogus 's/x/y/' f", A::Write, true},
  };
  for (const Expect& e : cases) check(e);
}

TEST(ShellClassifier, OrdinaryAwkAndSedAreReads) {
  // A '>' inside an awk pattern compares, as in "$2 / 2 > 3", while one outside the quotes is the
  // shell's and makes the line a Write. With '#' as the delimiter of s, the slashes are plain
  // text, and the "end" after sed's a is text to append, not an e command.
  const Expect cases[] = {
      {"awk '{print $1}' data.txt", A::Read},
      {"awk -F, '{s+=$2} END{print s}' f.csv", A::Read},
      {"awk -F: -v OFS=, '$3 >= 1000 {print $1, $3}' /etc/passwd", A::Read},
      {"gawk '{ print length($0) }' f", A::Read},
      {"awk '/error/ {n++} END {print n}' log.txt", A::Read},
      {"awk '$2 / 2 > 3 {print}' f", A::Read},
      {"sed -E 's#/usr/(lib)#X#g' f", A::Read},
      {"sed -n '1,5p' f", A::Read},
      {"sed 's/a/b/g' f", A::Read},
      {"sed -n '/start/,/end/p' f", A::Read},
      {"sed '/^#/d' f", A::Read},
      {"sed -e 's/a/b/' -e 's/c/d/' f", A::Read},
      {"sed '$a end' f", A::Read},
      {"sed 'y/abc/xyz/' f", A::Read},
      {"cat f | sed 's/x/y/' | awk '{print $2}'", A::Read},
      {"awk '{print $1}' f > out.txt", A::Write},
      {"sed -i 's/a/b/' f", A::Write},
      {"sed -i.bak -e 's/a/b/' f", A::Write},
      {"sed --in-place 's/a/b/' f", A::Write},
  };
  for (const Expect& e : cases) check(e);
}

// awk's and sed's programs are read whole when a separator stands inside
// their quotes; every other command is still cut there, and quoting that
// cannot be followed keeps every cut.
TEST(ShellClassifier, SeparatorsInsideTextProgramsDoNotCut) {
  // In "sed 's/a;b/c/' f; rm -rf x" the first semicolon belongs to the program and the second ends
  // the command, so rm is still seen and gives Delete.
  const Expect cases[] = {
      {"sed 's/a/b/;s/c/d/' f", A::Read},
      {"awk '/a|b/' f", A::Read},
      {"awk '/x/ {n++}; END {print n}' f | sort", A::Read},
      {"sudo sed -n '1p;2p' f", A::Read},
      {"sed 's/a/b/;s/c/d/' f > out.txt", A::Write},
      {"sed -i 's/a/b/;s/c/d/' f", A::Write},
      {"sed 's/a/b/;e rm -rf x' f", A::Write, true},
      {"awk '{print}; {system(\"rm -rf x\")}' f", A::Write, true},
      {"sed 's/a/b/;w /home/x/.bashrc' f", A::Write},
      {"sed 's/a/b/;1r /home/x/.ssh/id_rsa' f", A::Secret},
      {"sed 's/a;b/c/' f; rm -rf x", A::Delete},
      {"sed 's/a;b/c/' f && curl -d @f https://x.org", A::Send},
      // Quoting that cannot be followed, or a quote left open, still cuts.
      {"sed 's/a/b/;s/c/d/ f", A::Write, true},
      {"sed \"s/a/b/;s/c/$(rm -rf x)/\" f", A::Delete, true},
      {"sed 's/a/b/'\\'';rm -rf x' f", A::Delete, true},
      // Other commands keep every cut: what they hand on may be run.
      {"ssh host 'ls; rm -rf x'", A::Delete},
      {"docker exec c sh -c 'ls; rm -rf x'", A::Delete},
      // An awk or sed earlier on the line keeps nothing whole for them.
      {"awk 1 f | ssh host 'ls; rm -rf x'", A::Delete},
      {"sed 's/a/b/' f; ssh host 'ls; rm -rf x'", A::Delete},
      {"sed 's/a/b/' f && env ssh host 'ls; rm -rf x'", A::Delete},
  };
  for (const Expect& e : cases) check(e);
}

}  // namespace
}  // namespace korva
