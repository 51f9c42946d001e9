#include "platform/gtk/gtk_window.hpp"

#include "platform/gtk/gtk_window_state.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "platform/glib_ptr.hpp"

namespace zentrova::platform::gtk {
namespace {

// No exception may cross back into C: log it and take the safe answer.
template <class F, class G>
auto guarded(F&& f, G&& fallback) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "window callback failed\n");
  }
  return fallback();
}

std::optional<url::Url> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  auto parsed = url::parse(uri);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// As the engine decides which look a page's prefers-color-scheme sees.
bool desktop_prefers_dark() {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  // GTK_THEME overrides the setting, and names the dark variant "Theme:dark".
  const char* forced = g_getenv("GTK_THEME");
  const std::string name = forced ? forced : theme ? theme : "";
  g_free(theme);
  return prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
}

// Painted from the first frame, until the page paints over it: otherwise the
// window shows GTK's grey for the seconds the engine takes to start. The
// view draws nothing before its first frame, so the window gets it too.
void set_background(GtkWidget* window, WebKitWebView* view, const WindowBackground& background) {
  const std::uint32_t rgb = desktop_prefers_dark() ? background.dark : background.light;
  const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &colour);
  GCharPtr css(gdk_rgba_to_string(&colour));
  const std::string rule = std::string("window { background-color: ") + css.get() + "; }";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  if (gtk_css_provider_load_from_data(provider.get(), rule.c_str(), -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkWebviewWindow::GtkWebviewWindow(WindowSettings settings, WebKitWebContext* context)
    : settings_(std::move(settings)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ref_.reset(GTK_WIDGET(g_object_ref(window_)));
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(settings_.width),
                              static_cast<int>(settings_.height));
  if (settings_.min_width > 0 || settings_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings_.min_width);
    hints.min_height = static_cast<int>(settings_.min_height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (settings_.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // A saved place and size win over the defaults; the window is shown anyway.
  if (settings_.saved_state)
    restore_window_state(GTK_WINDOW(window_), *settings_.saved_state, settings_.restore_flags);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (!settings_.user_agent.empty())
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), settings_.user_agent.c_str());
  // Otherwise the engine drops a script's window.open that no click led to
  // before asking us, and the new-window rule never sees it. No window is
  // made either way.
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
  if (settings_.background) set_background(window_, view_, *settings_.background);
  // File drops are left to the web view and its page; GTK gets no drag target
  // of ours, whatever the setting, since we have no drop handler to install.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  events_ = std::make_unique<WindowEventSource>(window_, *this, settings_.on_event);
  downloads_ = std::make_unique<DownloadSource>(context, view_, settings_.on_download);
  bridge_ = std::make_unique<GtkBridge>(view_, settings_.bridge_script, settings_.bridge_pages,
                                        settings_.on_bridge_message);

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  webkit_web_view_load_uri(view_, std::string(settings_.url.href()).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

GtkWebviewWindow::~GtkWebviewWindow() {
  bridge_.reset();
  downloads_.reset();
  bool destroyed = events_->destroyed();
  events_.reset();
  if (destroyed) return;  // the web view went with the window
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
}

gboolean GtkWebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) noexcept {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  return guarded(
      [&]() -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the engine decides
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        auto* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        auto* request = webkit_navigation_action_get_request(action);
        auto target = parse_uri(webkit_uri_request_get_uri(request));
        bool allow = false;
        if (target) {
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            allow = self->settings_.on_new_window &&
                    self->settings_.on_new_window(*target) == NewWindowResponse::allow;
          else
            allow = !self->settings_.on_navigation || self->settings_.on_navigation(*target);
        }
        // New windows are never made here, even when a hook would allow one.
        if (allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      },
      [&]() -> gboolean {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      });
}

// Scripts that open a window (window.open) arrive here without a policy
// decision first; they get the same answer, and never a window.
GtkWidget* GtkWebviewWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                       gpointer data) noexcept {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  return guarded(
      [&]() -> GtkWidget* {
        auto* request = webkit_navigation_action_get_request(action);
        auto target = parse_uri(webkit_uri_request_get_uri(request));
        if (target && self->settings_.on_new_window) (void)self->settings_.on_new_window(*target);
        return nullptr;
      },
      []() -> GtkWidget* { return nullptr; });
}

Result<void> GtkWebviewWindow::check_alive() const {
  if (events_->destroyed()) return make_error(ErrorKind::platform, "the window was destroyed");
  return ok();
}

Result<void> GtkWebviewWindow::hide() {
  if (auto r = check_alive(); !r) return r;
  gtk_widget_hide(window_);
  return ok();
}

Result<void> GtkWebviewWindow::close() {
  if (auto r = check_alive(); !r) return r;
  gtk_window_close(GTK_WINDOW(window_));  // delivered as delete-event, like the close button
  return ok();
}

void GtkWebviewWindow::prevent_close() { events_->prevent_close(); }

Result<WindowSnapshot> GtkWebviewWindow::snapshot() const {
  if (auto r = check_alive(); !r) return std::move(r).error();
  return window_snapshot(GTK_WINDOW(window_));
}

Result<void> GtkWebviewWindow::unminimize() {
  if (auto r = check_alive(); !r) return r;
  gtk_window_deiconify(GTK_WINDOW(window_));
  return ok();
}

Result<void> GtkWebviewWindow::show() {
  if (auto r = check_alive(); !r) return r;
  gtk_widget_show(window_);
  return ok();
}

Result<void> GtkWebviewWindow::set_focus() {
  if (auto r = check_alive(); !r) return r;
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return ok();
}

Result<void> GtkWebviewWindow::navigate(const url::Url& url) {
  if (auto r = check_alive(); !r) return r;
  webkit_web_view_load_uri(view_, std::string(url.href()).c_str());
  return ok();
}

Result<void> GtkWebviewWindow::set_zoom_factor(double factor) {
  if (!(factor > 0)) return make_error(ErrorKind::invalid_input, "zoom factors are positive");
  webkit_web_view_set_zoom_level(view_, factor);
  return ok();
}

void GtkWebviewWindow::set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel_group) {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  if (accel_group_) gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_group_);
  menu_bar_ = bar;
  accel_group_ = accel_group;
  if (accel_group_) gtk_window_add_accel_group(GTK_WINDOW(window_), accel_group_);
  if (menu_bar_) {
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_);
  }
}

Result<void> GtkWebviewWindow::eval(const std::string& script) {
  if (auto r = check_alive(); !r) return r;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return ok();
}

}  // namespace zentrova::platform::gtk
