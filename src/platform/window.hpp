#pragma once
// Windows with a web view, as the shell sees them: settings in, plain values
// for the hooks, and requests that may fail.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

enum class NewWindowResponse { allow, deny };

// Asked before every navigation of the web view, top frame or not.
// True lets it go ahead.
using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&)>;

// A message of the page's command bridge: its text, the address of the page
// that is shown at the time of the call, and the one answer it gets (a JSON
// text, or an error text when ok is false).
struct BridgeMessage {
  std::string text;
  std::string page_address;
  std::function<void(bool ok, const std::string& answer)> reply;
};
using BridgeHook = std::function<void(BridgeMessage)>;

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
  // The command bridge: the top frame's document-start script and the
  // handler of its messages. Filled by the framework; empty: no bridge.
  std::string bridge_script;
  BridgeHook on_bridge_message;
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
};

}  // namespace zentrova::platform
