#include "core/action/shell/braces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/shell_expect.hpp"

namespace korva {
namespace {

using Words = std::vector<std::string>;
using namespace shell_expect;

TEST(ShellWords, BraceExpansion) {
  struct Case {
    std::string word;
    std::optional<std::vector<std::string>> words;
  };
  using W = std::vector<std::string>;
  const Case cases[] = {
      {"plain", W{"plain"}},
      {"{a,b}", W{"a", "b"}},
      {"x{a,b}y", W{"xay", "xby"}},
      {"{rm,-rf,~/work}", W{"rm", "-rf", "~/work"}},
      {"{a,{b,c}}", W{"a", "b", "c"}},
      {"{a,b}{1,2}", W{"a1", "a2", "b1", "b2"}},
      {"x{,.bak}", W{"x", "x.bak"}},
      {"{1..3}", W{"1", "2", "3"}},
      {"{3..1}", W{"3", "2", "1"}},
      {"{01..03}", W{"01", "02", "03"}},
      {"{1..10..4}", W{"1", "5", "9"}},
      {"{a..c}", W{"a", "b", "c"}},
      {"Korv{a,b}/log.db", W{"Korva/log.db", "Korvb/log.db"}},
      // What the shell leaves as it is.
      {"{a}", W{"{a}"}},
      {"{}", W{"{}"}},
      {"{a..}", W{"{a..}"}},
      {"'{a,b}'", W{"'{a,b}'"}},
      {"\"{a,b}\"", W{"\"{a,b}\""}},
      {"\\{a,b}", W{"\\{a,b}"}},
      {"${a,b}", W{"${a,b}"}},
      {"{{a,b}", W{"{a", "{b"}},
      {"'x'{a,b}", W{"'x'a", "'x'b"}},
      // Past the bounds.
      {"{1..65}", std::nullopt},
      {"{1..9999999999}", std::nullopt},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", std::nullopt},
      {"{{{{{{{{{a,b},c},d},e},f},g},h},i},j}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_braces(c.word), c.words) << c.word;
    EXPECT_EQ(has_brace_expansion(c.word), !c.words || *c.words != W{c.word}) << c.word;
  }
  EXPECT_EQ(expand_braces_in_line("cat ~/.ss{h,x}/id_rsa '{q,r}'"), "cat ~/.ssh/id_rsa ~/.ssx/id_rsa '{q,r}'");
  EXPECT_EQ(expand_braces_in_line("echo {1..100}"), std::nullopt);
}

TEST(ShellClassifier, BracesAreReadAsTheShellExpandsThem) {
  const Expect cases[] = {
      // A command word built by braces cannot be read; the words it makes
      // still count.
      {"{rm,-rf,~/work}", A::Delete, true},
      {"sudo {rm,-rf,~/work}", A::Delete, true},
      {"{ls,-la}", A::Write, true},
      {"env FOO=1 {rm,-rf,x}", A::Delete, true},
      // Options and subcommands spelled with braces are the ones they make.
      {"find . -{delete,print}", A::Delete, false, true},
      {"git {push,origin}", A::Push},
      {"git p{u,}sh origin main", A::Push},
      {"rm -rf ~/work/{a,b}", A::Delete},
      // Every word braces make is a path of its own.
      {"cat ~/.ssh/{config,id_rsa}", A::Secret},
      {"cat ~/.s{s,x}h/id_rsa", A::Secret},
      {"cat ~/.{aws,x}/credentials", A::Secret},
      {"base64 ~/.ssh/id_{rsa,ed25519}", A::Secret},
      {"cat ~/.ssh/id_rs{a..c}", A::Secret},
      // More than the words followed makes the command unreadable.
      {"cat x{1..100}", A::Write, true},
      {"cat {a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}", A::Write, true},
      // What the shell keeps as it is stays a plain read.
      {"cat '{a,b}' \"x{y,z}\"", A::Read},
      {"echo ${HOME}", A::Read},
      {"find . -name x -exec cat {} \\;", A::Read},
      {"echo {a}", A::Read},
      {"ls src/{a,b}", A::Read},
      {"wc -l src/*.{cpp,hpp}", A::Read},
  };
  for (const Expect& e : cases) check(e);
}

}  // namespace
}  // namespace korva
