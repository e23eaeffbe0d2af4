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
# The first free display number from 99 on, so that the user can be told where the window is.
display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
# The portal and D-Bus lines that a session without desktop services prints go to a file, not to
# the terminal. The display's access cookie is kept in a folder of the user's own, for as long as
# Lumvex runs, so that the screenshot command below can reach the display.
output=$(mktemp -t lumvex-run.XXXXXX.log)
auth_dir=$(mktemp -d -t lumvex-run.XXXXXX)
trap 'rm -rf "$auth_dir"' EXIT
# Ctrl+C and a hang-up reach Lumvex too; once it has ended, the cookie goes.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
echo "run: no display found; starting Lumvex on a virtual X display :$display (Xvfb, 1920x1080)." >&2
echo "run: the window is on that display only. To see it, take a screenshot:" >&2
echo "run:   DISPLAY=:$display XAUTHORITY=$auth_dir/Xauthority import -window root lumvex.png   (ImageMagick)" >&2
echo "run: or run scripts/run.sh from a desktop session. Lumvex's output goes to $output." >&2
echo "run: stop it with Ctrl+C." >&2
# A private session bus for the virtual display; no accessibility bus is needed there.
export NO_AT_BRIDGE=1
dbus-run-session -- xvfb-run -n "$display" -f "$auth_dir/Xauthority" -s "-screen 0 1920x1080x24" "$shell" \
  >"$output" 2>&1
