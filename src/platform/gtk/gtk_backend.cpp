// The framework's native half on GTK 3 and WebKitGTK.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "platform/backend.hpp"
#include "platform/gtk/classic_scrollbars.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/gtk_menu.hpp"
#include "platform/gtk/gtk_reveal.hpp"
#include "platform/gtk/gtk_notifications.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/private_files.hpp"

namespace zentrova::platform::gtk {
namespace {

// Takes ownership of e, which may be null, and frees it on return. A present message is appended,
// giving for example "no handler opened it: " followed by GLib's text.
Error gerror(const std::string& what, GError* e) {
  GErrorPtr owned(e);
  return make_error(ErrorKind::platform, what + (e ? std::string(": ") + e->message : ""));
}

// The callbacks registered in init and run_loop receive this object as a raw pointer, so they rely
// on the backend outliving the loop.
class GtkBackend final : public Backend {
 public:
  Result<void> init(const AppContext& context, AssetHandler assets) override {
    // on_main_thread compares against this thread; post and launch_url_async use that comparison.
    main_thread_ = std::this_thread::get_id();
    // notification_center later reads these names back with g_get_prgname and
    // g_get_application_name.
    g_set_prgname(context.config.identifier.c_str());
    g_set_application_name(context.config.product_name.c_str());
    // A failure here returns before the web context and the scheme are set up.
    if (!gtk_init_check(nullptr, nullptr))
      return make_error(ErrorKind::platform, "cannot open the display");
    // The window's class names the desktop entry, so the launcher finds the
    // right icon.
    gdk_set_program_class(context.config.identifier.c_str());
    // Runs after GTK initialisation succeeded and before create_window can make any web view.
    use_classic_scrollbars();

    if (!context.icon.rgba.empty()) {
      // The row stride is width * 4 because each RGBA pixel is 4 bytes; a 32-pixel-wide icon gives
      // 128 bytes per row. With no destroy function, the pixbuf borrows the constant pixels.
      GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
          context.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.icon.width),
          static_cast<int>(context.icon.height), static_cast<int>(context.icon.width * 4), nullptr,
          nullptr));
      gtk_window_set_default_icon(icon.get());
    }

    web_context_ = webkit_web_context_get_default();
    // Without this the engine keeps cookies in memory only, and every start
    // would sign the user out.
    GCharPtr folder(g_build_filename(g_get_user_data_dir(), context.config.identifier.c_str(), nullptr));
    GCharPtr cookies(g_build_filename(folder.get(), "cookies.sqlite", nullptr));
    // They hold the user's session: made private before the engine opens
    // them, since it would create them readable by everyone.
    auto private_store = make_private_folder(folder.get());
    // The file is made private only if the folder was; a failure is printed and start-up
    // continues.
    if (private_store) private_store = make_private_file(cookies.get());
    if (!private_store) std::fprintf(stderr, "%s\n", private_store.error().message.c_str());
    auto* data = webkit_web_context_get_website_data_manager(web_context_);
    // The cookies live in a folder named by the identifier under the user data directory.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.get(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    assets_ = std::move(assets);
    std::string scheme(asset_scheme);
    // The handler gets this without a destroy notify.
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkBackend::on_asset_request,
                                           this, nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context_);
    // Registered as secure, the engine treats pages of the asset scheme as secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    return ok();
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  Result<void> post(std::function<void()> work) override {
    // GLib owns this box until the destroy notify deletes it, which happens after the callback
    // returns G_SOURCE_REMOVE.
    auto* boxed = new std::function<void()>(std::move(work));
    // Always queued: g_main_context_invoke would run the work right here on a
    // worker whenever the loop is not running (during shutdown, say), and GTK
    // must only be touched from the main thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          // Exceptions stop here so that they never unwind through GLib's C frames.
          try {
            (*static_cast<std::function<void()>*>(data))();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "main-thread work failed: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "main-thread work failed\n");
          }
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return ok();
  }

  Result<std::shared_ptr<Window>> create_window(WindowSettings settings) override {
    // windows_ keeps only weak references; the caller owns the window.
    auto window = std::make_shared<GtkWebviewWindow>(std::move(settings), web_context_);
    windows_.push_back(window);
    // A window created after install_app_menu gets the current menu at once.
    if (menu_) attach_menu(*window);
    return std::shared_ptr<Window>(window);
  }

  Result<void> install_app_menu(MenuHandle menu, std::function<void(MenuEvent)> on_choice) override {
    if (!menu) return make_error(ErrorKind::contract, "no menu");
    menu_ = std::move(menu);
    on_menu_choice_ = std::move(on_choice);
    // Expired entries are pruned so the list does not grow with closed windows.
    std::erase_if(windows_, [](const auto& w) { return w.expired(); });
    for (const auto& weak : windows_)
      if (auto window = weak.lock()) attach_menu(*window);
    return ok();
  }

  Result<void> launch_url(std::string_view url) override {
    GError* error = nullptr;
    std::string uri(url);
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
      return gerror("no handler opened it", error);
    return ok();
  }

  Result<void> reveal_in_file_manager(const std::filesystem::path& file) override { return reveal_file(file); }

  void launch_url_async(std::string_view url, std::function<void(Result<void>)> done) override {
    // The answer comes on the context that was the caller's: make that the main loop's.
    if (!on_main_thread()) {
      (void)post([this, uri = std::string(url), done = std::move(done)]() mutable {
        // Now on the main thread, this call takes the other branch.
        launch_url_async(uri, std::move(done));
      });
      return;
    }
    std::string uri(url);
    // on_launched takes back and frees this boxed callback.
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, &GtkBackend::on_launched,
                                            new std::function<void(Result<void>)>(std::move(done)));
  }

  int run_loop(std::function<void(const RunEvent&)> on_event) override {
    on_event_ = std::move(on_event);
    // Queued before gtk_main, so ready is emitted on the loop's first idle pass.
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->emit({RunEventKind::ready});
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // If exit() was called before run_loop, the loop is skipped, exit is still emitted and that
    // status is returned; exit(3) gives 3.
    if (!quit_requested_) gtk_main();
    emit({RunEventKind::exit});
    return exit_status_;
  }

  void exit(int status) override {
    exit_status_ = status;
    quit_requested_ = true;
    // With no loop running, only the flag is set, and run_loop reads it.
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  std::shared_ptr<DialogService> dialog_service() override {
    // Each call builds a new service, which sends its main-thread work through post.
    return make_gtk_dialog_service([this](std::function<void()> work) { return post(std::move(work)); });
  }

  // Opened on first use, so a process that never notifies never talks to
  // the notification server.
  std::shared_ptr<Notifier> notification_center() override {
    if (!notifier_) notifier_ = make_dbus_notifier(g_get_prgname(), g_get_application_name());
    return notifier_;
  }

 private:
  void attach_menu(GtkWebviewWindow& window) {
    GObjectPtr<GtkAccelGroup> accel_group(gtk_accel_group_new());
    // The menu's quit target calls exit(0).
    MenuTargets targets{window.gtk_window(), window.web_view(), on_menu_choice_, [this] { exit(0); }};
    GtkWidget* bar = build_gtk_menu_bar(*menu_, accel_group.get(), targets);
    window.set_menu_bar(bar, accel_group.get());  // the window holds the group now
  }

  void emit(const RunEvent& e) {
    if (on_event_) on_event_(e);
  }

  static void on_launched(GObject*, GAsyncResult* result, gpointer data) noexcept {
    // The unique_ptr frees the callback on every way out of this function.
    std::unique_ptr<std::function<void(Result<void>)>> done(
        static_cast<std::function<void(Result<void>)>*>(data));
    // The function is noexcept, so an exception thrown by done would end the process; it is caught
    // and printed.
    try {
      GError* error = nullptr;
      if (g_app_info_launch_default_for_uri_finish(result, &error))
        (*done)(ok());
      else
        (*done)(gerror("no handler opened it", error));
    } catch (...) {
      std::fprintf(stderr, "reporting a launch failed\n");
    }
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* self = static_cast<GtkBackend*>(data);
    // A null path is served as the empty path.
    const char* path = webkit_uri_scheme_request_get_path(request);
    try {
      auto served = self->assets_(path ? path : "");
      if (!served) {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                                            served.error().message.c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
      }
      auto& body = served->body;
      // g_bytes_new copies the body, which dies at the end of this function. The stream keeps its
      // own reference, so the local one is dropped.
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
      g_bytes_unref(bytes);
      GObjectPtr<WebKitURISchemeResponse> response(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
      webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
      webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      // The header is added only when a policy was produced.
      if (!served->content_security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
      // Every served asset answers with status 200.
      webkit_uri_scheme_request_finish_with_response(request, response.get());
    } catch (const std::exception& e) {
      GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, e.what()));
      webkit_uri_scheme_request_finish_error(request, error.get());
    }
  }

  std::thread::id main_thread_ = std::this_thread::get_id();  // made there; init says again
  WebKitWebContext* web_context_ = nullptr;  // the engine's default, never freed
  AssetHandler assets_;
  std::function<void(const RunEvent&)> on_event_;
  MenuHandle menu_;
  std::function<void(MenuEvent)> on_menu_choice_;
  std::vector<std::weak_ptr<GtkWebviewWindow>> windows_;  // main thread only
  // Stays 0 unless exit() sets it; the menu's quit item passes 0.
  int exit_status_ = 0;
  bool quit_requested_ = false;
  std::shared_ptr<Notifier> notifier_;
};

}  // namespace
}  // namespace zentrova::platform::gtk

namespace zentrova::platform {
// create_window uses the web context that init sets, so init runs first.
std::shared_ptr<Backend> make_default_backend() { return std::make_shared<gtk::GtkBackend>(); }
}  // namespace zentrova::platform
