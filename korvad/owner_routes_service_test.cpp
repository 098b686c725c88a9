// Service tests of the owner's own routes of the request loop (the route
// table, agents, coverage, the device name) and of the housekeeping the loop
// runs between requests, against the real korvad.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_answer.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/platform/clock.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::HttpReply;
using korva::testing::ledger_bodies;
using korva::testing::read_file;
using korva::testing::RuleRow;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using korva::testing::write_file;

// Drives a running service process over HTTP and compares its replies, the files in its data
// folder and its ledger with expected values. The fixture owns a temporary home folder that a test
// shapes first, through build(), registry(), tamper_rules() or direct writes; start() then
// launches the binary on it. What the service should find at launch has to be in place before
// start(). The folder is built at most once, so the first helper that needs it settles its rules
// and agents. Many replies are matched as whole strings, so member order and spacing count.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
// The token as an agent sends it. Registry entries written by these tests hold its sha256_hex
// instead, so both sides have to come from this one constant.
const std::string kClaudeToken = "claude-code-test-token";
// Given to the service as COMPUTERNAME; the device route falls back to it when no name is saved.
constexpr std::string_view kComputerName = "Test Box";

// Joins the body as plain text without escaping, so `tool` must be valid inside a JSON string.
// `extra` lands right after the last member and therefore has to bring its own leading comma, as
// in ,"connector":"mcp".
std::string pre_call(std::string_view tool, std::string_view extra = "") {
  return std::string(R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":")") +
         std::string(tool) + R"(","tool_input":{},"tool_use_id":"toolu_01")" + std::string(extra) + "}";
}

class OwnerRoutesService : public ::testing::Test {
 protected:
  // The data folder, built once: by the test with its own rules, or else
  // with the default rules and the Claude Code agent.
  void build(DataFolderSpec spec = {}) {
    // A later call does nothing, even with another spec. A test with its own rules must call
    // build(spec) before registry(), tamper_rules() or start(), since each of those builds the
    // default folder when none is there.
    if (built_) return;
    // A spec that names agents keeps its own list; the default fills in for an empty one.
    if (spec.agents.empty()) spec.agents = {{"claude-code", kClaudeToken}};
    build_data_folder(home_.path(), spec);
    built_ = true;
  }

  // Builds the folder if no helper has done so, then waits until the process is ready, so that
  // ports and tokens can be asked for afterwards. It returns void because ASSERT_TRUE needs that.
  void start(korva::testing::EnvChanges env = {}) {
    build();
    // A fixed computer name keeps the device replies the same on whatever machine runs the tests.
    env.insert(env.begin(), {"COMPUTERNAME", std::string(kComputerName)});
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_.path(), std::vector<std::string>{"run"}, env);
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // Replaces the registry file. The build comes first so that the one in start() finds the folder
  // done and leaves this file alone.
  void registry(const std::vector<Rec>& agents) {
    build();
    write_file(agents_json_path(home_.path()), agent_registry_text(agents));
  }

  // Rules whose signature no longer checks out: the service runs without an
  // engine.
  void tamper_rules() {
    // The document stays well formed and just its payload changes, so the signature, made over the
    // old payload, no longer matches.
    build();
    const std::filesystem::path file = home_.path() / kRulesSignedFile;
    auto doc = signed_doc_from_str(read_file(file));
    ASSERT_TRUE(doc.has_value());
    // `at` is the place of the opening quote, so at + 1 is the letter b: a rule id such as
    // "base.read" becomes "Base.read". The assertion below makes sure there was something to
    // change.
    const std::size_t at = doc->payload.find("\"base.");
    ASSERT_NE(at, std::string::npos);
    doc->payload[at + 1] = 'B';
    write_file(file, signed_doc_write_compact(*doc));
  }

  // Asks the running process, so it can be used only after start().
  std::string owner() const { return service_->owner_token(); }

  // Takes the method and token freely, which the tests need for wrong methods and for callers
  // other than the owner. With no exchange the failure is recorded and an empty reply comes back,
  // so the caller's checks still have a value to compare.
  HttpReply send(std::string_view method, std::string_view target, const std::optional<std::string>& body,
                 const std::string& token) {
    auto reply = korva::testing::http_exchange(
        service_->port(), korva::testing::http_request_text(method, target, {{"x-korva-token", token}}, body));
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    return reply.value_or(HttpReply{});
  }

  std::string device_file() const {
    const std::filesystem::path file = home_.path() / "device-name.txt";
    return std::filesystem::exists(file) ? read_file(file) : std::string("<none>");
  }

  // Members are destroyed in reverse order, so service_, declared last, goes before the folder its
  // process works in.
  TempDir home_;
  bool built_ = false;
  std::unique_ptr<ServiceProcess> service_;
};

// Pins which answer wins when a path, a method and a caller do not fit together. A known path with
// the wrong method counts as not found, and so does a path that merely begins like a known one.
TEST_F(OwnerRoutesService, RouteOrderAndWhoMayReachTheRows) {
  start();
  const std::string connector = service_->connector_token();
  struct Case {
    std::string method;
    std::string target;
    std::string token;
    int status;
    std::string body;
  };
  // The table is filled after start() because it holds the tokens. The connector's token gets 404
  // for coverage but 403 for agents, so the refusal depends on the route as well as on the caller.
  // History export is not found with GET, while POST answers with zero copies and a null path in
  // this fresh folder.
  const std::vector<Case> cases = {
      {"GET", "/v1/history/export", owner(), 404, R"({"error":"not_found"})"},
      {"POST", "/v1/coverage", owner(), 404, R"({"error":"not_found"})"},
      {"GET", "/v1/lane", owner(), 404, R"({"error":"not_found"})"},
      {"GET", "/v1/second-keyx", owner(), 404, R"({"error":"not_found"})"},
      {"GET", "/v1/coverage", connector, 404, R"({"error":"not_found"})"},
      {"GET", "/v1/agents", connector, 403, R"({"error":"owner_only"})"},
      {"GET", "/v1/agents", kClaudeToken, 403, R"({"error":"owner_only"})"},
      {"POST", "/v1/history/export", owner(), 200, R"({"copies":0,"path":null})"},
      {"GET", "/v1/broker/connections", owner(), 404, R"({"error":"broker_not_enabled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // GET goes out without a body, the other methods with an empty one.
    const HttpReply reply = send(c.method, c.target, c.method == "GET" ? std::nullopt : std::optional<std::string>(""),
                                 c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// With the rules' signature broken, a second-key route says that the rules are not verified
// instead of that the route is unknown.
TEST_F(OwnerRoutesService, SecondKeyRowsNeedAnEngineWhileTheDispatcherGetsTheRest) {
  tamper_rules();
  start();
  EXPECT_EQ(send("POST", "/v1/second-key/pair", "{}", owner()).body, R"({"error":"rules_not_verified"})");
  EXPECT_EQ(send("POST", "/v1/second-key/pair", "{}", owner()).status, 503);
  // One letter past the known name. Even without an engine this must fall through to the ordinary
  // 404, so the second-key check may not take in whatever shares the prefix.
  const HttpReply past = send("GET", "/v1/second-keyx", std::nullopt, owner());
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, R"({"error":"not_found"})");
  // Coverage cannot be answered without an engine either.
  EXPECT_EQ(send("GET", "/v1/coverage", std::nullopt, owner()).status, 503);
}

// Covers two sources in one reply: the registry gives the agents, and the engine adds as legacy
// those it knows from decisions but that have no registration.
TEST_F(OwnerRoutesService, AgentsAreListedByRegistrationWithTheEnginesOtherAgentsAsLegacy) {
  const std::string cursor_token = "cursor-test-token";
  // Written out of order on purpose: made 300, 200, 200, 100 has to come back as claude-code 100,
  // cursor 200, zed 200, openclaw 300. The tie between cursor and zed shows that the sort keeps
  // registry order.
  registry({{"openclaw", sha256_hex("oc"), 300, true},
            {"cursor", sha256_hex(cursor_token), 200, true},
            {"zed", sha256_hex("zed"), 200, true},
            {"claude-code", sha256_hex(kClaudeToken), 100, true}});
  start();
  const std::string connector = service_->connector_token();
  // Decisions today make the engine know these agents.
  EXPECT_EQ(service_->post("/v1/hook/pre", pre_call("Read", R"(,"connector":"mcp","agent":"mcp:cursor")"),
                           cursor_token)
                .status,
            200);
  // mcp:other comes twice but may give one legacy row. The two names that begin with mcp:connect-
  // may give none, and one of them has nothing after the prefix, so the prefix alone decides.
  for (std::string_view agent : {"mcp:connect-x", "mcp:other", "mcp:connect-", "mcp:other"}) {
    const std::string extra = std::string(R"(,"connector":"mcp","agent":")") + std::string(agent) + "\"";
    EXPECT_EQ(service_->post("/v1/hook/pre", pre_call("Read", extra), connector).status, 200);
  }

  const HttpReply reply = service_->get("/v1/agents", owner());
  ASSERT_EQ(reply.status, 200);
  // Builds one expected row. Names and icon come from agent_label, so the test pins which label
  // belongs to which agent and not the wording. Callers pass the engine id apart from the registry
  // id because they can differ: cursor is mcp:cursor to the engine, while claude-code is the same
  // in both.
  const auto row = [](std::string_view id, std::string_view engine_id, std::int64_t made) {
    const AgentLabel label = agent_label(engine_id);
    Json r = Json::object();
    r.set("covered", true);
    r.set("engine_id", engine_id);
    r.set("icon", label.icon);
    r.set("id", id);
    r.set("made", made);
    r.set("name_en", label.name_en);
    r.set("name_ro", label.name_ro);
    r.set("watching", false);
    return r;
  };
  Json agents = Json::array();
  agents.push_back(row("claude-code", "claude-code", 100));
  agents.push_back(row("cursor", "mcp:cursor", 200));  // equal made: registry order
  agents.push_back(row("zed", "mcp:zed", 200));
  agents.push_back(row("openclaw", "openclaw", 300));
  // The overview lists its agents once each, in id order; connections never
  // count as agents of their own.
  Json legacy = Json::array();
  // A legacy row has no id, made, covered or watching member, since no registration stands behind
  // it. mcp:cursor was seen by the engine as well but is registered, so it does not show up here.
  const AgentLabel other = agent_label("mcp:other");
  Json l = Json::object();
  l.set("engine_id", "mcp:other");
  l.set("icon", other.icon);
  l.set("name_en", other.name_en);
  l.set("name_ro", other.name_ro);
  legacy.push_back(std::move(l));
  Json expected = Json::object();
  expected.set("agents", std::move(agents));
  expected.set("legacy", std::move(legacy));
  // The whole body is compared, so an extra member or a row too many fails as well.
  EXPECT_EQ(reply.body, canonical_json(expected));
  EXPECT_EQ(reply.body.find("mcp:connect-"), std::string::npos);

  // The path is known but takes neither of these methods, and even the owner gets the plain 404.
  EXPECT_EQ(send("POST", "/v1/agents", "", owner()).status, 404);
  EXPECT_EQ(send("DELETE", "/v1/agents", std::nullopt, owner()).body, R"({"error":"not_found"})");
}

// An MCP client with some of its servers behind the guard and some not is
// partly covered wherever the service lists it, as its server list reads
// at the time of the call.
TEST_F(OwnerRoutesService, AnMcpClientWithSomeServersOutsideTheGuardIsPartlyCovered) {
  // A home folder of its own for the person, handed to the service as HOME below, so that it reads
  // these server lists and not those of whoever runs the tests.
  TempDir person;
  // A server counts as guarded when its entry starts mcp-guard, with the real command after the
  // "--".
  const std::string guarded = R"({"command":"/usr/bin/korva","args":["mcp-guard","--home","/d","--client","cursor",)"
                              R"("--server","fs","--","npx","fs"]})";
  const std::filesystem::path cursor_file = person.path() / ".cursor/mcp.json";
  std::filesystem::create_directories(cursor_file.parent_path());
  // fs goes through the guard and db starts directly, which makes cursor partly covered.
  write_file(cursor_file, R"({"mcpServers":{"fs":)" + guarded + R"(,"db":{"command":"db-server"}}})");
  // VS Code's list is JSON with comments, every server behind the guard.
  const std::filesystem::path code_file = person.path() / ".config/Code/User/mcp.json";
  std::filesystem::create_directories(code_file.parent_path());
  // The comment and the trailing commas would break a strict JSON reader. Since fs is the sole
  // server and guarded, vscode must not be flagged.
  write_file(code_file, "{\n  // mine\n  \"servers\": {\"fs\": " + guarded + ",},\n}\n");
  const std::string cursor_token = "cursor-test-token";
  // windsurf is registered but gets no server list in the person's folder, and it must not be
  // flagged for that.
  registry({{"claude-code", sha256_hex(kClaudeToken), 100, true},
            {"cursor", sha256_hex(cursor_token), 200, true},
            {"vscode", sha256_hex("vs"), 300, true},
            {"windsurf", sha256_hex("ws"), 400, true}});
  start({{"HOME", person.path().string()}});
  // The overview lists agents the engine knows, so cursor needs a decision before it can appear
  // there.
  ASSERT_EQ(service_->post("/v1/hook/pre", pre_call("Read", R"(,"connector":"mcp","agent":"mcp:cursor")"),
                           cursor_token)
                .status,
            200);

  // Collects the ids of flagged agents. The member is left out for an agent that is not partly
  // covered, so when it is present it has to be true; a false would fail here.
  const auto partly_ids = [](const Json& list, std::string_view id_member) {
    std::vector<std::string> ids;
    for (const Json& agent : list.as_array()) {
      const Json* partly = agent.find("partly_covered");
      if (partly == nullptr) continue;
      EXPECT_TRUE(partly->is_bool() && partly->as_bool()) << json_compact(agent);
      ids.push_back(agent.find(id_member)->as_string());
    }
    return ids;
  };
  const auto agents = parse_json(service_->get("/v1/agents", owner()).body);
  ASSERT_TRUE(agents.has_value());
  // The registry's list calls the client cursor, the overview uses the engine id mcp:cursor; the
  // flag must appear in both.
  EXPECT_EQ(partly_ids(*agents->find("agents"), "id"), std::vector<std::string>{"cursor"});
  const auto overview = parse_json(service_->get("/v1/overview", owner()).body);
  ASSERT_TRUE(overview.has_value());
  EXPECT_EQ(partly_ids(*overview->find("agents"), "id"), std::vector<std::string>{"mcp:cursor"});

  // Once every server is behind the guard the client is no longer partly
  // covered; a list that no longer reads says nothing for certain.
  write_file(cursor_file, R"({"mcpServers":{"fs":)" + guarded + "}}");
  // The member x stands twice, which makes the list one that does not read. Both entries start a
  // server outside the guard, yet vscode must not be flagged on the strength of such a file. The
  // service is not restarted, so the next call has to look at the changed files.
  write_file(code_file, R"({"servers":{"fs":)" + guarded + R"(,"x":{"command":"x"},"x":{"command":"y"}}})");
  const auto after = parse_json(service_->get("/v1/agents", owner()).body);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(partly_ids(*after->find("agents"), "id").empty()) << json_compact(*after);
}

// The registry alone is enough for the list, so the reply is 200 and not the 503 that engine
// routes give. Legacy agents come from the engine, hence the empty array. The expected text is
// written out with its members in sorted order.
TEST_F(OwnerRoutesService, WithoutAnEngineAgentsAreListedAndLegacyIsEmpty) {
  registry({{"cursor", sha256_hex("c"), 200, true}});
  tamper_rules();
  start();
  const HttpReply reply = service_->get("/v1/agents", owner());
  EXPECT_EQ(reply.status, 200);
  const AgentLabel label = agent_label("mcp:cursor");
  EXPECT_EQ(reply.body, R"({"agents":[{"covered":true,"engine_id":"mcp:cursor","icon":")" + label.icon +
                            R"(","id":"cursor","made":200,"name_en":")" + label.name_en + R"(","name_ro":")" +
                            label.name_ro + R"(","watching":false}],"legacy":[]})");
}

TEST_F(OwnerRoutesService, ANewRegistryEntryIsAnnouncedSoonAfterStart) {
  // The last field tells whether an agent has been announced: cursor starts with false, and the
  // service is expected to turn it to true by itself.
  registry({{"claude-code", sha256_hex(kClaudeToken), 100, true}, {"cursor", sha256_hex("c"), 200, false}});
  start();
  const std::filesystem::path file = agents_json_path(home_.path());
  // The complete file text is compared, so the hashes, the made times and the order must come
  // through the rewrite unchanged.
  const std::string expected = agent_registry_text(
      {{"claude-code", sha256_hex(kClaudeToken), 100, true}, {"cursor", sha256_hex("c"), 200, true}});
  // Polls, because the rewrite comes from housekeeping after start and not from a request the test
  // could wait for.
  EXPECT_TRUE(service_->wait_until([&] { return read_file(file) == expected; })) << read_file(file);
  // The agent's token still works.
  EXPECT_EQ(service_->get("/health", std::string("c")).status, 200);
}

// The rows run in order against one service, and each starts from the file the row before it left
// behind.
TEST_F(OwnerRoutesService, DeviceNameIsCleanedSavedClearedAndReadBack) {
  start();
  const auto reply_for = [](std::string_view name) {
    return std::string(R"({"kind":"pc","name":")") + std::string(name) + "\"}";
  };
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string file;   // "<none>" when the file must be gone
    std::string reply_name;
  };
  // 26 small letters and 24 capitals. The saved name keeps the first 40, so it ends with the
  // capital N.
  const std::string fifty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  // PUT and DELETE change nothing and answer like GET. A POST without a usable name (empty,
  // missing, not a string, nothing but blanks and control characters, or no body at all) removes
  // the file, and the reply falls back to the computer name. Desk is saved again in between so
  // that the next row has a name to clear.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "<none>", std::string(kComputerName)},
      {"POST", R"({"name":"  Laptop\n"})", "Laptop", "Laptop"},
      {"GET", std::nullopt, "Laptop", "Laptop"},
      {"PUT", R"({"name":"Other"})", "Laptop", "Laptop"},
      {"DELETE", std::nullopt, "Laptop", "Laptop"},
      {"POST", R"({"name":")" + fifty + R"("})", fifty.substr(0, 40), fifty.substr(0, 40)},
      {"POST", R"({"name":""})", "<none>", std::string(kComputerName)},
      {"POST", R"({"name":"Desk"})", "Desk", "Desk"},
      {"POST", R"({"other":"x"})", "<none>", std::string(kComputerName)},
      {"POST", R"({"name":"Desk"})", "Desk", "Desk"},
      {"POST", R"({"name":7})", "<none>", std::string(kComputerName)},
      {"POST", R"({"name":" \u0001\t "})", "<none>", std::string(kComputerName)},
      {"POST", "", "<none>", std::string(kComputerName)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<no body>"));
    const HttpReply reply = send(c.method, "/v1/device", c.body, owner());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, reply_for(c.reply_name));
    EXPECT_EQ(device_file(), c.file);
    // A body that does not read clears nothing: it is refused.
    if (c.file == "Desk") {
      // Tried while a name is saved, since otherwise a refusal that wrongly cleared the file would
      // not show.
      const HttpReply broken = send("POST", "/v1/device", std::string("not json"), owner());
      EXPECT_EQ(broken.status, 400);
      EXPECT_EQ(broken.body, R"({"error":"bad_body"})");
      EXPECT_EQ(device_file(), "Desk");
    }
  }
}

TEST_F(OwnerRoutesService, ADeviceNameThatCannotBeSavedIsRefusedAndTheOldOneKept) {
  build();
  // Placed before start(), and by the test itself, because the service is about to be kept from
  // writing this file.
  write_file(home_.path() / "device-name.txt", "Old");
  // The service cannot write the file, as on a full disk.
  start({{"KORVA_TEST_FAIL_WRITES", (home_.path() / "device-name.txt").string()}});
  const HttpReply reply = send("POST", "/v1/device", R"({"name":"New"})", owner());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"cannot_save"})");
  // The failed save must leave the old name whole, neither emptied nor removed.
  EXPECT_EQ(device_file(), "Old");
}

TEST_F(OwnerRoutesService, CoverageShowsTheServicesOfRecentDecisions) {
  start();
  // The service is taken from the tool name: mcp__stripe__list_payments counts for stripe,
  // mcp__gmail__send_email for gmail. The status only shows that the call was judged, not how.
  EXPECT_EQ(service_->post("/v1/hook/pre", pre_call("mcp__stripe__list_payments"), kClaudeToken).status, 200);
  EXPECT_EQ(service_->post("/v1/hook/pre", pre_call("mcp__gmail__send_email"), kClaudeToken).status, 200);
  const HttpReply reply = service_->get("/v1/coverage", owner());
  EXPECT_EQ(reply.status, 200);
  // docs and browser are listed although no call touched them. Stripe was called first but gmail
  // stands first, so the rows do not follow the order of the calls.
  EXPECT_EQ(reply.body,
            R"({"rows":[{"level":"watching","service":"gmail","why":"seen"},)"
            R"({"level":"not_covered","service":"docs","why":"none"},)"
            R"({"level":"watching","service":"stripe","why":"seen"},)"
            R"({"level":"not_covered","service":"browser","why":"browser_none"}]})");
}

// Plays an earlier run inside the test: an engine makes the ask, takes the first yes and saves the
// pending wait. The service then starts on that folder and has to close the wait, with the same
// traces as for a refusal.
TEST_F(OwnerRoutesService, AnExpiredSecondKeyWaitIsRefusedRightAfterStart) {
  // Rules that allow the send; the second key turns it into an ask, and the
  // person's yes made it wait for a holder long ago.
  DataFolderSpec spec;
  spec.agents = {{"claude-code", kClaudeToken}};
  spec.rules = {RuleRow{"read-ok", ActionKind::Read, Mode::Allow}, RuleRow{"send-ok", ActionKind::Send, Mode::Allow}};
  build(spec);
  Settings settings;
  settings.version = 1;
  settings.holders = {{"maria", "Maria", ""}};
  settings.rules = {std::nullopt, false, true};
  settings.wait_secs = 1800;
  ASSERT_TRUE(save_second_key_settings(settings, home_.path(), test_owner_key()).has_value());
  // Two hours back against a wait of 1800 seconds, so the wait ran out 5400 seconds before the
  // service starts.
  const std::int64_t then = unix_now() - 7200;
  {
    auto db = open_log_db(home_.path() / kLogDbFileName);
    ASSERT_TRUE(db.has_value());
    // The ledger's record of the settings saved above, with the same version and number of
    // holders. It is dated a minute before the ask, so that the order in the ledger makes sense.
    Json body = Json::object();
    body.set("step", "settings");
    body.set("version", 1);
    body.set("holders", 1);
    log_second_key_event(*db, home_.path(), body, then - 60);
  }
  {
    // The scope ends the engine before the service starts, so what the service learns of the ask
    // comes from the files alone.
    auto engine = engine_open(home_.path());
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    auto input = parse_json("{}");
    const Decision decision =
        engine_decide(*engine, read_tool_call("mcp__gmail__send_email", *input, "/home/ann/proj", {}), then, 0);
    (void)decision;
    // The rules allow the send, so an ask can only come from the second key. A1 is the first ask
    // of a fresh folder, and the checks below rely on that id.
    ASSERT_TRUE(engine->asks.asks.contains("A1"));
    // The person's yes is given at the same past moment. It does not settle the ask but moves it
    // to the pending list, where the time to wait for a holder runs.
    ASSERT_TRUE(engine_answer(*engine, "A1", true, false, then, "cli"));
    ASSERT_TRUE(engine->second_key.pending.contains("A1")) << "the first key is in";
    save_second_key_state(*engine);
  }
  // Makes sure the wait really reached the file. Without this the last check, that A1 is gone,
  // could pass for nothing.
  ASSERT_NE(signed_doc_from_str(read_file(home_.path() / kSecondKeyStateFile))->payload.find("\"A1\""),
            std::string::npos);

  start();
  // Asked with the agent's own token, as an agent waiting for its answer would.
  const HttpReply poll = service_->get("/v1/asks/poll?id=A1", kClaudeToken);
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find(R"("state":"denied")"), std::string::npos) << poll.body;

  bool expired = false;
  for (const Json& body : ledger_bodies(home_.path(), "second_key")) {
    // No holder ever acted, so the holder is null in the event.
    expired = expired || canonical_json(body) == R"({"ask_id":"A1","holder":null,"rule":"publish_or_send","step":"expired"})";
  }
  EXPECT_TRUE(expired);
  // The refusal also has to stand in the ledger as an answer of its own, told apart from the
  // person's yes by its channel and its no. One match among the answers is enough.
  bool answered = false;
  for (const Json& body : ledger_bodies(home_.path(), "answer")) {
    answered = answered || (json_str_ref(body, "ask_id") == "A1" && json_str_ref(body, "channel") == "second_key" &&
                            json_str_ref(body, "answer") == "no");
  }
  EXPECT_TRUE(answered);
  const auto state = signed_doc_from_str(read_file(home_.path() / kSecondKeyStateFile));
  ASSERT_TRUE(state.has_value());
  // The wait must leave the saved state too, or the next start would find it again.
  EXPECT_EQ(state->payload.find("\"A1\""), std::string::npos) << state->payload;
}

}  // namespace
}  // namespace korva
