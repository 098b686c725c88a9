// JSON with comments as VS Code writes its mcp.json: reading it, changing
// only the members that change, and the whole round trip through
// protect-all and uninstall.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"
#include "core/foundation/jsonc.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::tree_snapshot;
using korva::testing::write_file;

Json value_of(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

TEST(Jsonc, CommentsAndTrailingCommasAreBlankedInPlace) {
  const struct {
    std::string_view text;
    std::string_view value;  // compact JSON; empty when it must not read
  } cases[] = {
      {"{\"a\": 1, // one\n\"b\": 2}", R"({"a":1,"b":2})"},
      {"{/* first */\"a\": /* in */ 1 /* after */}", R"({"a":1})"},
      {"{\"a\": [1, 2,], \"b\": {\"c\": 3,},}", R"({"a":[1,2],"b":{"c":3}})"},
      {"{\"a\": 1, /* c */ }", R"({"a":1})"},
      {"{\"a\": 1, // c\n}", R"({"a":1})"},
      // Comment marks inside strings are text.
      {"{\"url\": \"https://x.example//y\", \"s\": \"/* no */\"}", R"({"url":"https://x.example//y","s":"/* no */"})"},
      {"{\"q\": \"a \\\" // b\"}", R"({"q":"a \" // b"})"},
      {"\xEF\xBB\xBF{\"a\": 1}", R"({"a":1})"},
      {"{\r\n\t\"a\": 1, // x\r\n}\r\n", R"({"a":1})"},
      // Not JSON with comments either.
      {"{\"a\": 1 /* open", ""},
      {"{\"a\": \"open}", ""},
      {"{\"a\": 1,, }", ""},
      {"{,}", ""},
      {"[1, 2]", ""},
      {"{\"a\": 1, \"a\": 2}", ""},
      {"{\"a\": 1} // c\n{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto blanked = jsonc_blanked(c.text);
    if (blanked) EXPECT_EQ(blanked->size(), c.text.size());
    const auto read = read_jsonc_settings(c.text);
    if (c.value.empty()) {
      EXPECT_FALSE(read.has_value());
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(json_compact(*read), c.value);
    }
  }
}

TEST(Jsonc, OnlyTheChangedMembersAreRewrittenWhereverTheCommentsSit) {
  const Json changed = value_of(R"({"a": {"command": "k", "args": ["x"]}, "b": {"command": "b"}})");
  const struct {
    std::string_view text;
    std::string_view want;  // empty: the change cannot be made in place
  } cases[] = {
      {"{\n  \"servers\": {\n    \"a\": {\"command\": \"x\"},\n    \"b\": {\"command\": \"b\"}\n  }\n}\n",
       "{\n  \"servers\": {\n    \"a\": {\n      \"command\": \"k\",\n      \"args\": [\n        \"x\"\n      ]\n    },\n"
       "    \"b\": {\"command\": \"b\"}\n  }\n}\n"},
      // Comments before, between, after and inside the unchanged member.
      {"// top\n{\"servers\": { /* a: */ \"a\": {\"command\": \"x\"} /* end a */, \"b\": {/* keep */\"command\": \"b\"}, "
       "// trailing\n}, \"other\": 1, // last\n}",
       "// top\n{\"servers\": { /* a: */ \"a\": {\n  \"command\": \"k\",\n  \"args\": [\n    \"x\"\n  ]\n} /* end a */, "
       "\"b\": {/* keep */\"command\": \"b\"}, // trailing\n}, \"other\": 1, // last\n}"},
      // CRLF and tabs, as VS Code leaves them.
      {"{\r\n\t\"servers\": {\r\n\t\t\"a\": {\"command\": \"x\"}, // mine\r\n\t\t\"b\": {\"command\": \"b\"},\r\n\t}\r\n}",
       "{\r\n\t\"servers\": {\r\n\t\t\"a\": {\r\n\t\t  \"command\": \"k\",\r\n\t\t  \"args\": [\r\n\t\t    \"x\"\r\n\t\t  ]\r\n\t\t}, "
       "// mine\r\n\t\t\"b\": {\"command\": \"b\"},\r\n\t}\r\n}"},
      // Comments inside the member that changes move with what they annotate.
      {"{\"servers\": {\"a\": {\n  // the interpreter\n  \"command\": \"x\"\n}, \"b\": {\"command\": \"b\"}}}",
       "{\"servers\": {\"a\": {\n  // the interpreter\n  \"command\": \"k\",\n  \"args\": [\n    \"x\"\n  ]\n}, "
       "\"b\": {\"command\": \"b\"}}}"},
      {"{\"servers\": {\"a\": {\"command\": \"x\", // run it\n \"env\": {}}, \"b\": {\"command\": \"b\"}}}",
       "{\"servers\": {\"a\": {\n  \"command\": \"k\", // run it\n  \"args\": [\n    \"x\"\n  ]\n}, "
       "\"b\": {\"command\": \"b\"}}}"},
      // One for a member that is gone stays, at the top of the value.
      {"{\"servers\": {\"a\": {\"command\": \"x\",\n /* old */ \"env\": {}}, \"b\": {\"command\": \"b\"}}}",
       "{\"servers\": {\"a\": {\n  /* old */\n  \"command\": \"k\",\n  \"args\": [\n    \"x\"\n  ]\n}, "
       "\"b\": {\"command\": \"b\"}}}"},
      // A different set of servers than the change names.
      {"{\"servers\": {\"a\": {}}}", ""},
      {"{\"servers\": {\"b\": {}, \"a\": {}}}", ""},
      {"{\"other\": {}}", ""},
      {"{\"servers\": [1]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = jsonc_replace_members(c.text, "servers", changed);
    if (c.want.empty()) {
      EXPECT_FALSE(out.has_value());
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.want);
    // What it says is the change, whatever the comments.
    const auto read = read_jsonc_settings(*out);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read->find("servers"), changed);
  }
}

// VS Code's mcp.json as its editor leaves it: a byte order mark, CRLF,
// tabs, comments and trailing commas.
constexpr std::string_view kVsCodeFile =
    "\xEF\xBB\xBF{\r\n"
    "\t// Inputs are asked for on the first start and kept by VS Code.\r\n"
    "\t\"inputs\": [\r\n"
    "\t\t{\"type\": \"promptString\", \"id\": \"github_token\", \"description\": \"GitHub token\", \"password\": true},\r\n"
    "\t],\r\n"
    "\t\"servers\": {\r\n"
    "\t\t// https://github.com/github/github-mcp-server\r\n"
    "\t\t\"github\": {\r\n"
    "\t\t\t\"command\": \"docker\",\r\n"
    "\t\t\t\"args\": [\"run\", \"-i\", \"--rm\", \"-e\", \"GITHUB_PERSONAL_ACCESS_TOKEN\", "
    "\"ghcr.io/github/github-mcp-server\"],\r\n"
    "\t\t\t\"env\": {\"GITHUB_PERSONAL_ACCESS_TOKEN\": \"${input:github_token}\"},\r\n"
    "\t\t},\r\n"
    "\t\t\"notes\": {\r\n"
    "\t\t\t// the interpreter\r\n"
    "\t\t\t\"command\": \"python3\",\r\n"
    "\t\t\t\"args\": [\"notes.py\"], /* read-only notes */\r\n"
    "\t\t},\r\n"
    "\t},\r\n"
    "}\r\n";

TEST(Jsonc, VsCodesFileIsProtectedWithItsCommentsAndUninstalledToTheByte) {
  TempDir root;
  const std::filesystem::path home = root.path() / "home";
  const std::filesystem::path data = root.path() / "data";
  const std::filesystem::path file = home / ".config/Code/User/mcp.json";
  std::filesystem::create_directories(file.parent_path());
  write_file(file, kVsCodeFile);
  auto korva = [&](std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", home.string()}, {"KORVA_HOME", data.string()}});
  };
  ASSERT_EQ(korva({"init"}).status, 0);

  const ProgramRun scan = korva({"scan", "--json"});
  EXPECT_NE(scan.out.find(R"("id":"mcp:vscode","name_en":)"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find(R"("servers":2)"), std::string::npos) << scan.out;

  const ProgramRun run = korva({"protect-all", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"({"id":"mcp:vscode","status":"protected"})"), std::string::npos) << run.out;
  const std::string now = read_file(file);
  // Every comment, the other members and the layout around the server stay.
  for (std::string_view kept :
       {std::string_view("\xEF\xBB\xBF{\r\n\t// Inputs are asked for"), std::string_view("\"password\": true},\r\n\t],"),
        std::string_view("\t\t// https://github.com/github/github-mcp-server\r\n\t\t\"github\": {\r\n"),
        // The comments inside a server that was rewritten stay beside the
        // member they were written for.
        std::string_view("\t\t  // the interpreter\r\n\t\t  \"command\": "),
        std::string_view("\t\t  \"args\": [ /* read-only notes */\r\n")}) {
    EXPECT_NE(now.find(kept), std::string::npos) << kept << "\n" << now;
  }
  const auto read = read_jsonc_settings(now);
  ASSERT_TRUE(read.has_value()) << read.error();
  const Json& github = *read->find("servers")->find("github");
  EXPECT_EQ(json_str_ref(github, "command"), std::filesystem::canonical(KORVA_TOOL).string());
  EXPECT_EQ(json_compact(*github.find("env")), R"({"GITHUB_PERSONAL_ACCESS_TOKEN":"${input:github_token}"})");

  // The person adds a comment of their own; uninstall keeps it and takes
  // out only the guard.
  std::string edited = now;
  edited.insert(edited.find("\t\"servers\""), "\t// my note\r\n");
  write_file(file, edited);
  const ProgramRun undo = korva({"uninstall", "--json"});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_NE(undo.out.find(R"("status":"cleaned")"), std::string::npos) << undo.out;
  const std::string after = read_file(file);
  EXPECT_NE(after.find("\t// my note\r\n"), std::string::npos) << after;
  EXPECT_NE(after.find("// the interpreter"), std::string::npos) << after;
  EXPECT_NE(after.find("/* read-only notes */"), std::string::npos) << after;
  const auto back = read_jsonc_settings(after);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->find("servers"), *read_jsonc_settings(kVsCodeFile)->find("servers"));

  // Unchanged since protect-all: the original comes back byte for byte.
  write_file(file, kVsCodeFile);
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  ASSERT_EQ(korva({"uninstall"}).status, 0);
  EXPECT_EQ(read_file(file), kVsCodeFile);
}

}  // namespace
}  // namespace korva
