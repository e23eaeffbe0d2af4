#!/usr/bin/env bash
# Builds the Debian package for one Debian release and prints its path:
#
#   scripts/package.sh [--release CODENAME]
#
# Without --release, or with the machine's own release, it sets up the machine and builds
# lumvex_<version>~deb<N>u1_<arch>.deb into the build folder (build/ unless LUMVEX_BUILD_DIR says
# otherwise). For another release (bookworm for Debian 12, trixie for Debian 13) it builds in a
# root of that release (scripts/debian-root.sh dev CODENAME, made on first use, which needs root)
# into build-CODENAME/, since a package depends on the library packages of the release it is
# built on.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/release.sh
release=$lumvex_release
case "${1:-}" in
  --release) release=${2:?usage: scripts/package.sh [--release bookworm|trixie]}; shift 2 ;;
  "") ;;
  *) echo "usage: scripts/package.sh [--release bookworm|trixie]" >&2; exit 2 ;;
esac
[ $# -eq 0 ] || { echo "usage: scripts/package.sh [--release bookworm|trixie]" >&2; exit 2; }

scripts/setup.sh
if [ "$release" = "$lumvex_release" ]; then
  build_dir=${LUMVEX_BUILD_DIR:-build}
  exec packaging/make-deb.sh "$build_dir/deb" "$build_dir"
fi

case "$release" in
  bookworm|trixie) ;;
  *) echo "package: Lumvex is packaged for bookworm (Debian 12) and trixie (Debian 13), not $release" >&2; exit 2 ;;
esac
sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
root=$("${sudo[@]}" scripts/debian-root.sh dev "$release")
# The work tree is at the same path inside the root, so the path printed there is the path here.
# With the machine's network, for the packages that scripts/setup.sh may still have to install.
exec "${sudo[@]}" env LUMVEX_ROOT_ENV=LUMVEX_BUILD_DIR LUMVEX_BUILD_DIR="build-$release" \
  scripts/debian-root.sh run "$root" --net -- scripts/package.sh
