// The service client against staged peers: how the service is found, the
// exact bytes of a request, how each kind of reply is read, the limits of
// one exchange, and the page's path and method checks. The real service is
// exercised in service_client_service_test.cpp.

#include "desktop/host/core/service_client.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/json_read.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using std::chrono::milliseconds;
using testing::EnvGuard;
using testing::PeerScript;
using testing::PeerStep;
using testing::RawHttpPeer;
using testing::TempDir;

// The token the tests use by default: 64 characters, which is what the client should send once the
// file's line break is trimmed away.
const std::string kToken(64, 'a');
// A complete, well-formed reply. Its Content-Length of 11 is the true size of {"ok":true}, so
// tests that use it are about the request and not about reading odd replies.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// Expected errors are built from errno constants through the system category, so the tests do not
// depend on the wording of the platform's messages.
std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Wraps the bytes in a script of one step and leaves the script's other settings at their
// defaults.
PeerScript answer_with(std::string bytes) { return PeerScript{{PeerStep{std::move(bytes)}}}; }

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port() {
  // The address is zeroed and its port is left at 0, so the kernel picks a free port at bind and
  // getsockname reads back the one it chose.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname reads this as the room available and writes back the size used, so it must be set
  // before the call.
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel stores the port in network byte order, while daemon.json needs the plain number.
  return ntohs(address.sin_port);
}

// Every test gets its own data folder and none of the variables that would
// send the client elsewhere.
class ClientTest : public ::testing::Test {
 protected:
  // Sets up the file route. The port is written as the last member because daemon_json_port
  // accepts it nowhere else, and the default token ends in a line break to exercise the trimming.
  // Calling it again points the client at another peer.
  void publish(std::uint16_t port, const std::string& token = kToken + "\n") {
    testing::write_file(home_ / "daemon.json", "{\"pid\":1,\"port\":" + std::to_string(port) + "}");
    testing::write_file(home_ / "daemon.token", token);
  }

  // Builds the whole request as text, so a comparison also fixes the header order, the Host value
  // without a port and the closing of the connection. Content-Length is the body's size in bytes,
  // 0 for an empty body.
  std::string expected_request(std::string_view method, std::string_view path, std::string_view body,
                               std::string_view token = kToken) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-korva-token: " +
           std::string(token) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

  // Must stay the first member: korva_home_ is initialised from its path, and members are
  // destroyed in reverse, so the folder outlives the guard that names it.
  TempDir home_;
  EnvGuard korva_home_{"KORVA_HOME", home_.path().string()};
  // std::nullopt stands for an unset variable, which differs from one set to an empty string.
  EnvGuard url_{"KORVA_URL", std::nullopt};
  EnvGuard owner_token_{"KORVA_OWNER_TOKEN", std::nullopt};
};

// The rows show that the port is cut out of the text and not read by a JSON parser: surplus
// closing braces, a plus sign and leading zeros all pass, while a quoted number or a port followed
// by another member does not.
TEST(DaemonJsonPort, ReadsThePortAfterTheLastKeyAsTheServiceWritesIt) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // The numeric rows sit on both sides of the 16-bit range: 65535 is taken, 65536 and 70000 are
  // refused, and so is -1.
  const std::vector<Case> cases = {
      {R"({"pid":1,"port":7000})", 7000},
      {R"({"pid":1,"port": 7000 })", 7000},
      {"{\"pid\":1,\"port\":\t7000\r\n}", 7000},
      {"{\"pid\":1,\"port\":7000\xC2\xA0}", 7000},  // U+00A0 is white space too
      {R"({"pid":1,"port":7000}}})", 7000},
      {R"({"pid":1,"port":+7000})", 7000},
      {R"({"pid":1,"port":007000})", 7000},
      {R"({"pid":1,"port":0})", 0},
      {R"({"pid":1,"port":65535})", 65535},
      {R"({"port":7000,"pid":1})", std::nullopt},  // the port must be the last member
      {"{\"pid\":1,\"port\":7000}\n", std::nullopt},  // braces go before white space
      {R"({"pid":1,"port":70000})", std::nullopt},
      {R"({"pid":1,"port":65536})", std::nullopt},
      {R"({"pid":1,"port":-1})", std::nullopt},
      {R"({"pid":1,"port":+})", std::nullopt},
      {R"({"pid":1,"port":})", std::nullopt},
      {R"({"pid":1,"port":"7000"})", std::nullopt},
      {R"({"pid":1,"port":70 00})", std::nullopt},
      {R"({"port":1,"port":2})", std::nullopt},  // the piece ends at the next key: "1,"
      {R"({"pid":1})", std::nullopt},
      {R"({"pid":1,"Port":7000})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto port = daemon_json_port(c.text);
    // This asks whether a port is expected, not whether it is nonzero, so the row with port 0 goes
    // through the success branch and must give 0.
    if (c.port) {
      ASSERT_TRUE(port.has_value()) << c.text;
      EXPECT_EQ(*port, *c.port) << c.text;
    } else {
      ASSERT_FALSE(port.has_value()) << c.text;
      // Each failing row gives the same text, whether the key is missing, the number is bad or the
      // whole text is empty.
      EXPECT_EQ(port.error(), "no daemon") << c.text;
    }
  }
}

// White space goes from both ends of the token: the blank and tab before it and the CR LF after
// it. The address is built from the loopback IP and the port alone, with no scheme.
TEST_F(ClientTest, FileRouteGivesLoopbackAddressAndTrimmedToken) {
  testing::write_file(home_ / "daemon.json", R"({"pid":1,"port":7000})");
  testing::write_file(home_ / "daemon.token", " \t" + kToken + "\r\n");
  const auto location = find_service();
  ASSERT_TRUE(location.has_value()) << location.error();
  EXPECT_EQ(*location, (ServiceLocation{"127.0.0.1:7000", kToken}));
}

// The steps build on each other: each one changes one file and keeps what the step before left, so
// their order decides which error is reached.
TEST_F(ClientTest, FileRouteFailuresGiveTheSystemsOrTheClientsText) {
  // No daemon.json at all.
  EXPECT_EQ(find_service().error(), system_text(ENOENT));
  // "no daemon" comes before the token file is read.
  testing::write_file(home_ / "daemon.json", R"({"port":7000,"pid":1})");
  // The token file is still missing here, yet the error is not ENOENT, which shows that the port
  // is judged first.
  EXPECT_EQ(find_service().error(), "no daemon");
  // A good daemon.json and no token file.
  testing::write_file(home_ / "daemon.json", R"({"pid":1,"port":7000})");
  // The same text as in the first step, but now for the other file: daemon.json has become
  // readable and the token is what cannot be found.
  EXPECT_EQ(find_service().error(), system_text(ENOENT));
  // Text that is not UTF-8, in either file.
  testing::write_file(home_ / "daemon.token", "\xff" + kToken);
  EXPECT_EQ(find_service().error(), "stream did not contain valid UTF-8");
  // The token is made good again so that only daemon.json can cause the next error. There the byte
  // C3 opens a two-byte character and a quote follows it. The port at the end is readable, so the
  // result shows that the whole file is checked.
  testing::write_file(home_ / "daemon.token", kToken);
  testing::write_file(home_ / "daemon.json", "{\"pid\":1,\"x\":\"\xc3\",\"port\":7000}");
  EXPECT_EQ(find_service().error(), "stream did not contain valid UTF-8");
  // A folder where the file should be.
  std::filesystem::remove(home_ / "daemon.json");
  // The file was removed first because a directory cannot be created over it.
  std::filesystem::create_directory(home_ / "daemon.json");
  EXPECT_EQ(find_service().error(), system_text(EISDIR));
}

// The files hold port 7001 and "file-token", values that no environment row uses, so each result
// tells which route produced it.
TEST_F(ClientTest, EnvironmentRouteRules) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> token;
    // Exactly one outcome applies to a row: when a location is given the error text is not looked
    // at.
    std::optional<ServiceLocation> location;  // none: the error below
    std::string error;
  };
  testing::write_file(home_ / "daemon.json", R"({"pid":1,"port":7001})");
  testing::write_file(home_ / "daemon.token", "file-token\n");
  const std::vector<Case> cases = {
      {"  http://http://127.0.0.1:7000 \n", "  owner ", ServiceLocation{"127.0.0.1:7000", "owner"}, ""},
      {"127.0.0.1:7000/", "t", ServiceLocation{"127.0.0.1:7000/", "t"}, ""},  // nothing but the scheme goes
      {"https://127.0.0.1:7000", "t", ServiceLocation{"https://127.0.0.1:7000", "t"}, ""},
      {"HTTP://127.0.0.1:7000", "t", ServiceLocation{"HTTP://127.0.0.1:7000", "t"}, ""},
      {"127.0.0.1:7000", "", ServiceLocation{"127.0.0.1:7000", ""}, ""},  // an empty token is accepted
      {"127.0.0.1:7000", std::nullopt, std::nullopt, "KORVA_OWNER_TOKEN is not set"},
      {"127.0.0.1:7000", "\xff", std::nullopt, "KORVA_OWNER_TOKEN is not set"},
      // Blank, or not Unicode: the file route, and KORVA_OWNER_TOKEN is not read.
      {" \t ", "owner", ServiceLocation{"127.0.0.1:7001", "file-token"}, ""},
      {"", "owner", ServiceLocation{"127.0.0.1:7001", "file-token"}, ""},
      {"\xff:7000", "owner", ServiceLocation{"127.0.0.1:7001", "file-token"}, ""},
      {std::nullopt, "owner", ServiceLocation{"127.0.0.1:7001", "file-token"}, ""},
  };
  for (const Case& c : cases) {
    // These guards live for one pass of the loop and hide the fixture's settings, so a row with
    // std::nullopt runs with the variable unset.
    EnvGuard url("KORVA_URL", c.url);
    EnvGuard token("KORVA_OWNER_TOKEN", c.token);
    const auto location = find_service();
    // An unset URL has no text of its own, so the failure message needs a substitute label.
    const std::string label = c.url.value_or("<unset>");
    if (c.location) {
      ASSERT_TRUE(location.has_value()) << label << ": " << location.error();
      EXPECT_EQ(*location, *c.location) << label;
    } else {
      ASSERT_FALSE(location.has_value()) << label;
      EXPECT_EQ(location.error(), c.error) << label;
    }
  }
}

// With KORVA_URL unset the file route is taken, and the missing token file is an error even though
// the variable holds a usable token.
TEST_F(ClientTest, OwnerTokenVariableAloneIsNotRead) {
  EnvGuard token("KORVA_OWNER_TOKEN", kToken);
  testing::write_file(home_ / "daemon.json", R"({"pid":1,"port":7000})");
  EXPECT_EQ(find_service().error(), system_text(ENOENT));
}

// The request is compared as one string, so a changed header, a reordered line or a stray byte
// fails the test.
TEST_F(ClientTest, WritesTheRequestInOneGoByteForByte) {
  RawHttpPeer peer(answer_with(kOk));
  publish(peer.port());
  const auto reply = service_request("POST", "/v1/asks/answer", R"({"id":"a1","yes":true})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (ServiceReply{200, "{\"ok\":true}"}));
  // Stops the test if the peer did not see exactly one request, since the next check indexes the
  // list.
  ASSERT_EQ(peer.requests().size(), 1u);
  // The token file's final line break is not sent: 64 characters only.
  EXPECT_EQ(peer.requests()[0], expected_request("POST", "/v1/asks/answer", R"({"id":"a1","yes":true})"));

  // A GET with no body still says what it carries.
  RawHttpPeer second(answer_with(kOk));
  // Writes the new port over the old one, so that the next request goes to the second peer.
  publish(second.port());
  ASSERT_TRUE(service_request("GET", "/health", "").has_value());
  EXPECT_EQ(second.requests().at(0), expected_request("GET", "/health", ""));
}

// No files are published, so a request that arrives can only have used the variables. Blanks
// around both values and the doubled scheme must be gone from it.
TEST_F(ClientTest, UrlWithTheSchemeTwiceAndBlanksReachesThePeerAsLoopback) {
  RawHttpPeer peer(answer_with(kOk));
  EnvGuard url("KORVA_URL", "  http://http://127.0.0.1:" + std::to_string(peer.port()) + "  ");
  EnvGuard token("KORVA_OWNER_TOKEN", " " + kToken + "\n");
  const auto reply = service_request("GET", "/v1/overview", "");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], expected_request("GET", "/v1/overview", ""));
}

// One peer serves all rows. Several rows carry its real port, so a request that slipped past a
// check could reach it and would show in the final count.
TEST_F(ClientTest, AddressesThatDoNotResolveToThisComputerSendNothing) {
  RawHttpPeer peer(answer_with(kOk));
  const std::string port = std::to_string(peer.port());
  EnvGuard token("KORVA_OWNER_TOKEN", kToken);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int lookup = ::getaddrinfo("https://127.0.0.1", nullptr, &hints, &found);
  // Released before the assertion below, which leaves the test at once if it fails.
  if (found != nullptr) ::freeaddrinfo(found);
  // The https row means something only if this lookup fails.
  ASSERT_NE(lookup, 0);
  const std::string resolver_text = ::gai_strerror(lookup);

  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port + "/", "invalid port value"},
      {"127.0.0.1:70000", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
      {"127.0.0.1", "invalid socket address"},
      {"localhost", "invalid socket address"},
      {"https://127.0.0.1:" + port, resolver_text},  // another scheme stays and fails in the lookup
      {"10.1.2.3:" + port, "KORVA_URL must name this computer"},
      {"0.0.0.0:" + port, "KORVA_URL must name this computer"},
      {"[::ffff:10.1.2.3]:" + port, "KORVA_URL must name this computer"},
      {"[fe80::1]:" + port, "KORVA_URL must name this computer"},
  };
  for (const Case& c : cases) {
    EnvGuard url("KORVA_URL", c.url);
    const auto reply = service_request("GET", "/health", "");
    ASSERT_FALSE(reply.has_value()) << c.url;
    EXPECT_EQ(reply.error(), c.error) << c.url;
  }
  // Checked after the loop, so it covers each of the rows above.
  EXPECT_EQ(peer.connections(), 0u);
}

// The port is read as leniently here as in daemon.json: for a port of 40000, "+40000" and
// "0040000" both reach the peer.
TEST_F(ClientTest, EveryLoopbackSpellingIsAccepted) {
  RawHttpPeer peer(answer_with(kOk));
  const std::string port = std::to_string(peer.port());
  EnvGuard token("KORVA_OWNER_TOKEN", kToken);
  for (const std::string& url : std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.1:+" + port, "127.0.0.1:00" + port}) {
    EnvGuard env("KORVA_URL", url);
    const auto reply = service_request("GET", "/health", "");
    ASSERT_TRUE(reply.has_value()) << url << ": " << reply.error();
    EXPECT_EQ(reply->status, 200) << url;
  }
  // The IPv6 loopback forms and names pass the check; whether anything
  // listens there depends on the machine, so only the check is looked at.
  for (const std::string& url :
       std::vector<std::string>{"[::1]:" + port, "[::ffff:127.0.0.1]:" + port, "127.1.2.3:" + port, "localhost:" + port}) {
    EnvGuard env("KORVA_URL", url);
    const auto reply = service_request("GET", "/health", "");
    // A failed connection is acceptable in this loop. Only the refusal text would show that a
    // loopback form was taken for another computer.
    if (!reply) {
      EXPECT_NE(reply.error(), "KORVA_URL must name this computer") << url;
    }
  }
}

// Trimming works on the ends only, so the final line break goes and the CR LF in the middle stays.
// Sent as it is, it would end the token's header line and start a second header, x-evil. The
// connection count shows that the check comes before any contact.
TEST_F(ClientTest, TokenWithALineBreakInsideIsRefusedBeforeConnecting) {
  RawHttpPeer peer(answer_with(kOk));
  publish(peer.port(), kToken + "\r\nx-evil: 1\n");
  EXPECT_EQ(service_request("GET", "/health", "").error(), "the owner token holds a control character");
  EXPECT_EQ(peer.connections(), 0u);
}

// Here the location is found without trouble and the error comes from connecting, so both cases
// expect the system's text and not "no daemon".
TEST_F(ClientTest, ConnectionFailuresPassTheSystemsText) {
  // Port 0 is read from daemon.json and then refused by the connection.
  testing::write_file(home_ / "daemon.json", R"({"pid":1,"port":0})");
  testing::write_file(home_ / "daemon.token", kToken);
  EXPECT_EQ(service_request("GET", "/health", "").error(), system_text(ECONNREFUSED));
  // A stale daemon.json naming a port nobody listens on.
  publish(closed_port());
  EXPECT_EQ(service_request("GET", "/health", "").error(), system_text(ECONNREFUSED));
}

// A listener whose accept queue is full drops new connection attempts, so a
// connect to it never completes: the connect bound ends the wait.
TEST_F(ClientTest, ConnectThatNeverCompletesEndsAtItsBound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The smallest queue the system allows, so a few waiting connections are enough to fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  // The port was left at 0 for the kernel to choose, so it is read back here for both the fillers
  // and daemon.json.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Fill the queue with connections nobody accepts.
  std::vector<int> fillers;
  // Linux still queues one connection with a backlog of 0, so four attempts leave the queue full
  // with some to spare.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The descriptors are kept open until the client has given up, since closing them early would
    // give up the attempts that keep the queue full.
    fillers.push_back(fd);
  }
  publish(ntohs(address.sin_port));
  ExchangeLimits limits;
  // Only the connect bound is shortened. The expected ETIMEDOUT also sets this case apart from a
  // slow reply, which gives EAGAIN or the client's own text.
  limits.connect_timeout = milliseconds(300);
  EXPECT_EQ(service_request("GET", "/health", "", limits).error(), system_text(ETIMEDOUT));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

// The reply is split at the first blank line and nothing in the headers changes the body: a
// Content-Length of 2 does not shorten "abcdef", and chunk sizes stay in the text.
TEST_F(ClientTest, RepliesAreReadAsStatusWordAndEverythingAfterTheFirstBlankLine) {
  struct Case {
    std::string reply;
    std::optional<ServiceReply> result;  // none: the error below
    std::string error;
  };
  // A status must be three digits, so 599 is taken while 0, 65535 and +404 are not. The literal
  // with the no-break space is written in two parts because the digits of 201 would otherwise be
  // read as part of the hex escape. ED A0 80 would encode a surrogate, which UTF-8 does not
  // permit.
  const std::vector<Case> cases = {
      {kOk, ServiceReply{200, "{\"ok\":true}"}, ""},
      {"HTTP/1.1 204 No Content\r\nX-A: b", ServiceReply{204, ""}, ""},  // no blank line
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef", ServiceReply{200, "abcdef"}, ""},  // no cut
      {"HTTP/1.1 200 OK\r\n\r\n{}\r\n\r\nmore", ServiceReply{200, "{}\r\n\r\nmore"}, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       ServiceReply{200, "2\r\n{}\r\n0\r\n\r\n"}, ""},  // no transfer coding is undone
      {"HTTP/1.1 599 Top\r\n\r\n", ServiceReply{599, ""}, ""},
      // The status line as RFC 9112 writes it, and nothing else.
      {"HTTP/1.1 0 Zero\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1 65535 Top\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1 +404 Not Found\r\n\r\nx", std::nullopt, "bad reply"},
      {"  \r\n HTTP/9 \t 500\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1\xC2\xA0" "201 Created\r\n\r\n", std::nullopt, "bad reply"},
      {"X 200", std::nullopt, "bad reply"},
      {"", std::nullopt, "bad reply"},
      {"HTTP/1.1", std::nullopt, "bad reply"},
      {"HTTP/1.1 65536 Big\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1 -1 No\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1 2OO OK\r\n\r\n", std::nullopt, "bad reply"},
      {"HTTP/1.1 200\xE3\x80\x81 OK\r\n\r\n", std::nullopt, "bad reply"},  // U+3001 is not white space
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", std::nullopt, "stream did not contain valid UTF-8"},
      {"HTTP/1.1 200 OK\r\n\r\n\xed\xa0\x80", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    // A peer has one fixed script, so each row starts its own and publishes its port.
    RawHttpPeer peer(answer_with(c.reply));
    publish(peer.port());
    const auto reply = service_request("GET", "/health", "");
    if (c.result) {
      ASSERT_TRUE(reply.has_value()) << c.reply << ": " << reply.error();
      EXPECT_EQ(*reply, *c.result) << c.reply;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.reply;
      EXPECT_EQ(reply.error(), c.error) << c.reply;
    }
  }
}

// Two clocks run in an exchange: one restarts with each read, the other covers the whole. The rows
// are arranged so that a known one runs out first, and the error text tells which it was.
TEST_F(ClientTest, ExchangeLimits) {
  ExchangeLimits quick;
  // With 200 ms per read and 400 ms in total, a peer that falls silent hits the read bound first,
  // so the system's text is expected and not the client's.
  quick.read_timeout = milliseconds(200);
  quick.total_timeout = milliseconds(400);
  struct Case {
    std::string name;
    PeerScript script;
    ExchangeLimits limits;
    std::string error;
  };
  // In the last row a byte arrives every 50 ms, far inside the 5000 ms read bound, so that bound
  // cannot end it. The total of 300 ms does, after about six bytes.
  const std::vector<Case> cases = {
      // Nothing ever comes: the read bound gives the system's time-out text.
      {"no first byte", PeerScript{{}, false, true}, quick, system_text(EAGAIN)},
      // Part of a reply and then silence: nothing received is returned.
      {"stalls mid-reply", PeerScript{{PeerStep{"HTTP/1.1 200 OK\r\n\r\n{"}}, false, true}, quick,
       system_text(EAGAIN)},
      // A byte well inside each read bound, for ever: the whole exchange ends it.
      {"trickle", PeerScript{{PeerStep{"H", milliseconds(50)}}, true, false},
       ExchangeLimits{milliseconds(1000), milliseconds(5000), milliseconds(300)}, "the service took too long to answer"},
  };
  for (const Case& c : cases) {
    RawHttpPeer peer(c.script);
    publish(peer.port());
    const auto reply = service_request("GET", "/health", "", c.limits);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
  }
}

TEST_F(ClientTest, RepliesUpToEightMebibytesAreTakenAndOneByteMoreIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // 8 MiB is 8388608 bytes and counts the whole reply, head included. The head is 19 bytes long,
  // so the largest accepted body is 8388589 bytes.
  const std::size_t cap = std::size_t{8} << 20;
  {
    // The head gives no Content-Length, so the client can learn the size only by counting what it
    // receives.
    RawHttpPeer peer(answer_with(head + std::string(cap - head.size(), 'a')));
    publish(peer.port());
    const auto reply = service_request("GET", "/health", "");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->body.size(), cap - head.size());
  }
  {
    // One byte over the cap. The result is an error and not a shortened body.
    RawHttpPeer peer(answer_with(head + std::string(cap - head.size() + 1, 'a')));
    publish(peer.port());
    EXPECT_EQ(service_request("GET", "/health", "").error(), "reply too large");
  }
}

// Gives an empty list for any table it cannot fully read. The caller treats an empty list as a
// failure, so a broken table cannot pass as a test with few cases.
std::vector<std::pair<std::string, bool>> shared_path_cases() {
  const std::string text = testing::read_file(KORVA_PATH_CHECK_TABLE);
  const auto table = parse_json(text);
  if (!table || !table->is_object()) return {};
  const Json* cases = table->find("cases");
  if (cases == nullptr || !cases->is_array()) return {};
  std::vector<std::pair<std::string, bool>> out;
  for (const Json& c : cases->as_array()) {
    const Json* path = c.find("path");
    const Json* allowed = c.find("allowed");
    // One malformed row discards the rows already collected, because a partial table would hide
    // the missing cases.
    if (path == nullptr || allowed == nullptr || !path->is_string() || !allowed->is_bool()) return {};
    out.emplace_back(path->as_string(), allowed->as_bool());
  }
  return out;
}

TEST(DaemonPathCheck, FollowsTheSharedTable) {
  const auto cases = shared_path_cases();
  // Without this the loop below would run zero times and the test would pass having checked
  // nothing.
  ASSERT_FALSE(cases.empty()) << "the shared table could not be read";
  for (const auto& [path, allowed] : cases) EXPECT_EQ(daemon_path_allowed(path), allowed) << path;
}

// A prefix matches alone or when a slash follows it: "/asks" and "/asks/x?y=1" pass, "/asksx" and
// "/ask" do not. "/broker/connections" needs its own entry because "/broker/connect" followed by
// more letters does not match.
TEST(DaemonPathCheck, EveryPrefixAndExactRoute) {
  for (std::string_view prefix :
       {"/overview", "/asks", "/activity", "/pause", "/rules", "/answers", "/spaces", "/learn", "/demo", "/phone",
        "/promote", "/agents", "/device", "/pass", "/dial", "/broker/connect", "/broker/connections",
        "/broker/disconnect", "/coverage", "/history", "/lane/open", "/proof", "/second-key"}) {
    const std::string p(prefix);
    EXPECT_TRUE(daemon_path_allowed(p)) << p;
    EXPECT_TRUE(daemon_path_allowed(p + "/x?y=1")) << p;
    EXPECT_FALSE(daemon_path_allowed(p + "x")) << p;
    EXPECT_FALSE(daemon_path_allowed(p.substr(0, p.size() - 1))) << p;
  }
  // These routes must match to the last character, so even an empty query or a final slash is
  // refused.
  for (std::string_view route : {"/kill", "/resume", "/reload", "/korva/pause", "/korva/resume"}) {
    const std::string r(route);
    EXPECT_TRUE(daemon_path_allowed(r)) << r;
    EXPECT_FALSE(daemon_path_allowed(r + "?")) << r;
    EXPECT_FALSE(daemon_path_allowed(r + "/")) << r;
  }
  // Bytes that are not UTF-8 cannot be read with certainty.
  EXPECT_FALSE(daemon_path_allowed("/asks?\x85"));
  EXPECT_FALSE(daemon_path_allowed("/asks/\xff"));
  // Every C1 control character, and the neighbours that are not.
  for (unsigned second = 0x80; second <= 0x9F; ++second) {
    EXPECT_FALSE(daemon_path_allowed(std::string("/asks?\xC2") + static_cast<char>(second))) << second;
  }
  // U+00A0 is the first character after the control range.
  EXPECT_TRUE(daemon_path_allowed("/asks?\xC2\xA0"));
  // C3 85 is U+00C5, a letter. Its second byte lies between 80 and 9F, so a check on single bytes
  // would refuse it wrongly: the path has to be judged by character.
  EXPECT_TRUE(daemon_path_allowed("/asks?\xC3\x85"));
}

// The caller names "/asks?limit=5" and the peer must see "/v1/asks?limit=5". The loop then covers
// the other three accepted methods with a body.
TEST_F(ClientTest, DaemonCallPutsV1InFrontAndKeepsTheQuery) {
  RawHttpPeer peer(answer_with(kOk));
  publish(peer.port());
  const auto reply = daemon_call("GET", "/asks?limit=5", "");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(peer.requests().at(0), expected_request("GET", "/v1/asks?limit=5", ""));

  for (std::string_view method : {"POST", "PUT", "DELETE"}) {
    RawHttpPeer each(answer_with(kOk));
    publish(each.port());
    ASSERT_TRUE(daemon_call(method, "/second-key", "{}").has_value()) << method;
    EXPECT_EQ(each.requests().at(0), expected_request(method, "/v1/second-key", "{}")) << method;
  }
}

// A live peer is published, so a row that got past the checks would connect and be counted.
TEST_F(ClientTest, DaemonCallRefusalsMakeNoConnection) {
  RawHttpPeer peer(answer_with(kOk));
  publish(peer.port());
  struct Case {
    std::string method;
    std::string path;
    std::string error;
  };
  // The method must match in full and in upper case: "get" and "GET " with a blank both fail. The
  // path row with ".." starts with an allowed prefix and is refused all the same.
  const std::vector<Case> cases = {
      {"GET", "/kill?x", "path not allowed"},
      {"GET", "/korva/pause/now", "path not allowed"},
      {"GET", "/asks/../kill", "path not allowed"},
      {"GET", "", "path not allowed"},
      {"GET", "/asks\t", "path not allowed"},
      {"GET", "/health", "path not allowed"},
      // The path is checked first.
      {"PATCH", "/asksx", "path not allowed"},
      // A method is one of four words: anything else could carry a request
      // line of its own past the path check.
      {"DELETE /v1/kill HTTP/1.1\r\nX:", "/asks", "method not allowed"},
      {"PATCH", "/asks", "method not allowed"},
      {"get", "/asks", "method not allowed"},
      {"GET ", "/asks", "method not allowed"},
      {"", "/asks", "method not allowed"},
      {"CONNECT", "/asks", "method not allowed"},
  };
  for (const Case& c : cases) {
    const auto reply = daemon_call(c.method, c.path, "");
    ASSERT_FALSE(reply.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(reply.error(), c.error) << c.method << " " << c.path;
  }
  EXPECT_EQ(peer.connections(), 0u);
}

// Only 200 counts, not the whole success class: 204 gives false. A reply that cannot be read, such
// as the empty one or the four-digit status, gives false as well, since the result has no room for
// an error.
TEST_F(ClientTest, HealthIsTrueOnStatus200Only) {
  struct Case {
    std::string reply;
    bool healthy;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\"}", true},
      {"HTTP/1.1 200", true},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", false},
      {"HTTP/1.1 2000 OK\r\n\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    RawHttpPeer peer(answer_with(c.reply));
    publish(peer.port());
    EXPECT_EQ(daemon_health(), c.healthy) << c.reply;
    ASSERT_EQ(peer.requests().size(), 1u);
    // The health request goes out as "/health" without "/v1", the path that daemon_call turns
    // down.
    EXPECT_EQ(peer.requests()[0], expected_request("GET", "/health", ""));
  }
  // With no service to be found the answer is again a plain false.
  std::filesystem::remove(home_ / "daemon.json");
  EXPECT_FALSE(daemon_health());
}

}  // namespace
}  // namespace korva
