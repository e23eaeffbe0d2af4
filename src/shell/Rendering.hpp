#pragma once

namespace lumvex {

// Asks WebKit to rasterise on the CPU where there is no GPU (see the workaround's note in
// Rendering.cpp). A choice already in the environment is kept. Call before any other thread
// exists and before GTK or WebKit start.
void preferCpuRasterWithoutGpu();

}  // namespace lumvex
