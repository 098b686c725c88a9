// A stand-in key and an agent token in the hands of another account of this
// computer: its real TLS client, trusting the broker's CA, shows the
// broker a valid stand-in, and its HTTP client shows the service a valid
// agent token. Both connections are closed before a byte of them is read,
// so nothing reaches the upstream service and nothing is decided, while the
// person's own calls with the same key and token go through before and
// after.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/log_file.hpp"
#include "testing/broker_clients_fixture.hpp"
#include "testing/other_account.hpp"

namespace korva {
namespace {

using namespace korva::broker_clients_test;
using korva::testing::kOtherAccount;

const std::string kAgentToken = "claude-code-test-token";
constexpr std::string_view kBrokerRefusedLine =
    "korvad: broker: refused a connection of another account (uid 65534)";
constexpr std::string_view kServiceRefusedLine = "korvad: http: refused a connection of another account (uid 65534)";

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// Runs `work` in a child process that has become the other account
// altogether (no supplementary groups, its group, its user), as a program
// of a second login would run, and gives what `work` returned. A text in
// angle brackets says the child could not do its part.
std::string as_other_account(const std::function<std::string()>& work) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return "<no child>";
  }
  if (child == 0) {
    ::close(ends[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0 ||
        ::getuid() != kOtherAccount || ::geteuid() != kOtherAccount) {
      out = "<the child could not become the other account>";
    } else {
      out = work();
    }
    for (std::string_view rest = out; !rest.empty();) {
      const ssize_t n = ::write(ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{ends[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ::kill(child, SIGKILL);
      got += "<the child did not finish>";
      break;
    }
    char chunk[4096];
    const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return got;
}

// The child's real TLS client: the reply it read, or "<tls: ...>" with the
// reason it got none.
std::string tls_exchange_text(std::uint16_t port, const std::filesystem::path& ca, const std::string& request) {
  if (::access(ca.c_str(), R_OK) != 0) return "<the CA file cannot be read>";
  auto reply = korva::testing::raw_tls_exchange(port, ca, "127.0.0.1", request);
  return reply ? *reply : "<tls: " + reply.error() + ">";
}

// The child's plain HTTP client: every byte that came back before the
// connection ended.
std::string plain_exchange_text(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    got = "<no connection>";
  } else {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        got += "<still open>";
        break;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

std::string hook_read_call() {
  return R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Read",)"
         R"("tool_input":{"file_path":"/home/ann/proj/notes.txt"},"tool_use_id":"toolu_01"})";
}

class AccountBroker : public BrokerClients {
 protected:
  AccountBroker() {
    const std::vector<korva::testing::TestAgent> agents = {{"claude-code", kAgentToken}};
    korva::testing::write_agents(home_.path(), agents);
  }

  std::string log_text() { return read_file_text(log_file_path(home_.path())).value_or(""); }

  // Copies of the broker's CA and of the upstreams' test CA where the other
  // account can read them: a CA certificate is no secret, and a program of
  // another account may well hold one.
  void share_cas() {
    std::filesystem::permissions(shared_.path(), std::filesystem::perms(0755));
    broker_ca_ = shared_.path() / "broker-ca.pem";
    upstream_ca_ = shared_.path() / "upstream-ca.pem";
    std::filesystem::copy_file(home_.path() / "broker-ca.pem", broker_ca_);
    std::filesystem::copy_file(ca_file_, upstream_ca_);
    for (const auto& file : {broker_ca_, upstream_ca_}) {
      std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
  }

  korva::testing::TempDir shared_;
  std::filesystem::path broker_ca_;
  std::filesystem::path upstream_ca_;
};

// The whole of a brokered call, made by another account with a valid
// stand-in through a TLS client that trusts the broker: no reply, nothing
// forwarded, the refusal noted; the same call of this account is served
// before and after. The agent's token on the service's port fares the same.
TEST_F(AccountBroker, AValidStandInOrTokenOfAnotherAccountReachesNothing) {
  if (const std::string why = korva::testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  stripe_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"object":"balance"})"}; });
  gemini_.set_responder([](const RecordedRequest&) { return ScriptedReply{200, {}, R"({"reached":true})"}; });
  start();
  share_cas();
  const std::string key = standin("stripe", kSecret);
  ASSERT_FALSE(key.empty());
  const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + key}};
  const std::string call = korva::testing::http_request_text("GET", "/stripe/v1/balance", bearer, std::nullopt);

  // The set-up works: this account's call reaches the upstream with the
  // real key.
  const AgentReply own = agent("GET", "/stripe/v1/balance", bearer);
  ASSERT_EQ(own.status, 200) << own.raw;
  ASSERT_EQ(stripe_.requests().size(), 1u);
  EXPECT_EQ(stripe_.requests()[0].header("authorization"), "Bearer " + std::string(kSecret));

  // So does the other account's TLS client, against a server that does not
  // refuse it.
  const std::string control = as_other_account([&] {
    return tls_exchange_text(gemini_.port(), upstream_ca_,
                             korva::testing::http_request_text("GET", "/v1/pubticker/btcusd",
                                                               {{"Connection", "close"}}, std::nullopt));
  });
  EXPECT_TRUE(control.starts_with("HTTP/1.1 200")) << control;
  EXPECT_NE(control.find(R"({"reached":true})"), std::string::npos) << control;

  // The same call with the same stand-in from the other account.
  const std::size_t decided = decisions();
  const std::string stolen = as_other_account([&] { return tls_exchange_text(broker_port_, broker_ca_, call); });
  EXPECT_TRUE(stolen.starts_with("<tls: ")) << stolen;
  EXPECT_EQ(stolen.find("HTTP/1.1"), std::string::npos) << stolen;
  EXPECT_EQ(stripe_.requests().size(), 1u);
  ASSERT_TRUE(service_->wait_until([&] { return log_text().find(kBrokerRefusedLine) != std::string::npos; }));
  EXPECT_EQ(count_of(log_text(), kBrokerRefusedLine), 1u) << log_text();

  // The agent's valid token on the service's own port from the other
  // account: the refusal (or a reset, when the unread request made the
  // system drop the connection), never a decision.
  const std::string hook = korva::testing::http_request_text(
      "POST", "/v1/hook/pre", {{"x-korva-token", kAgentToken}, {"Content-Type", "application/json"}},
      hook_read_call());
  const std::uint16_t port = service_->port();
  const std::string refused = as_other_account([&] { return plain_exchange_text(port, hook); });
  EXPECT_TRUE(refused.empty() || refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
  EXPECT_EQ(refused.find("outcome"), std::string::npos) << refused;
  ASSERT_TRUE(service_->wait_until([&] { return log_text().find(kServiceRefusedLine) != std::string::npos; }));
  EXPECT_EQ(decisions(), decided);

  // This account is served as before, by the broker and by the service,
  // and the service's decisions are counted where the test looks for them.
  const AgentReply again = agent("GET", "/stripe/v1/balance", bearer);
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(stripe_.requests().size(), 2u);
  const std::size_t before_own_hook = decisions();
  const HttpReply own_hook = service_->post("/v1/hook/pre", hook_read_call(), kAgentToken);
  EXPECT_EQ(own_hook.status, 200) << own_hook.body;
  EXPECT_NE(own_hook.body.find("outcome"), std::string::npos) << own_hook.body;
  EXPECT_EQ(decisions(), before_own_hook + 1);
  EXPECT_EQ(count_of(log_text(), kBrokerRefusedLine), 1u) << log_text();
  EXPECT_EQ(log_text().find(key), std::string::npos);
  EXPECT_EQ(log_text().find(kAgentToken), std::string::npos);
}

}  // namespace
}  // namespace korva
