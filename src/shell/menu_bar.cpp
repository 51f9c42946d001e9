/*
 * Builds the native menu bar by walking menu_bar_rows. Each row becomes an entry through the menu
 * layer, each submenu's entries become a submenu, and the submenus become the menu. The two update
 * items are made first, looked up by id, and the restart item is put into the shared application
 * state. The loop then reuses those two handles when it reaches their rows. The first error from
 * the layer ends the build and is returned.
 */
#include "shell/menu_bar.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "context/build_settings.hpp"

namespace zentrova::shell {
namespace {

// Searches every submenu in order for the custom row with this id.
const MenuRow& row_of(std::string_view id) {
  for (const auto& sub : menu_bar_rows)
    for (const auto& row : sub.rows)
      if (row.kind == EntryKind::custom && row.id == id) return row;
  std::abort();  // the table always holds the update items
}

Result<platform::CustomItemHandle> make_custom(const platform::MenuLayer& layer, const MenuRow& row) {
  std::optional<std::string_view> accel;
  // An empty accelerator is passed as no shortcut rather than as an empty one.
  if (!row.accelerator.empty()) accel = row.accelerator;
  return layer.make_menu_item(std::string(row.id), std::string(row.text), row.enabled, accel);
}

}  // namespace

platform::AboutMetadata about_metadata() {
  platform::AboutMetadata m;
  m.name = std::string(about_name);
  std::string origin(context::service_origin);
  m.website = origin;
  auto scheme_end = origin.find("://");
  m.website_label = scheme_end == std::string::npos ? origin : origin.substr(scheme_end + 3);
  return m;
}

Result<platform::MenuHandle> build_menu_bar(const platform::AppHandle& app) {
  const auto& layer = app->menu();

  // The update items come first, and the restart item goes into the shared
  // state before anything else can fail.
  auto check = make_custom(layer, row_of(check_updates_id));
  if (!check) return std::move(check).error();
  auto restart = make_custom(layer, row_of(restart_update_id));
  if (!restart) return std::move(restart).error();
  {
    auto lock = app::app_state(app).restart_update_item.lock();
    // A poisoned lock leaves the item unstored, and the build goes on.
    if (!lock.poisoned()) *lock = *restart;
  }

  // Handles made so far are dropped with these vectors on an early return,
  // so entries not yet in a menu go with them.
  std::vector<platform::SubmenuHandle> submenus;
  for (const auto& sub : menu_bar_rows) {
    std::vector<platform::MenuEntry> entries;
    for (const auto& row : sub.rows) {
      // The separator is only an initial value; every case of the switch replaces it.
      Result<platform::MenuEntry> entry = platform::MenuEntry(platform::Separator{});
      switch (row.kind) {
        case EntryKind::custom:
          if (row.id == check_updates_id) {
            entry = platform::MenuEntry(*check);
          } else if (row.id == restart_update_id) {
            entry = platform::MenuEntry(*restart);
          } else {
            auto item = make_custom(layer, row);
            if (!item) return std::move(item).error();
            entry = platform::MenuEntry(std::move(*item));
          }
          break;
        case EntryKind::standard:
          // Empty text asks for the platform's default label for the standard kind.
          entry = layer.make_predefined_item(row.standard,
                                             row.text.empty() ? std::nullopt
                                                              : std::optional<std::string>(row.text));
          break;
        case EntryKind::about:
          entry = layer.make_about_item(std::string(row.text), about_metadata());
          break;
        case EntryKind::separator:
          entry = layer.make_separator();
          break;
      }
      if (!entry) return std::move(entry).error();
      entries.push_back(std::move(*entry));
    }
    auto submenu = layer.make_submenu(std::string(sub.title), std::move(entries));
    if (!submenu) return std::move(submenu).error();
    submenus.push_back(std::move(*submenu));
  }
  return layer.make_menu(std::move(submenus));
}

}  // namespace zentrova::shell
