#pragma once
// A GtkWindow holding one WebKitWebView; translates its signals into the
// window settings' hooks and makes no decisions of its own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "platform/glib_ptr.hpp"
#include "platform/gtk/gtk_downloads.hpp"
#include "platform/gtk/gtk_window_events.hpp"
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/window.hpp"

namespace zentrova::platform::gtk {

class GtkWebviewWindow final : public Window {
 public:
  GtkWebviewWindow(WindowSettings settings, WebKitWebContext* context);
  ~GtkWebviewWindow() override;

  const std::string& label() const override { return settings_.label; }
  Result<void> unminimize() override;
  Result<void> show() override;
  Result<void> set_focus() override;
  Result<void> navigate(const url::Url& url) override;
  Result<void> eval(const std::string& script) override;
  Result<void> set_zoom_factor(double factor) override;

  // Puts a menu bar above the web view, in place of an earlier one, and its
  // shortcuts on the window.
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* accel_group);
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_; }
  Result<void> hide() override;
  Result<void> close() override;
  void prevent_close() override;
  Result<WindowSnapshot> snapshot() const override;

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;

  Result<void> check_alive() const;

  WindowSettings settings_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed with us
  GObjectPtr<GtkWidget> window_ref_;  // keeps the object valid after a destroy
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;       // the menu bar above the web view
  GtkWidget* menu_bar_ = nullptr;  // owned by box_
  GtkAccelGroup* accel_group_ = nullptr;  // held by the window
  std::unique_ptr<WindowEventSource> events_;
  std::unique_ptr<DownloadSource> downloads_;
  std::unique_ptr<GtkBridge> bridge_;
};

}  // namespace zentrova::platform::gtk
