#pragma once
// The command bridge of one web view: the top frame's document-start script
// (only in documents of the granted pages), the script message handler with
// reply, and the page dialogs and printing
// that only the framework's commands may carry out.

#include <webkit2/webkit2.h>

#include "platform/glib_ptr.hpp"
#include "platform/window.hpp"

namespace zentrova::platform::gtk {

class GtkBridge {
 public:
  // Installs the bridge before the view loads anything; the script goes only
  // into top-frame documents whose address matches one of the patterns.
  // Nothing happens when the settings carry no bridge.
  GtkBridge(WebKitWebView* view, std::string script, const std::vector<std::string>& pages, BridgeHook hook);
  ~GtkBridge();
  GtkBridge(const GtkBridge&) = delete;
  GtkBridge& operator=(const GtkBridge&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) noexcept;
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) noexcept;
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) noexcept;

  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<WebKitUserContentManager> manager_;
  BridgeHook on_message_;
};

}  // namespace zentrova::platform::gtk
