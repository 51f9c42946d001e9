#pragma once

#include "platform/context.hpp"

namespace zentrova::context {

// The product mark, 32 x 32 RGBA: the default icon of windows.
platform::WindowIcon window_icon();

}  // namespace zentrova::context
