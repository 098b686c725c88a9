// The real korva-app on a real X server (run under xvfb-run and
// dbus-run-session): the real korvad behind a recording proxy, the window
// seen through the X11 API, the single instance seen through second
// launches, and the page's notices seen and clicked through a stand-in
// notification service on the session bus. Every wait is bounded and woken
// by the event it awaits.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/data_dir.hpp"
#include "desktop/host/gtk/testing/fake_notice_server.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/recording_proxy.hpp"
#include "testing/service_fixture.hpp"
#include "testing/temp_dir.hpp"

// Xlib defines short macro names (None, Bool, Status), so it comes last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>

extern char** environ;

namespace korva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kApp = KORVA_APP_BINARY;
const std::filesystem::path kKorvad = KORVA_KORVAD_BINARY;
constexpr const char* kTitle = "Halvion Korva";

// A started program: its pid, and its output in files of the test.
struct Launched {
  pid_t pid = -1;
  int pidfd = -1;
  std::filesystem::path err;
  std::optional<int> exit_code;

  // Waits for the end; the exit code, or none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code) return exit_code;
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pidfd);
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code;
  }

  void end() {
    if (exit_code || pid < 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(10s)) {
      ::kill(pid, SIGKILL);
      (void)wait_exit(10s);
    }
  }
};

// The test's environment without the variables that would point the
// program elsewhere, then the given ones.
std::vector<std::string> program_env(const std::vector<std::pair<std::string, std::optional<std::string>>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name.starts_with("KORVA_");
    for (const auto& [n, v] : set) replaced = replaced || n == name;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [n, v] : set) {
    if (v) env.push_back(n + "=" + *v);
  }
  return env;
}

Launched launch(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::filesystem::path& err_file) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kApp.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Launched l;
  l.err = err_file;
  EXPECT_EQ(posix_spawn(&l.pid, kApp.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  l.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, l.pid, 0));
  return l;
}

std::string window_name(Display* display, Window window) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) out = name;
  if (name != nullptr) XFree(name);
  return out;
}

// Top-level windows titled kTitle.
std::vector<Window> titled_windows(Display* display) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) != 0) {
    for (unsigned i = 0; i < count; ++i) {
      if (window_name(display, children[i]) == kTitle) out.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// A connection to the X server that hears of every top-level window mapped,
// unmapped or renamed; none when there is no display.
Display* watch_windows() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  XSetErrorHandler(ignore_x_errors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  return display;
}

// The app's surroundings in a test: its own data folder, the service behind
// the proxy with the owner token, a private runtime folder, and a fresh home
// whose state and cache folders are the defaults under it.
std::vector<std::string> app_env(const std::filesystem::path& app_home, std::uint16_t port, const std::string& token,
                                 const std::filesystem::path& runtime, const std::filesystem::path& home) {
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return program_env({
      {"KORVA_HOME", app_home.string()},
      {"KORVA_URL", "127.0.0.1:" + std::to_string(port)},
      {"KORVA_OWNER_TOKEN", token},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"HOME", home.string()},
      {"XDG_STATE_HOME", std::nullopt},
      {"XDG_CACHE_HOME", std::nullopt},
      {"ASAN_OPTIONS", "detect_leaks=0"},
  });
}

// Watches one folder for files that are written or moved into it, so a test
// can wait for a file without polling for it.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& dir) : dir_(dir) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The text of the file once `done` holds for it; none when the time runs
  // out first.
  std::optional<std::string> wait_for(const std::string& name, const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      std::error_code error;
      if (std::filesystem::is_regular_file(dir_ / name, error)) {
        const std::string text = testing::read_file(dir_ / name);
        if (done(text)) return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || fd_ < 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        char events[4096];
        while (::read(fd_, events, sizeof events) > 0) {
        }
      }
    }
  }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
};

// "boot-" and the decimal number of the computer's start.
bool is_boot_key(const std::string& text) {
  const std::string_view key = std::string_view(text).substr(0, text.find_last_not_of(" \t\r\n") + 1);
  return key.size() > 5 && key.starts_with("boot-") &&
         std::all_of(key.begin() + 5, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Collects MapNotify (or, with `event_type`, UnmapNotify) events of windows
// titled kTitle until the first one when `stop_at_first`, or until the time
// runs out; gives the windows.
std::vector<Window> mapped_titled(Display* display, std::chrono::milliseconds timeout,
                                  bool stop_at_first, int event_type = MapNotify) {
  std::vector<Window> mapped;
  const auto deadline = Clock::now() + timeout;
  const int fd = ConnectionNumber(display);
  while (true) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      const Window window = event.type == MapNotify ? event.xmap.window
                            : event.type == UnmapNotify ? event.xunmap.window
                                                        : 0;
      if (event.type == event_type && window_name(display, window) == kTitle) {
        mapped.push_back(window);
        if (stop_at_first) return mapped;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return mapped;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

TEST(KorvaAppWindow, StartsHiddenPollsThroughTheProxyShowsOnSecondLaunchAndNeedsADisplay) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testing::TempDir service_home;
  testing::build_data_folder(service_home.path());
  testing::ServiceProcess service(kKorvad, service_home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  testing::RecordingProxy proxy(service.port());
  const std::string token = service.owner_token();

  testing::TempDir runtime, app_home, home, logs;
  const std::vector<std::string> env = app_env(app_home.path(), proxy.port(), token, runtime.path(), home.path());

  Display* display = watch_windows();
  ASSERT_NE(display, nullptr);

  FolderWatch app_files(app_home.path());
  Launched first = launch({"--hidden"}, env, logs.path() / "first.err");

  // The tray's poller reached korvad with the owner token.
  EXPECT_TRUE(proxy.wait_for(
      [&](const testing::ProxiedRequest& r) {
        return r.method == "GET" && r.target == "/v1/overview" && r.token == token;
      },
      60s))
      << testing::read_file(first.err);

  // Only the page reads the asks and the activity: so the page loaded from
  // the asset table under its policy and reached the service through the
  // real bridge and daemon_call, with the owner token.
  for (const std::string target : {"/v1/asks", "/v1/activity?limit=60"}) {
    EXPECT_TRUE(proxy.wait_for(
        [&](const testing::ProxiedRequest& r) {
          return r.method == "GET" && r.target == target && r.token == token && r.status == 200;
        },
        60s))
        << target << "\n"
        << testing::read_file(first.err);
  }
  // After its first overview the page asked the host whether the sign-in
  // notice is due; a hidden start on a fresh folder records this start of
  // the computer.
  const auto last = app_files.wait_for("signin-notice.last", is_boot_key, 60s);
  EXPECT_TRUE(last.has_value()) << testing::read_file(first.err);

  // A hidden second launch is handed over and changes nothing. Its answer
  // comes from the first instance's event loop, so everything the first
  // instance asked of the X server at start has been sent by then.
  Launched hidden_again = launch({"--hidden"}, env, logs.path() / "hidden-again.err");
  EXPECT_EQ(hidden_again.wait_exit(5s), 0);
  XSync(display, False);
  EXPECT_TRUE(mapped_titled(display, 0ms, false).empty()) << "the window was mapped during a hidden start";
  // GTK makes the X window of a hidden window only when it is first shown.
  EXPECT_TRUE(titled_windows(display).empty());

  // A plain second launch shows the window of the first and ends with 0.
  const auto started = Clock::now();
  Launched second = launch({}, env, logs.path() / "second.err");
  EXPECT_EQ(second.wait_exit(5s), 0) << testing::read_file(second.err);
  EXPECT_LE(Clock::now() - started, 5s);
  const std::vector<Window> mapped = mapped_titled(display, 30s, true);
  ASSERT_EQ(mapped.size(), 1u) << "the window was not mapped after a second launch";
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display, mapped[0], &attributes), 0);
  EXPECT_EQ(attributes.width, 960);
  EXPECT_EQ(attributes.height, 640);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(display, mapped[0], &hints, &supplied), 0);
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 480);
  EXPECT_EQ(hints.min_height, 400);

  // The first instance still runs; it is ended by its pid.
  EXPECT_FALSE(first.wait_exit(0ms).has_value());
  first.end();
  XCloseDisplay(display);

  // The page's storage and cache are kept in the per-user state and cache
  // folders, closed to other users; the data folder holds nothing the
  // service would not recognise as its own.
  for (const auto& base : {home.path() / ".local" / "state", home.path() / ".cache"}) {
    const auto webview = std::filesystem::status(base / "Halvion" / "Korva" / "webview");
    EXPECT_EQ(webview.type(), std::filesystem::file_type::directory) << base;
    EXPECT_EQ(webview.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all) << base;
  }
  EXPECT_FALSE(std::filesystem::exists(app_home.path() / "webview"));
  EXPECT_FALSE(korva::foreign_data_dir_reason(app_home.path()).has_value());

  // Without a display the program stops at once with the shell's error.
  testing::TempDir other_runtime;
  std::filesystem::permissions(other_runtime.path(), std::filesystem::perms::owner_all);
  std::vector<std::string> no_display = program_env({
      {"KORVA_HOME", app_home.path().string()},
      {"XDG_RUNTIME_DIR", other_runtime.path().string()},
      {"HOME", home.path().string()},
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
  });
  Launched headless = launch({}, no_display, logs.path() / "headless.err");
  const auto code = headless.wait_exit(60s);
  if (!code) headless.end();
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(testing::read_file(headless.err).starts_with("error while running Korva"))
      << testing::read_file(headless.err);
}

// Asks the window to close as a window manager does when the person clicks
// its close button.
void close_like_the_person(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

TEST(KorvaAppNotice, AClickOnThePagesNoticeBringsTheHiddenWindowForward) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  // The service owns the name before the app starts: WebKit asks the
  // service what it can show once, when the page first shows a notice.
  testing::FakeNoticeServer notices;
  ASSERT_EQ(notices.failure(), "");

  const std::string agent_token = "claude-code-window-test-token";
  testing::TempDir service_home;
  testing::DataFolderSpec spec;
  spec.agents = {{"claude-code", agent_token}};
  testing::build_data_folder(service_home.path(), spec);
  testing::ServiceProcess service(kKorvad, service_home.path());
  ASSERT_TRUE(service.wait_ready()) << service.err_text();
  testing::RecordingProxy proxy(service.port());
  const std::string token = service.owner_token();

  testing::TempDir runtime, app_home, home, logs;
  const std::vector<std::string> env = app_env(app_home.path(), proxy.port(), token, runtime.path(), home.path());

  Display* display = watch_windows();
  ASSERT_NE(display, nullptr);

  Launched app = launch({"--hidden"}, env, logs.path() / "app.err");

  // A hidden start on a fresh folder is a sign-in: the page says Korva is on
  // and offers the click that opens the window.
  const auto signin = notices.wait_for([](const testing::ShownNotice& n) { return n.summary == "Halvion Korva is on"; },
                                       60s);
  ASSERT_TRUE(signin.has_value()) << testing::read_file(app.err);
  EXPECT_EQ(signin->body, "Watching your Agents. Click to open.");
  EXPECT_TRUE(signin->has_action("default"));

  // The page remembers the first list of asks without telling; an ask that
  // arrives after it is told.
  ASSERT_TRUE(proxy.wait_for(
      [&](const testing::ProxiedRequest& r) { return r.target == "/v1/asks" && r.status == 200; }, 60s))
      << testing::read_file(app.err);
  const testing::HttpReply hook = service.post(
      "/v1/hook/pre",
      R"({"session_id":"s-1","cwd":"/home/ann/proj","hook_event_name":"PreToolUse","tool_name":"Write",)"
      R"("tool_input":{"file_path":"/home/ann/proj/notes.txt","content":"x"},"tool_use_id":"toolu_01"})",
      agent_token);
  ASSERT_EQ(hook.status, 200) << hook.body;
  ASSERT_NE(hook.body.find(R"("outcome":"ask")"), std::string::npos) << hook.body;

  const auto ask = notices.wait_for([](const testing::ShownNotice& n) { return n.summary == "Your turn"; }, 60s);
  ASSERT_TRUE(ask.has_value()) << testing::read_file(app.err);
  EXPECT_EQ(ask->body,
            "Your coding helper (Claude Code) wants to: Write /home/ann/proj/notes.txt. Where: /home/ann/proj. "
            "Answer within 2 minutes, then Korva says No.");
  EXPECT_TRUE(ask->has_action("default"));
  EXPECT_EQ(notices.notices().size(), 2u);

  // Nothing so far showed the window.
  XSync(display, False);
  EXPECT_TRUE(mapped_titled(display, 0ms, false).empty()) << "the window was mapped before any click";

  // The person clicks the ask's notice: the window comes forward.
  ASSERT_TRUE(notices.invoke(ask->id));
  const std::vector<Window> shown = mapped_titled(display, 30s, true);
  ASSERT_EQ(shown.size(), 1u) << "a click on the notice did not show the window\n" << testing::read_file(app.err);
  EXPECT_TRUE(viewable(display, shown[0]));

  // Closed again, the window only hides; a click on the older sign-in
  // notice brings it back.
  close_like_the_person(display, shown[0]);
  ASSERT_EQ(mapped_titled(display, 30s, true, UnmapNotify).size(), 1u) << "the window did not hide on close";
  EXPECT_FALSE(viewable(display, shown[0]));
  ASSERT_TRUE(notices.invoke(signin->id));
  const std::vector<Window> again = mapped_titled(display, 30s, true);
  ASSERT_EQ(again.size(), 1u) << "a click on the sign-in notice did not show the window\n"
                              << testing::read_file(app.err);
  EXPECT_EQ(again[0], shown[0]);
  EXPECT_TRUE(viewable(display, again[0]));

  // The app still runs: the window's close and the clicks kept it alive.
  EXPECT_FALSE(app.wait_exit(0ms).has_value());
  app.end();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace korva
