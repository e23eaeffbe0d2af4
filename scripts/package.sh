#!/usr/bin/env bash
# Sets up a Debian machine and builds the Debian package lumvex_<version>_<arch>.deb into the
# build folder (build/ unless LUMVEX_BUILD_DIR says otherwise); prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir=${LUMVEX_BUILD_DIR:-build}
exec packaging/make-deb.sh "$build_dir/deb" "$build_dir"
