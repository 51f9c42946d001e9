#include "platform/gtk/classic_scrollbars.hpp"

#include <gtk/gtk.h>

namespace zentrova::platform::gtk {

void use_classic_scrollbars() {
  // Set by the application, this outranks the desktop's own (XSETTINGS) value.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-overlay-scrolling", FALSE, nullptr);
}

}  // namespace zentrova::platform::gtk
