#pragma once
// Workaround: classic scrollbars instead of overlay ones, to keep a scrollable
// page from costing CPU while nothing on it changes.
//
// WebKitGTK animates its overlay scrollbars (they fade in when a page becomes
// scrollable or the pointer moves over it, then fade out over seconds) one
// full compositor frame at a time, 60 a second. Without a GPU each frame is
// drawn in software: about a third of a core for some seconds after every
// load and every pointer move, while the page itself stands still. Classic
// scrollbars do not animate, so the engine draws nothing until the page does.
//
// It can go when WebKitGTK draws only the changed region of such frames (its
// damage-tracked compositing, still off by default in 2.50): remove the call
// in gtk_backend.cpp, and it is done when `bench/idle_check.py` passes without it.

namespace zentrova::platform::gtk {

// Call once, after GTK is initialised and before the first web view exists.
// It changes this process's GTK setting for overlay scrolling, which the
// engine hands to its web processes; our only scrolling widget is the web view.
void use_classic_scrollbars();

}  // namespace zentrova::platform::gtk
