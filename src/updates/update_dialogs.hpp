#pragma once
// How an update check talks to the user and to the web content: native
// message dialogs, and the page event that announces a waiting update.

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/dialogs.hpp"

namespace zentrova::updates {

inline constexpr std::string_view check_failed_title = "Couldn't check for updates";
inline constexpr std::string_view up_to_date_title = "You're up to date";
inline constexpr std::string_view up_to_date_message = "Zentrova {} is the latest version.";
inline constexpr std::string_view install_failed_title = "Couldn't install the update";
inline constexpr std::string_view update_required_title = "Update required";
inline constexpr std::string_view update_required_message =
    "Zentrova {} is a required update. The app restarts now to finish installing it.";
inline constexpr std::string_view update_required_button = "Restart";
inline constexpr std::string_view update_ready_title = "Update ready";
inline constexpr std::string_view update_ready_message =
    "Zentrova {} is ready. Restart now to start using it? Nothing you've typed is lost: everything is "
    "saved as you go.";
inline constexpr std::string_view update_ready_confirm = "Restart now";
inline constexpr std::string_view update_ready_cancel = "Later";
inline constexpr std::string_view update_event_template =
    "window.dispatchEvent(new CustomEvent('zentrova:update', { detail: { version: {} } }))";

// The template with its one "{}" replaced.
std::string fill_placeholder(std::string_view text, std::string_view value);

// A dialog with one OK button whose answer is ignored. Returns at once.
void show_message(const platform::AppHandle& app, std::string_view title, std::string message,
                  platform::MessageKind kind);

// "Update ready": "Restart now" restarts into the update, "Later" does nothing.
void show_update_ready_dialog(const platform::AppHandle& app, const std::string& version);

// "Update required": restarts into the update whatever the answer.
void show_update_required_dialog(const platform::AppHandle& app, const std::string& version);

void on_update_ready_answer(const platform::AppHandle& app, bool confirmed);
void on_update_required_closed(const platform::AppHandle& app);

// The script that fires "zentrova:update" with the version; none when the
// version cannot be written as JSON.
std::optional<std::string> update_event_script(const std::string& version);

// Fires the event in whatever page the main window shows; without the
// window nothing happens.
void dispatch_update_event(const platform::AppHandle& app, const std::string& version);

}  // namespace zentrova::updates
