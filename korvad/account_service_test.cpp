// Who may reach the service and who may stand in for it: connections of
// another account are closed on korvad's port and on the broker's before
// a byte of them is read, and one service holds a data folder however its
// path is spelt, with nothing of it in the shared temporary folder.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/log_file.hpp"
#include "core/platform/unique_fd.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/other_account.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::HttpReply;
using korva::testing::kOtherAccount;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr std::string_view kAlreadyRunning =
    "korvad: Korva is already running for this data folder; not starting a second copy.";

// Connects as `uid`, sends the bytes and reads until the peer closes (or
// resets) the connection: what came back.
std::string exchange_as(uid_t uid, std::uint16_t port, std::string_view bytes) {
  UniqueFd fd = testing::socket_of_account(uid, AF_INET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "<no connection>";
  (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return got + "<still open>";
    char chunk[4096];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, static_cast<std::size_t>(n));
  }
}

class AccountService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  std::string log_text() { return read_file_text(log_file_path(home_.path())).value_or(""); }

  TempDir home_;
  TempDir config_;
};

// Valid tokens are worth nothing from another account: the owner's and the
// connector's get the refusal, and the same requests of this account are
// served. The broker's listener closes such a connection before its TLS
// handshake, so no stand-in key can be shown to it.
TEST_F(AccountService, ConnectionsOfAnotherAccountAreRefusedBeforeAnyToken) {
  if (const std::string why = testing::other_account_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  korva::testing::build_data_folder(home_.path());
  ServiceProcess service(kKorvad, home_.path(), {"run"},
                         {{"KORVA_BROKER_PORT", "0"}, {"XDG_CONFIG_HOME", config_.path().string()}});
  ASSERT_TRUE(service.wait_ready()) << service.err_text();

  for (const std::string& token : {service.owner_token(), service.connector_token()}) {
    const std::string request =
        "GET /v1/asks HTTP/1.1\r\nHost: 127.0.0.1\r\nx-korva-token: " + token + "\r\n\r\n";
    const std::string got = exchange_as(kOtherAccount, service.port(), request);
    // The refusal, or a reset when the request's unread bytes made the
    // system drop it: never an answer of the service.
    EXPECT_TRUE(got.empty() || got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
    EXPECT_EQ(got.find("asks\""), std::string::npos) << got;
  }
  const HttpReply own = service.get("/v1/asks", service.owner_token());
  EXPECT_EQ(own.status, 200) << own.body;

  const HttpReply status = service.get("/v1/broker/status", service.owner_token());
  ASSERT_EQ(status.status, 200) << status.body;
  const auto body = parse_json(status.body);
  ASSERT_TRUE(body && body->find("port") != nullptr);
  const auto broker_port = static_cast<std::uint16_t>(body->find("port")->as_uint());
  // The start of a TLS client hello: no byte of a handshake comes back.
  EXPECT_EQ(exchange_as(kOtherAccount, broker_port, std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10)), "");

  ASSERT_TRUE(service.wait_until([&] {
    return log_text().find("korvad: broker: refused a connection of another account (uid 65534)") !=
           std::string::npos;
  }));
  EXPECT_NE(log_text().find("korvad: http: refused a connection of another account (uid 65534)"), std::string::npos)
      << log_text();
}

// However the data folder is named, reached or surrounded, a second service
// finds the first one's lock.
TEST_F(AccountService, OneServicePerDataFolderWhateverItsSpelling) {
  korva::testing::build_data_folder(home_.path());
  const std::filesystem::path link = config_.path() / "link";
  std::filesystem::create_directory_symlink(home_.path(), link);
  ServiceProcess first(kKorvad, home_.path(), {"run"}, {{"XDG_RUNTIME_DIR", std::nullopt}});
  ASSERT_TRUE(first.wait_ready()) << first.err_text();
  const std::string daemon_json = read_file_text(home_.path() / "daemon.json").value_or("");

  const std::string dir = home_.path().string();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {dir, std::nullopt},
      {dir + "/", std::nullopt},
      {dir + "/./", std::nullopt},
      {dir + "/../" + home_.path().filename().string(), std::nullopt},
      {link.string(), std::nullopt},
      {link.string() + "/", std::nullopt},
      {dir, config_.path().string()},
      {dir, "/nonexistent/runtime"},
  };
  for (const auto& [spelling, runtime] : cases) {
    SCOPED_TRACE(spelling + " XDG_RUNTIME_DIR=" + runtime.value_or("<unset>"));
    const auto second = testing::run_korvad_to_end(kKorvad, spelling, {"run"}, {{"XDG_RUNTIME_DIR", runtime}});
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_NE(second.err.find(kAlreadyRunning), std::string::npos) << second.err;
  }
  EXPECT_EQ(read_file_text(home_.path() / "daemon.json").value_or(""), daemon_json);
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.get("/health", first.owner_token()).status, 200);
}

// Another account may create any name in the shared temporary folder; the
// service keeps nothing there, so nothing planted keeps it from starting.
TEST_F(AccountService, FoldersPlantedInTheTemporaryFolderDoNotStopTheStart) {
  korva::testing::build_data_folder(home_.path());
  TempDir tmp;
  for (const std::string& name : {std::string("halvion-korva-locks"), "halvion-korva-locks-" + std::to_string(::geteuid())}) {
    std::filesystem::create_directory(tmp / name);
    std::filesystem::permissions(tmp / name, std::filesystem::perms(0777));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((tmp / name).c_str(), kOtherAccount, kOtherAccount), 0);
    }
  }
  ServiceProcess service(kKorvad, home_.path(), {"run"},
                         {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.path().string()}});
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  EXPECT_EQ(service.get("/health", service.owner_token()).status, 200);
}

}  // namespace
}  // namespace korva
