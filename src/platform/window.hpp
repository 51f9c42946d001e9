#pragma once
// Windows with a web view, as the shell sees them: settings in, plain values
// for the hooks, and requests that may fail.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/window_state.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

enum class NewWindowResponse { allow, deny };

// Asked before every navigation of the web view, top frame or not.
// True lets it go ahead.
using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&)>;

class Window;

// What happens to a window, as the window-event listeners see it.
enum class WindowEventKind {
  resized,
  moved,
  close_requested,  // a listener may keep the window with prevent_close()
  destroyed,
  focused,
  scale_factor_changed,
  drag_drop,
  theme_changed,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::moved;
  bool focused = false;  // focused: gained (true) or lost
  std::int32_t x = 0, y = 0;           // moved
  std::uint32_t width = 0, height = 0;  // resized
  double scale_factor = 1;              // scale_factor_changed

  static WindowEvent of(WindowEventKind kind) {
    WindowEvent e;
    e.kind = kind;
    return e;
  }
};

using WindowEventHook = std::function<void(Window&, const WindowEvent&)>;

// A download of the web view: first its request, whose destination the hook
// may replace (false cancels it), then exactly one finish.
enum class DownloadEventKind { requested, finished };

struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::requested;
  std::uint64_t id = 0;  // one download's own, the same at its request and its finish
  url::Url url;
  std::filesystem::path destination;        // requested: proposed, then chosen
  // requested: the destination is a file the hook made for this download,
  // which the engine writes over; otherwise the engine never replaces a file.
  bool replace_destination = false;
  std::optional<std::filesystem::path> path;  // finished: where the engine says it wrote
  bool success = false;                     // finished
};

using DownloadHook = std::function<bool(DownloadEvent&)>;
// A message of the page's command bridge: its text, the address of the page
// that is shown at the time of the call, and the one answer it gets (a JSON
// text, or an error text when ok is false).
struct BridgeMessage {
  std::string text;
  std::string page_address;
  std::function<void(bool ok, const std::string& answer)> reply;
};
using BridgeHook = std::function<void(BridgeMessage)>;

// Colours as 0xRRGGBB, for the desktop's light look and its dark one.
struct WindowBackground {
  std::uint32_t light = 0xffffff;
  std::uint32_t dark = 0x000000;
};

struct WindowSettings {
  std::string label;
  url::Url url;
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool centered = false;
  bool drag_drop_handler = true;  // the framework's own file-drop handling
  std::string user_agent;         // empty keeps the engine's own
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  // Set by the framework: where the window's events go, and the saved state
  // it is created with.
  WindowEventHook on_event;
  std::optional<WindowStateRecord> saved_state;
  std::uint32_t restore_flags = 0;
  // The command bridge: the top frame's document-start script, the URL
  // patterns of the pages that get it, and the handler of its messages.
  // Filled by the framework; empty: no bridge.
  std::string bridge_script;
  std::vector<std::string> bridge_pages;
  BridgeHook on_bridge_message;
  // What the window shows until its page paints; unset keeps the engine's own.
  std::optional<WindowBackground> background;
};

// A native window. Every method runs on the main thread; App's free
// functions take care of getting there.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> navigate(const url::Url& url) = 0;
  virtual Result<void> eval(const std::string& script) = 0;
  // The web view's page zoom; 1.0 is the page's natural size.
  virtual Result<void> set_zoom_factor(double factor) = 0;
  virtual Result<void> hide() = 0;
  // Asks the window to close as its close button does: the request reaches
  // the window-event listeners, which may keep the window.
  virtual Result<void> close() = 0;
  // Called by a listener while it handles close_requested.
  virtual void prevent_close() = 0;
  virtual Result<WindowSnapshot> snapshot() const = 0;
};

}  // namespace zentrova::platform
