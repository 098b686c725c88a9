#pragma once
// A stand-in for the desktop's notification service on the test's own
// session bus: it owns org.freedesktop.Notifications, records every notice
// a program shows, and can click one (its "default" action) the way a
// desktop does when the person clicks the notice's body. WebKit shows a
// page's notices through this service, so a test of the real window can
// read the page's words and click them.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korva::testing {

struct ShownNotice {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  bool closed = false;               // closed by the program or by a click

  bool has_action(const std::string& key) const;
};

class FakeNoticeServer {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS and owns
  // the service's name before it returns; `failure()` says why not.
  FakeNoticeServer();
  ~FakeNoticeServer();
  FakeNoticeServer(const FakeNoticeServer&) = delete;
  FakeNoticeServer& operator=(const FakeNoticeServer&) = delete;

  // Empty when the server runs and owns the name.
  std::string failure() const;

  std::vector<ShownNotice> notices() const;

  // Waits until a shown notice satisfies `match` and gives the first that
  // does, or none when the time runs out. Wakes on every change, never by
  // polling.
  std::optional<ShownNotice> wait_for(const std::function<bool(const ShownNotice&)>& match,
                                      std::chrono::milliseconds timeout);

  // The person clicks the notice: ActionInvoked with the action's key, then
  // NotificationClosed as dismissed by the person, as desktops send them.
  // False when no open notice has that id and offers that action.
  bool invoke(std::uint32_t id, const std::string& action = "default");

 private:
  void serve();
  void start_on_bus();
  void handle_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void emit(const char* signal, GVariant* parameters);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ShownNotice> notices_;
  std::uint32_t next_id_ = 1;
  bool started_ = false;
  std::string failure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  unsigned registration_ = 0;
  std::thread thread_;
};

}  // namespace korva::testing
