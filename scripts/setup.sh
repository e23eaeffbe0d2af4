#!/usr/bin/env bash
# Installs what Lumvex needs to build, run and test on Debian 12 or 13, with each release's own
# package names (scripts/release.sh). Idempotent: packages already present are left alone, so a
# second run costs one dpkg query.
set -euo pipefail
. "$(dirname "$0")/release.sh"

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev nlohmann-json3-dev
  libicu-dev libnotify-dev libkeybinder-3.0-dev librsvg2-common
  # the bundle's icon cache
  gtk-update-icon-cache
  # the bundled server
  python3
  # tests
  libgtest-dev libgmock-dev xvfb xauth openbox xdotool x11-utils x11-xserver-utils xserver-xorg-core xserver-xorg-video-dummy wmctrl dbus
  # a private network namespace for each desktop (ip), and the Debian 13 lanes' root
  iproute2 debootstrap
  python3-dbusmock python3-gi python3-pytest imagemagick
  # the accessibility bus and its client library: the tests read menus through the accessibility tree
  at-spi2-core gir1.2-atspi-2.0
  # the Debian package: building it, rendering its icons and checking it
  dpkg-dev librsvg2-bin lintian appstream desktop-file-utils
  # the Wayland lane: a headless compositor, its screenshots and virtual keyboard
  sway grim wtype
  # the start-up benchmark's peer: a web view shell in Python on GTK
  python3-webview gir1.2-webkit2-4.1
  # sanitizer lanes and fuzz targets: clang with its sanitizer and libFuzzer runtimes,
  # llvm-symbolizer for readable reports, and a second JSON reader for the Info.json target
  clang-"$lumvex_clang" libclang-rt-"$lumvex_clang"-dev llvm-"$lumvex_clang" libjson-glib-dev
  # the real-desktop lanes: KWin with Breeze, its portal and kglobalaccel; gnome-shell with
  # its notification service and portal; a real X11 notification daemon
  kwin-wayland kwin-style-breeze
  xdg-desktop-portal xdg-desktop-portal-kde xdg-desktop-portal-gnome
  gnome-shell mutter gjs dunst libnotify-bin
  # GNOME's settings store and its media keys plugin, which runs the hot key's command where GNOME
  # has no global shortcuts portal; glib-compile-schemas for the unit tests' own schemas
  gnome-settings-daemon dconf-service libglib2.0-bin
  # an X11 compositing manager, for the window under openbox with compositing
  picom
  "${lumvex_release_packages[@]}"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
