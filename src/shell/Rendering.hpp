#pragma once

#include <gtk/gtk.h>

namespace lumvex {

// Asks WebKit to rasterise on the CPU where there is no GPU (see the workaround's note in
// Rendering.cpp). A choice already in the environment is kept. Call before any other thread
// exists and before GTK or WebKit start.
void preferCpuRasterWithoutGpu();

// Makes every redraw of the window that touches `web` redraw the whole web view (see the
// workaround's note in Rendering.cpp). For the web view's life; main thread only.
void redrawWebViewWhole(GtkWidget* web);

}  // namespace lumvex
