// Service tests: the real korvad program, started on port 0 against a
// temporary data folder, spoken to over loopback HTTP.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/crash_record.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvChanges;
using korva::testing::http_exchange;
using korva::testing::http_request_text;
using korva::testing::HttpConnection;
using korva::testing::HttpReply;
using korva::testing::read_file;
using korva::testing::run_korvad_to_end;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;
using korva::testing::write_file;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
const std::string kUsage =
    "usage: korvad [run|supervise]\n"
    "  run        run the Korva daemon in the foreground\n"
    "  supervise  run it and keep it running (what `korva start` does)\n";
const std::string kAlreadyRunning =
    "korvad: Korva is already running for this data folder; not starting a second copy.\n";
const std::string kNoEngine = R"({"error":"rules_not_verified"})";
// A folder without rules: the service starts all the same and says why it
// will deny every decision.
const std::string kNoRulesLine =
    "korvad: rules not verified: owner key: No such file or directory; every decision is deny until the rules are "
    "fixed (korva init, then reload)\n";
// The pre-hook's answer while the rules are not verified.
const std::string kPreDenied =
    R"({"ask_id":null,"message_en":"Korva could not check that its rules are genuine, so everything is blocked )"
    R"(to stay safe. Tell the person to open Korva and fix this.","message_ro":"Korva nu a putut verifica dacă )"
    R"(regulile lui sunt autentice, așa că totul este oprit ca să rămâi în siguranță. Spune-i persoanei să )"
    R"(deschidă Korva și să rezolve.","outcome":"deny","reason":"RulesNotVerified"})";
const std::string kNotFound = R"({"error":"not_found"})";

std::string hex64(char c) { return std::string(64, c); }

// ---- Command line ----------------------------------------------------------

TEST(ServiceCommandLineTest, HelpAnywherePrintsUsageAndStartsNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"run", "--help"}, {"supervise", "-h"}}) {
    TempDir home;
    const auto result = run_korvad_to_end(kKorvad, home.path(), args);
    EXPECT_EQ(result.exit_code, 0) << args[0];
    EXPECT_EQ(result.out, kUsage);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << args[0];
  }
}

TEST(ServiceCommandLineTest, VersionIgnoresFurtherWords) {
  TempDir home;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "run"}, {"--version", "extra", "words"}}) {
    const auto result = run_korvad_to_end(kKorvad, home.path(), args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "korvad 1.0.1\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(ServiceCommandLineTest, UnknownCommandEndsWithTwo) {
  TempDir home;
  for (const std::string& word : std::vector<std::string>{"stop", "Run", "--verbose"}) {
    const auto result = run_korvad_to_end(kKorvad, home.path(), {word, "run"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "unknown command: " + word + "\nusage: korvad [run|supervise]\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// ---- Start-up --------------------------------------------------------------

TEST(ServiceStartupTest, StartsWithTokenFilesAndPublishesItsPort) {
  TempDir home;
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  EXPECT_EQ(read_file(home / "daemon.json"),
            R"({"pid":)" + std::to_string(service.pid()) + R"(,"port":)" + std::to_string(service.port()) + "}");
  // Fresh tokens: 64 lower-case hex digits each, readable by the owner only.
  for (const char* name : {"daemon.token", "connector.token"}) {
    const std::string token = read_file(home / name);
    EXPECT_TRUE(is_hex64(token)) << name;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    struct stat st {};
    ASSERT_EQ(::stat((home / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_NE(service.owner_token(), service.connector_token());
  EXPECT_EQ(service.get("/health", service.owner_token()).status, 200);
  // Then one line, on standard error and in korvad.log, says where it listens.
  const std::string listening = "korvad: listening on 127.0.0.1:" + std::to_string(service.port()) +
                                " for the data folder " + home.path().string() + "\n";
  EXPECT_EQ(service.err_text(), std::string(kNoRulesLine) + listening);
  EXPECT_TRUE(read_file(home / "korvad.log").ends_with(listening)) << read_file(home / "korvad.log");
}

TEST(ServiceStartupTest, ASecondServiceOnTheFolderEndsWithThreeAndTouchesNothing) {
  TempDir home;
  ServiceProcess first(kKorvad, home.path());
  ASSERT_TRUE(first.wait_ready()) << first.err_text();
  const std::string daemon_json = read_file(home / "daemon.json");
  const auto written_at = std::filesystem::last_write_time(home / "daemon.json");

  // Even with a token variable that would stop it otherwise: the lock comes
  // first.
  const auto second = run_korvad_to_end(kKorvad, home.path(), {"run"}, {{"KORVA_OWNER_TOKEN", "short"}});
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(second.err, kAlreadyRunning);
  EXPECT_EQ(read_file(home / "daemon.json"), daemon_json);
  EXPECT_EQ(std::filesystem::last_write_time(home / "daemon.json"), written_at);
  EXPECT_NE(read_file(home / "korvad.log").find(kAlreadyRunning.substr(0, kAlreadyRunning.size() - 1)),
            std::string::npos);
  EXPECT_EQ(first.get("/health", first.owner_token()).status, 200);
}

TEST(ServiceStartupTest, AFolderOfSomeoneElsesFilesIsRefusedAndLeftAsItIs) {
  TempDir home;
  write_file(home / "thesis.tex", "chapter one\n");
  for (const auto& [command, code] : std::vector<std::pair<std::string, int>>{{"run", 1}, {"supervise", 3}}) {
    const auto result = run_korvad_to_end(kKorvad, home.path(), {command});
    EXPECT_EQ(result.exit_code, code) << command;
    EXPECT_EQ(result.err, "korvad: " + home.path().string() +
                              " is not a Korva data folder: it holds other files and none of Korva's. Choose another "
                              "folder: set KORVA_HOME, or give korva --home DIR\n")
        << command;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), std::filesystem::directory_iterator()), 1);
}

TEST(ServiceStartupTest, LoopbackBindAddressesStart) {
  for (const std::string& address : std::vector<std::string>{"127.0.0.2", "::1"}) {
    TempDir home;
    ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_BIND", address}});
    ASSERT_TRUE(service.wait_ready()) << address << ": " << service.err_text();
    const auto reply = http_exchange(
        service.port(), http_request_text("GET", "/health", {{"x-korva-token", service.owner_token()}}, std::nullopt),
        address);
    ASSERT_TRUE(reply.has_value()) << address;
    EXPECT_EQ(reply->status, 200) << address;
  }
}

TEST(ServiceStartupTest, OtherBindAddressesNeedRemoteAllowed) {
  const std::string tail =
      " is not a loopback address. The daemon speaks plain HTTP; only listen beyond this device inside a private "
      "network (for example a Docker network with no outside route) or behind an SSH tunnel, and then set "
      "KORVA_ALLOW_REMOTE=1\n";
  for (const std::string& address : std::vector<std::string>{"0.0.0.0", "localhost", "[::1]", "::"}) {
    for (const std::optional<std::string>& allow : {std::optional<std::string>(), std::optional<std::string>("true"),
                                                   std::optional<std::string>(" 1")}) {
      TempDir home;
      EnvChanges env = {{"KORVA_BIND", address}, {"KORVA_ALLOW_REMOTE", allow}};
      const auto result = run_korvad_to_end(kKorvad, home.path(), {"run"}, env);
      EXPECT_EQ(result.exit_code, 1) << address;
      EXPECT_EQ(result.err, "korvad: KORVA_BIND=" + address + tail);
      EXPECT_FALSE(std::filesystem::exists(home / "daemon.json"));
      EXPECT_FALSE(std::filesystem::exists(home / "daemon.token"));
    }
  }
  // Allowed: a host name is resolved and bound (here one that stays on
  // this machine).
  TempDir home;
  ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_BIND", "localhost"}, {"KORVA_ALLOW_REMOTE", "1"}});
  EXPECT_TRUE(service.wait_ready()) << service.err_text();
}

TEST(ServiceStartupTest, TokenVariablesMustBeSixtyFourHexDigits) {
  struct Case {
    std::optional<std::string> owner, connector;
    std::string err;
  };
  const Case cases[] = {
      {std::string(63, 'a'), std::nullopt, "korvad: KORVA_OWNER_TOKEN must be 64 hexadecimal characters\n"},
      {std::string(63, 'a'), "x", "korvad: KORVA_OWNER_TOKEN must be 64 hexadecimal characters\n"},
      {hex64('a'), std::string(64, 'g'), "korvad: KORVA_CONNECTOR_TOKEN must be 64 hexadecimal characters\n"},
      {"", std::nullopt, "korvad: KORVA_OWNER_TOKEN must be 64 hexadecimal characters\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    write_file(home / "daemon.token", hex64('d'));  // a good file does not help
    const auto result = run_korvad_to_end(kKorvad, home.path(), {"run"},
                                          {{"KORVA_OWNER_TOKEN", c.owner}, {"KORVA_CONNECTOR_TOKEN", c.connector}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(home / "connector.token"));
    EXPECT_FALSE(std::filesystem::exists(home / "daemon.json"));
  }
}

TEST(ServiceStartupTest, TokenVariablesAreTrimmedAndUsedInsteadOfFiles) {
  TempDir home;
  const std::string owner = "ABCDEF" + std::string(58, '0');
  ServiceProcess service(kKorvad, home.path(), {"run"},
                         {{"KORVA_OWNER_TOKEN", "  " + owner + " "}, {"KORVA_CONNECTOR_TOKEN", hex64('c')}});
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.token"));
  EXPECT_FALSE(std::filesystem::exists(home / "connector.token"));
  EXPECT_EQ(service.get("/health", owner).status, 200);
  EXPECT_EQ(service.get("/health", hex64('c')).status, 200);
  // Kept as given: the same digits in lower case are another token.
  EXPECT_EQ(service.get("/health", "abcdef" + std::string(58, '0')).status, 401);
}

TEST(ServiceStartupTest, AnUnusablePortVariableMeansAnyFreePort) {
  for (const std::string& value : std::vector<std::string>{"abc", "70000", "-1", ""}) {
    TempDir home;
    ServiceProcess service(kKorvad, home.path(), {"run"}, {{"KORVA_PORT", value}});
    ASSERT_TRUE(service.wait_ready()) << value << ": " << service.err_text();
    EXPECT_NE(service.port(), 0);
    EXPECT_EQ(service.get("/health", service.owner_token()).status, 200) << value;
  }
}

TEST(ServiceStartupTest, APortInUseStopsTheStart) {
  // Hold a port the way another program would.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  TempDir home;
  const auto result = run_korvad_to_end(kKorvad, home.path(), {"run"}, {{"KORVA_PORT", port}});
  ::close(holder);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, kNoRulesLine + "cannot bind 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
  EXPECT_FALSE(std::filesystem::exists(home / "daemon.json"));
}

TEST(ServiceStartupTest, TwoServicesNeverShareAPort) {
  TempDir home_a, home_b;
  ServiceProcess first(kKorvad, home_a.path());
  ASSERT_TRUE(first.wait_ready()) << first.err_text();
  const std::string port = std::to_string(first.port());
  const auto second = run_korvad_to_end(kKorvad, home_b.path(), {"run"}, {{"KORVA_PORT", port}});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with(kNoRulesLine + "cannot bind 127.0.0.1:" + port + ": ")) << second.err;
}

// ---- The request loop ------------------------------------------------------

class ServiceRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    write_file(agents_json_path(home_->path()),
               agent_registry_text({{"claude-code", sha256_hex("agent-secret"), 1700000000, false}}));
    service_ = std::make_unique<ServiceProcess>(kKorvad, home_->path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }
  static void TearDownTestSuite() {
    service_.reset();
    home_.reset();
  }

  static ServiceProcess& service() { return *service_; }
  static std::uint16_t port() { return service_->port(); }

  static HttpReply send(const std::string& raw) {
    return http_exchange(port(), raw).value_or(HttpReply{});
  }

  static std::unique_ptr<TempDir> home_;
  static std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<TempDir> ServiceRequestTest::home_;
std::unique_ptr<ServiceProcess> ServiceRequestTest::service_;

TEST_F(ServiceRequestTest, HealthAnswersEveryCallerKind) {
  for (const std::string& token : {service().owner_token(), service().connector_token(), std::string("agent-secret")}) {
    const HttpReply reply = service().get("/health", token);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const std::string pid = std::to_string(service().pid());
    EXPECT_TRUE(reply.body.starts_with(R"({"killed":false,"pid":)" + pid +
                                       R"(,"rules":"not_verified","status":"ok","uptime_s":)"))
        << reply.body;
    EXPECT_TRUE(reply.body.ends_with(R"(,"version":"1.0.1"})")) << reply.body;
  }
}

TEST_F(ServiceRequestTest, MissingOrWrongTokensAre401) {
  const std::string unauthorized = R"({"error":"unauthorized"})";
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("wrong"),
        std::optional<std::string>(hex64('0'))}) {
    for (const std::string& target : std::vector<std::string>{"/health", "/v1/hook/pre", "/nowhere"}) {
      const HttpReply reply = service().get(target, token);
      EXPECT_EQ(reply.status, 401) << target;
      EXPECT_EQ(reply.body, unauthorized);
    }
  }
  const HttpReply post = service().post("/v1/hook/pre", "{}", std::nullopt);
  EXPECT_EQ(post.status, 401);
  EXPECT_EQ(post.body, unauthorized);
}

TEST_F(ServiceRequestTest, TheTokenHeaderNameIgnoresCase) {
  const HttpReply reply =
      send(http_request_text("GET", "/health", {{"X-KORVA-TOKEN", service().owner_token()}}, std::nullopt));
  EXPECT_EQ(reply.status, 200);
}

TEST_F(ServiceRequestTest, HealthWithAQueryIsAnOrdinaryRequest) {
  const HttpReply with_query = service().get("/health?x=1", service().owner_token());
  const HttpReply elsewhere = service().get("/v1/nothing-here", service().owner_token());
  EXPECT_NE(with_query.status, 200);
  EXPECT_EQ(with_query.status, elsewhere.status);
  EXPECT_EQ(with_query.body, elsewhere.body);
  // The dispatcher knows neither.
  EXPECT_EQ(with_query.status, 404);
  EXPECT_EQ(with_query.body, kNotFound);
  EXPECT_EQ(service().post("/health", "", service().owner_token()).body, kNotFound);
  // Routes that need the engine say why they cannot serve.
  EXPECT_EQ(service().post("/v1/kill", "", service().owner_token()).body, kNoEngine);
}

TEST_F(ServiceRequestTest, RepliesStateTheirLengthAndAreNeverCompressedOrCut) {
  const HttpReply reply = send(http_request_text("GET", "/health",
                                                 {{"x-korva-token", service().owner_token()},
                                                  {"Accept-Encoding", "gzip, deflate, br"},
                                                  {"Range", "bytes=0-3"}},
                                                 std::nullopt));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_FALSE(reply.header("Content-Encoding").has_value());
  EXPECT_FALSE(reply.header("Transfer-Encoding").has_value());
  EXPECT_TRUE(reply.body.starts_with(R"({"killed":false,)")) << reply.body;
}

TEST_F(ServiceRequestTest, BodiesThatAreNotUtf8OrTooLargeAreBadBodies) {
  const std::string bad_body = R"({"error":"bad_body"})";
  const HttpReply broken = service().post("/v1/hook/pre", "{\"a\":\"\xFF\"}", service().owner_token());
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.body, bad_body);

  const std::string limit(8 * 1024 * 1024, ' ');
  EXPECT_EQ(service().post("/v1/hook/pre", limit, service().owner_token()).body, kPreDenied);
  const HttpReply over = service().post("/v1/hook/pre", limit + " ", service().owner_token());
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, bad_body);

  // The same for a body of unstated length, sent in chunks.
  const std::string chunked = "POST /v1/hook/pre HTTP/1.1\r\nHost: x\r\nx-korva-token: " + service().owner_token() +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n\xC3\x28xyz\r\n0\r\n\r\n";
  EXPECT_EQ(send(chunked).body, bad_body);
  const std::string good_chunks = "POST /v1/hook/pre HTTP/1.1\r\nHost: x\r\nx-korva-token: " +
                                  service().owner_token() +
                                  "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
  EXPECT_EQ(send(good_chunks).body, kPreDenied);
}

TEST_F(ServiceRequestTest, AgentsListIsRefusedToOtherCallers) {
  const std::string owner_only = R"({"error":"owner_only"})";
  for (const std::string& token : {service().connector_token(), std::string("agent-secret")}) {
    const HttpReply reply = service().get("/v1/agents", token);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, owner_only);
  }
  const HttpReply owner = service().get("/v1/agents", service().owner_token());
  EXPECT_EQ(owner.status, 200);
  EXPECT_NE(owner.body.find(R"("id":"claude-code")"), std::string::npos) << owner.body;
}

TEST_F(ServiceRequestTest, SixteenSlowBodiesMakeTheNextLargeOneBusy) {
  const std::string token = service().owner_token();
  // Sixteen uploads that state 4000 bytes and send only part of them.
  auto slow_upload = [&] {
    auto connection = std::make_unique<HttpConnection>(port());
    EXPECT_TRUE(connection->send("POST /v1/hook/pre HTTP/1.1\r\nHost: x\r\nx-korva-token: " + token +
                                 "\r\nContent-Length: 4000\r\n\r\n{\"part\":"));
    return connection;
  };
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < 16; ++i) slow.push_back(slow_upload());
  // An upload that was answered before its body came lost its reader: it
  // met the test's own large request holding the sixteenth one (and was
  // told "busy"), or a loaded machine kept it past its deadline. It is
  // started again, so the service ends up with sixteen slow bodies in flight
  // however the threads were scheduled.
  auto refill = [&] {
    for (auto& connection : slow) {
      if (connection->answered()) connection = slow_upload();
    }
  };
  // The uploads reach their readers in their own time; until all sixteen
  // have, a request with a large body is still read and answered normally.
  auto until_busy = [&](const std::string& request) {
    HttpReply reply;
    for (int attempt = 0; attempt < 20000; ++attempt) {
      refill();
      reply = send(request);
      if (reply.body == R"({"error":"busy"})") break;
      EXPECT_EQ(reply.body, kPreDenied);
      if (reply.body != kPreDenied) break;
    }
    return reply;
  };
  const std::string large = http_request_text("POST", "/v1/hook/pre", {{"x-korva-token", token}},
                                              "{\"pad\":\"" + std::string(2000, 'x') + "\"}");
  const HttpReply reply = until_busy(large);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"busy"})");
  EXPECT_FALSE(reply.header("Content-Type").has_value());
  EXPECT_EQ(reply.header("Content-Length"), "16");

  // Small bodies and health still go through, and the token still comes
  // first.
  EXPECT_EQ(service().post("/v1/hook/pre", "{}", token).body, kPreDenied);
  EXPECT_EQ(service().get("/health", token).status, 200);
  EXPECT_EQ(send(http_request_text("POST", "/v1/hook/pre", {}, std::string(2000, 'x'))).status, 401);
  // An Expect header counts as a large body, whatever its length.
  // (The large request first makes sure all sixteen readers are still taken.)
  ASSERT_EQ(until_busy(large).body, R"({"error":"busy"})");
  EXPECT_EQ(send(http_request_text("POST", "/v1/hook/pre", {{"x-korva-token", token}, {"Expect", "100-continue"}},
                                   "{}"))
                .body,
            R"({"error":"busy"})");

  // Once one upload finishes, its reader is free again.
  // 8 bytes went first; a quote, the filler and the closing quote and brace
  // make up the stated 4000.
  ASSERT_TRUE(slow[0]->send("\"" + std::string(4000 - 8 - 3, 'y') + "\"}"));
  const auto finished = slow[0]->read_reply();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->body, kPreDenied);
  EXPECT_EQ(send(large).body, kPreDenied);
}

// ---- The supervisor --------------------------------------------------------

TEST(ServiceSupervisorTest, ASecondSupervisorEndsWithThree) {
  TempDir home;
  ServiceProcess first(kKorvad, home.path(), {"supervise"});
  // The first supervisor's child publishes the port.
  ASSERT_TRUE(first.wait_until([&] { return korva::testing::read_daemon_json(home.path()).has_value(); }))
      << first.err_text();
  // The child is not ours to reap; it is stopped however the test ends.
  const auto child = static_cast<pid_t>(korva::testing::read_daemon_json(home.path())->first);
  const std::unique_ptr<const pid_t, void (*)(const pid_t*)> stop_child(&child, [](const pid_t* pid) {
    ::kill(*pid, SIGKILL);
  });
  EXPECT_EQ(read_file(home / "supervisor.pid"), std::to_string(first.pid()));

  const auto second = run_korvad_to_end(kKorvad, home.path(), {"supervise"});
  EXPECT_EQ(second.exit_code, 3);
  EXPECT_EQ(second.err, kAlreadyRunning);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(read_file(home / "supervisor.pid"), std::to_string(first.pid()));

}

TEST(ServiceSupervisorTest, StopsWhenItsChildFindsTheFolderServed) {
  TempDir home;
  ServiceProcess service(kKorvad, home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  const auto result = run_korvad_to_end(kKorvad, home.path(), {"supervise"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.err, kAlreadyRunning + "korvad: another copy already runs; the supervisor stops\n");
  EXPECT_FALSE(std::filesystem::exists(crash_file_path(home.path())));
}

TEST(ServiceSupervisorTest, AChildThatFailsLeavesAnExitRecordAndIsRestarted) {
  TempDir home;
  ServiceProcess supervisor(kKorvad, home.path(), {"supervise"}, {{"KORVA_BIND", "0.0.0.0"}});
  const std::string restart = "korvad exited (Ok(ExitStatus(ExitStatus(1)))); restarting in ";
  // Two restarts: the pause after the first failure is 200 ms, then 400 ms.
  ASSERT_TRUE(supervisor.wait_until(
      [&] { return read_file(home / "korvad.log").find(restart + "400ms") != std::string::npos; }))
      << supervisor.err_text();
  supervisor.kill();
  const std::string record = read_file(crash_file_path(home.path()));
  EXPECT_EQ(crash_field(record, "kind"), "exit");
  EXPECT_EQ(crash_field(record, "reason"), "the daemon ended with exit code: 1");
  const std::string err = supervisor.err_text();
  EXPECT_NE(err.find(restart + "200ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find("korvad: KORVA_BIND=0.0.0.0 is not a loopback address."), std::string::npos) << err;
}

}  // namespace
}  // namespace korva
