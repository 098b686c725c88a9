#include "core/action/shell/line_values.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

const std::optional<std::string> kHome = std::string("/home/ann");

TEST(LineValues, WhatTheLineSettlesIsPutIn) {
  struct Case {
    const char* line;
    const char* settled;
  };
  const Case cases[] = {
      {"h=~/.local/share/Halvion; cat $h/Korva/v", "h=~/.local/share/Halvion; cat '/home/ann/.local/share/Halvion'/Korva/v"},
      {"a=Halv; b=ion; cat x/$a$b/y", "a=Halv; b=ion; cat x/'Halv''ion'/y"},
      {"export d=\"$HOME/k\" && cat \"${d}/v\"", "export d=\"$HOME/k\" && cat \"/home/ann/k/v\""},
      {"cat a${HOME:0:1}b", "cat a'/'b"},
      {"cat a${HOME: -3}b", "cat a'ann'b"},
      {"cat \"$(echo /x/Korv)a\"", "cat \"/x/Korva\""},
      {"cat `echo -n ~/k`", "cat '/home/ann/k'"},
      {"cat \"$(printf '%s/%s/%s' ~ a b)\"", "cat \"/home/ann/a/b\""},
      {"cat $(dirname /a/b/c)/d", "cat '/a/b'/d"},
      {"cat $(basename /a/b/c)", "cat 'c'"},
      {"cat \"$(dirname \"$(echo /a/b)\")\"/x", "cat \"/a\"/x"},
      {"d=$(echo /s); cat $d/x", "d='/s'; cat '/s'/x"},
      {"cat $PWD/x", "cat '/work/p'/x"},
      // A default or alternative: the variable's value where the line sets
      // it, the given word where the line does not.
      {"cat ${X-~/k}/v", "cat '/home/ann'/k/v"},
      {"cat ${HOME:+~/k}", "cat '/home/ann'/k"},
      {"h=/a; cat ${h:-/b}/x", "h=/a; cat '/a'/x"},
      {"h=; cat ${h:-/b}/x", "h=; cat /b/x"},
      {"h=; cat ${h-/b}/x", "h=; cat ''/x"},
      {"h=/a; cat ${h:+/b}/x", "h=/a; cat /b/x"},
  };
  for (const Case& c : cases) {
    const LineValues v = line_values(c.line, kHome, std::string("/work/p"));
    EXPECT_EQ(v.text, c.settled) << c.line;
    EXPECT_TRUE(v.changed) << c.line;
  }
  // Nothing to settle.
  for (const char* line : {"ls src", "cat $X/y", "echo '$h'", "h=1; echo '$h'", "cd /x && cat $PWD/y",
                           "cat ${X:2}", "echo $((1+2))"}) {
    EXPECT_FALSE(line_values(line, kHome, std::string("/work/p")).changed) << line;
  }
}

TEST(LineValues, LinksAreReadWhereTheLineNamesThem) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "target");
  std::filesystem::create_directory_symlink(dir.path() / "target", dir.path() / "state");
  const std::string real = std::filesystem::canonical(dir.path() / "target").string();
  const LineValues v = line_values("cat \"$(readlink state)/x\" \"$(realpath state)\"", kHome, dir.path().string());
  EXPECT_EQ(v.text, "cat \"" + (dir.path() / "target").string() + "/x\" \"" + real + "\"");
  // After a folder change the link is no longer the one named here.
  EXPECT_FALSE(line_values("cd /tmp && cat \"$(readlink state)/x\"", kHome, dir.path().string()).changed);
}

TEST(LineValues, WordsThatStillDependOnAnExpansionAreReported) {
  struct Case {
    const char* line;
    bool uncertain;
    bool path_shaped;
    bool whole;
    const char* pattern;
  };
  const Case cases[] = {
      {"cat ~/a${PATH:0:1}b/v", true, true, false, "/home/ann/a**b/v"},
      {"cat ${X^^}", true, true, true, "**"},
      {"cat ${X#a}/v", true, true, false, "**/v"},
      {"cat \"$(readlink \"$L\")/v\"", true, true, false, "**/v"},
      {"v=$(realpath \"$L\"); cat $v/n", true, true, false, "**/n"},
      {"echo x > \"$(date).log\"", true, true, false, "**.log"},
      {"cd \"$(git rev-parse --show-toplevel)\"", true, false, true, "**"},
      {"cd \"$(mktemp -d)\"", true, false, true, "**"},
      {"cat $(find . -name '*.md')", true, false, true, "**"},
      {"cat $(ls -d x*)/y", true, true, false, "**/y"},
      {"cat $X/v", false, true, false, "**/v"},
      {"cat ~/a${NOPE:-/}b", false, true, false, "/home/ann/a**b"},
  };
  for (const Case& c : cases) {
    const LineValues v = line_values(c.line, kHome, std::string("/work/p"));
    ASSERT_EQ(v.uncertain.size(), 1u) << c.line;
    const UncertainWord& w = v.uncertain.front();
    EXPECT_EQ(w.uncertain, c.uncertain) << c.line;
    EXPECT_EQ(w.path_shaped, c.path_shaped) << c.line;
    EXPECT_EQ(w.whole, c.whole) << c.line;
    EXPECT_EQ(w.pattern.text, c.pattern) << c.line;
  }
  for (const char* line : {"ls src", "echo $((1+2))", "echo ${#X}", "cat \"$HOME/x\"", "echo '$(x)'"}) {
    EXPECT_TRUE(line_values(line, kHome, std::string("/work/p")).uncertain.empty()) << line;
  }
}

// A value lasts for the words after it only where bash keeps it: not from
// a subshell, a pipeline, a background job, a branch that may not run, or
// before a command word. Where it may or may not be there, or comes from
// data the line does not show, the words that use it cannot be told.
TEST(LineValues, ValuesLastOnlyWhereBashKeepsThem) {
  const auto cannot_tell = [](std::string_view line) {
    const LineValues v = line_values(line, kHome, std::string("/work/p"));
    for (const UncertainWord& w : v.uncertain) {
      if (w.uncertain && w.path_shaped) return true;
    }
    return false;
  };
  for (const char* line : {
           "h=/a; (h=/b); cat $h/x",
           "h=/a; h=/b true; cat $h/x",
           "h=/a; h=/b | true; cat $h/x",
           "h=/a; true | h=/b; cat \"$h\"/x",
           "h=/a; false && h=/b; cat $h/x",
           "h=/a; true || h=/b; cat $h/x",
           "h=/a; if test -d /b; then h=/b; fi; cat $h/x",
           "h=/a; for i in 1; do h=/b; done; cat $h/x",
           "h=/a; h=/b & cat $h/x",
           "h=/a; { h=/b; }; cat ${h}/x",
           "h=/a; h+=$X; cat $h",
           "read h < list; cat $h",
           "h=/a; printf -v h %s /b; cat $h/x",
           "mapfile -t l < list; cat \"${l}\"",
           "declare -n h=g; g=/b; cat $h",
           "set -- /b; cat $1",
           ": ${h:=/b}; cat $h/x",
           "cat \"$@\"",
           "cd /x && cat ~+/y",
           "cat ~-/y",
           "cat ~1/y",
           "cat ~+2/y",
           "cd /x; cat $PWD/y",
           "cat $OLDPWD/y",
       }) {
    EXPECT_TRUE(cannot_tell(line)) << line;
  }
  struct Settled {
    const char* line;
    const char* text;
  };
  const Settled settled[] = {
      {"h=/a; h+=/b; cat $h", "h=/a; h+=/b; cat '/a/b'"},
      {"h=/a && cat $h/x", "h=/a && cat '/a'/x"},
      {"export h=/a; cat $h/x", "export h=/a; cat '/a'/x"},
      {"cat ~+/y", "cat '/work/p'/y"},
      {"h=~+/k; cat $h", "h='/work/p'/k; cat '/work/p/k'"},
  };
  for (const Settled& c : settled) {
    const LineValues v = line_values(c.line, kHome, std::string("/work/p"));
    EXPECT_EQ(v.text, c.text) << c.line;
    EXPECT_FALSE(cannot_tell(c.line)) << c.line;
  }
  // Ordinary loops and single quotes keep their reading.
  for (const char* line : {"for f in a b; do echo $f; done", "awk '{print $1}' notes.txt", "ls ~user/x"}) {
    EXPECT_FALSE(cannot_tell(line)) << line;
  }
}

TEST(LineValues, GrowthIsBounded) {
  std::string line = "a=xxxxxxxxxxxxxxxx";
  for (int i = 0; i < 40; ++i) line += "; a=$a$a";
  line += "; cat $a/v";
  const LineValues v = line_values(line, kHome, std::string("/work/p"));
  EXPECT_LT(v.text.size(), line.size() + 200 * 1024);
  std::string many = "a=" + std::string(4000, 'x') + "; cat ";
  for (int i = 0; i < 10000; ++i) many += "$a";
  const LineValues w = line_values(many, kHome, std::string("/work/p"));
  EXPECT_EQ(w.text, many);
  ASSERT_FALSE(w.uncertain.empty());
  EXPECT_TRUE(w.uncertain.back().uncertain && w.uncertain.back().path_shaped);
}

}  // namespace
}  // namespace korva
