/*
 * Maps one web view's WebKit downloads onto the download hook. on_started ignores other views'
 * downloads, parses the request address and attaches a Tracker to the download object so it is
 * freed with it, then connects the three per-download signals. decide-destination asks the hook
 * about a proposed path in the user's download folder; a refusal cancels the download, and
 * acceptance marks it requested and sets the destination the hook chose. failed and finished both
 * go through finish, which reports only for requested downloads and only once.
 */
#include "platform/gtk/gtk_downloads.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>

#include "platform/glib_ptr.hpp"

namespace zentrova::platform::gtk {
namespace {

// One download's progress through the hook; lives as long as the download.
struct Tracker {
  DownloadHook hook;  // a copy: the download may outlive its window
  // Taken from next_download_id, which starts at 1 and is shared by every DownloadSource in the
  // process.
  std::uint64_t id;
  url::Url url;
  bool requested = false;  // the hook let it go ahead
  bool finished = false;
};

// Downloads start on the main thread only.
std::uint64_t next_download_id = 1;

// A throwing hook counts as false, so at decide-destination it cancels the download.
bool call_hook(Tracker& t, DownloadEvent& event) noexcept {
  try {
    return t.hook(event);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "download handler failed\n");
  }
  return false;
}

// Empty when WebKit has no destination yet or it cannot be turned from a file URI into a local
// file name.
std::optional<std::filesystem::path> destination_path(WebKitDownload* download) {
  const char* dest = webkit_download_get_destination(download);
  if (!dest) return std::nullopt;
  GCharPtr path(g_filename_from_uri(dest, nullptr, nullptr));
  if (!path) return std::nullopt;
  return std::filesystem::path(path.get());
}

void finish(WebKitDownload* download, Tracker& t, bool success) noexcept {
  // A download the hook never accepted gets no finish event, and whichever of failed or finished
  // comes first is the one reported.
  if (!t.requested || t.finished) return;
  t.finished = true;
  DownloadEvent event;
  event.kind = DownloadEventKind::finished;
  event.id = t.id;
  event.url = t.url;
  event.success = success;
  event.path = destination_path(download);
  (void)call_hook(t, event);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
  auto& t = *static_cast<Tracker*>(data);
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  // Without a download folder the home directory is used; a null suggested name appends an empty
  // element, leaving the folder with a trailing separator.
  std::filesystem::path proposed = folder ? folder : g_get_home_dir();
  proposed /= suggested ? suggested : "";
  DownloadEvent event;
  event.id = t.id;
  event.url = t.url;
  // The hook may rewrite destination and set replace_destination; both are read back after it
  // returns.
  event.destination = proposed;
  if (!call_hook(t, event)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  t.requested = true;
  // g_filename_to_uri fails for a relative path; since requested is already set, the hook then
  // sees a failed finish before the cancel.
  GCharPtr uri(g_filename_to_uri(event.destination.c_str(), nullptr, nullptr));
  if (!uri) {
    finish(download, t, false);
    webkit_download_cancel(download);
    return TRUE;
  }
  // Only a file the hook made for this download is written over; the
  // engine deletes any other file at its destination that it cannot create.
  webkit_download_set_allow_overwrite(download, event.replace_destination ? TRUE : FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer data) noexcept {
  finish(download, *static_cast<Tracker*>(data), false);
}

// The engine can report a body cut short by the server as finished: a
// download shorter than its announced length failed.
bool received_whole(WebKitDownload* download) {
  auto* response = webkit_download_get_response(download);
  // Example: an announced length of 1000 with 600 bytes received reports failure; a missing
  // response or unknown length gives 0 and counts as whole.
  guint64 expected = response ? webkit_uri_response_get_content_length(response) : 0;
  return expected == 0 || webkit_download_get_received_data_length(download) >= expected;
}

void on_finished(WebKitDownload* download, gpointer data) noexcept {
  finish(download, *static_cast<Tracker*>(data), received_whole(download));
}

}  // namespace

DownloadSource::DownloadSource(WebKitWebContext* context, WebKitWebView* view, DownloadHook hook)
    : context_(context), view_(view), hook_(std::move(hook)) {
  if (hook_) g_signal_connect(context_, "download-started", G_CALLBACK(on_started), this);
}

DownloadSource::~DownloadSource() { g_signal_handlers_disconnect_by_data(context_, this); }

void DownloadSource::on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) noexcept {
  auto* self = static_cast<DownloadSource*>(data);
  // The context's signal fires for the downloads of every view sharing it.
  if (webkit_download_get_web_view(download) != self->view_) return;  // another view's download
  try {
    auto* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto parsed = uri ? url::parse(uri) : Result<url::Url>(make_error(ErrorKind::invalid_input, "no address"));
    if (!parsed) {
      webkit_download_cancel(download);
      return;
    }
    // A bad address cancels before any tracker exists, so such a download never reaches the hook.
    auto* tracker = new Tracker{self->hook_, next_download_id++, std::move(*parsed)};
    g_object_set_data_full(G_OBJECT(download), "zentrova-download", tracker,
                           [](gpointer p) { delete static_cast<Tracker*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracker);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracker);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), tracker);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download start failed: %s\n", e.what());
    webkit_download_cancel(download);
  }
}

}  // namespace zentrova::platform::gtk
