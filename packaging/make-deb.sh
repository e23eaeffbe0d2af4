#!/usr/bin/env bash
# Builds lumvex_<version>~deb<release>u1_<arch>.deb, the package for the Debian release it runs on
# (packaging/CMakeLists.txt), into OUT_DIR and prints its path (progress goes to stderr).
#
#   packaging/make-deb.sh WORK_DIR OUT_DIR
#
# The package is built the way Debian's own tools build one: a build tree of its own under
# WORK_DIR, configured with dpkg-buildflags (hardening included) whatever the developer build
# uses, installed into a staging root, binaries stripped, dependencies from dpkg-shlibdeps,
# the control file from dpkg-gencontrol and the archive from dpkg-deb. WORK_DIR is kept between
# runs so that a second run only rebuilds what changed.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 WORK_DIR OUT_DIR" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1" "$2"
work=$(cd "$1" && pwd)
out=$(cd "$2" && pwd)
exec 3>&1 1>&2

tree=$work/tree
stage=$work/stage
root=$stage/debian/lumvex

# From the repository root: dpkg-buildflags maps this folder out of the debugging paths.
cd "$repo"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
# The server's watchdog is C.
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$repo" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$tree"

rm -rf "$stage"
mkdir -p "$stage/debian"
cp "$tree/debian/control" "$tree/debian/changelog" "$stage/debian/"
DESTDIR=$root cmake --install "$tree" >/dev/null

# What Debian adds to an upstream install: documentation, compressed manual pages and
# changelog (-n: no time stamp, so that the same sources give the same package),
# stripped binaries and the usual permissions.
doc=$root/usr/share/doc/lumvex
install -D -m 0644 "$tree/debian/copyright" "$doc/copyright"
gzip -9n <"$tree/debian/changelog" >"$doc/changelog.gz"
gzip -9nf "$root/usr/share/man/man1/lumvex.1"
programs=("$root/usr/bin/lumvex" "$root/usr/libexec/lumvex/lumvex-watchdog")
strip --remove-section=.comment --remove-section=.note --strip-unneeded "${programs[@]}"
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "${programs[@]}"

cd "$stage"
mkdir -p "$root/DEBIAN"
dpkg-shlibdeps -Tdebian/lumvex.substvars debian/lumvex/usr/bin/lumvex debian/lumvex/usr/libexec/lumvex/lumvex-watchdog
dpkg-gencontrol -plumvex -Tdebian/lumvex.substvars -Pdebian/lumvex
(cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

version=$(dpkg-parsechangelog -SVersion)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$out/lumvex_${version}_${arch}.deb
# File times clamped to the release's changelog date, owners root: no fakeroot needed.
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp) dpkg-deb --root-owner-group --build "$root" "$deb"
echo "$deb" >&3
