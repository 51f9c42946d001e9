#pragma once
// A GtkWindow's state as the window-state service saves and restores it.

#include <gtk/gtk.h>

#include "platform/window_state.hpp"

namespace zentrova::platform::gtk {

WindowSnapshot window_snapshot(GtkWindow* window);

// Applies a saved record before the window is first shown; a place is used
// only when it lies on a monitor of this display.
void restore_window_state(GtkWindow* window, const WindowStateRecord& record, std::uint32_t flags);

}  // namespace zentrova::platform::gtk
