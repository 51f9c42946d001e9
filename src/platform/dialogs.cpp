/*
 * Fills a message dialog with the package name as title and one OK button.
 */
#include "platform/dialogs.hpp"

namespace zentrova::platform {

MessageDialog message_dialog(const AppContext& context, std::string message) {
  return MessageDialog{context.package.name, std::move(message), MessageKind::info, MessageButtons::ok()};
}

}  // namespace zentrova::platform
