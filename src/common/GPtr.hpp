#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace lumvex {

// Owning references for GLib types. GObjects drop their reference with g_object_unref;
// plain GLib allocations are freed with g_free.
struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <typename T>
GObjectPtr<T> adoptGObject(T* object) noexcept {
  return GObjectPtr<T>(object);
}

// Adds a reference of our own to a borrowed object.
template <typename T>
GObjectPtr<T> retainGObject(T* object) noexcept {
  if (object) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* error) const noexcept {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GUriUnref {
  void operator()(GUri* uri) const noexcept {
    if (uri) g_uri_unref(uri);
  }
};
using GUriPtr = std::unique_ptr<GUri, GUriUnref>;

}  // namespace lumvex
