#include "shell/Rendering.hpp"

#include <glib.h>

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

}  // namespace lumvex
