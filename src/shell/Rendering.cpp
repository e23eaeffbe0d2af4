#include "shell/Rendering.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <system_error>

namespace lumvex {

// Workaround: prefer WebKit's CPU rasteriser on a machine without a GPU.
// Reason: without a DRM render node, OpenGL is Mesa's software renderer, which compiles each
// shader with LLVM on first use, so a page's first frames take several times as long as when
// rasterised on the CPU.
// Upstream: WebKitGTK rasterises pages on the GPU through OpenGL whenever OpenGL is available,
// software OpenGL included; WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 selects its CPU rasteriser.
// When it can go: once WebKitGTK itself falls back to CPU rasterisation on a software OpenGL
// renderer (check with LIBGL_ALWAYS_SOFTWARE=1 and this function disabled: the window's first
// frames after the start page loads come as quickly as with the variable set).
void preferCpuRasterWithoutGpu() {
  constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
  if (g_getenv(kCpuRendering)) return;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  g_setenv(kCpuRendering, "1", FALSE);
}

namespace {

constexpr const char* kWebViewKey = "lumvex-redrawn-whole";

// The toplevel's invalidate handler: a region that takes in part of the web view takes all of it.
void widenToWebView(GdkWindow* window, cairo_region_t* region) {
  auto* web = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kWebViewKey));
  if (!web || !gtk_widget_get_mapped(web)) return;
  int x = 0;
  int y = 0;
  if (!gtk_widget_translate_coordinates(web, gtk_widget_get_toplevel(web), 0, 0, &x, &y)) return;
  const cairo_rectangle_int_t area{x, y, gtk_widget_get_allocated_width(web), gtk_widget_get_allocated_height(web)};
  if (cairo_region_contains_rectangle(region, &area) == CAIRO_REGION_OVERLAP_PART) {
    cairo_region_union_rectangle(region, &area);
  }
}

void webViewRealized(GtkWidget* web, gpointer) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(web));
  if (!window) return;
  g_object_set_data(G_OBJECT(window), kWebViewKey, web);
  gdk_window_set_invalidate_handler(window, widenToWebView);
}

void webViewUnrealized(GtkWidget* web, gpointer) {
  GdkWindow* window = gtk_widget_get_window(gtk_widget_get_toplevel(web));
  if (!window || g_object_get_data(G_OBJECT(window), kWebViewKey) != web) return;
  gdk_window_set_invalidate_handler(window, nullptr);
  g_object_set_data(G_OBJECT(window), kWebViewKey, nullptr);
}

}  // namespace

// Workaround: any redraw that takes in part of the web view is widened to all of it.
// Reason: a redraw of the window's own widgets over the page (a window button's hover, the menu
// opening or closing, a tooltip going) left the window's background where the page should be, with
// or without a compositor: a patch behind the window buttons that hid the page's line under the
// strip, and a rectangle the size of the menu's transparent margin around the menu, each until the
// page drew again.
// Upstream: WebKitGTK's GTK 3 view (2.50 on Debian 12, 2.52 on Debian 13) paints a frame that it
// holds as a processor-side image (the path taken without a GPU) through a transform that flips it
// upside down, and fills the clip rectangle it was given in those flipped coordinates: for a part
// of the view it fills the mirror image of that part, which GTK's clip then throws away. For the
// whole view the mirror image is the view itself.
// When it can go: once WebKit flips the clip rectangle too: without this call, the hover and menu
// pixel tests of tests/e2e/test_strip.py must still find the page behind the strip.
void redrawWebViewWhole(GtkWidget* web) {
  g_signal_connect(web, "realize", G_CALLBACK(webViewRealized), nullptr);
  g_signal_connect(web, "unrealize", G_CALLBACK(webViewUnrealized), nullptr);
}

}  // namespace lumvex
