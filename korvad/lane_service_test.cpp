// Service tests of the agent browser lane: the owner's lane routes in the
// running service, with a small script standing in for the browser.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "korvad/routes/lane.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/ledger_reading.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::build_data_folder;
using korva::testing::EnvChanges;
using korva::testing::HttpReply;
using korva::testing::ServiceProcess;
using korva::testing::TempDir;

const fs::path kKorvad = KORVA_KORVAD_BINARY;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A browser that records what it was given in the data folder: the list of
// its open descriptors, then its arguments one per line. Each file appears
// whole, by a rename, so a test that sees it can read it.
void write_probe_browser(const fs::path& script, const fs::path& out) {
  std::ofstream(script) << "#!/bin/sh\n"
                        << "out='" << out.string() << "'\n"
                        << "ls -l /proc/self/fd/ > \"$out/probe-fds.tmp\"\n"
                        << ": > \"$out/probe-args.tmp\"\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out/probe-args.tmp\"; done\n"
                        << "mv \"$out/probe-fds.tmp\" \"$out/probe-fds\"\n"
                        << "mv \"$out/probe-args.tmp\" \"$out/probe-args\"\n";
  fs::permissions(script, fs::perms::owner_all);
}

Json body_of(const HttpReply& reply) {
  auto parsed = parse_json(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  return parsed ? *parsed : Json();
}

// One service over a data folder at `home`, with the person's configuration
// folder in the test's own folder so the real one plays no part.
class LaneService {
 public:
  LaneService(const fs::path& home, const fs::path& config, EnvChanges env) {
    build_data_folder(home);
    env.emplace_back("XDG_CONFIG_HOME", config.string());
    env.emplace_back("LOCALAPPDATA", std::nullopt);
    service_ = std::make_unique<ServiceProcess>(kKorvad, home, std::vector<std::string>{"run"}, std::move(env));
    ready_ = service_->wait_ready();
  }

  bool ready() const { return ready_; }
  std::string err_text() const { return service_->err_text(); }
  ServiceProcess& process() { return *service_; }
  HttpReply get(std::string_view target) const { return service_->get(target, service_->owner_token()); }
  HttpReply post(std::string_view target, const std::string& body) const {
    return service_->post(target, body, service_->owner_token());
  }
  // Waits for the probe browser's arguments file.
  bool wait_probe() {
    return service_->wait_until([&] { return fs::exists(service_->home() / "probe-args"); });
  }

 private:
  std::unique_ptr<ServiceProcess> service_;
  bool ready_ = false;
};

class LaneServiceTest : public ::testing::Test {
 protected:
  LaneServiceTest() {
    fs::create_directories(config_);
    write_probe_browser(browser_, home_);
  }

  TempDir root_;
  const fs::path home_ = root_ / "data";
  const fs::path config_ = root_ / "config";
  const fs::path browser_ = root_ / "browser.sh";
};

TEST_F(LaneServiceTest, OpenStartsTheBrowserWithItsCommandLine) {
  LaneService service(home_, config_,
                      {{"KORVA_LANE_BROWSER", browser_.string()}, {"KORVA_LANE_EXTRA_ARGS", "--never --passed"}});
  ASSERT_TRUE(service.ready()) << service.err_text();
  const fs::path profile = home_ / "lane" / "profile";

  HttpReply reply = service.get("/v1/lane/status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(canonical_json(body_of(reply)), canonical_json(Json(Json::Object{{"browser", "custom"},
                                                                               {"exists", false},
                                                                               {"extension", false},
                                                                               {"profile", profile.string()}})));

  reply = service.post("/v1/lane/open", R"({"lang":"ro"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(canonical_json(body_of(reply)), canonical_json(Json(Json::Object{{"browser", "custom"},
                                                                               {"extension", false},
                                                                               {"opened", true},
                                                                               {"profile", profile.string()}})));
  ASSERT_TRUE(service.wait_probe());
  const fs::path page = home_ / "lane" / "start.html";
  EXPECT_EQ(read_lines(home_ / "probe-args"),
            (std::vector<std::string>{"--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check", "--disable-sync", "--new-window",
                                      file_url(fs::canonical(page))}));
  EXPECT_EQ(read_text(page), lane_start_page("ro", false));
  EXPECT_TRUE(read_text(page).starts_with(R"(<!doctype html><html lang="ro">)"));
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);

  // The browser holds none of the service's descriptors: not the listening
  // socket, not its databases or log; its standard streams go nowhere.
  const std::string fds = read_text(home_ / "probe-fds");
  EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
  for (const char* file : {"log.db", "asks.db", "korvad.log", "daemon.json"}) {
    EXPECT_EQ(fds.find(file), std::string::npos) << file << "\n" << fds;
  }
  EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_NE(fds.find(" 2 -> /dev/null"), std::string::npos) << fds;

  const auto entries = testing::ledger_bodies(home_, "config-change");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(canonical_json(entries[0]), R"({"browser":"custom","event":"lane-open","extension":false})");

  reply = service.get("/v1/lane/status");
  EXPECT_EQ(body_of(reply).find("exists")->as_bool(), true);

  // A body that is not JSON opens nothing; an empty one has no members:
  // the page is English.
  reply = service.post("/v1/lane/open", "lang=ro");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_EQ(reply.body, R"({"error":"bad_body"})");
  EXPECT_EQ(testing::ledger_bodies(home_, "config-change").size(), 1u);
  fs::remove(home_ / "probe-args");
  reply = service.post("/v1/lane/open", "");
  EXPECT_EQ(reply.status, 200) << reply.body;
  ASSERT_TRUE(service.wait_probe());
  EXPECT_EQ(read_text(page), lane_start_page("en", false));
  EXPECT_EQ(testing::ledger_bodies(home_, "config-change").size(), 2u);
}

TEST_F(LaneServiceTest, ExtensionAndTestArguments) {
  const fs::path extension = root_ / "ext";
  fs::create_directories(extension);
  std::ofstream(extension / "manifest.json") << "{}";
  LaneService service(home_, config_,
                      {{"KORVA_LANE_BROWSER", browser_.string()},
                       {"KORVA_EXTENSION_DIR", extension.string()},
                       {"KORVA_LANE_TEST", "1"},
                       {"KORVA_LANE_EXTRA_ARGS", " --lane-probe  --x=1\t"}});
  ASSERT_TRUE(service.ready()) << service.err_text();

  EXPECT_EQ(body_of(service.get("/v1/lane/status")).find("extension")->as_bool(), true);
  // Only "ro" exactly chooses Romanian.
  const HttpReply reply = service.post("/v1/lane/open", R"({"lang":"RO","browser":"edge"})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(body_of(reply).find("extension")->as_bool(), true);
  ASSERT_TRUE(service.wait_probe());
  const fs::path profile = home_ / "lane" / "profile";
  const fs::path page = home_ / "lane" / "start.html";
  EXPECT_EQ(read_lines(home_ / "probe-args"),
            (std::vector<std::string>{"--user-data-dir=" + profile.string(), "--no-first-run",
                                      "--no-default-browser-check", "--disable-sync", "--new-window",
                                      "--load-extension=" + fs::canonical(extension).string(), "--lane-probe",
                                      "--x=1", file_url(fs::canonical(page))}));
  EXPECT_EQ(read_text(page), lane_start_page("en", true));
  const auto entries = testing::ledger_bodies(home_, "config-change");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(canonical_json(entries[0]), R"({"browser":"custom","event":"lane-open","extension":true})");
}

TEST_F(LaneServiceTest, MissingBrowserAndOtherRoutes) {
  LaneService service(home_, config_, {{"KORVA_LANE_BROWSER", (root_ / "missing").string()}});
  ASSERT_TRUE(service.ready()) << service.err_text();

  EXPECT_TRUE(body_of(service.get("/v1/lane/status")).find("browser")->is_null());
  HttpReply reply = service.post("/v1/lane/open", "{}");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"no_browser"})");
  EXPECT_FALSE(fs::exists(home_ / "lane"));

  struct Case {
    std::string method;
    std::string target;
    bool owner;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/v1/lane/open", true},
           {"POST", "/v1/lane/status", true},
           {"GET", "/v1/lane/", true},
           {"DELETE", "/v1/lane/status", true},
           {"GET", "/v1/lane", true},
           {"GET", "/v1/lane/status?x=1", true},  // the route compares the whole target
           {"GET", "/v1/lane/status", false},
           {"POST", "/v1/lane/open", false},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::string token =
        c.owner ? service.process().owner_token() : service.process().connector_token();
    const auto answer = testing::http_exchange(
        service.process().port(),
        testing::http_request_text(c.method, c.target, {{"x-korva-token", token}}, std::string("{}")));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, R"({"error":"not_found"})");
  }
  EXPECT_FALSE(fs::exists(home_ / "lane"));
  EXPECT_TRUE(testing::ledger_bodies(home_, "config-change").empty());
}

TEST_F(LaneServiceTest, ProgramThatCannotBeExecutedGives502) {
  const fs::path not_executable = root_ / "browser.txt";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  LaneService service(home_, config_, {{"KORVA_LANE_BROWSER", not_executable.string()}});
  ASSERT_TRUE(service.ready()) << service.err_text();

  EXPECT_EQ(body_of(service.get("/v1/lane/status")).find("browser")->as_string(), "custom");
  const HttpReply reply = service.post("/v1/lane/open", "{}");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"({"error":"browser_did_not_start"})");
  EXPECT_TRUE(testing::ledger_bodies(home_, "config-change").empty());
  // The service goes on serving.
  EXPECT_EQ(service.get("/v1/lane/status").status, 200);
}

TEST_F(LaneServiceTest, ProfileInsideTheBrowsersOwnFolderIsRefused) {
  const fs::path inside = config_ / "google-chrome" / "korva";
  LaneService service(inside, config_, {{"KORVA_LANE_BROWSER", browser_.string()}});
  ASSERT_TRUE(service.ready()) << service.err_text();
  const HttpReply reply = service.post("/v1/lane/open", "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"profile_not_separate"})");
  EXPECT_FALSE(fs::exists(inside / "lane"));
}

TEST_F(LaneServiceTest, RelativeDataFolderIsRefused) {
  // The service is started from the data folder's parent with KORVA_HOME
  // naming the folder relatively.
  const fs::path before = fs::current_path();
  fs::current_path(root_.path());
  LaneService service(home_, config_, {{"KORVA_HOME", "data"}, {"KORVA_LANE_BROWSER", browser_.string()}});
  fs::current_path(before);
  ASSERT_TRUE(service.ready()) << service.err_text();

  HttpReply reply = service.get("/v1/lane/status");
  EXPECT_EQ(body_of(reply).find("profile")->as_string(), "data/lane/profile");
  reply = service.post("/v1/lane/open", "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"profile_not_separate"})");
  EXPECT_FALSE(fs::exists(home_ / "lane"));
}

}  // namespace
}  // namespace korva
