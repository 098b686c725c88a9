/*
 * Plays a desktop notification service over D-Bus for tests, on a worker thread with its own GLib
 * context and bus connection. The constructor starts the thread and waits until start_on_bus has
 * either claimed the name or stored a reason; after that serve runs the loop and handle_call
 * answers programs. The test's thread reads the notice list, waits on it or clicks a notice
 * through invoke, whose signals leave on the same connection. The list and the start-up result are
 * guarded by mutex_, and changed_ is notified after it is released.
 */
#include "desktop/host/gtk/testing/fake_notice_server.hpp"

#include <algorithm>

namespace korva::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The part of the freedesktop notification interface that programs call.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The reasons NotificationClosed gives.
constexpr std::uint32_t kDismissedByPerson = 2;
constexpr std::uint32_t kClosedByCall = 3;

// Takes ownership of the error: the message is copied before the free, and a null error still
// gives a text.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

bool ShownNotice::has_action(const std::string& key) const {
  // Entries come in pairs, so only even positions are keys: in {"default", "Open"} the loop tests
  // "default" and not the label. The i + 1 bound skips a last key without a label and ends at once
  // on an empty list.
  for (std::size_t i = 0; i + 1 < actions.size(); i += 2) {
    if (actions[i] == key) return true;
  }
  return false;
}

FakeNoticeServer::FakeNoticeServer() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { serve(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return started_; });
}

FakeNoticeServer::~FakeNoticeServer() {
  g_main_loop_quit(loop_);
  // serve() still uses the context while it tears down, so the thread is joined before the loop
  // and the context are released.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::string FakeNoticeServer::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void FakeNoticeServer::serve() {
  // Method calls are dispatched to the context that is the thread's default
  // when the object is registered, so everything happens on this thread.
  g_main_context_push_thread_default(context_);
  start_on_bus();
  bool ok = false;
  {
    std::lock_guard lock(mutex_);
    // Set after a failure too, or the constructor would wait for ever.
    started_ = true;
    ok = failure_.empty();
  }
  changed_.notify_all();
  if (ok) g_main_loop_run(loop_);
  // A start that failed midway can leave an open connection with no registered object, so the two
  // are undone separately.
  if (connection_ != nullptr) {
    if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  g_main_context_pop_thread_default(context_);
}

void FakeNoticeServer::start_on_bus() {
  // Locks mutex_ itself, so it must be called without the lock held. An open connection is left
  // for serve() to close.
  auto fail = [this](std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
  };
  GError* error = nullptr;
  // A connection of its own, so nothing else in the process shares its
  // name or its dispatching.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return fail("no session bus: " + take_error(error));
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection_ == nullptr) return fail("cannot connect to the session bus: " + take_error(error));
  g_dbus_connection_set_exit_on_close(connection_, FALSE);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (node == nullptr) return fail("bad interface description: " + take_error(error));
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<FakeNoticeServer*>(self)->handle_call(method, parameters, invocation);
      },
      nullptr, nullptr, {}};
  // Registered before the name is requested, so a program that finds the name owned also finds the
  // object. Zero means the registration failed.
  registration_ =
      g_dbus_connection_register_object(connection_, kPath, node->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (registration_ == 0) return fail("cannot register the notification object: " + take_error(error));

  // The name is asked for outright and not queued: a test that does not own
  // it would wait for notices that go elsewhere.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      &error);
  if (reply == nullptr) return fail("RequestName failed: " + take_error(error));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // A name already taken comes back as an ordinary reply with another code, not as an error, so
  // the code is checked as well.
  if (result != kPrimaryOwner) return fail("another program owns " + std::string(kName));
}

void FakeNoticeServer::handle_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "korva-test", "Halvion", "1.0", "1.2"));
    return;
  }
  if (name == "Notify") {
    const gchar* app_name = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The & formats borrow strings from parameters, so these are copied into the notice and not
    // freed; the iterator and the hints are owned here and released below.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions,
                  &hints, &timeout);
    ShownNotice notice;
    notice.app_name = app_name;
    notice.summary = summary;
    notice.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) notice.actions.emplace_back(action);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(mutex_);
      // A known id is overwritten in place and counts as open again; zero or an unknown id gets a
      // new one. On a fresh server, replaces 0 stores id 1, a later replaces 1 rewrites that
      // entry, and replaces 7 is then stored and answered as id 2.
      auto same = std::find_if(notices_.begin(), notices_.end(),
                               [&](const ShownNotice& n) { return replaces != 0 && n.id == replaces; });
      if (same != notices_.end()) {
        notice.id = replaces;
        *same = std::move(notice);
      } else {
        notice.id = next_id_++;
        replaces = notice.id;
        notices_.push_back(std::move(notice));
      }
    }
    changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", replaces));
    return;
  }
  if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // An unknown or already closed id sends no signal, but the caller still gets its empty reply.
    bool was_open = false;
    {
      std::lock_guard lock(mutex_);
      for (ShownNotice& n : notices_) {
        if (n.id == id && !n.closed) {
          n.closed = true;
          was_open = true;
        }
      }
    }
    changed_.notify_all();
    if (was_open) emit("NotificationClosed", g_variant_new("(uu)", id, kClosedByCall));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

// Takes over the floating parameters, so callers do not release them. Needs an open connection_,
// which invoke() checks for first.
void FakeNoticeServer::emit(const char* signal, GVariant* parameters) {
  // Broadcast, as notification services send their signals: every program
  // that listens picks out its own notices by id.
  g_dbus_connection_emit_signal(connection_, nullptr, kPath, kInterface, signal, parameters, nullptr);
}

std::vector<ShownNotice> FakeNoticeServer::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::optional<ShownNotice> FakeNoticeServer::wait_for(const std::function<bool(const ShownNotice&)>& match,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<ShownNotice> found;
  // match runs with mutex_ held, so it must not call back into this server's locking methods. It
  // is tried before the first wait, so a notice shown earlier counts, closed ones included, and
  // the result is a copy that later changes do not touch.
  changed_.wait_for(lock, timeout, [&] {
    for (const ShownNotice& n : notices_) {
      if (match(n)) {
        found = n;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FakeNoticeServer::invoke(std::uint32_t id, const std::string& action) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(notices_.begin(), notices_.end(), [&](const ShownNotice& n) { return n.id == id; });
    if (it == notices_.end() || it->closed || !it->has_action(action) || connection_ == nullptr) return false;
    // Marked closed before the signals go out: a second click gives false, and a CloseNotification
    // that the program sends in answer to the click does not cause a second NotificationClosed.
    it->closed = true;
  }
  changed_.notify_all();
  // Signals may be sent from any thread; the connection keeps their order.
  emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
  emit("NotificationClosed", g_variant_new("(uu)", id, kDismissedByPerson));
  return true;
}

}  // namespace korva::testing
