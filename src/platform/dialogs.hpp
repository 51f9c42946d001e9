#pragma once
// The dialog service: native message dialogs that never block the caller.
// Each dialog is created on the main thread; its answer arrives later, once.

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/context.hpp"

namespace zentrova::platform {

enum class MessageKind { info, warning, error };

// A single OK button, one button with its own label, or a confirm and a
// cancel button with their own labels.
struct MessageButtons {
  std::optional<std::string> confirm_label;  // none: the toolkit's own OK
  std::optional<std::string> cancel_label;   // none: no cancel button

  static MessageButtons ok() { return {}; }
  static MessageButtons custom(std::string label) { return {std::move(label), std::nullopt}; }
  static MessageButtons confirm_cancel(std::string confirm, std::string cancel) {
    return {std::move(confirm), std::move(cancel)};
  }
  friend bool operator==(const MessageButtons&, const MessageButtons&) = default;
};

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons;
};

// The dialog's defaults: the package name as its title, the info kind and
// one OK button.
MessageDialog message_dialog(const AppContext& context, std::string message);

// True when the user chose the confirm button (OK included). Cancel, Escape
// and closing the dialog are not confirmations.
using DialogAnswer = std::function<void(bool confirmed)>;

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Returns at once from any thread. The dialog has no parent window and is
  // not modal. The answer is delivered once, outside the call.
  virtual Result<void> show_message(MessageDialog dialog, DialogAnswer on_answer) = 0;
};

}  // namespace zentrova::platform
