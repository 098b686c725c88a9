// The command bridge: which names it takes, how arguments are decoded, what
// each answer looks like on the wire, and the quit-with-a-pause marker.

#include "desktop/host/core/commands.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/foundation/json_read.hpp"
#include "desktop/host/core/app_files.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Most tests post a message as JSON text through answer_message and compare the exact text that
// comes back, so decoding, running and encoding are checked together. BridgeTest gives each of
// them a data folder of its own through KORVA_HOME and counts quits instead of ending the process.
// Tests prepare or inspect app-quit-paused, daemon.json and daemon.token in that folder, and
// service calls go over loopback to a scripted peer or to a port nobody listens on. The resume
// tests at the end need no fixture: they hand over the folder directly and a recorder in place of
// the service request.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname writes it back
  // into this struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // listen was never called and the socket is closed by now, so connecting to this port gives the
  // refusal that DaemonCallRejectsWithTheClientsText expects.
  return ntohs(address.sin_port);
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    // The real quit would end the test process; counting also shows a body that ran twice or not
    // at all.
    host_.quit_now = [this] { ++quits_; };
    host_.limits.connect_timeout = std::chrono::milliseconds(500);
    host_.limits.read_timeout = std::chrono::milliseconds(2000);
  }

  // The answer as the page receives it: the JSON text, or "!" and the
  // error text of a rejection.
  std::string call(std::string_view message) {
    const CommandAnswer a = answer_message(message, host_);
    // No JSON text begins with "!", so a rejection cannot be mistaken for a resolved value.
    return a ? answer_json(*a) : "!" + a.error();
  }

  std::filesystem::path marker() const { return home_.path() / "app-quit-paused"; }

  // Must stay declared before korva_home_, whose initializer reads its path.
  TempDir home_;
  EnvGuard korva_home_{"KORVA_HOME", home_.path().string()};
  // Cleared along with the token, so that values from the shell running the tests do not take
  // part; tests describe the service through files in home_.
  EnvGuard url_{"KORVA_URL", std::nullopt};
  EnvGuard token_{"KORVA_OWNER_TOKEN", std::nullopt};
  CommandHost host_;
  int quits_ = 0;
};

TEST(CommandTable, HoldsTheElevenCommandsWithTheirArgumentsInOrder) {
  std::string shape;
  // The whole table is flattened into one string, so a changed name, kind, order or number of
  // entries fails the single comparison. A command without arguments shows as "daemon_health() ".
  for (const CommandSpec& c : command_table()) {
    shape += std::string(c.name) + "(";
    for (const CommandArg& a : c.args) {
      shape += std::string(a.name) + (a.kind == ArgKind::boolean ? ":bool " : ":text ");
    }
    shape += ") ";
  }
  EXPECT_EQ(shape,
            "quit_app(paused:bool ) show_notice(title:text body:text ) "
            "daemon_call(method:text path:text body:text ) daemon_health() start_engine() "
            "korva_cli(which:text ) autostart_get() autostart_set(on:bool ) signin_notice_get() "
            "signin_notice_set(on:bool ) signin_notice_due() ");
}

TEST_F(BridgeTest, NamesOutsideTheTableAreNotFound) {
  // The last name is the eleven letters of daemon_call plus a NUL, length 12; a comparison that
  // stopped at the NUL would wrongly take it.
  for (std::string_view name : {std::string_view("quit"), std::string_view("Quit_app"), std::string_view("quit_app "),
                                std::string_view("QUIT_APP"), std::string_view(""),
                                std::string_view("daemon_call\0", 12)}) {
    EXPECT_FALSE(invoke_dispatch(name, Json::object(), host_).has_value()) << name;
  }
  EXPECT_EQ(call(R"({"cmd":"quit","args":{}})"), "!command quit not found");
  EXPECT_EQ(call(R"({"cmd":"Quit_app","args":{"paused":true}})"), "!command Quit_app not found");
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(BridgeTest, MessagesOfAnotherShapeAreRefused) {
  for (std::string_view message : {
           R"([])",
           R"("quit_app")",
           R"({"args":{}})",
           R"({"cmd":"daemon_health"})",
           R"({"cmd":1,"args":{}})",
           R"({"cmd":"daemon_health","args":[]})",
           R"({"cmd":"daemon_health","args":null})",
           R"({"cmd":"daemon_health","args":{}} x)",
           R"({"cmd":"daemon_health","args":{})",
           "",
       }) {
    // daemon_health takes no arguments, yet its message still needs an args object. Text after the
    // closing brace and a missing brace are refused as well.
    EXPECT_EQ(call(message), "!invalid command message") << message;
  }
}

TEST_F(BridgeTest, QuitAppNeedsABooleanAndWritesNothingWithoutOne) {
  for (std::string_view args : {R"({})", R"({"paused":"true"})", R"({"paused":1})", R"({"paused":null})",
                                R"({"Paused":true})"}) {
    const std::string message = std::string(R"({"cmd":"quit_app","args":)") + std::string(args) + "}";
    // Nothing is converted to a boolean: "true", 1 and null all fail, and so does a key that
    // differs only in case.
    EXPECT_EQ(call(message), "!invalid args `paused` for command `quit_app`") << args;
  }
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(BridgeTest, QuitAppWithPauseLeavesTheMarkerThenQuits) {
  // The unknown member "extra" is ignored, and a command with nothing to report resolves with
  // null.
  EXPECT_EQ(call(R"({"cmd":"quit_app","args":{"paused":true,"extra":[1,2]}})"), "null");
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(testing::read_file(marker()), "1");
}

TEST_F(BridgeTest, QuitAppWithoutPauseKeepsAnOlderMarker) {
  testing::write_file(marker(), "1");
  // The earlier marker has to survive, so that resume_after_quit_pause still finds it at the next
  // start.
  EXPECT_EQ(call(R"({"cmd":"quit_app","args":{"paused":false}})"), "null");
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(std::filesystem::exists(marker()));

  // Without an older marker nothing is written.
  std::filesystem::remove(marker());
  EXPECT_EQ(call(R"({"cmd":"quit_app","args":{"paused":false}})"), "null");
  EXPECT_FALSE(std::filesystem::exists(marker()));
}

TEST_F(BridgeTest, QuitAppStillQuitsWhenTheMarkerCannotBeWritten) {
  // The marker's place is taken by a folder, so writing the file fails.
  std::filesystem::create_directory(marker());
  // The failed write does not reach the page: the answer is the same null as after a successful
  // one.
  EXPECT_EQ(call(R"({"cmd":"quit_app","args":{"paused":true}})"), "null");
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(std::filesystem::is_directory(marker()));
}

TEST_F(BridgeTest, ShowNoticeDecodesBothArgumentsAndAnswersFalse) {
  EXPECT_EQ(call(R"({"cmd":"show_notice","args":{"title":"t","body":"b"}})"), "false");
  EXPECT_EQ(call(R"({"cmd":"show_notice","args":{"title":"t"}})"),
            "!invalid args `body` for command `show_notice`");
  // Arguments are decoded in the table's order: the first bad one is named.
  EXPECT_EQ(call(R"({"cmd":"show_notice","args":{"body":1}})"),
            "!invalid args `title` for command `show_notice`");
}

TEST_F(BridgeTest, DaemonCallGivesEveryStatusAsServiceReply) {
  testing::RawHttpPeer peer(testing::PeerScript{
      {testing::PeerStep{"HTTP/1.1 404 Not Found\r\nContent-Length: 23\r\n\r\n{\"error\":\"not_found\"}\n\n"}}});
  // Written only now because the port is known once the peer exists.
  testing::write_file(home_.path() / "daemon.json", "{\"pid\":1,\"port\":" + std::to_string(peer.port()) + "}");
  testing::write_file(home_.path() / "daemon.token", std::string(64, 'a'));
  // The members come in another order than the table's, which is fine as they are found by name. A
  // 404 resolves rather than rejects, and the 23 bytes of body include both trailing newlines.
  EXPECT_EQ(call(R"({"cmd":"daemon_call","args":{"body":"","path":"/asks","method":"GET"}})"),
            R"({"status":404,"body":"{\"error\":\"not_found\"}\n\n"})");
  ASSERT_EQ(peer.requests().size(), 1u);
  // The page sends "/asks"; the client puts /v1 in front.
  EXPECT_TRUE(peer.requests()[0].starts_with("GET /v1/asks HTTP/1.1\r\n")) << peer.requests()[0];
}

TEST_F(BridgeTest, DaemonCallRejectsWithTheClientsText) {
  testing::write_file(home_.path() / "daemon.json", "{\"pid\":1,\"port\":" + std::to_string(closed_port()) + "}");
  testing::write_file(home_.path() / "daemon.token", std::string(64, 'a'));
  EXPECT_EQ(call(R"({"cmd":"daemon_call","args":{"method":"GET","path":"/asks","body":""}})"),
            "!" + std::error_code(ECONNREFUSED, std::system_category()).message());
  // The path check refuses before any connection.
  EXPECT_EQ(call(R"({"cmd":"daemon_call","args":{"method":"GET","path":"/../health","body":""}})"),
            "!path not allowed");
  // body is required even for GET; a call without one passes an empty string, as above.
  EXPECT_EQ(call(R"({"cmd":"daemon_call","args":{"method":"GET","path":"/asks"}})"),
            "!invalid args `body` for command `daemon_call`");
  // Without daemon.json the health check answers false rather than failing.
  std::filesystem::remove(home_.path() / "daemon.json");
  EXPECT_EQ(call(R"({"cmd":"daemon_health","args":{}})"), "false");
}

TEST_F(BridgeTest, SignInNoticeCommandsUseTheDataFolder) {
  EXPECT_EQ(call(R"({"cmd":"signin_notice_get","args":{}})"), "true");
  EXPECT_EQ(call(R"({"cmd":"signin_notice_set","args":{"on":false}})"), "null");
  // Each call is a separate message, so the false can only come from what the previous set stored.
  EXPECT_EQ(call(R"({"cmd":"signin_notice_get","args":{}})"), "false");
  EXPECT_EQ(call(R"({"cmd":"signin_notice_set","args":{"on":"no"}})"),
            "!invalid args `on` for command `signin_notice_set`");
  // "uninstall" decodes as text, so this is no argument error: korva_cli refuses the word before
  // it looks for the tool.
  EXPECT_EQ(call(R"({"cmd":"korva_cli","args":{"which":"uninstall"}})"), "!command not allowed");
}

TEST(ServiceReplyJson, StatusThenBodyWithTheBodyUnchanged) {
  EXPECT_EQ(answer_json(service_reply_json(ServiceReply{200, "{\"b\":1,\"a\":\"\\u00e9\"}"})),
            R"({"status":200,"body":"{\"b\":1,\"a\":\"\\u00e9\"}"})");
  EXPECT_EQ(answer_json(service_reply_json(ServiceReply{65535, ""})), R"({"status":65535,"body":""})");
  EXPECT_EQ(answer_json(service_reply_json(ServiceReply{0, "\x01\n"})), R"({"status":0,"body":"\u0001\n"})");
}

// ---- resume_after_quit_pause ------------------------------------------------

struct Recorded {
  std::vector<std::string> calls;
  ServiceResult answer;

  ServiceRequestFn fn() {
    // Captures this, so the Recorded object must outlive the function it hands out.
    return [this](std::string_view m, std::string_view p, std::string_view b) {
      calls.push_back(std::string(m) + " " + std::string(p) + " " + std::string(b));
      return answer;
    };
  }
};

TEST(ResumeAfterQuitPause, ResumesOnlyWithAMarkerAndDeletesItOnlyOn200) {
  struct Case {
    bool marker;
    ServiceResult answer;
    bool asks;
    bool marker_after;
  };
  // The first case would succeed if asked, which shows that the missing marker alone prevents the
  // request. The last three keep the marker, so a later start can try again.
  const Case cases[] = {
      {false, ServiceReply{200, "{}"}, false, false},
      {true, ServiceReply{200, "{\"korva_paused\":null}"}, true, false},
      {true, ServiceReply{401, "{\"error\":\"unauthorized\"}"}, true, true},
      {true, ServiceReply{503, "{\"error\":\"rules_not_verified\"}"}, true, true},
      {true, std::unexpected(std::string("no daemon")), true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.marker) {
      // Without the marker the case would prove nothing, so a failure here stops the test.
      ASSERT_TRUE(mark_quit_paused(dir.path()).has_value());
    }
    Recorded r{{}, c.answer};
    resume_after_quit_pause(dir.path(), r.fn());
    if (c.asks) {
      EXPECT_EQ(r.calls, std::vector<std::string>{"POST /v1/korva/resume {}"});
    } else {
      EXPECT_TRUE(r.calls.empty());
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / "app-quit-paused"), c.marker_after);
  }
}

TEST(ResumeAfterQuitPause, AMarkerThatCannotBeReachedIsLeftAlone) {
  TempDir dir;
  // A marker inside a folder that is not a folder cannot be statted.
  testing::write_file(dir.path() / "file", "x");
  // The answer is 200, so an unwanted request would not be hidden by a failing service; the empty
  // call list is the proof.
  Recorded r{{}, ServiceReply{200, "{}"}};
  resume_after_quit_pause(dir.path() / "file", r.fn());
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace korva
