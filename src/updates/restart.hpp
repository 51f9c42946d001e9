#pragma once
// The one road into an installed update: save what the exit clean-up saves
// and start the application again, always on the main thread.

#include "platform/app.hpp"

namespace zentrova::updates {

// Safe from any thread. On the main thread the application restarts inside
// the call, which then never returns; elsewhere the restart is queued to the
// main thread and the call returns at once. A failed post means no restart.
void restart_to_update(const platform::AppHandle& app);

// Main thread: runs the application's exit clean-up (the window-state save
// among it) and restarts; returns only when the restart failed.
void save_state_and_restart(const platform::AppHandle& app);

}  // namespace zentrova::updates
