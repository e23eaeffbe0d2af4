#pragma once

namespace lumvex {

// Under X11, makes the loss of the display connection (log-out, the X server ending) stop the
// servers this process launched before GDK ends the process, which it does with `_exit` and so
// without any teardown. Call once GDK has opened the display. Under Wayland GDK gives no such
// moment; the server's lifeline covers that end (see ServerSlot).
void stopServersOnDisplayLoss();

}  // namespace lumvex
