/*
 * Turns the GTK signals of one toplevel into WindowEvents for the owner's hook. The constructor
 * connects seven handlers with this as data, and the destructor disconnects them all. on_configure
 * keeps the last position and size, so only real changes produce moved or resized events.
 * on_delete clears close_prevented_ before emitting, so a prevention set during the hook applies
 * to that one request. on_destroy sets destroyed_ once.
 */
#include "platform/gtk/gtk_window_events.hpp"

#include <cstdio>
#include <exception>

namespace zentrova::platform::gtk {
namespace {

WindowEvent resized_event(int w, int h) {
  auto e = WindowEvent::of(WindowEventKind::resized);
  // Negative sizes become 0 before the unsigned cast; without this, -1 would become 4294967295.
  e.width = static_cast<std::uint32_t>(w < 0 ? 0 : w);
  e.height = static_cast<std::uint32_t>(h < 0 ? 0 : h);
  return e;
}

}  // namespace

WindowEventSource::WindowEventSource(GtkWidget* window, Window& owner, WindowEventHook hook)
    : window_(window), owner_(owner), hook_(std::move(hook)) {
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_factor), this);
}

WindowEventSource::~WindowEventSource() { g_signal_handlers_disconnect_by_data(window_, this); }

// Does nothing without a hook; exceptions are logged because every caller is a noexcept C
// callback.
void WindowEventSource::emit(const WindowEvent& event) noexcept {
  if (!hook_) return;
  try {
    hook_(owner_, event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "window event handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "window event handler failed\n");
  }
}

gboolean WindowEventSource::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) noexcept {
  auto* self = static_cast<WindowEventSource*>(data);
  // Some window managers park a minimized window off screen: not a place
  // to remember.
  if (GdkWindow* gdk = gtk_widget_get_window(self->window_);
      gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED))
    return FALSE;
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  // The first configure reports both events. Example: after 800x600 at (10,20), a configure at
  // (10,20) with 1024x768 emits only resized.
  bool first = !self->have_geometry_;
  bool moved = first || x != self->x_ || y != self->y_;
  bool resized = first || w != self->width_ || h != self->height_;
  self->have_geometry_ = true;
  self->x_ = x, self->y_ = y, self->width_ = w, self->height_ = h;
  if (resized) self->emit(resized_event(w, h));
  if (moved) {
    auto e = WindowEvent::of(WindowEventKind::moved);
    e.x = x, e.y = y;
    self->emit(e);
  }
  return FALSE;  // GTK's own handler sizes the window
}

// Maximizing, restoring and full screen change the state a save records even
// when the window manager reports no new size. A minimize is neither a move
// nor a resize.
gboolean WindowEventSource::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) noexcept {
  auto* self = static_cast<WindowEventSource*>(data);
  // Only maximize and full-screen changes count; a resized event is sent with the current size
  // even if it did not change.
  constexpr auto watched = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
  if (event->changed_mask & watched) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
    self->emit(resized_event(w, h));
  }
  return FALSE;
}

gboolean WindowEventSource::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) noexcept {
  auto e = WindowEvent::of(WindowEventKind::focused);
  e.focused = true;
  static_cast<WindowEventSource*>(data)->emit(e);
  return FALSE;
}

gboolean WindowEventSource::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) noexcept {
  // Focus loss sends the same kind, leaving focused at whatever WindowEvent::of gives.
  static_cast<WindowEventSource*>(data)->emit(WindowEvent::of(WindowEventKind::focused));
  return FALSE;
}

// The one close path: the close button, the window manager and
// gtk_window_close all arrive here.
gboolean WindowEventSource::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
  auto* self = static_cast<WindowEventSource*>(data);
  // Cleared first so a prevention from an earlier request does not carry over; TRUE stops GTK from
  // destroying the window.
  self->close_prevented_ = false;
  self->emit(WindowEvent::of(WindowEventKind::close_requested));
  return self->close_prevented_ ? TRUE : FALSE;
}

void WindowEventSource::on_destroy(GtkWidget*, gpointer data) noexcept {
  auto* self = static_cast<WindowEventSource*>(data);
  // A second destroy emission is ignored, so the destroyed event fires once.
  if (self->destroyed_) return;
  self->destroyed_ = true;
  self->emit(WindowEvent::of(WindowEventKind::destroyed));
}

void WindowEventSource::on_scale_factor(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* self = static_cast<WindowEventSource*>(data);
  auto e = WindowEvent::of(WindowEventKind::scale_factor_changed);
  // GTK gives a whole number, so this reports 1.0, 2.0 and so on.
  e.scale_factor = static_cast<double>(gtk_widget_get_scale_factor(self->window_));
  self->emit(e);
}

}  // namespace zentrova::platform::gtk
