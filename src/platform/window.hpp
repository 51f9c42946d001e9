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
};

}  // namespace zentrova::platform
