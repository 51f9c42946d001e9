/*
 * Builds a GTK menu bar from the framework's menu description and wires each item to its action.
 * Each submenu becomes a GtkMenuItem holding its own GtkMenu that shares the window's accelerator
 * group, and a variant visitor sends every entry to the builder for custom items, standard
 * commands, the about entry, separators or nested submenus. Actions live in heap Action objects
 * freed with their signal connections, and exceptions they throw are printed instead of reaching
 * GTK. Custom items register a view callback that keeps their widget referenced, so later text or
 * enabled changes reach it; gtk_accelerator turns accelerators into GDK key values and modifier
 * masks.
 */
#include "platform/gtk/gtk_menu.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "platform/glib_ptr.hpp"

namespace zentrova::platform::gtk {
namespace {

// What an activated item does; owned by its signal connection.
struct Action {
  std::function<void()> run;
};

void on_activate(GtkMenuItem*, gpointer data) noexcept {
  try {
    static_cast<Action*>(data)->run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "menu action failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "menu action failed\n");
  }
}

void connect_action(GtkWidget* item, std::function<void()> run) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new Action{std::move(run)},
                        [](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
                        GConnectFlags(0));
}

// False while the window has no GdkWindow yet, so toggling full screen on an unrealized window
// goes full screen.
bool window_has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & state);
}

void show_about(GtkWindow* parent, const AboutMetadata& m) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  if (m.name) gtk_about_dialog_set_program_name(about, m.name->c_str());
  if (m.version) gtk_about_dialog_set_version(about, m.version->c_str());
  if (m.comments) gtk_about_dialog_set_comments(about, m.comments->c_str());
  if (m.authors) {
    // GTK takes a null-terminated array; the authors text goes in as one single entry.
    const char* authors[] = {m.authors->c_str(), nullptr};
    gtk_about_dialog_set_authors(about, authors);
  }
  if (m.website) gtk_about_dialog_set_website(about, m.website->c_str());
  if (m.website_label) gtk_about_dialog_set_website_label(about, m.website_label->c_str());
  // The logo is cleared first and then set to the first default window icon if there is one; only
  // the list is freed, as GTK does not add references to its pixbufs.
  gtk_about_dialog_set_logo(about, nullptr);
  if (GList* icons = gtk_window_get_default_icon_list()) {
    gtk_about_dialog_set_logo(about, GDK_PIXBUF(icons->data));
    g_list_free(icons);
  }
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Any response, including the close button, destroys the dialog; the dialog is passed as
  // gtk_widget_destroy's argument.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

std::function<void()> standard_action(StandardKind kind, const MenuTargets& t) {
  GtkWindow* window = t.window;
  WebKitWebView* view = t.view;
  // The command pointer is kept in the action; each one used below is a WebKit string constant.
  auto editing = [view](const char* command) {
    return [view, command] { webkit_web_view_execute_editing_command(view, command); };
  };
  switch (kind) {
    case StandardKind::about:
      // The standard about kind shows empty metadata, so only the default icon, if any, appears.
      return [window] { show_about(window, {}); };
    case StandardKind::services:
    case StandardKind::hide_others:
    case StandardKind::show_all:
      return [] {};  // no meaning on this desktop
    case StandardKind::hide:
    case StandardKind::minimize:
      return [window] { gtk_window_iconify(window); };
    case StandardKind::quit:
      return t.quit;
    case StandardKind::undo:
      return editing(WEBKIT_EDITING_COMMAND_UNDO);
    case StandardKind::redo:
      return editing(WEBKIT_EDITING_COMMAND_REDO);
    case StandardKind::cut:
      return editing(WEBKIT_EDITING_COMMAND_CUT);
    case StandardKind::copy:
      return editing(WEBKIT_EDITING_COMMAND_COPY);
    case StandardKind::paste:
      return editing(WEBKIT_EDITING_COMMAND_PASTE);
    case StandardKind::select_all:
      return editing(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case StandardKind::toggle_full_screen:
      return [window] {
        if (window_has_state(window, GDK_WINDOW_STATE_FULLSCREEN))
          gtk_window_unfullscreen(window);
        else
          gtk_window_fullscreen(window);
      };
    case StandardKind::zoom:
      return [window] {
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
      };
    case StandardKind::close_window:
      // The title bar's close: the window's delete-event decides what follows.
      return [window] { gtk_window_close(window); };
  }
  // Reached only for a kind outside the enumerators; such an item does nothing.
  return [] {};
}

// The key activates the item wherever the focus is in the window; the item's
// label shows it.
void bind_shortcut(GtkWidget* widget, GtkAccelGroup* accel_group, const Accelerator& acc) {
  guint key = 0;
  GdkModifierType mods{};
  // A key that does not translate leaves the item without a shortcut, with no error.
  if (gtk_accelerator(acc, key, mods))
    gtk_widget_add_accelerator(widget, "activate", accel_group, key, mods, GTK_ACCEL_VISIBLE);
}

// Only the label shows the key: it is not in the window's group, so the key
// goes on to the focused widget, the page.
void show_shortcut(GtkWidget* widget, const Accelerator& acc) {
  guint key = 0;
  GdkModifierType mods{};
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
  if (GTK_IS_ACCEL_LABEL(label) && gtk_accelerator(acc, key, mods))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GtkWidget* build_standard(const StandardEntry& s, GtkAccelGroup* accel_group, const MenuTargets& t) {
  GtkWidget* widget = gtk_menu_item_new_with_label(s.text.c_str());
  connect_action(widget, standard_action(s.kind, t));
  // acts binds the key in the window's group; shown_only just writes it beside the label.
  if (s.shortcut && s.shortcut->use == ShortcutUse::acts) bind_shortcut(widget, accel_group, s.shortcut->accelerator);
  if (s.shortcut && s.shortcut->use == ShortcutUse::shown_only) show_shortcut(widget, s.shortcut->accelerator);
  return widget;
}

GtkWidget* build_custom(const CustomItemHandle& item, GtkAccelGroup* accel_group, const MenuTargets& t) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item->text().c_str());
  gtk_widget_set_sensitive(widget, item->enabled());
  if (item->accelerator()) bind_shortcut(widget, accel_group, *item->accelerator());
  // The id is copied when the menu is built, so a choice always reports that id.
  connect_action(widget, [on_choice = t.on_choice, id = item->id()] {
    if (on_choice) on_choice(MenuEvent{id});
  });
  // The item may change later; the view keeps its widget alive for that.
  auto kept = std::make_shared<GObjectPtr<GtkWidget>>(GTK_WIDGET(g_object_ref(widget)));
  item->add_view([kept](const CustomMenuItem& changed) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(kept->get()), changed.text().c_str());
    gtk_widget_set_sensitive(kept->get(), changed.enabled());
  });
  return widget;
}

GtkWidget* build_submenu(const Submenu& sub, GtkAccelGroup* accel_group, const MenuTargets& t);

GtkWidget* build_entry(const MenuEntry& entry, GtkAccelGroup* accel_group, const MenuTargets& t) {
  struct Visitor {
    GtkAccelGroup* accel_group;
    const MenuTargets& t;
    GtkWidget* operator()(const CustomItemHandle& item) const { return build_custom(item, accel_group, t); }
    GtkWidget* operator()(const StandardEntry& s) const { return build_standard(s, accel_group, t); }
    GtkWidget* operator()(const AboutEntry& a) const {
      GtkWidget* widget = gtk_menu_item_new_with_label(a.text.c_str());
      connect_action(widget, [window = t.window, metadata = a.metadata] { show_about(window, metadata); });
      return widget;
    }
    GtkWidget* operator()(const Separator&) const { return gtk_separator_menu_item_new(); }
    GtkWidget* operator()(const SubmenuHandle& sub) const { return build_submenu(*sub, accel_group, t); }
  };
  return std::visit(Visitor{accel_group, t}, entry);
}

GtkWidget* build_submenu(const Submenu& sub, GtkAccelGroup* accel_group, const MenuTargets& t) {
  GtkWidget* item = gtk_menu_item_new_with_label(sub.title.c_str());
  gtk_widget_set_name(item, sub.id.c_str());
  gtk_widget_set_sensitive(item, sub.enabled);
  GtkWidget* menu = gtk_menu_new();
  // Lets the accelerators of the items inside work through the window's group.
  gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
  for (const auto& entry : sub.entries) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(entry, accel_group, t));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  return item;
}

// Key names of the accelerator texts and their GDK names.
struct KeyName {
  const char* ours;
  const char* gdk;
};
// Names not listed pass unchanged to gdk_keyval_from_name, so "F5" stays "F5".
constexpr KeyName key_names[] = {
    {"Enter", "Return"},     {"Return", "Return"}, {"Tab", "Tab"},   {"Space", "space"},
    {"Escape", "Escape"},    {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"},
    {"Home", "Home"},        {"End", "End"},       {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"},
    {"Up", "Up"},            {"Down", "Down"},     {"Left", "Left"}, {"Right", "Right"},
    {"Plus", "plus"},
};

}  // namespace

bool gtk_accelerator(const Accelerator& acc, guint& key, GdkModifierType& mods) {
  key = 0;
  // One byte is taken as a code point and lowered: "S" becomes the s key, and the shift flag alone
  // adds Shift.
  if (acc.key.size() == 1) {
    key = gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(acc.key[0])));
    key = gdk_keyval_to_lower(key);
  } else {
    const char* name = acc.key.c_str();
    for (const auto& k : key_names)
      if (acc.key == k.ours) name = k.gdk;
    key = gdk_keyval_from_name(name);
  }
  // gdk_keyval_from_name gives GDK_KEY_VoidSymbol for unknown names, including an empty key.
  if (key == 0 || key == GDK_KEY_VoidSymbol) return false;
  int m = 0;
  if (acc.control) m |= GDK_CONTROL_MASK;
  if (acc.shift) m |= GDK_SHIFT_MASK;
  // GDK names the Alt modifier MOD1.
  if (acc.alt) m |= GDK_MOD1_MASK;
  if (acc.super) m |= GDK_SUPER_MASK;
  mods = static_cast<GdkModifierType>(m);
  // The final answer is GTK's own check of the key and modifier pair.
  return gtk_accelerator_valid(key, mods);
}

GtkWidget* build_gtk_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, const MenuTargets& targets) {
  GtkWidget* bar = gtk_menu_bar_new();
  // Top-level menus appear in the order of menu.submenus.
  for (const auto& sub : menu.submenus)
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_submenu(*sub, accel_group, targets));
  return bar;
}

}  // namespace zentrova::platform::gtk
