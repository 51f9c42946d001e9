#pragma once
// The menu bar of one window on GtkMenuBar and GtkAccelGroup. Custom items
// report their id; the standard kinds act on the window and its web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "platform/menu.hpp"

namespace zentrova::platform::gtk {

struct MenuTargets {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(MenuEvent)> on_choice;
  std::function<void()> quit;  // ends the application with its exit path
};

// The GTK key and modifiers of an accelerator; false when GTK has no key of
// that name.
bool gtk_accelerator(const Accelerator& acc, guint& key, GdkModifierType& mods);

// A new menu bar for the menu, its shortcuts in accel_group. The widgets
// hold what they need for the life of the bar.
GtkWidget* build_gtk_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, const MenuTargets& targets);

}  // namespace zentrova::platform::gtk
