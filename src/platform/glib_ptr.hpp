#pragma once
// Owning handles for GLib objects, so that no path forgets an unref. GLib
// only: the updater uses them as well as the toolkit layer.

#include <memory>

#include <glib-object.h>

namespace zentrova::platform {

template <class T>
struct GObjectUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

}  // namespace zentrova::platform
