#pragma once
// The tray's logic without any window code: the menu's eight items, the
// six states a status poll can end in, and the poller that reads GET
// /v1/overview (and GET /v1/asks while asks wait) and brings the tray into
// line with it. The platform layer
// supplies the view that draws the tray and the sleeper between passes.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "desktop/host/core/commands.hpp"
#include "desktop/host/core/service_client.hpp"

namespace korva {

// `down`: the service does not answer, or not with its overview. It shows
// the stopped picture under words of its own, the same the page uses.
// `second`: the only open asks wait for a second holder's key, which the
// person cannot give; it shows the calm picture under the page's words.
enum class TrayKey { stopped, asking, paused, calm, down, second };

std::string_view tray_key_name(TrayKey key);
// The picture a state shows: its own, except `down`, which has the stopped
// one, and `second`, which has the calm one.
TrayKey tray_picture_key(TrayKey key);

struct TrayRequest {
  std::string_view method;
  std::string_view path;
  std::string_view body;
};

struct TrayMenuItem {
  std::string_view id;
  std::string_view text;
  bool enabled_at_creation;
  // The service request of the item; none for open and quit.
  std::optional<TrayRequest> request;
};

// The eight items in the order they are shown.
std::span<const TrayMenuItem> tray_menu_items();
// The ids in the order the items are created.
std::span<const std::string_view> tray_item_creation_order();
// The item of an id, compared exactly; none for any other text.
const TrayMenuItem* tray_menu_item(std::string_view id);

struct TrayStateRow {
  TrayKey key;
  std::string_view tooltip;
  bool resume_enabled;  // resume-korva
  bool pause_enabled;   // pause15, pause60, pause-open
};

const TrayStateRow& tray_state_row(TrayKey key);

// The calm state's tooltip.
std::string_view tray_creation_tooltip();

// Sorts the outcome of one GET /v1/overview into a state.
TrayKey classify_overview(const ServiceResult& outcome);

// Sorts an overview that gave `asking` again, now that GET /v1/asks told
// which open asks already hold the person's key and wait only for a second
// holder's, as the page counts them: `asking` while any waiting ask is the
// person's own, else `paused` while the service is paused, else `second`.
// An asks list that cannot be read leaves `asking`, as does any other
// overview.
TrayKey classify_with_asks(const ServiceResult& overview, const ServiceResult& asks);

// What the poller draws on. The platform layer carries each request over to
// its user-interface thread; failures there are ignored.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // True when the state's picture decodes; only then is it set.
  virtual bool picture_decodes(TrayKey key) = 0;
  virtual void set_picture(TrayKey key) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
  virtual void set_item_enabled(std::string_view id, bool enabled) = 0;
};

// The status poller's state: the key applied last.
class TrayPoller {
 public:
  TrayPoller(TrayView& view, ServiceRequestFn request) : view_(view), request_(std::move(request)) {}

  // One pass: poll, classify, apply when the key changed (the first pass
  // always applies). Gives the key the pass found.
  TrayKey poll_once();
  void apply(TrayKey key);
  std::optional<TrayKey> applied() const { return applied_; }

 private:
  TrayView& view_;
  ServiceRequestFn request_;
  std::optional<TrayKey> applied_;
};

inline constexpr std::chrono::seconds kTrayPollPause{2};

// The poller thread's body: resume_after_quit_pause once, then passes with
// the sleeper called after each. The real sleeper sleeps and always goes on;
// a test's sleeper ends the loop by answering false.
using TraySleeper = std::function<bool(std::chrono::milliseconds)>;
void tray_status_loop(TrayView& view, const ServiceRequestFn& request, const std::filesystem::path& data_dir,
                      const TraySleeper& sleep);

// Sends a clicked item's request and drops the outcome; false for an id
// without one.
bool send_tray_request(std::string_view id, const ServiceRequestFn& request);

}  // namespace korva
