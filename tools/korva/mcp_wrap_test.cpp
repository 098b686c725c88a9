// Korva's guard around an MCP client's servers: the wrapping itself, and
// protect-all, scan and uninstall on a client's settings file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "testing/temp_dir.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/mcp_wrap.hpp"
#include "tools/korva/tool_test_run.hpp"

namespace korva {
namespace {

using korva::testing::ProgramRun;
using korva::testing::read_file;
using korva::testing::run_program;
using korva::testing::TempDir;
using korva::testing::tree_snapshot;
using korva::testing::write_file;

// The form the tests without a process wrap with. Its paths need not exist, since wrapping only
// writes them into the JSON as text.
const McpGuardForm kForm{"/opt/korva/bin/korva", "/home/ann/.local/share/Halvion/Korva", "cursor"};

// Text that does not parse is recorded as a failure together with the text, and a null value comes
// back so the test can go on without reading an empty result.
Json parsed(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Seven servers cover the outcomes: "mail" and "bare" can be wrapped, "remote" and "typed" are not
// stdio, and the other three are stdio servers that have to be left alone for three different
// reasons.
TEST(McpWrap, StdioServersGoThroughTheGuardAndEverythingElseStays) {
  const Json servers = parsed(R"({
    "mail": {"command": "npx", "args": ["-y", "mail-server"], "env": {"MAIL_KEY": "k"}, "cwd": "/srv"},
    "bare": {"command": "/usr/bin/notes"},
    "remote": {"url": "https://mcp.example.net/sse"},
    "typed": {"type": "http", "command": "ignored", "url": "https://x.example"},
    "odd": {"command": "tool", "args": [1]},
    "": {"command": "nameless"},
    "shell": {"command": "npx -y shell-server"}
  })");
  const Json wrapped = with_mcp_guard(servers, kForm);
  // The part both wrapped servers share; the server's own name is the first word that differs.
  const std::string guard = R"("command":"/opt/korva/bin/korva","args":["mcp-guard","--home",)"
                            R"("/home/ann/.local/share/Halvion/Korva","--client","cursor","--server",)";
  // Compared as text so that the order of members counts too: "env" and "cwd" stay behind "args",
  // and "bare", which had no arguments, gets them right after its command.
  EXPECT_EQ(json_compact(wrapped),
            "{\"mail\":{" + guard + R"("mail","--","npx","-y","mail-server"],"env":{"MAIL_KEY":"k"},"cwd":"/srv"},)" +
                "\"bare\":{" + guard + R"("bare","--","/usr/bin/notes"]},)" +
                R"("remote":{"url":"https://mcp.example.net/sse"},)"
                R"("typed":{"type":"http","command":"ignored","url":"https://x.example"},)"
                R"("odd":{"command":"tool","args":[1]},"":{"command":"nameless"},"shell":{"command":"npx -y shell-server"}})");

  // Each server left as it is is named, with the reason, one line each.
  std::vector<std::string> refused;
  (void)with_mcp_guard(servers, kForm, &refused);
  // The reasons come in the order of the servers in the list. "typed" has a command, but its type
  // makes it no stdio server, and its url then selects the HTTP reason.
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "server 'remote': it is reached over HTTP, which the guard does not cover yet",
                         "server 'typed': it is reached over HTTP, which the guard does not cover yet",
                         "server 'odd': its arguments are not all text, which the guard cannot hand on as they are",
                         "server '': its name is empty or holds control characters, which the guard cannot pass on",
                         "server 'shell': its command is a shell line, which the guard cannot wrap safely",
                     }));
  // The JSON escape in the first name becomes a real line break once parsed. The report shows it
  // as \x0a, which keeps the reason on one line. The second server has neither a command nor a
  // url, so it gets the other wording for servers that are not stdio.
  refused.clear();
  (void)with_mcp_guard(parsed(R"({"a\nb": {"command": "x"}, "t": {"type": "sse"}})"), kForm, &refused);
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "server 'a\\x0ab': its name is empty or holds control characters, which the guard cannot "
                         "pass on",
                         "server 't': it names no command the guard could start",
                     }));

  // The counts add up to the seven servers: 5 stdio and 2 others, with 2 of the 5 wrapped.
  const McpServersState state = mcp_servers_state(&wrapped, kForm);
  EXPECT_EQ(state.stdio, 5u);    // mail, bare, odd, the nameless one and the shell line
  EXPECT_EQ(state.current, 2u);  // the last three cannot be wrapped
  EXPECT_EQ(state.older, 0u);
  EXPECT_EQ(state.other, 2u);

  // Wrapping again changes nothing; taking it out gives the servers back.
  EXPECT_EQ(with_mcp_guard(wrapped, kForm), wrapped);
  // Unwrapping works on whole settings rather than on a bare list, so the list goes under
  // "mcpServers" beside a member that must survive.
  Json settings = Json::object();
  settings.set("mcpServers", wrapped);
  settings.set("theme", "dark");
  // Has to start at 0, because without_mcp_guard only adds to it.
  std::size_t removed = 0;
  const Json back = without_mcp_guard(settings, removed);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(*back.find("theme"), Json("dark"));
  // A server that had no arguments keeps an empty list.
  EXPECT_EQ(json_compact(*back.find("mcpServers")->find("bare")), R"({"command":"/usr/bin/notes","args":[]})");
  // "mail" had arguments from the start, so it comes back equal to the original, its environment
  // and working folder included.
  EXPECT_EQ(*back.find("mcpServers")->find("mail"), *servers.find("mail"));
}

// Wrappers that differ from the current form in one or more words must be counted as older and
// then brought up to date, while a program that merely takes similar arguments is treated as a
// plain server.
TEST(McpWrap, OlderFormsAreRecognisedAndRewrapped) {
  // Another tool path, no --home, another client name: all Korva's, none
  // current.
  const Json servers = parsed(R"({
    "a": {"command": "/usr/local/bin/korva", "args": ["mcp-guard", "--client", "cursor", "--server", "a", "--", "srv-a", "x"]},
    "b": {"command": "/opt/korva/bin/korva", "args": ["mcp-guard", "--home", "/old", "--client", "cursor", "--server", "b", "--", "srv-b"]},
    "c": {"command": "/opt/other/korvax", "args": ["mcp-guard", "--", "srv-c"]}
  })");
  const McpServersState before = mcp_servers_state(&servers, kForm);
  EXPECT_EQ(before.stdio, 3u);
  EXPECT_EQ(before.current, 0u);
  EXPECT_EQ(before.older, 2u);  // a program not named korva is not Korva's
  EXPECT_TRUE(mcp_servers_guarded(nullptr) == false);
  // Two of the three servers are wrapped here, which is not enough; the same check holds at the
  // end of the test, when all three are in the current form.
  EXPECT_FALSE(mcp_servers_guarded(&servers));

  // The old words of "a" are replaced, not wrapped again: the result has one "mcp-guard" and one
  // "--", and "srv-a" and "x" follow unchanged.
  const Json wrapped = with_mcp_guard(servers, kForm);
  EXPECT_EQ(json_compact(*wrapped.find("a")->find("args")),
            R"(["mcp-guard","--home","/home/ann/.local/share/Halvion/Korva","--client","cursor","--server","a","--",)"
            R"("srv-a","x"])");
  // The foreign program is wrapped as any server would be, never unwrapped.
  EXPECT_EQ(json_compact(*wrapped.find("c")->find("args")),
            R"(["mcp-guard","--home","/home/ann/.local/share/Halvion/Korva","--client","cursor","--server","c","--",)"
            R"("/opt/other/korvax","mcp-guard","--","srv-c"])");
  const McpServersState after = mcp_servers_state(&wrapped, kForm);
  // The arguments of "c" now hold a second "--" of its own. It counts as current only because the
  // guard's words are taken to end at the first one.
  EXPECT_EQ(after.current, 3u);
  EXPECT_TRUE(mcp_servers_guarded(&wrapped));
}

// ---- protect-all, scan and uninstall on a client's file ---------------------------

constexpr std::string_view kCursorFile = R"json({
  "mcpServers": {
    "mail": {"command": "npx", "args": ["-y", "mail-server"], "env": {"MAIL_HOST": "imap.example.net"}},
    "notes": {"command": "notes-server"}
  },
  "other": true
}
)json";

// Runs the real tool against a home folder and a data folder that lie side by side under one
// temporary root, so a snapshot of the root shows changes to either. The constructor prepares
// both, and each test then writes a client file, runs commands and looks at what is on disk.
class McpProtect : public ::testing::Test {
 protected:
  McpProtect() {
    std::filesystem::create_directories(home());
    // protect-all puts agents in front of a service whose rules check.
    const ProgramRun init = korva({"init"});
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which
    // GoogleTest does not support in a constructor.
    EXPECT_EQ(init.status, 0) << init.err;
  }

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path cursor_file() const { return home() / ".cursor/mcp.json"; }

  // `rel` is relative to the home folder. Missing folders are made first, since a new home has no
  // ".cursor".
  void put(std::string_view rel, std::string_view text) {
    const auto path = home() / rel;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, text);
  }

  // Each call is a process of its own, pointed at the temporary folders by its environment, so one
  // command can affect the next only through files.
  ProgramRun korva(std::vector<std::string> args) {
    return run_program(KORVA_TOOL, args, {{"HOME", home().string()}, {"KORVA_HOME", data().string()}});
  }

  // A run in which an agent failed exits 1, after printing its JSON all the
  // same.
  Json json_of(const ProgramRun& run, int status = 0) {
    // Checks the exit status and then parses the output even when the status is wrong, so a
    // failing test shows both.
    EXPECT_EQ(run.status, status) << run.err;
    return parsed(run.out);
  }

  // "id=status" of each result, in order.
  static std::vector<std::string> results(const Json& out) {
    // Without a "results" array the list stays empty, and the caller's comparison fails with a
    // readable difference instead of a crash.
    std::vector<std::string> list;
    const Json* items = out.find("results");
    if (items == nullptr || !items->is_array()) return list;
    for (const Json& r : items->as_array()) {
      list.push_back(std::string(json_str_ref(r, "id")) + "=" + std::string(json_str_ref(r, "status")));
    }
    return list;
  }

  static bool found_protected(const Json& out, std::string_view id) {
    for (const Json& a : out.find("found")->as_array()) {
      if (json_str_ref(a, "id") == id) return a.find("protected")->as_bool();
    }
    // An agent that is not listed is a failure in itself. Returning false alone would let an
    // EXPECT_FALSE pass for an agent the scan never found.
    ADD_FAILURE() << id << " not found";
    return false;
  }

  TempDir root_;
};

// The full round on one file: scan, protect, protect again, uninstall. Each step builds on what
// the one before left on disk.
TEST_F(McpProtect, WrapsEveryStdioServerOnceAndUninstallGivesBackEveryByte) {
  put(".cursor/mcp.json", kCursorFile);
  // The starting point: the client is found but not protected, so the later true can only come
  // from the protect-all run.
  EXPECT_FALSE(found_protected(json_of(korva({"scan", "--json"})), "mcp:cursor"));

  const Json out = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(out), (std::vector<std::string>{"mcp:cursor=protected"}));
  // The "found" list in the same output already describes the state after the change.
  EXPECT_TRUE(found_protected(out, "mcp:cursor"));

  // Each server now starts the guard with its own command after "--"; its
  // environment and the file's other members stay.
  const Json now = parsed(read_file(cursor_file()));
  // The wrapper names the tool by its resolved path, so the expected text needs links and relative
  // parts resolved as well.
  const std::string exe = std::filesystem::canonical(KORVA_TOOL).string();
  const Json* mail = now.find("mcpServers")->find("mail");
  EXPECT_EQ(json_compact(*mail), R"({"command":")" + exe + R"(","args":["mcp-guard","--home",")" + data().string() +
                                     R"(","--client","cursor","--server","mail","--","npx","-y","mail-server"],)"
                                     R"("env":{"MAIL_HOST":"imap.example.net"}})");
  EXPECT_EQ(*now.find("other"), Json(true));

  // The agent mcp:cursor is registered by the client's name with a token of
  // its own, kept private; the manifest says kind "mcp" and the client.
  const auto token = read_hook_token(data(), "mcp:cursor");
  // Fatal, because the token is dereferenced further down.
  ASSERT_TRUE(token.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(hook_token_path(data(), "mcp:cursor").c_str(), &st), 0);
  // agent_token refuses a file with any permission for group or others, so a wider mode would
  // leave the guard without its token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<Rec> agents = agent_registry_from_text(read_file(data() / "agents.json"));
  ASSERT_EQ(agents.size(), 1u);
  // The registry uses the client's bare name, while the token file and the results use
  // "mcp:cursor".
  EXPECT_EQ(agents[0].id, "cursor");
  // The registry entry matches the token through its SHA-256.
  EXPECT_EQ(agents[0].token_sha256, sha256_hex(*token));
  const std::vector<Installation> installs = read_installations(data());
  // The sizes are fatal checks, because the entries are then read by index.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].manifest.kind, "mcp");
  EXPECT_EQ(installs[0].manifest.client, "cursor");
  EXPECT_FALSE(installs[0].manifest.fail_open);
  ASSERT_EQ(installs[0].manifest.files.size(), 1u);
  // The backup must hold the original text byte for byte, spacing and last line break included,
  // since a parsed and rewritten copy would not allow the exact restore checked below.
  EXPECT_EQ(read_file(installs[0].folder / installs[0].manifest.files[0].backup), kCursorFile);

  // A second run changes nothing.
  const auto before = tree_snapshot(root_.path());
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}))), (std::vector<std::string>{"mcp:cursor=already"}));
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  const ProgramRun undo = korva({"uninstall", "--json"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  // "restored" is the answer for a file that has not changed since it was wrapped. The test after
  // this one gets "cleaned" for a file that has.
  EXPECT_EQ(undo.out, R"({"agents":[{"id":"cursor","status":"removed"}],"files":[{"path":")" +
                          cursor_file().string() + R"(","status":"restored"}]})" + "\n");
  // Compared as bytes, not as parsed JSON, so lost formatting would fail too.
  EXPECT_EQ(read_file(cursor_file()), kCursorFile);
  EXPECT_TRUE(agent_registry_from_text(read_file(data() / "agents.json")).empty());
  EXPECT_FALSE(std::filesystem::exists(hook_token_path(data(), "mcp:cursor")));
}

// Putting the backup back would throw away a server added after wrapping, so uninstall has to
// unwrap the file as it now stands.
TEST_F(McpProtect, UninstallAfterThePersonsEditUnwrapsAndKeepsTheEdit) {
  put(".cursor/mcp.json", kCursorFile);
  ASSERT_EQ(korva({"protect-all"}).status, 0);
  Json edited = parsed(read_file(cursor_file()));
  edited.find("mcpServers")->set("added", parsed(R"({"command":"mine"})"));
  // Writing the file back in a pretty layout changes its formatting as well as its content.
  write_file(cursor_file(), json_pretty(edited));

  const ProgramRun undo = korva({"uninstall", "--json"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_NE(undo.out.find(R"("status":"cleaned")"), std::string::npos) << undo.out;
  Json want = parsed(kCursorFile);
  // "notes" had no arguments. Unwrapping leaves an empty list there, so the expected value differs
  // from the original by that list and the added server.
  want.find("mcpServers")->find("notes")->set("args", Json::array());
  want.find("mcpServers")->set("added", parsed(R"({"command":"mine"})"));
  // Compared as values, because the original layout was already lost in the edit.
  EXPECT_EQ(parsed(read_file(cursor_file())), want);
}

// One server that cannot be wrapped holds back the whole client, first when nothing is wrapped yet
// and later when the other server already is.
TEST_F(McpProtect, AClientKorvaCannotCoverWholeIsLeftUntouched) {
  const std::string file = R"({"mcpServers":{"local":{"command":"srv"},"cloud":{"url":"https://mcp.example.net"}}})";
  put(".cursor/mcp.json", file);
  // Taken after the fixture's init, so the files init made in the data folder belong to the
  // expected state.
  const auto untouched = tree_snapshot(root_.path());
  // A dry run gives the same verdict as a real run would, and the snapshot after it shows that
  // nothing was written.
  EXPECT_EQ(results(json_of(korva({"protect-all", "--json", "--dry-run"}))),
            (std::vector<std::string>{"mcp:cursor=not-yet"}));
  EXPECT_EQ(tree_snapshot(root_.path()), untouched);

  // No wrapper, backup, token or registration: its stdio server would look
  // covered while the agent acts through the other one unasked.
  const ProgramRun run = korva({"protect-all"});
  // A client that cannot be covered is not an error: the run exits 0, unlike the failed agents in
  // later tests, which give 1.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("mcp:cursor: not supported yet (server 'cloud': it is reached over HTTP, which the guard "
                         "does not cover yet)"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(tree_snapshot(root_.path()), untouched);
  EXPECT_EQ(read_file(cursor_file()), file);
  EXPECT_FALSE(std::filesystem::exists(data() / "backups"));
  EXPECT_FALSE(std::filesystem::exists(data() / "agents.json"));
  EXPECT_FALSE(std::filesystem::exists(hook_token_path(data(), "mcp:cursor")));
  EXPECT_FALSE(found_protected(json_of(korva({"scan", "--json"})), "mcp:cursor"));

  // Once covered whole, a server the person adds later leaves it partly
  // covered: said so, and the file stays as the person left it.
  put(".cursor/mcp.json", R"({"mcpServers":{"local":{"command":"srv"}}})");
  // Fatal, because the partly covered case below needs "local" to be wrapped first.
  ASSERT_EQ(results(json_of(korva({"protect-all", "--json"}))), (std::vector<std::string>{"mcp:cursor=protected"}));
  Json now = parsed(read_file(cursor_file()));
  // The wrapped "local" stays in the file, so the list now mixes a guarded server with one that
  // cannot be guarded.
  now.find("mcpServers")->set("cloud", parsed(R"({"url":"https://mcp.example.net"})"));
  write_file(cursor_file(), json_pretty(now));
  const auto before = tree_snapshot(root_.path());
  const Json again = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(again), (std::vector<std::string>{"mcp:cursor=not-yet"}));
  // Only the beginning is compared; the reason for "cloud" follows it.
  EXPECT_TRUE(json_str_ref(again.find("results")->as_array()[0], "detail")
                  .starts_with("partly covered (some of its servers are behind Korva, not all): server 'cloud'"))
      << json_compact(again);
  EXPECT_EQ(tree_snapshot(root_.path()), before);
  // The scan says the same, for a person and for the application.
  EXPECT_NE(korva({"scan"}).out.find(", partly covered (some of its servers are behind Korva, not all)"),
            std::string::npos);
  const Json scanned = json_of(korva({"scan", "--json"}));
  // Partly covered does not count as protected: the flag for it is true while "protected" stays
  // false.
  EXPECT_FALSE(found_protected(scanned, "mcp:cursor"));
  EXPECT_NE(json_compact(scanned).find(R"("partly_covered":true)"), std::string::npos) << json_compact(scanned);
}

// "notes" could be wrapped and "db" could not: its command holds blanks and names no existing
// file. Only the server that stands in the way appears in the detail.
TEST_F(McpProtect, TheDetailNamesEachServerLeftOut) {
  put(".cursor/mcp.json", R"({"mcpServers":{"db":{"command":"npx -y @db/server"},"notes":{"command":"notes"}}})");
  const Json out = json_of(korva({"protect-all", "--json"}));
  EXPECT_EQ(results(out), (std::vector<std::string>{"mcp:cursor=not-yet"}));
  EXPECT_EQ(json_str_ref(out.find("results")->as_array()[0], "detail"),
            "server 'db': its command is a shell line, which the guard cannot wrap safely");
  // The next run, with nothing to change, still says which and why.
  const ProgramRun again = korva({"protect-all"});
  EXPECT_NE(again.out.find("mcp:cursor: not supported yet (server 'db': its command is a shell line, which the guard "
                           "cannot wrap safely)"),
            std::string::npos)
      << again.out;
}

// Two failures at different moments: the first is noticed before the client's file is changed, the
// second comes after it was written, so that change has to be rolled back.
TEST_F(McpProtect, AReadOnlyFileOrAFailedRegistrationLeavesNoTrace) {
  put(".cursor/mcp.json", kCursorFile);
  ::chmod(cursor_file().c_str(), 0444);
  // Taken after the mode is changed, so it describes the file as the run finds it.
  auto before = tree_snapshot(root_.path());
  // The expected status is 1, because an agent failed; the JSON is still printed and parsed.
  Json out = json_of(korva({"protect-all", "--json"}), 1);
  EXPECT_EQ(results(out), (std::vector<std::string>{"mcp:cursor=failed"}));
  EXPECT_EQ(json_str_ref(out.find("results")->as_array()[0], "detail"),
            cursor_file().string() + ": it is read-only; make it writable to protect it");
  EXPECT_EQ(tree_snapshot(root_.path()), before);

  // agents.json cannot be written: the file written first is put back.
  ::chmod(cursor_file().c_str(), 0644);
  // Made beforehand, so that a lock file left by the run does not show up as a difference between
  // the snapshots.
  write_file(agents_lock_path(data()), "");
  before = tree_snapshot(root_.path());
  // Calls run_program directly, because korva() passes a fixed environment and this run needs one
  // more variable, which names agents.json as the file whose writing is to fail.
  out = json_of(run_program(KORVA_TOOL, {"protect-all", "--json"},
                            {{"HOME", home().string()},
                             {"KORVA_HOME", data().string()},
                             {"KORVA_TEST_FAIL_WRITES", agents_json_path(data()).string()}}),
                1);
  EXPECT_EQ(results(out), (std::vector<std::string>{"mcp:cursor=failed"}));
  EXPECT_NE(json_str_ref(out.find("results")->as_array()[0], "detail").find("it was put back as it was"),
            std::string::npos)
      << canonical_json(out);
  // The snapshot covers the data folder too, so a leftover backup or token would fail here as well
  // as a client file that stayed wrapped.
  EXPECT_EQ(tree_snapshot(root_.path()), before);
  // No link between a client and the hook may be left over from the attempt that failed.
  EXPECT_TRUE(hook_client_map(data()).empty());
}

// Three ways not to read: text that breaks off, a repeated "mcpServers" member that leaves two
// lists to choose from, and an array where an object of servers is expected.
TEST_F(McpProtect, AFileThatDoesNotReadIsLeftUntouched) {
  for (const std::string_view text : {std::string_view(R"({"mcpServers":{"a":{"command":"x"},)"),
                                      std::string_view(R"({"mcpServers":{"a":{"command":"x"}},"mcpServers":{}})"),
                                      std::string_view(R"({"mcpServers":["a"]})")}) {
    SCOPED_TRACE(text);
    put(".cursor/mcp.json", text);
    // All three count as failures with exit status 1, not as "not-yet", which is for a file that
    // reads but holds a server that cannot be wrapped.
    EXPECT_EQ(results(json_of(korva({"protect-all", "--json"}), 1)), (std::vector<std::string>{"mcp:cursor=failed"}));
    // Each text is written over the one before in the same home, so this also shows that no
    // earlier round left something that changes a later one.
    EXPECT_EQ(read_file(cursor_file()), text);
    EXPECT_FALSE(std::filesystem::exists(data() / "agents.json"));
  }
}

}  // namespace
}  // namespace korva
