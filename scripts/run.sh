#!/usr/bin/env bash
# Sets up a Debian machine, builds Lumvex and runs it with its bundled server. Without a
# display it starts a virtual one (Xvfb) and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
shell=${LUMVEX_BUILD_DIR:-build}/bundle/bin/lumvex
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$shell"
fi
echo "run: no display found; starting Lumvex on a virtual X display (Xvfb, 1920x1080)." >&2
echo "run: stop it with Ctrl+C." >&2
# A private session bus for the virtual display; no accessibility bus is needed there.
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" "$shell"
