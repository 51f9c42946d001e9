/*
 * Builds native message dialogs through the platform dialog service, and the script that announces
 * a waiting update to the main window's page. Every text comes from a header template whose "{}"
 * is filled by fill_placeholder. The two update dialogs route their answers to
 * on_update_ready_answer and on_update_required_closed, both of which can end in
 * restart_to_update, while show_message passes a handler that does nothing. dispatch_update_event
 * writes the version as a JSON string literal before splicing it into the script.
 */
#include "updates/update_dialogs.hpp"

#include <nlohmann/json.hpp>

#include "app/app_address.hpp"
#include "updates/restart.hpp"

namespace zentrova::updates {
namespace {

// Failures to show a dialog are ignored: nothing is reported or retried.
void show(const platform::AppHandle& app, platform::MessageDialog dialog, platform::DialogAnswer on_answer) {
  // Without a dialog service the dialog is dropped silently.
  if (auto dialogs = app->dialogs()) (void)dialogs->show_message(std::move(dialog), std::move(on_answer));
}

}  // namespace

std::string fill_placeholder(std::string_view text, std::string_view value) {
  std::string out(text);
  // Only the first "{}" is replaced and the result is not scanned again:
  // fill_placeholder("Zentrova {} is ready", "2.1") gives "Zentrova 2.1 is ready", and a value
  // that itself holds "{}" stays as it is.
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

void show_message(const platform::AppHandle& app, std::string_view title, std::string message,
                  platform::MessageKind kind) {
  auto dialog = platform::message_dialog(app->context(), std::move(message));
  dialog.title = std::string(title);
  dialog.kind = kind;
  show(app, std::move(dialog), [](bool) {});
}

void show_update_ready_dialog(const platform::AppHandle& app, const std::string& version) {
  auto dialog = platform::message_dialog(app->context(), fill_placeholder(update_ready_message, version));
  dialog.title = std::string(update_ready_title);
  dialog.buttons = platform::MessageButtons::confirm_cancel(std::string(update_ready_confirm),
                                                            std::string(update_ready_cancel));
  // The handler holds its own copy of the handle, so it can run after this function has returned.
  show(app, std::move(dialog), [app](bool confirmed) { on_update_ready_answer(app, confirmed); });
}

void show_update_required_dialog(const platform::AppHandle& app, const std::string& version) {
  auto dialog = platform::message_dialog(app->context(), fill_placeholder(update_required_message, version));
  dialog.title = std::string(update_required_title);
  dialog.buttons = platform::MessageButtons::custom(std::string(update_required_button));
  // The answer is ignored: closing the dialog in any way restarts.
  show(app, std::move(dialog), [app](bool) { on_update_required_closed(app); });
}

void on_update_ready_answer(const platform::AppHandle& app, bool confirmed) {
  if (confirmed) restart_to_update(app);
}

void on_update_required_closed(const platform::AppHandle& app) { restart_to_update(app); }

std::optional<std::string> update_event_script(const std::string& version) {
  std::string literal;
  try {
    // Dumping a JSON string gives a quoted, escaped literal, so version 2.1 becomes "2.1" with its
    // quotes and cannot end the script's string early.
    literal = nlohmann::json(version).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not valid UTF-8
  }
  return fill_placeholder(update_event_template, literal);
}

void dispatch_update_event(const platform::AppHandle& app, const std::string& version) {
  auto window = app->find_webview_window(app::main_window_label);
  auto script = update_event_script(version);
  // A missing window or script sends nothing; otherwise the script is moved into the request and
  // evaluated in the window's page.
  if (!window || !script) return;
  (void)app->window_request(window, [script = std::move(*script)](platform::Window& w) { return w.eval(script); });
}

}  // namespace zentrova::updates
