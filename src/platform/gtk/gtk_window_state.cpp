/*
 * Bridges a GtkWindow and the platform's window-state values. window_snapshot reads the window's
 * size, position, GDK state flags, visibility and decoration. restore_window_state passes the
 * saved record, the flags and this display's monitors to restore_plan, then applies each part the
 * plan sets.
 */
#include "platform/gtk/gtk_window_state.hpp"

#include <vector>

namespace zentrova::platform::gtk {
namespace {

// The primary monitor first: a window that covers none of them opens there.
std::vector<Monitor> monitors(GtkWindow* window) {
  // The primary monitor goes to the front and the others keep display order. With no primary
  // reported, all stay in display order; with no display, the list is empty.
  std::vector<Monitor> found;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!display) return found;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &w);
    Monitor m{{g.x, g.y, g.width, g.height}, {w.x, w.y, w.width, w.height}};
    if (monitor == primary)
      found.insert(found.begin(), m);
    else
      found.push_back(m);
  }
  return found;
}

}  // namespace

WindowSnapshot window_snapshot(GtkWindow* window) {
  WindowSnapshot s;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &x, &y);
  s.width = static_cast<std::uint32_t>(w < 0 ? 0 : w);
  s.height = static_cast<std::uint32_t>(h < 0 ? 0 : h);
  s.x = x;
  s.y = y;
  // Stays zero while the widget has no GdkWindow, so an unrealized window reports not maximized,
  // not minimized and not fullscreen.
  GdkWindowState state = static_cast<GdkWindowState>(0);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) state = gdk_window_get_state(gdk);
  s.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(window));
  s.decorated = gtk_window_get_decorated(window);
  return s;
}

void restore_window_state(GtkWindow* window, const WindowStateRecord& record, std::uint32_t flags) {
  auto plan = restore_plan(record, flags, monitors(window));
  if (plan.size) {
    // Sets both the default size, which GTK uses when the window is first shown, and the current
    // size.
    gtk_window_set_default_size(window, static_cast<int>(plan.size->first), static_cast<int>(plan.size->second));
    gtk_window_resize(window, static_cast<int>(plan.size->first), static_cast<int>(plan.size->second));
  }
  if (plan.position) {
    // Drops any placement policy, such as centring, so that it does not override the explicit
    // move.
    gtk_window_set_position(window, GTK_WIN_POS_NONE);
    gtk_window_move(window, plan.position->first, plan.position->second);
  }
  if (plan.decorated) gtk_window_set_decorated(window, *plan.decorated);
  if (plan.maximized) gtk_window_maximize(window);
  if (plan.fullscreen) gtk_window_fullscreen(window);
}

}  // namespace zentrova::platform::gtk
