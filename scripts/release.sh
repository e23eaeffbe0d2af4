#!/usr/bin/env bash
# Sourced by the other scripts: what differs between the Debian releases that Lumvex supports,
# Debian 12 (bookworm) and Debian 13 (trixie). Sets
#   lumvex_release     the release's code name
#   lumvex_clang       the clang version the sanitizer lanes and fuzz targets are built with: the
#                      newest of 16 to 19 that the release has
#   lumvex_release_packages  the packages whose names or need differ between the releases
case "$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")" in
  bookworm)
    lumvex_release=bookworm
    lumvex_clang=16
    # KDE Frameworks 5's shortcut service; Qt 5's Wayland platform and D-Bus tool for KWin 5.27.
    lumvex_release_packages=(libkf5globalaccel-bin qtwayland5 qdbus-qt5)
    ;;
  trixie)
    lumvex_release=trixie
    lumvex_clang=19
    # Plasma 6's shortcut service, Qt 6's Wayland platform (the KDE portal aborts without it), its
    # platform theme (KWin 6.3 crashes at start in a KDE session without one) and D-Bus tool;
    # GNOME Settings, whose global shortcuts provider asks the user before GNOME 48's portal
    # binds a key.
    lumvex_release_packages=(kglobalacceld qt6-wayland plasma-integration qdbus-qt6 gnome-control-center)
    ;;
  *)
    echo "Lumvex builds and is tested on Debian 12 (bookworm) and Debian 13 (trixie);" \
      "this machine is $(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-unknown}")." >&2
    exit 1
    ;;
esac
