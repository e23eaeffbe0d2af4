#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace lumvex {

// Owning handles for GLib things: each hands its pointer to the function that GLib gives for
// dropping one (an unref for counted things, a free for the others).
template <auto release>
struct GRelease {
  template <typename T>
  void operator()(T* handle) const noexcept {
    release(handle);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GRelease<g_object_unref>>;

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

using GCharPtr = std::unique_ptr<gchar, GRelease<g_free>>;
using GErrorPtr = std::unique_ptr<GError, GRelease<g_error_free>>;
using GUriPtr = std::unique_ptr<GUri, GRelease<g_uri_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GRelease<g_bytes_unref>>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GRelease<g_key_file_free>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GRelease<g_main_context_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GRelease<g_main_loop_unref>>;
// For values that GLib hands over with a reference of their own (g_variant_get's "@" and "v",
// a D-Bus reply, g_variant_lookup_value), never for floating ones.
using GVariantPtr = std::unique_ptr<GVariant, GRelease<g_variant_unref>>;
using GVariantIterPtr = std::unique_ptr<GVariantIter, GRelease<g_variant_iter_free>>;

}  // namespace lumvex
