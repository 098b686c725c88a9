// The tray's poller and menu requests against the real korvad: a click
// shows at the next poll, and a paused quit is resumed at the next start.

#include <gtest/gtest.h>

#include <map>

#include "desktop/host/core/app_files.hpp"
#include "desktop/host/core/tray.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// Each test starts the service binary on a freshly built data folder, sends clicks through
// send_tray_request and reads the result back through TrayPoller or tray_status_loop. The view
// keeps just the last value set, so the checks concern the state the tray ends in and not the
// order of calls. A click's own outcome is dropped, which is why the following poll is what proves
// that the service acted on it.
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;

class LastStateView : public TrayView {
 public:
  bool picture_decodes(TrayKey) override { return true; }
  void set_picture(TrayKey key) override { picture = key; }
  void set_tooltip(std::string_view text) override { tooltip = text; }
  void set_item_enabled(std::string_view id, bool on) override { enabled[std::string(id)] = on; }

  std::optional<TrayKey> picture;
  std::string tooltip;
  std::map<std::string, bool> enabled;
};

ServiceResult real(std::string_view m, std::string_view p, std::string_view b) { return service_request(m, p, b); }

class TrayServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::build_data_folder(home_.path());
    // The data folder has to be filled before the process starts on it. A fatal failure in SetUp
    // keeps the test body from running against a service that is not ready.
    service_.emplace(kKorvad, home_.path());
    ASSERT_TRUE(service_->wait_ready()) << service_->err_text();
  }

  // The order of the members matters: the guard below reads home_, and destruction runs backwards,
  // so the service goes before the environment is restored and the folder is given up.
  testing::TempDir home_;
  testing::EnvGuard korva_home_{"KORVA_HOME", home_.path().string()};
  testing::EnvGuard url_{"KORVA_URL", std::nullopt};
  testing::EnvGuard owner_token_{"KORVA_OWNER_TOKEN", std::nullopt};
  std::optional<testing::ServiceProcess> service_;
};

TEST_F(TrayServiceTest, AClickOnPause60ShowsPausedAtTheNextPollAndResumeUndoesIt) {
  LastStateView view;
  TrayPoller poller(view, real);
  ASSERT_EQ(poller.poll_once(), TrayKey::calm);

  // True says only that the item has a request, not that the service accepted it.
  ASSERT_TRUE(send_tray_request("pause60", real));
  EXPECT_EQ(poller.poll_once(), TrayKey::paused);
  EXPECT_EQ(view.picture, TrayKey::paused);
  EXPECT_EQ(view.tooltip, "Korva \u2014 paused: your Agents run without checks");
  EXPECT_TRUE(view.enabled["resume-korva"]);
  EXPECT_FALSE(view.enabled["pause60"]);

  ASSERT_TRUE(send_tray_request("resume-korva", real));
  EXPECT_EQ(poller.poll_once(), TrayKey::calm);

  ASSERT_TRUE(send_tray_request("stop", real));
  EXPECT_EQ(poller.poll_once(), TrayKey::stopped);
}

TEST_F(TrayServiceTest, APausedQuitIsResumedAtTheNextStartAndTheMarkerRemoved) {
  ASSERT_TRUE(send_tray_request("pause-open", real));
  ASSERT_TRUE(mark_quit_paused(home_.path()).has_value());
  LastStateView view;
  // The sleeper's false ends the loop after a single pass. The resume is sent before that pass, so
  // its one poll already finds calm although pause-open was sent above.
  tray_status_loop(view, real, home_.path(), [](std::chrono::milliseconds) { return false; });
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "app-quit-paused"));
  EXPECT_EQ(view.picture, TrayKey::calm);
}

TEST_F(TrayServiceTest, WithTheServiceGoneTheMarkerStaysAndTheTraySaysNotRunning) {
  ASSERT_TRUE(mark_quit_paused(home_.path()).has_value());
  // With the process gone both the resume and the poll fail: the marker is kept for a later start,
  // and the pass ends in down.
  service_->kill();
  LastStateView view;
  tray_status_loop(view, real, home_.path(), [](std::chrono::milliseconds) { return false; });
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "app-quit-paused"));
  // The down state borrows the stopped picture, so only the tooltip tells the two apart.
  EXPECT_EQ(view.picture, TrayKey::stopped);
  EXPECT_EQ(view.tooltip, "Korva \u2014 not running");
}

}  // namespace
}  // namespace korva
