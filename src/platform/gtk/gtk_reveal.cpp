/*
 * Asks the desktop's file manager over the session bus to select a file; if the bus cannot be
 * reached or the ShowItems call fails, it opens the parent folder with its default handler
 * instead. reveal_file turns both paths into file URIs up front and passes a heap-allocated Reveal
 * through g_bus_get and then the ShowItems call. Each callback takes it back in a unique_ptr, so
 * it is freed on every path.
 */
#include "platform/gtk/gtk_reveal.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/glib_ptr.hpp"

namespace zentrova::platform::gtk {
namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
constexpr const char* file_manager_interface = "org.freedesktop.FileManager1";
constexpr int reveal_timeout_ms = 5000;

// Both URIs are computed before any asynchronous step, so the fallback needs nothing else.
struct Reveal {
  std::string file_uri;
  std::string folder_uri;
};

void open_folder(const Reveal& r) noexcept {
  // Failures are the user's to notice; nothing is reported.
  (void)g_app_info_launch_default_for_uri(r.folder_uri.c_str(), nullptr, nullptr);
}

// A reply of any kind means the file manager took the request; an error, such as no such service
// or the five-second timeout, falls back to the folder.
void on_shown(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  GErrorPtr owned(error);
  open_folder(*r);
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Reveal> r(static_cast<Reveal*>(data));
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, &error));
  if (!bus) {
    GErrorPtr owned(error);
    open_folder(*r);
    return;
  }
  // The NULL-terminated array is what "^as" expects; the second argument is an empty startup id.
  const char* items[] = {r->file_uri.c_str(), nullptr};
  GVariant* args = g_variant_new("(^ass)", items, "");
  g_dbus_connection_call(bus.get(), file_manager_name, file_manager_path, file_manager_interface, "ShowItems",
                         args, nullptr, G_DBUS_CALL_FLAGS_NONE, reveal_timeout_ms, nullptr, on_shown,
                         r.release());
}

}  // namespace

Result<void> reveal_file(const std::filesystem::path& file) {
  GCharPtr file_uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  GCharPtr folder_uri(g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr));
  if (!file_uri || !folder_uri) return make_error(ErrorKind::invalid_input, "not an absolute path: " + file.string());
  auto* r = new Reveal{file_uri.get(), folder_uri.get()};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, r);
  return ok();
}

}  // namespace zentrova::platform::gtk
