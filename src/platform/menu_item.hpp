#pragma once
// One item of the menu layer, shared by every copy of its handle: changing it
// through any copy changes the menu bar. Changes may come from any thread;
// the menu layer carries them to the main thread.

#include <memory>
#include <string>

#include "base/result.hpp"

namespace zentrova::platform {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  virtual std::string text() const = 0;
  virtual bool enabled() const = 0;
  virtual Result<void> set_text(std::string text) = 0;
  virtual Result<void> set_enabled(bool enabled) = 0;
};

using MenuItemHandle = std::shared_ptr<MenuItem>;

}  // namespace zentrova::platform
