#!/usr/bin/env bash
# Builds the Debian package for one Debian release and prints its path:
#
#   scripts/package.sh [--release CODENAME]
#
# A package depends on the library packages of the release it is built on (libicu72 on Debian 12,
# libicu76 on Debian 13), so each release gets a build of its own, its version marked with the
# release: lumvex_<version>~deb<N>u1_<arch>.deb (packaging/CMakeLists.txt). Without --release, or
# with the machine's own release, it sets up the machine and builds into the build folder (build/
# unless LUMVEX_BUILD_DIR says otherwise). For the other release (bookworm for Debian 12, trixie
# for Debian 13) it builds inside a root of that release (scripts/debian-root.sh dev CODENAME, made
# on first use; as root, or through sudo) into build-CODENAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/release.sh
usage() { echo "usage: scripts/package.sh [--release bookworm|trixie]" >&2; exit 2; }
release=$lumvex_release
if [ $# -gt 0 ]; then
  [ $# -eq 2 ] && [ "$1" = --release ] || usage
  release=$2
fi
case "$release" in
  bookworm|trixie) ;;
  *) echo "package: Lumvex is packaged for bookworm (Debian 12) and trixie (Debian 13), not '$release'" >&2; exit 2 ;;
esac

scripts/setup.sh
if [ "$release" = "$lumvex_release" ]; then
  build_dir=${LUMVEX_BUILD_DIR:-build}
  exec packaging/make-deb.sh "$build_dir/deb" "$build_dir"
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
root=$("${sudo[@]}" scripts/debian-root.sh dev "$release")
# The work tree is at the same path inside the root, so the path printed there is the path here.
# With the machine's network, for the packages that scripts/setup.sh may still have to install.
exec "${sudo[@]}" env LUMVEX_ROOT_ENV=LUMVEX_BUILD_DIR LUMVEX_BUILD_DIR="build-$release" \
  scripts/debian-root.sh run "$root" --net -- scripts/package.sh
