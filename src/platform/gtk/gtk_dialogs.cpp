/*
 * Shows message dialogs as non-modal GTK windows and turns the user's button press into one call
 * of the caller's answer. show_message posts the work through the main-thread poster, and
 * present_message_dialog then builds the dialog and hangs a heap PendingAnswer on its "response"
 * handler. on_response takes the answer once, moves the callback into an idle source and destroys
 * the dialog. The idle source later passes true only for OK, Yes or Accept, and exceptions the
 * answer throws are printed to stderr instead of reaching GTK.
 */
#include "platform/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <exception>

namespace zentrova::platform::gtk {
namespace {

constexpr const char* default_ok_label = "_OK";

// Info leaves the switch and gets the info icon, as does any value outside the three named kinds.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return GTK_MESSAGE_WARNING;
    case MessageKind::error: return GTK_MESSAGE_ERROR;
    case MessageKind::info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Escape and the window's close button answer GTK_RESPONSE_DELETE_EVENT.
bool is_confirmation(gint response) {
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES || response == GTK_RESPONSE_ACCEPT;
}

// Holds the callback until the first response; once answered is set, any later response on the
// same dialog is ignored.
struct PendingAnswer {
  DialogAnswer on_answer;
  bool answered = false;
};

// Takes the callback by value so it is consumed by this one run; an empty callback is skipped.
void run_answer(DialogAnswer on_answer, bool confirmed) noexcept {
  try {
    if (on_answer) on_answer(confirmed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dialog answer failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "dialog answer failed\n");
  }
}

void on_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* pending = static_cast<PendingAnswer*>(data);
  if (pending->answered) return;
  pending->answered = true;
  // Handed on before the dialog (and with it `pending`) goes away, and run
  // from the loop so that the answer never runs inside GTK's signal emission.
  auto* answer = new std::function<void()>(
      [on_answer = std::move(pending->on_answer), confirmed = is_confirmation(response)]() mutable {
        run_answer(std::move(on_answer), confirmed);
      });
  // The idle source owns the heap function: its destroy notifier deletes it after the single run
  // (G_SOURCE_REMOVE), or when the source is removed without running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer work) -> gboolean {
        (*static_cast<std::function<void()>*>(work))();
        return G_SOURCE_REMOVE;
      },
      answer, [](gpointer work) { delete static_cast<std::function<void()>*>(work); });
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

class GtkDialogService final : public DialogService {
 public:
  explicit GtkDialogService(MainThreadPoster post) : post_(std::move(post)) {}

  // The result is the poster's own; the dialog is built only when the posted work runs.
  Result<void> show_message(MessageDialog dialog, DialogAnswer on_answer) override {
    return post_([dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
      present_message_dialog(std::move(dialog), std::move(on_answer));
    });
  }

 private:
  MainThreadPoster post_;
};

}  // namespace

void present_message_dialog(MessageDialog d, DialogAnswer on_answer) {
  // Plain text, never markup: messages carry the updater's error texts.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(d.kind),
                                             GTK_BUTTONS_NONE, "%s", d.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Cancel is added before the confirm button, which falls back to the "_OK" label with its
  // mnemonic when no confirm label is given.
  if (d.buttons.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        d.buttons.confirm_label ? d.buttons.confirm_label->c_str() : default_ok_label,
                        GTK_RESPONSE_OK);
  // Enter answers OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // The handler's data is freed with the dialog, whichever way it goes.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PendingAnswer{std::move(on_answer)},
                        [](gpointer data, GClosure*) { delete static_cast<PendingAnswer*>(data); },
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(dialog));
}

std::shared_ptr<DialogService> make_gtk_dialog_service(MainThreadPoster post) {
  return std::make_shared<GtkDialogService>(std::move(post));
}

}  // namespace zentrova::platform::gtk
