// The baseline for the benchmarks: one GTK window with one WebKitGTK web view
// and nothing else of the shell. It opens the same boot page on the target
// given as its last argument, or, with --direct, the target itself.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "context/boot_assets.hpp"
#include "context/app_context.hpp"

namespace {

// Filled once by main before the scheme is registered; serve reads it on every zentrova request.
zentrova::platform::AssetTable table;

// Answers a zentrova request by its path. A missing asset ends the request with a not-found error.
// A found one is sent as text/html with the policy header that serve_asset returned beside the
// body.
void serve(WebKitURISchemeRequest* request, gpointer) {
  auto served = zentrova::platform::serve_asset(table, zentrova::context::content_security_policy,
                                                webkit_uri_scheme_request_get_path(request));
  if (!served) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  // Our references to the response, stream and bytes are dropped only after the request has been
  // finished with them.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  table = zentrova::context::build_asset_table();
  bool direct = argc > 2 && std::string(argv[1]) == "--direct";
  std::string target = argc > 1 ? argv[argc - 1] : "http://localhost:4310/app";
  char* escaped = g_uri_escape_string(target.c_str(), nullptr, FALSE);
  std::string boot = std::string("zentrova://localhost/index.html?target=") + escaped;
  g_free(escaped);
  auto* context = webkit_web_context_get_default();
  // Registered before the view loads, so the boot address can already be served.
  webkit_web_context_register_uri_scheme(context, "zentrova", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (direct ? target : boot).c_str());
  gtk_widget_show_all(window);
  gtk_main();
}
