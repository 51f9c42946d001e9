#pragma once
// WebKit's downloads of one web view, mapped to the download hook: the
// request with its destination, then exactly one finish, although WebKit
// sends "failed" and then "finished" for a download that fails.

#include <webkit2/webkit2.h>

#include "platform/window.hpp"

namespace zentrova::platform::gtk {

class DownloadSource {
 public:
  DownloadSource(WebKitWebContext* context, WebKitWebView* view, DownloadHook hook);
  ~DownloadSource();
  DownloadSource(const DownloadSource&) = delete;
  DownloadSource& operator=(const DownloadSource&) = delete;

 private:
  static void on_started(WebKitWebContext*, WebKitDownload*, gpointer self) noexcept;

  WebKitWebContext* context_;
  WebKitWebView* view_;
  DownloadHook hook_;
};

}  // namespace zentrova::platform::gtk
