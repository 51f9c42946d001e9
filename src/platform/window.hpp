#pragma once
// Windows with a web view, as the shell sees them: settings in, plain values
// for the hooks, and requests that may fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "url/url.hpp"

namespace zentrova::platform {

enum class NewWindowResponse { allow, deny };

// Asked before every navigation of the web view, top frame or not.
// True lets it go ahead.
using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<NewWindowResponse(const url::Url&)>;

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
};

}  // namespace zentrova::platform
