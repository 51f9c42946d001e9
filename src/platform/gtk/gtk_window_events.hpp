#pragma once
// Turns a GtkWindow's signals into window events: moved and resized from
// configure-event and window-state-event, focus in and out, the close
// request (whose listeners may keep the window), destroy and scale changes.

#include <gtk/gtk.h>

#include "platform/window.hpp"

namespace zentrova::platform::gtk {

class WindowEventSource {
 public:
  WindowEventSource(GtkWidget* window, Window& owner, WindowEventHook hook);
  ~WindowEventSource();
  WindowEventSource(const WindowEventSource&) = delete;
  WindowEventSource& operator=(const WindowEventSource&) = delete;

  // While a close request is handled: the window stays.
  void prevent_close() { close_prevented_ = true; }
  bool destroyed() const { return destroyed_; }

 private:
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) noexcept;
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept;
  static void on_destroy(GtkWidget*, gpointer self) noexcept;
  static void on_scale_factor(GObject*, GParamSpec*, gpointer self) noexcept;

  void emit(const WindowEvent& event) noexcept;

  GtkWidget* window_;
  Window& owner_;
  WindowEventHook hook_;
  bool close_prevented_ = false;
  bool destroyed_ = false;
  bool have_geometry_ = false;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
};

}  // namespace zentrova::platform::gtk
