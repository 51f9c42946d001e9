#pragma once
// A GtkWindow holding one WebKitWebView; translates its signals into the
// window settings' hooks and makes no decisions of its own.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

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

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self) noexcept;
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept;

  WindowSettings settings_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed with us
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkBridge> bridge_;
};

}  // namespace zentrova::platform::gtk
