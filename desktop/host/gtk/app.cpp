#include "desktop/host/gtk/app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/foundation/build_version.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/run_lock.hpp"
#include "desktop/host/core/app_context.hpp"
#include "desktop/host/core/app_files.hpp"
#include "desktop/host/core/commands.hpp"
#include "desktop/host/core/single_instance.hpp"
#include "desktop/host/core/tray.hpp"
#include "desktop/host/gtk/tray_pictures.hpp"

namespace korva {
namespace {

constexpr int kFatalExit = 101;
constexpr std::size_t kContextStack = 8388608;
constexpr std::string_view kAppOrigin = "korva://app/";
constexpr std::string_view kPageUri = "korva://app/index.html";
constexpr const char* kIndicatorId = "halvion-korva";

// Defines the page's event entry before any of its scripts runs, so an
// event reaches the window whether or not the page listens yet.
constexpr const char* kEmitScript =
    "window.__korvaEmit = (name, payload) => window.dispatchEvent("
    "new CustomEvent('korva-shell-event', {detail: {name, payload}}));";

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // Other threads (the poller, the command thread) may be running; ending
  // here keeps them from seeing objects torn down under them.
  ::_exit(kFatalExit);
}

// Runs a function on the user-interface thread.
void on_ui_thread(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// ---- The application's objects -------------------------------------------

struct App {
  std::vector<std::string> args;
  std::optional<AppContext> context;
  std::optional<PrimaryInstance> instance;
  GtkWidget* window = nullptr;  // the window "main"
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;  // the tray icon "main"
  GtkWidget* menu = nullptr;
  std::array<GtkWidget*, 8> items{};  // in the table's order
  std::array<std::string, 4> picture_files;  // by TrayKey
  std::array<bool, 4> picture_ok{};
  bool ending = false;
};

App& app() {
  static App* instance = new App();  // never destroyed: threads outlive main's scope
  return *instance;
}

// The slot of a state's picture; `down` shares the stopped one.
std::size_t key_index(TrayKey key) { return static_cast<std::size_t>(tray_picture_key(key)); }

// ---- Window helpers -------------------------------------------------------

void show_main_window() {
  GtkWidget* window = app().window;
  if (window == nullptr) return;
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

void quit_now() {
  App& a = app();
  if (a.ending) return;
  a.ending = true;
  if (a.indicator != nullptr) {
    app_indicator_set_status(a.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(a.indicator);
    a.indicator = nullptr;
  }
  gtk_main_quit();
}

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;  // the close is refused: the application lives on in the tray
}

void send_quit_requested() {
  App& a = app();
  if (a.view == nullptr) {
    quit_now();
    return;
  }
  webkit_web_view_evaluate_javascript(
      a.view, "window.__korvaEmit(\"quit-requested\", null)", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          // No page to ask (not loaded, web process gone): quit at once,
          // without pausing the service.
          g_error_free(error);
          quit_now();
        }
      },
      nullptr);
}

// ---- The command bridge ---------------------------------------------------

struct PendingCall {
  std::string message;  // the posted value as JSON text; empty when it had none
  bool from_app = false;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
};

// Commands run here one after another, in the order the page sent them,
// so a slow command never holds the window or the tray.
class CommandThread {
 public:
  void start() {
    std::thread([this] { run(); }).detach();
  }

  void push(PendingCall call) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(call));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    CommandHost host;
    host.quit_now = [] { on_ui_thread(quit_now); };
    host.process_args = app().args;
    while (true) {
      PendingCall call;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      CommandAnswer answer = call.from_app && !call.message.empty()
                                 ? answer_message(call.message, host)
                                 : CommandAnswer(std::unexpected(std::string(kInvalidCommandMessageText)));
      std::string json = answer ? answer_json(*answer) : std::string();
      std::string error = answer ? std::string() : answer.error();
      on_ui_thread([call, ok = answer.has_value(), json = std::move(json), error = std::move(error)] {
        if (ok) {
          JSCValue* value = jsc_value_new_from_json(call.js, json.c_str());
          if (value != nullptr) {
            webkit_script_message_reply_return_value(call.reply, value);
            g_object_unref(value);
          } else {
            // Our own writer made the text, so this means the page's
            // context is gone; the call is still settled.
            webkit_script_message_reply_return_error_message(call.reply, "bad reply");
          }
        } else {
          webkit_script_message_reply_return_error_message(call.reply, error.c_str());
        }
        webkit_script_message_reply_unref(call.reply);
        g_object_unref(call.js);
      });
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PendingCall> queue_;
};

CommandThread& command_thread() {
  static CommandThread* thread = new CommandThread();
  return *thread;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  PendingCall call;
  // The bridge carries the owner token's power: only the page the
  // application serves itself may use it.
  const char* uri = app().view != nullptr ? webkit_web_view_get_uri(app().view) : nullptr;
  call.from_app = uri != nullptr && starts_with(uri, kAppOrigin);
  if (jsc_value_is_object(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      call.message = json;
      g_free(json);
    }
  }
  call.reply = webkit_script_message_reply_ref(reply);
  call.js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  command_thread().push(std::move(call));
  return TRUE;
}

// ---- The page -------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  App& a = app();
  AssetReply reply;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri != nullptr && starts_with(uri, kAppOrigin)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    reply = serve_asset(a.context->assets, a.context->page_policy, path != nullptr ? path : "");
  }
  const gsize size = reply.body.size();
  GBytes* bytes = g_bytes_new(reply.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (reply.security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", reply.security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !starts_with(uri, kAppOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;  // WebKit's own handling
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && starts_with(uri, kAppOrigin)) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

// The page asks for the notification permission only when it first has
// something to tell, from its poll of the service and never from a click.
// WebKit refuses a request made without a user gesture ("denied") and never
// asks the host, so no notice would ever be shown. The app's own origin is
// therefore granted the permission before any of its pages runs; a page of
// another origin never gets it.
void on_initialize_notification_permissions(WebKitWebContext* context, gpointer) {
  WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(std::string(kAppOrigin).c_str());
  GList* allowed = g_list_append(nullptr, own);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(own);
}

// The page's notices tell the person to click them ("Click to open", "Click
// to resume"): a click brings the window forward, where Today offers what the
// notice names. WebKit still shows the notice itself.
void on_notice_clicked(WebKitNotification*, gpointer) { show_main_window(); }

gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
  g_signal_connect(notification, "clicked", G_CALLBACK(on_notice_clicked), nullptr);
  return FALSE;
}

WebKitWebView* make_web_view() {
  // The page's storage and cache live in the per-user state and cache
  // folders, never in the data folder: `korva start` must keep recognising
  // that folder however often the app was opened before it. Both folders are
  // closed to other users; WebKit would make them open to reading. Without a
  // home folder the page keeps nothing between runs.
  WebKitWebsiteDataManager* data = nullptr;
  if (const std::optional<WebViewDirs> dirs = webview_dirs();
      dirs && create_private_dir(dirs->data) && create_private_dir(dirs->cache)) {
    std::error_code ignored;
    for (const auto& dir : {dirs->data, dirs->cache}) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
    }
    data = webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(), "base-cache-directory",
                                           dirs->cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(context, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions),
                   nullptr);
  webkit_web_context_register_uri_scheme(context, "korva", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "korva");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "korva");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"korva://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(kEmitScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "korva", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::korva", G_CALLBACK(on_script_message), nullptr);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), nullptr);
  return view;
}

void create_main_window() {
  App& a = app();
  const WindowConfig& config = a.context->windows.front();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  a.view = make_web_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(a.view));
  gtk_widget_show(GTK_WIDGET(a.view));
  a.window = window;
  webkit_web_view_load_uri(a.view, std::string(kPageUri).c_str());
}

// ---- The tray -------------------------------------------------------------

// AppIndicator takes pictures by file name: each checked picture is written
// once into a private folder of ours.
std::expected<void, std::string> prepare_pictures() {
  App& a = app();
  const std::filesystem::path dir = lock_dir() / "korva-app-tray";
  (void)create_private_dir(lock_dir());
  (void)create_private_dir(dir);
  auto dfd = open_lock_dir(dir);
  if (!dfd) return std::unexpected(dfd.error());
  ::close(*dfd);
  for (TrayKey key : {TrayKey::stopped, TrayKey::asking, TrayKey::paused, TrayKey::calm}) {
    const std::string_view png = tray_picture_png(key);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool ok = loader != nullptr &&
              gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (ok) {
      GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      ok = pixbuf != nullptr && gdk_pixbuf_get_width(pixbuf) == 32 && gdk_pixbuf_get_height(pixbuf) == 32 &&
           gdk_pixbuf_get_has_alpha(pixbuf);
    }
    if (loader != nullptr) g_object_unref(loader);
    const std::string file = (dir / (std::string(tray_key_name(key)) + ".png")).string();
    if (ok) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(png.data(), static_cast<std::streamsize>(png.size()));
      ok = static_cast<bool>(out.flush());
    }
    a.picture_files[key_index(key)] = file;
    a.picture_ok[key_index(key)] = ok;
  }
  if (!a.picture_ok[key_index(TrayKey::calm)]) return std::unexpected("the calm tray picture does not decode");
  return {};
}

// The poller's requests, each carried to the user-interface thread.
class GtkTrayView : public TrayView {
 public:
  bool picture_decodes(TrayKey key) override { return app().picture_ok[key_index(key)]; }
  void set_picture(TrayKey key) override {
    on_ui_thread([key] {
      App& a = app();
      if (a.indicator == nullptr) return;
      const std::string_view tooltip = tray_state_row(key).tooltip;
      app_indicator_set_icon_full(a.indicator, a.picture_files[key_index(key)].c_str(), std::string(tooltip).c_str());
    });
  }
  void set_tooltip(std::string_view text) override {
    on_ui_thread([text = std::string(text)] {
      App& a = app();
      if (a.indicator == nullptr) return;
      // AppIndicator has no tooltip: the text becomes the indicator's title
      // and its picture's accessible description.
      app_indicator_set_title(a.indicator, text.c_str());
      const char* icon = app_indicator_get_icon(a.indicator);
      const std::string current = icon != nullptr ? icon : "";
      app_indicator_set_icon_full(a.indicator, current.c_str(), text.c_str());
    });
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    on_ui_thread([id = std::string(id), enabled] {
      App& a = app();
      const auto items = tray_menu_items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].id == id && a.items[i] != nullptr) gtk_widget_set_sensitive(a.items[i], enabled);
      }
    });
  }
};

ServiceResult real_request(std::string_view method, std::string_view path, std::string_view body) {
  return service_request(method, path, body);
}

void on_tray_menu_event(std::string_view id) {
  if (id == "open") {
    show_main_window();
  } else if (id == "quit") {
    show_main_window();
    send_quit_requested();
  } else if (const TrayMenuItem* item = tray_menu_item(id); item != nullptr && item->request) {
    // Each request on a short thread of its own, so neither the window nor
    // "Stop everything" waits for a slow service or for another command.
    try {
      std::thread([id = std::string(id)] { send_tray_request(id, real_request); }).detach();
    } catch (const std::system_error&) {
      // Like any failed menu request: the next poll shows the real state.
    }
  }
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  on_tray_menu_event(static_cast<const TrayMenuItem*>(data)->id);
}

std::expected<void, std::string> build_tray() {
  App& a = app();
  const auto items = tray_menu_items();
  // Created in the fixed creation order, shown in the table's order.
  for (std::string_view id : tray_item_creation_order()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].id != id) continue;
      GtkWidget* item = gtk_menu_item_new_with_label(std::string(items[i].text).c_str());
      if (item == nullptr) return std::unexpected("cannot create the menu item " + std::string(id));
      gtk_widget_set_name(item, std::string(items[i].id).c_str());
      gtk_widget_set_sensitive(item, items[i].enabled_at_creation);
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), const_cast<TrayMenuItem*>(&items[i]));
      a.items[i] = item;
    }
  }
  a.menu = gtk_menu_new();
  if (a.menu == nullptr) return std::unexpected("cannot create the tray menu");
  for (GtkWidget* item : a.items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(a.menu), item);
    gtk_widget_show(item);
  }
  if (auto pictures = prepare_pictures(); !pictures) return pictures;
  // Where no StatusNotifier host runs but an XEmbed tray does, the indicator
  // library falls back to a GtkStatusIcon and gives it its name only after
  // GTK has already embedded it. GTK then hides, unrealizes and shows the
  // tray window again, and when the tray maps it GDK thaws updates it never
  // froze: "Gdk-CRITICAL ... gdk_window_thaw_toplevel_updates" on stderr.
  // The icon works all the same; nothing this program calls can avoid it,
  // short of replacing the library's fallback.
  const std::string& calm = a.picture_files[key_index(TrayKey::calm)];
  a.indicator = app_indicator_new(kIndicatorId, calm.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (a.indicator == nullptr) return std::unexpected("cannot create the tray icon");
  app_indicator_set_icon_full(a.indicator, calm.c_str(), std::string(tray_creation_tooltip()).c_str());
  app_indicator_set_title(a.indicator, std::string(tray_creation_tooltip()).c_str());
  app_indicator_set_menu(a.indicator, GTK_MENU(a.menu));
  // The desktop decides what a left click does; a middle click opens the
  // window.
  app_indicator_set_secondary_activate_target(a.indicator, a.items[0]);
  app_indicator_set_status(a.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

void start_poller() {
  try {
    std::thread([] {
      static GtkTrayView view;
      tray_status_loop(view, real_request, app_data_dir(), [](std::chrono::milliseconds pause) {
        std::this_thread::sleep_for(pause);
        return true;
      });
    }).detach();
  } catch (const std::system_error&) {
    die("failed to spawn thread");
  }
}

void setup_app() {
  App& a = app();
  if (launched_hidden(a.args)) {
    if (a.window != nullptr) gtk_widget_hide(a.window);
  } else {
    show_main_window();
  }
  if (auto tray = build_tray(); !tray) die("Failed to setup app: " + tray.error());
  start_poller();
}

// ---- Single instance -------------------------------------------------------

gboolean on_second_launch(gint, GIOCondition, gpointer) {
  App& a = app();
  // The peer is our own user's next launch, which sends at once; a short
  // bound keeps a stuck one from holding the window.
  auto args = a.instance->accept_forwarded(std::chrono::milliseconds(1000));
  if (args && second_launch_shows_window(*args)) show_main_window();
  return G_SOURCE_CONTINUE;
}

// ---- Start-up ----------------------------------------------------------------

void* context_thread_body(void* out) {
  auto* result = static_cast<std::expected<AppContext, std::string>*>(out);
  *result = make_app_context(build_version(), kDevAddress, embedded_assets());
  return nullptr;
}

}  // namespace

int app_main(int argc, char** argv) {
  App& a = app();
  for (int i = 0; i < argc; ++i) a.args.emplace_back(argv[i]);

  // 1. One instance per user, settled before anything else of this launch.
  auto claim = claim_single_instance(lock_dir(), a.args);
  if (!claim) die("error while running Korva: " + claim.error());
  if (std::holds_alternative<HandedOver>(*claim)) return 0;
  a.instance.emplace(std::move(std::get<PrimaryInstance>(*claim)));

  // 2. and 3. The notification permission handler, the command bridge and
  // the window handlers are connected when the window is made (below):
  // GTK and WebKit take them per object.

  // 4. The context, built on a thread with an 8 MiB stack.
  std::expected<AppContext, std::string> context = std::unexpected(std::string("not built"));
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
      pthread_create(&thread, &attr, context_thread_body, &context) != 0) {
    die("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!context) die("the generated application context failed during creation: " + context.error());
  a.context.emplace(std::move(*context));

  // 5. The shell.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = g_getenv("DISPLAY");
    die(std::string("error while running Korva: cannot open display") +
        (display != nullptr && *display != '\0' ? std::string(" ") + display : std::string()));
  }

  g_unix_fd_add(a.instance->listen_fd(), G_IO_IN, on_second_launch, nullptr);
  command_thread().start();
  create_main_window();
  setup_app();
  gtk_main();

  // Only quit_now ends the loop. Threads of ours may still be running, so
  // the process ends here rather than through static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace korva
