/*
 * Pins the content of the embedded shell-verbs document and the behaviour of the readers and
 * look-ups built on it. Some tests look at the embedded tables by row position, count and name, so
 * a change to the JSON has to be matched here. Others go through listed names and check that the
 * look-ups find them, which guards the shape filter and the index in front of the lists. The
 * fixture's tests parse a copy of the document, change its JSON value, write it back to text and
 * hand that to a reader, since the readers take only text. The last test compares table addresses
 * across threads.
 */
#include "core/action/shell/verbs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/lower_case.hpp"
#include "core/config/embedded.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

using Strings = std::vector<std::string>;

TEST(ShellVerbs, EmbeddedTextEndsWithOneLineFeed) {
  auto text = embedded_file("config/shell-verbs.json");
  ASSERT_TRUE(text.has_value());
  // The size is unsigned, so a text shorter than two bytes would make `size() - 2` wrap to a huge
  // offset and `substr` throw.
  ASSERT_GE(text->size(), 2u);
  // A brace just before the line feed also rules out a blank line at the end: "}\n\n" would give
  // "\n\n" here.
  EXPECT_EQ(text->substr(text->size() - 2), "}\n");
  auto doc = parse_json(*text);
  ASSERT_TRUE(doc.has_value());
  Strings members;
  for (const auto& [key, value] : doc->as_object()) members.push_back(key);
  // Vector equality compares order too, so moving a section in the document fails this as surely
  // as adding or dropping one.
  EXPECT_EQ(members,
            (Strings{"_comment", "_runs_files", "_options", "_programs", "programs", "options", "runs_files", "verbs"}));
}

TEST(ShellVerbs, VerbsTableRows) {
  const auto verbs = verbs_table();
  // Fatal on a mismatch, because the code below indexes rows directly and `resize(35)` would pad a
  // shorter list with empty names instead of cutting it.
  ASSERT_EQ(verbs.size(), 222u);
  Strings first_names;
  for (const Verb& v : verbs) first_names.push_back(v.cmd.front());
  first_names.resize(35);  // the rows the tests below look at by position
  // A row inserted among these 35 shifts the positions used below, and this comparison shows
  // where. A row added after them changes only the total above.
  EXPECT_EQ(first_names, (Strings{"find",   "dd",      "mkfs*",      "shred",     "chmod", "gh",     "npm",    "cargo",
                                  "twine",  "terraform", "pulumi",   "kubectl",   "helm",  "aws",    "gcloud", "az",
                                  "docker", "stripe",  "git",        "git",       "git",   "git",    "docker", "docker-compose",
                                  "gh",     "dropdb",  "mysqladmin", "redis-cli", "rclone", "s3cmd", "mc",     "azcopy",
                                  "fly",    "heroku",  "vercel"}));
  EXPECT_EQ(verbs[0].when.size(), 8u);
  // One pattern may hold several words: this eighth one needs both "-ok" and "rm", while the
  // patterns of row 4 below hold a single word each.
  EXPECT_EQ(verbs[0].when[7], (Strings{"-ok", "rm"}));
  EXPECT_EQ(verbs[0].targets, "find");
  EXPECT_TRUE(verbs[2].when.empty());
  EXPECT_EQ(verbs[2].cmd, (Strings{"mkfs*", "mke2fs", "format", "diskpart"}));
  EXPECT_EQ(verbs[4].when, (std::vector<Strings>{{"-R*"}, {"--recursive"}, {"/t"}, {"/T"}}));
  EXPECT_FALSE(verbs[4].irreversible);
  EXPECT_EQ(verbs[4].targets, "after_first");
  EXPECT_EQ(verbs[16].when.size(), 13u);
  EXPECT_EQ(verbs[16].when.back(), (Strings{"--mount", "type=bind,source=/,*"}));
  EXPECT_EQ(verbs[17].action, "pay");
  EXPECT_TRUE(verbs[17].irreversible);
  // Rows 18 to 21 are all git. One command may have several rows, each with its own action,
  // patterns and targets.
  EXPECT_EQ(verbs[18].action, "share");
  EXPECT_FALSE(verbs[18].irreversible);
  EXPECT_EQ(verbs[18].targets, "none");
  // git restore deletes what the work tree holds unless it only unstages.
  EXPECT_EQ(verbs[20].unless, (std::vector<Strings>{{"--staged"}, {"-S"}}));
  EXPECT_EQ(verbs[21].action, "send");
  // The actions are plain strings that the type does not restrict, so this loop is what catches a
  // misspelt one. A new action word has to be added to the list here.
  for (const Verb& v : verbs) {
    EXPECT_TRUE(v.action == "delete" || v.action == "push" || v.action == "pay" || v.action == "share" ||
                v.action == "send" || v.action == "secret")
        << v.action;
  }
}

TEST(ShellVerbs, RunsFilesTable) {
  const RunsFiles& r = runs_files_table();
  ASSERT_EQ(r.launchers.size(), 6u);
  EXPECT_EQ(r.launchers[0].value_opts.size(), 11u);
  // Row 4 runs a file given as its argument, as against the default of false, which stands for
  // running a command.
  EXPECT_TRUE(r.launchers[4].file_arg);
  EXPECT_EQ(r.launchers[4].cmd, (Strings{"dotnet"}));
  EXPECT_TRUE(r.launchers[3].value_opts.empty());
  ASSERT_EQ(r.interpreters.size(), 38u);
  EXPECT_EQ(r.interpreters.front(), "sh");
  EXPECT_EQ(r.interpreters.back(), "java");
  ASSERT_EQ(r.builds.size(), 54u);
  EXPECT_EQ(r.builds[0].hint, (Strings{"\"scripts\""}));
  EXPECT_TRUE(r.builds[0].arg_any.empty());
  EXPECT_EQ(r.builds[2].dir_opts, (Strings{"-C", "--directory"}));
  // Rows 5 and 6 take the same subcommands, so an edit to one list must be made in the other as
  // well. Row 6 also has five hints, any one of which in the file's text is enough for the file to
  // count.
  EXPECT_EQ(r.builds[6].sub, r.builds[5].sub);
  EXPECT_EQ(r.builds[6].hint.size(), 5u);
  EXPECT_EQ(r.builds[7].arg_any, (Strings{".", "./", "-e", "--editable"}));
  EXPECT_EQ(r.builds[7].label, "setup.py / pyproject.toml");
  EXPECT_EQ(r.builds[11].label, "git configuration");
  EXPECT_EQ(r.builds[11].dir_opts, (Strings{"-C"}));
  EXPECT_EQ(r.builds[16].label, "Dockerfile");
  EXPECT_EQ(r.builds[17].file_opts.front(), "-x");
  EXPECT_EQ(r.builds[22].cmd, (Strings{"yarn", "yarnpkg"}));
  // With no subcommand listed the row applies whatever word follows yarn.
  EXPECT_TRUE(r.builds[22].sub.empty());
}

// Each program the table lists as reading commands from its input is
// found by its whole name, and only by it: a longer name that begins with
// one is another program ("vim" is listed apart from "vi").
TEST(ShellVerbs, StdinProgramsAreFoundByTheirWholeName) {
  for (const std::string& name : program_tables().stdin_programs) {
    // These names are compared whole, so a trailing '*' would be taken as a plain character and
    // not as a prefix, unlike in the interpreter and shell lists.
    ASSERT_FALSE(name.ends_with('*')) << name;
    EXPECT_TRUE(is_stdin_program(name)) << name;
    // This also means the list cannot hold both a name and that name with an "x" added; such a
    // pair would fail here.
    EXPECT_FALSE(is_stdin_program(name + "x")) << name;
  }
  EXPECT_FALSE(is_stdin_program(""));
  // The look-up does not fold case itself. Callers pass a name already in lower case.
  EXPECT_FALSE(is_stdin_program("VIM"));
}

// A set's shapes never rule out one of its names; they rule out a name
// whose first byte or length no entry has.
TEST(ShellVerbs, NameShapesRuleOutOnlyOtherNames) {
  NameShapes shapes;
  const std::string very_long(70, 'v');
  for (const std::string& name : Strings{"git", "gh", "korva-app", very_long}) shapes.add(name);
  // A shape is the first byte together with the length, so a true answer means only "perhaps".
  // "gxt" was not added but shares g and 3 with "git", and "k12345678" shares k and 9 with
  // "korva-app". A caller must still look in the real list.
  for (const std::string& name : Strings{"git", "gh", "gxt", "korva-app", "k12345678", very_long}) {
    EXPECT_TRUE(shapes.may_hold(name)) << name;
  }
  const std::string other_long(90, 'v');
  EXPECT_TRUE(shapes.may_hold(other_long));  // lengths past 63 are one shape
  // Each differs from the added names in one part of the shape or both: "gits" has a known first
  // byte but length 4, "Git" and "npm" have a known length but another first byte.
  for (const std::string& name : Strings{"", "g", "gits", "Git", "npm", "korva", "x"}) {
    EXPECT_FALSE(shapes.may_hold(name)) << name;
  }
  // The empty name has no first byte, so it is a case of its own: refused until it is added, and
  // accepted afterwards.
  shapes.add("");
  EXPECT_TRUE(shapes.may_hold(""));
}

// The look-ups that rule names out by their shapes still find every name
// their lists give.
TEST(ShellVerbs, ProgramLookUpsFindEveryListedName) {
  const ProgramTables& t = program_tables();
  for (const ProgramWrapper& row : t.wrappers) {
    // Only that some row answers is checked, not that it is this one, so the test allows a name to
    // stand in two rows.
    for (const std::string& name : row.cmd) EXPECT_NE(program_wrapper(name), nullptr) << name;
  }
  for (const ProgramMarks& row : t.marks) {
    for (const std::string& name : row.cmd) EXPECT_NE(program_marks(name), nullptr) << name;
  }
  for (const std::string& name : t.stdin_programs) EXPECT_TRUE(is_stdin_program(name)) << name;
  for (const OptionRule& rule : option_tables().sends) {
    // An unknown command gets a record with empty lists and not a null, so the test is whether
    // `sends` has entries.
    for (const std::string& name : rule.cmd) EXPECT_FALSE(option_rules(name).sends.empty()) << name;
  }
  for (const std::string& name : Strings{"", "GIT", "not-a-program", "vim2"}) {
    EXPECT_EQ(program_wrapper(name), nullptr) << name;
    EXPECT_EQ(program_marks(name), nullptr) << name;
    EXPECT_FALSE(is_stdin_program(name)) << name;
  }
  EXPECT_TRUE(option_rules("").sends.empty());
}

TEST(ShellVerbs, TaskFileNames) {
  const auto names = task_file_names();
  const auto count = [&](std::string_view n) { return std::count(names.begin(), names.end(), n); };
  // The list keeps repeats, so each count is the number of `files` entries that give this name
  // across the build rows. Adding a build row for an existing task file changes these numbers.
  EXPECT_EQ(count("pyproject.toml"), 4);
  for (std::string_view n : {"setup.py", ".husky/*", "makefile"}) {
    EXPECT_EQ(count(n), 2) << n;
  }
  EXPECT_EQ(count("setup.cfg"), 3);
  EXPECT_EQ(count(".git/hooks/*"), 3);
  EXPECT_EQ(count("package.json"), 4);
  EXPECT_EQ(count("Makefile"), 0);  // lower-cased
  EXPECT_EQ(names.front(), "package.json");
  EXPECT_EQ(names.back(), ".githooks/*");
  std::size_t files = 0;
  for (const Build& b : runs_files_table().builds) files += b.files.size();
  // Together with the repeats above, equal totals show that no entry is dropped or merged while
  // the list is made.
  EXPECT_EQ(names.size(), files);
}

TEST(ShellVerbs, BuildTaskFiles) {
  // Keys may be a bare name ("package.json") or lie in any folder ("c:/p/sub/dockerfile"). They
  // are in lower case already, as the names they are compared with are.
  const char* yes[] = {"c:/p/.git/hooks/pre-commit", "c:/p/.husky/pre-push", "c:/p/makefile", "c:/p/.vscode/tasks.json",
                       "package.json",              "/home/a/p/cargo.toml", "c:/p/sub/dockerfile"};
  for (const char* k : yes) EXPECT_TRUE(is_build_task_file(k)) << k;
  // "mypackage.json" ends in a task-file name but has no "/" before it. ".git/hooks" is the folder
  // itself and not something under it. "tasks.json" counts only with its ".vscode" folder.
  const char* no[] = {"c:/p/mypackage.json", "c:/p/src", "c:/p/.git/hooks", "c:/p/tasks.json", ""};
  for (const char* k : no) EXPECT_FALSE(is_build_task_file(k)) << k;
}

// Variants of the embedded document, changed through its JSON value.
class ShellVerbsReaders : public ::testing::Test {
 protected:
  // Parses the text anew on each call, so a test may change its copy without touching another's.
  // Both results are dereferenced unchecked, which relies on the embedded text being present and
  // readable.
  static Json document() {
    auto doc = parse_json(*embedded_file("config/shell-verbs.json"));
    return std::move(*doc);
  }
  // Removes each member with this key and keeps the others in order. A key that is not there
  // leaves the object as it was, so a misspelt key shows up only as a reader that fails to refuse
  // the text.
  static void erase(Json& object, std::string_view key) {
    auto& members = object.as_object();
    members.erase(std::remove_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; }),
                  members.end());
  }
  // The reference points into `doc` and holds only while `doc` lives and its member list is not
  // rearranged.
  static Json& runs(Json& doc) { return *doc.find("runs_files"); }
  static Json& verb(Json& doc, std::size_t i) { return doc.find("verbs")->as_array()[i]; }
};

TEST_F(ShellVerbsReaders, MissingRequiredFieldsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // Chooses the reader that must refuse the changed text. The other one must still accept it.
    bool verbs_reader;
    const char* message;
  };
  const Case cases[] = {
      {"interpreters", [](Json& d) { erase(runs(d), "interpreters"); }, false, "missing field `interpreters`"},
      {"builds", [](Json& d) { erase(runs(d), "builds"); }, false, "missing field `builds`"},
      {"files", [](Json& d) { erase(runs(d).find("builds")->as_array()[3], "files"); }, false, "missing field `files`"},
      {"label", [](Json& d) { erase(runs(d).find("builds")->as_array()[0], "label"); }, false, "missing field `label`"},
      {"build cmd", [](Json& d) { erase(runs(d).find("builds")->as_array()[1], "cmd"); }, false, "missing field `cmd`"},
      {"launcher cmd", [](Json& d) { erase(runs(d).find("launchers")->as_array()[0], "cmd"); }, false,
       "missing field `cmd`"},
      {"launcher sub", [](Json& d) { erase(runs(d).find("launchers")->as_array()[2], "sub"); }, false,
       "missing field `sub`"},
      {"runs_files", [](Json& d) { erase(d, "runs_files"); }, false, "missing field `runs_files`"},
      {"verb cmd", [](Json& d) { erase(verb(d, 0), "cmd"); }, true, "missing field `cmd`"},
      {"when", [](Json& d) { erase(verb(d, 5), "when"); }, true, "missing field `when`"},
      {"action", [](Json& d) { erase(verb(d, 18), "action"); }, true, "missing field `action`"},
      {"verbs", [](Json& d) { erase(d, "verbs"); }, true, "missing field `verbs`"},
      {"wrong type", [](Json& d) { verb(d, 1).set("irreversible", Json("yes")); }, true,
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that one removal cannot hide or cause the error of the next.
    Json doc = document();
    c.change(doc);
    const std::string text = json_compact(doc);
    std::string message;
    if (c.verbs_reader) {
      auto r = read_verbs_table(text);
      ASSERT_FALSE(r.has_value()) << c.what;
      message = r.error().message;
      // The other reader does not look at this section.
      EXPECT_TRUE(read_runs_files_table(text).has_value()) << c.what;
    } else {
      auto r = read_runs_files_table(text);
      ASSERT_FALSE(r.has_value()) << c.what;
      message = r.error().message;
      EXPECT_TRUE(read_verbs_table(text).has_value()) << c.what;
    }
    // The whole message is compared, so rewording a reader's error means changing the table of
    // cases too.
    EXPECT_EQ(message, c.message) << c.what;
  }
}

TEST_F(ShellVerbsReaders, OptionalFieldsTakeTheirDefaults) {
  Json doc = document();
  // Of the three lists in `runs_files` only `launchers` may be left out; the cases above show
  // `interpreters` and `builds` to be required.
  erase(runs(doc), "launchers");
  erase(verb(doc, 0), "irreversible");
  erase(verb(doc, 0), "targets");
  const std::string text = json_compact(doc);
  auto runs_files = read_runs_files_table(text);
  ASSERT_TRUE(runs_files.has_value()) << runs_files.error().text();
  EXPECT_TRUE(runs_files->launchers.empty());
  auto verbs = read_verbs_table(text);
  ASSERT_TRUE(verbs.has_value()) << verbs.error().text();
  EXPECT_FALSE((*verbs)[0].irreversible);
  EXPECT_EQ((*verbs)[0].targets, "");
}

TEST_F(ShellVerbsReaders, UnknownMembersAndNotesAreIgnoredRepeatsRefused) {
  Json doc = document();
  erase(doc, "_comment");
  // Unknown members are put at three depths, the document, a verb and a build, because each kind
  // of record has to skip them on its own.
  doc.set("extra", Json(1));
  verb(doc, 2).set("note", Json("anything"));
  runs(doc).find("builds")->as_array()[0].set("future", Json::array());
  const std::string text = json_compact(doc);
  EXPECT_TRUE(read_verbs_table(text).has_value());
  EXPECT_TRUE(read_runs_files_table(text).has_value());

  Json twice = document();
  // Appends to the member list directly, so the row's own `action` stays and the written text
  // holds the key twice.
  verb(twice, 3).as_object().emplace_back("action", Json("push"));
  auto r = read_verbs_table(json_compact(twice));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "duplicate field `action`");
}

TEST_F(ShellVerbsReaders, RecordsMayBeArraysOfTheirFields) {
  // The array order is not that of the struct: `action` comes third, followed by `irreversible`
  // and `targets`, which leaves `unless` as the sixth and last. In the second row "push" is
  // therefore the action, true is `irreversible` and "last" is `targets`.
  auto verbs = read_verbs_table(R"({"verbs":[[["rm"],[],"delete"],[["x*"],[["-f"]],"push",true,"last"]]})");
  ASSERT_TRUE(verbs.has_value()) << verbs.error().text();
  ASSERT_EQ(verbs->size(), 2u);
  EXPECT_FALSE((*verbs)[0].irreversible);
  EXPECT_EQ((*verbs)[1].targets, "last");

  auto short_row = read_verbs_table(R"({"verbs":[[["rm"],[]]]})");
  ASSERT_FALSE(short_row.has_value());
  // Two elements stop short of `action`, which is required. The message names the full count of 6,
  // though three elements are enough, as the "rm" row above shows.
  EXPECT_EQ(short_row.error().message, "invalid length 2, expected struct Verb with 6 elements");

  // Here `runs_files` is itself an array: launchers, interpreters, builds. The launcher gives only
  // `cmd` and `sub`, and the build stops at `label`, its eighth element, so the fields after those
  // take their defaults.
  auto runs_files = read_runs_files_table(
      R"({"runs_files":[[[["uv"],["run"]]],["sh"],[[["make"],[],[],[],[],["Makefile"],[],"Makefile"]]]})");
  ASSERT_TRUE(runs_files.has_value()) << runs_files.error().text();
  EXPECT_EQ(runs_files->launchers[0].cmd, (Strings{"uv"}));
  EXPECT_FALSE(runs_files->launchers[0].file_arg);
  EXPECT_EQ(runs_files->builds[0].label, "Makefile");
}

TEST(ShellVerbs, OptionTables) {
  const OptionTables& t = option_tables();
  ASSERT_FALSE(t.runs_program.empty());
  ASSERT_FALSE(t.sends.empty());
  ASSERT_FALSE(t.writes.empty());
  EXPECT_EQ(t.runs_program[0].cmd, (Strings{"rg"}));
  EXPECT_EQ(t.runs_program[0].opts, (Strings{"--pre", "--hostname-bin"}));
  EXPECT_TRUE(t.runs_program[0].sub.empty());
  EXPECT_TRUE(t.runs_program[0].values.empty());
  // Every option is written the way the matcher reads it, every value
  // beginning as it is compared (lower case, without - and _), and every
  // sub lower-cased.
  for (const auto* rules : {&t.runs_program, &t.sends, &t.writes}) {
    for (const OptionRule& r : *rules) {
      EXPECT_FALSE(r.cmd.empty());
      EXPECT_FALSE(r.opts.empty()) << r.cmd.front();
      // A bare "-" or "--" is by convention standard input or the end of the options, not an
      // option, so a rule must not list it.
      for (const std::string& o : r.opts) EXPECT_FALSE(o.empty() || o == "-" || o == "--") << r.cmd.front();
      for (const std::string& v : r.values) {
        // The command's value is compared after folding, so a beginning with a capital, "-" or "_"
        // in it could not match anything.
        EXPECT_EQ(v.find_first_of("-_ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << v;
      }
      for (const std::string& sub : r.sub) EXPECT_EQ(sub, lower_case(sub));
    }
  }
  // Output targets are only looked for in commands that carry an option.
  for (const OptionRule& r : t.writes) {
    for (const std::string& o : r.opts) EXPECT_TRUE(o.starts_with('-') || o.starts_with('+')) << o;
  }
  for (const std::string& v : t.program_variables) EXPECT_EQ(v.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << v;
  for (const char* name : {"GIT_EXTERNAL_DIFF", "GIT_SSH_COMMAND", "LESSOPEN", "LD_*", "BASH_ENV", "PAGER"}) {
    // The entries are compared as text, so "LD_*" looks for the prefix entry itself and not for a
    // variable that it covers.
    EXPECT_NE(std::find(t.program_variables.begin(), t.program_variables.end(), name), t.program_variables.end())
        << name;
  }
}

TEST(ShellVerbs, OptionTablesReader) {
  auto t = read_option_tables(
      R"({"options":{"runs_program":[[["a"],["s"],["-x"],["v"]]],"sends":[{"cmd":["b"],"opts":["--y"]}],)"
      R"("writes":[],"program_variables":["Lower_Case","X*"]}})");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(t->runs_program[0].sub, (Strings{"s"}));
  EXPECT_EQ(t->runs_program[0].values, (Strings{"v"}));
  EXPECT_TRUE(t->sends[0].sub.empty());
  // The reader turns the variable names into upper case, "Lower_Case" becoming "LOWER_CASE", and
  // keeps the trailing '*'.
  EXPECT_EQ(t->program_variables, (Strings{"LOWER_CASE", "X*"}));

  auto missing = read_option_tables(R"({"options":{"runs_program":[],"sends":[],"writes":[]}})");
  ASSERT_FALSE(missing.has_value());
  // The list is required even when it would be empty; the text below gives it as `[]` and gets
  // past this check.
  EXPECT_EQ(missing.error().message, "missing field `program_variables`");
  auto no_opts = read_option_tables(
      R"({"options":{"runs_program":[{"cmd":["a"]}],"sends":[],"writes":[],"program_variables":[]}})");
  ASSERT_FALSE(no_opts.has_value());
  EXPECT_EQ(no_opts.error().message, "missing field `opts`");
  // The other readers do not look at this section, nor this one at theirs.
  const std::string embedded(*embedded_file("config/shell-verbs.json"));
  EXPECT_TRUE(read_option_tables(embedded).has_value());
}

TEST(ShellVerbs, FirstUseFromManyThreadsGivesOneTable) {
  // The slots are made before the threads start and each thread writes only its own, so the
  // vectors need no lock and are not resized meanwhile.
  std::vector<const Verb*> seen(8, nullptr);
  std::vector<const RunsFiles*> seen_runs(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index is captured by value, since the loop goes on changing `t` while the threads run.
    threads.emplace_back([&, t] {
      seen[t] = verbs_table().data();
      seen_runs[t] = &runs_files_table();
      (void)is_build_task_file("c:/p/makefile");
    });
  }
  // Joining first makes the threads' writes visible here and ensures that none is still running
  // when the slots are read.
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < seen.size(); ++t) {
    // Equal addresses show that all eight threads were given the same table and not equal copies
    // of it.
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(seen_runs[t], seen_runs[0]);
  }
}

}  // namespace
}  // namespace korva
