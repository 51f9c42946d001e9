/*
 * Posts desktop notifications and launcher badge counts over one session-bus connection, which the
 * first call opens. Every public call goes through with_connection, which queues work until
 * g_bus_get completes; on_bus then subscribes to the server's signals and runs the queue. Notify
 * first waits for a GetCapabilities answer, so the body can be escaped when the server parses
 * markup; requests made before that answer wait in after_capabilities_. Each Notify reply maps the
 * server id to the request identifier in shown_, and the ActionInvoked, ActivationToken and
 * NotificationClosed signals use that map to reach the delegate, pass the activation token to
 * visible windows, and forget ids.
 */
#include "platform/gtk/gtk_notifications.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include "platform/glib_ptr.hpp"

namespace zentrova::platform::gtk {
namespace {

// Bus name, object path and interface of the Desktop Notifications server that every call and
// subscription below targets.
constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// The badge is a signal emitted from this object path of our own, not a call to another process.
constexpr const char* launcher_interface = "com.canonical.Unity.LauncherEntry";
constexpr const char* launcher_path = "/com/zentrova/desktop/LauncherEntry";
// The action key for the single button we add; on_action reacts to this key only.
constexpr const char* default_action = "default";
constexpr const char* default_action_label = "Open";
constexpr const char* tag_hint = "x-zentrova-tag";
constexpr const char* sound_hint = "sound-name";
constexpr const char* default_sound = "message-new-instant";
constexpr const char* body_markup_capability = "body-markup";
// No call waits longer than this for the notification server.
constexpr int call_timeout_ms = 5000;

// Lets the reply variants in the callbacks be dropped on every return path, including a throw
// inside guarded.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Callbacks entered from C are noexcept, so an exception leaving f would end the process; it is
// logged to stderr instead.
template <class F>
void guarded(const char* what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", what);
  }
}

// With the length given, an embedded NUL byte also fails the check, so no text is cut short when
// later passed on as a C string; an empty string passes.
bool is_utf8(const std::string& s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

// Lives until the process ends (the backend keeps it), so the asynchronous
// callbacks may hold a plain pointer.
class DbusNotifier final : public Notifier {
 public:
  // desktop_id goes into the desktop-entry hint, the icon argument of Notify and the launcher URI;
  // app_name becomes the Notify sender name.
  DbusNotifier(std::string desktop_id, std::string app_name)
      : desktop_id_(std::move(desktop_id)), app_name_(std::move(app_name)) {}

  void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override { delegate_ = std::move(delegate); }

  // The desktop grants nothing here; what it tells is what it can show.
  // A server that is not running yet is not started for this; the first
  // notification starts it.
  void request_authorization(unsigned) override {
    // The flags are ignored; only the capabilities are fetched, without auto-starting a server.
    with_connection([this] { ask_capabilities(false); });
  }

  // Validation is synchronous, so bad UTF-8 is the only error a caller sees; ok() means the
  // request is queued, and a later refusal by the server is not reported.
  Result<void> add(NotificationRequest request) override {
    for (const auto* text : {&request.identifier, &request.title, &request.body, &request.thread_identifier})
      if (!is_utf8(*text))
        return make_error(ErrorKind::invalid_input, "a notification text is not valid UTF-8");
    // Capabilities unknown: the request is parked, and the server is asked with auto-start, since
    // showing anything needs a running server.
    with_connection([this, request = std::move(request)]() mutable {
      if (capabilities_known_) return notify(request);
      after_capabilities_.push_back([this, request = std::move(request)] { notify(request); });
      ask_capabilities(true);
    });
    return ok();
  }

  void set_badge_count(std::uint32_t count) override {
    with_connection([this, count] { emit_badge(count); });
  }

 private:
  // Runs the work once the connection is there; the first use opens it.
  void with_connection(std::function<void()> work) {
    // Only the first queued work starts g_bus_get; later calls find connecting_ set and just wait
    // in waiting_.
    if (connection_) return work();
    waiting_.push_back(std::move(work));
    if (connecting_) return;
    connecting_ = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &DbusNotifier::on_bus, this);
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
    auto* self = static_cast<DbusNotifier*>(data);
    guarded("connecting to the session bus", [&] {
      GError* error = nullptr;
      GDBusConnection* connection = g_bus_get_finish(result, &error);
      GErrorPtr owned(error);
      // Moved out and cleared before any work runs, because a moved-from vector's contents are
      // unspecified. On failure the queued work is dropped with this local copy.
      auto waiting = std::move(self->waiting_);
      self->waiting_.clear();
      if (!connection) {
        self->connecting_ = false;  // the next use tries again
        return;
      }
      // The connection is stored before the queue runs, so work that calls with_connection again
      // runs at once.
      self->connection_.reset(connection);
      self->subscribe();
      for (auto& w : waiting) w();
    });
  }

  // Subscriptions are filtered by sender, interface, member and path, but not by id, so signals
  // about other applications' notifications also arrive and are screened in on_signal.
  void subscribe() {
    for (const char* member : {"ActionInvoked", "NotificationClosed", "ActivationToken"})
      g_dbus_connection_signal_subscribe(connection_.get(), service_name, service_interface, member, service_path,
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &DbusNotifier::on_signal, this,
                                         nullptr);
  }

  // At most one GetCapabilities call is in flight. asked_with_start_ tells the reply handler
  // whether a missing answer means no server is running yet, or no server can be started at all.
  void ask_capabilities(bool start_server) {
    if (asking_capabilities_ || capabilities_known_) return;
    asking_capabilities_ = true;
    asked_with_start_ = start_server;
    g_dbus_connection_call(connection_.get(), service_name, service_path, service_interface, "GetCapabilities",
                           nullptr, G_VARIANT_TYPE("(as)"),
                           start_server ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           call_timeout_ms, nullptr, &DbusNotifier::on_capabilities, this);
  }

  // Trace: request_authorization asks without auto-start and no server runs, so reply is null and
  // asked_with_start_ is false. If add arrived meanwhile, its ask_capabilities(true) returned
  // early because a call was in flight, so the retry happens here.
  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    auto* self = static_cast<DbusNotifier*>(data);
    guarded("asking the notification server", [&] {
      GError* error = nullptr;
      VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
      GErrorPtr owned(error);
      self->asking_capabilities_ = false;
      // No answer without starting the server: the first notification asks
      // again. No answer at all: plain text, and Notify fails on its own.
      if (!reply && !self->asked_with_start_) {
        if (!self->after_capabilities_.empty()) self->ask_capabilities(true);
        return;
      }
      // From here on capabilities count as known even without a reply; body_markup_ then stays
      // false and the parked notifications are sent anyway.
      self->capabilities_known_ = true;
      if (reply) {
        GVariantIter* iter = nullptr;
        const char* capability = nullptr;
        g_variant_get(reply.get(), "(as)", &iter);
        // The strings are borrowed from reply ("&s"); only body-markup changes behaviour.
        while (g_variant_iter_next(iter, "&s", &capability))
          if (g_str_equal(capability, body_markup_capability)) self->body_markup_ = true;
        g_variant_iter_free(iter);
      }
      // Moved out and cleared before running, as in on_bus.
      auto pending = std::move(self->after_capabilities_);
      self->after_capabilities_.clear();
      for (auto& p : pending) p();
    });
  }

  // True when any toplevel of this process has focus. The list does not hold references to the
  // windows, so g_list_free frees only the list.
  static bool application_in_front() {
    GList* windows = gtk_window_list_toplevels();
    bool active = false;
    for (GList* w = windows; w; w = w->next)
      if (gtk_window_is_active(GTK_WINDOW(w->data))) active = true;
    g_list_free(windows);
    return active;
  }

  // By default everything is shown; only when a delegate exists and the application is in front
  // does the delegate choose. Example: a delegate that returns only presentation::sound posts
  // nothing at all, since a sound needs a banner or a list entry.
  void notify(const NotificationRequest& request) {
    unsigned shown = presentation::banner | presentation::list | presentation::sound;
    if (delegate_ && application_in_front()) shown = delegate_->will_present_notification();
    if (!(shown & (presentation::banner | presentation::list))) return;

    // Actions are flat key, label pairs.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", default_action);
    g_variant_builder_add(&actions, "s", default_action_label);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id_.c_str()));
    g_variant_builder_add(&hints, "{sv}", tag_hint, g_variant_new_string(request.thread_identifier.c_str()));
    // The sound hint is added only when the request wants the default sound and the sound was not
    // filtered out above.
    if (request.default_sound && (shown & presentation::sound))
      g_variant_builder_add(&hints, "{sv}", sound_hint, g_variant_new_string(default_sound));

    std::string body = request.body;
    // Escaping makes a body such as "a < b" arrive as "a &lt; b", so the server shows it literally
    // rather than parsing it as markup.
    if (body_markup_) {
      GCharPtr escaped(g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size())));
      body = escaped.get();
    }
    // replaces_id 0 asks for a new notification rather than replacing one; an expire timeout of -1
    // leaves the duration to the server. The builders and args are consumed by these calls.
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, desktop_id_.c_str(),
                                   request.title.c_str(), body.c_str(), &actions, &hints, -1);
    // Heap-allocated because it must outlive this call; on_notified takes it back and frees it.
    auto* pending = new std::pair<DbusNotifier*, std::string>(this, request.identifier);
    g_dbus_connection_call(connection_.get(), service_name, service_path, service_interface, "Notify", args,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                           &DbusNotifier::on_notified, pending);
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Ownership is taken first, so the pair is freed even when the call failed.
    std::unique_ptr<std::pair<DbusNotifier*, std::string>> pending(
        static_cast<std::pair<DbusNotifier*, std::string>*>(data));
    guarded("posting a notification", [&] {
      GError* error = nullptr;
      VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
      GErrorPtr owned(error);
      // Without a reply no id is recorded, so later signals for that notification cannot be
      // matched.
      if (!reply) return;  // refused or no server: not reported
      guint32 id = 0;
      g_variant_get(reply.get(), "(u)", &id);
      pending->first->shown_[id] = std::move(pending->second);
    });
  }

  // Each parameter tuple's type is checked before g_variant_get, which requires a matching format.
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* member,
                        GVariant* parameters, gpointer data) noexcept {
    auto* self = static_cast<DbusNotifier*>(data);
    guarded("a notification signal", [&] {
      if (g_str_equal(member, "NotificationClosed") && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0, reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        self->shown_.erase(id);
        // Closing drops both the identifier and any token not yet used.
        self->tokens_.erase(id);
      } else if (g_str_equal(member, "ActivationToken") &&
                 g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* token = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &token);
        // Tokens are kept only for ids we posted; on_action can use a token only if it arrived
        // before ActionInvoked.
        if (self->shown_.count(id)) self->tokens_[id] = token;
      } else if (g_str_equal(member, "ActionInvoked") &&
                 g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const char* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        self->on_action(id, action);
      }
    });
  }

  // Only the default action on an id we posted counts. The shown_ entry stays until the server
  // sends NotificationClosed.
  void on_action(guint32 id, const char* action) {
    auto it = shown_.find(id);
    if (it == shown_.end() || !g_str_equal(action, default_action)) return;
    if (delegate_) delegate_->did_receive_notification_response(it->second);
    // A clicked notification has done its work; servers that keep it after
    // the action are asked to take it away.
    g_dbus_connection_call(connection_.get(), service_name, service_path, service_interface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                           nullptr, nullptr);
    auto token = tokens_.find(id);
    if (token == tokens_.end()) return;
    // The server's token lets the window come forward past focus-stealing
    // prevention; the delegate has shown it by now.
    GList* windows = gtk_window_list_toplevels();
    // The same token goes to every visible toplevel, and is then erased, so it is used once.
    for (GList* w = windows; w; w = w->next)
      if (gtk_widget_get_visible(GTK_WIDGET(w->data)))
        gtk_window_set_startup_id(GTK_WINDOW(w->data), token->second.c_str());
    g_list_free(windows);
    tokens_.erase(token);
  }

  void emit_badge(std::uint32_t count) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    std::string app_uri = "application://" + desktop_id_ + ".desktop";
    (void)g_dbus_connection_emit_signal(connection_.get(), nullptr, launcher_path, launcher_interface, "Update",
                                        g_variant_new("(sa{sv})", app_uri.c_str(), &props), nullptr);
  }

  std::string desktop_id_;
  std::string app_name_;
  std::shared_ptr<NotificationDelegate> delegate_;
  GObjectPtr<GDBusConnection> connection_;
  // Set while g_bus_get is pending; cleared on failure so the next call retries.
  bool connecting_ = false;
  std::vector<std::function<void()>> waiting_;
  bool asking_capabilities_ = false;
  bool asked_with_start_ = false;
  bool capabilities_known_ = false;
  bool body_markup_ = false;
  // Requests parked until the first capabilities answer.
  std::vector<std::function<void()>> after_capabilities_;
  std::map<guint32, std::string> shown_;   // server id -> notification identifier
  std::map<guint32, std::string> tokens_;  // server id -> activation token
};

}  // namespace

// The object is the user data of its bus callbacks and signal subscriptions, none of which are
// removed, so it must stay alive while the connection can still deliver them.
std::shared_ptr<Notifier> make_dbus_notifier(std::string desktop_id, std::string app_name) {
  return std::make_shared<DbusNotifier>(std::move(desktop_id), std::move(app_name));
}

}  // namespace zentrova::platform::gtk
