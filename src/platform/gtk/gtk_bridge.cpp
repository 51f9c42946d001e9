#include "platform/gtk/gtk_bridge.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/invoke_key.hpp"

namespace zentrova::platform::gtk {
namespace {

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& answer) {
  if (!ok) {
    webkit_script_message_reply_return_error_message(reply, answer.c_str());
    return;
  }
  GObjectPtr<JSCValue> value(jsc_value_new_string(context, answer.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

GtkBridge::GtkBridge(WebKitWebView* view, std::string script, const std::vector<std::string>& pages,
                     BridgeHook hook)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      manager_(WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(view)))),
      on_message_(std::move(hook)) {
  // Page alerts, confirms and printing go through the bridge's refused
  // commands; the engine's own dialogs and print dialog never show either.
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "print", G_CALLBACK(on_print), this);
  if (script.empty() || pages.empty() || !on_message_) return;

  std::string name(bridge_handler_name);
  std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(manager_.get(), signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), name.c_str(), nullptr);
  // The engine's allow list keeps the key out of every other document: data:,
  // blob:, object storage and any other origin the window may show.
  std::vector<const char*> allow;
  for (const auto& p : pages) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(manager_.get(), user_script);
  webkit_user_script_unref(user_script);
}

GtkBridge::~GtkBridge() {
  g_signal_handlers_disconnect_by_data(manager_.get(), this);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
}

gboolean GtkBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) noexcept {
  auto* self = static_cast<GtkBridge*>(data);
  // The answer may come after this returns, so the reply is kept; a reply
  // shared by the hook's copies answers once and is released with the last.
  auto held = std::make_shared<ReplyPtr>(webkit_script_message_reply_ref(reply));
  GObjectPtr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  auto shared_context = std::shared_ptr<JSCContext>(context.release(), [](JSCContext* c) { g_object_unref(c); });
  auto answered = std::make_shared<bool>(false);
  auto reply_fn = [held, shared_context, answered](bool ok, const std::string& answer) {
    if (*answered) return;
    *answered = true;
    send_reply(held->get(), shared_context.get(), ok, answer);
  };
  try {
    std::string text;
    if (jsc_value_is_string(value)) {
      GCharPtr chars(jsc_value_to_string(value));
      text = chars.get();
    }
    const char* uri = webkit_web_view_get_uri(self->view_.get());
    self->on_message_({std::move(text), uri ? uri : "", reply_fn});
  } catch (const std::exception& e) {
    reply_fn(false, std::string("the call failed: ") + e.what());
  } catch (...) {
    reply_fn(false, "the call failed");
  }
  return TRUE;
}

gboolean GtkBridge::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) noexcept {
  // Handled: nothing is shown and a confirm counts as declined, but a page's
  // leave-this-page question never keeps the window on it.
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

gboolean GtkBridge::on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) noexcept { return TRUE; }

}  // namespace zentrova::platform::gtk
