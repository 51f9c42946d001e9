#pragma once
// The dialog service on non-modal GtkMessageDialogs.

#include <functional>
#include <memory>

#include "platform/dialogs.hpp"

namespace zentrova::platform::gtk {

// Queues work to the GTK main loop (at once when already there).
using MainThreadPoster = std::function<Result<void>(std::function<void()>)>;

std::shared_ptr<DialogService> make_gtk_dialog_service(MainThreadPoster post);

// Creates and shows the dialog now; main thread only. The answer is handed
// to the main loop once the user has answered and the dialog is gone.
void present_message_dialog(MessageDialog dialog, DialogAnswer on_answer);

}  // namespace zentrova::platform::gtk
