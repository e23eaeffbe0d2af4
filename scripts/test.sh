#!/usr/bin/env bash
# Sets up a Debian machine, builds Lumvex and runs its tests.
#
#   scripts/test.sh [--full] [ctest arguments...]
#
# By default: the unit suites, the bundled server's tests, the hostile peers, the end-to-end
# lanes of the real shell on each desktop, and the package test (every CTest test of build/).
# With --full, then also the sanitizer lanes and the fuzz targets, each in a build folder of its
# own, and on a machine of another release than Debian 13, every CTest test once more inside a
# Debian 13 root (scripts/test-in-root.sh): what CI runs. CTest arguments narrow the CTest run,
# and leave out the sanitizer lanes, fuzz targets and the Debian 13 root, which are about the whole.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/release.sh
full=false
if [ "${1:-}" = "--full" ]; then
  full=true
  shift
fi
scripts/setup.sh
scripts/build.sh
build_dir=${LUMVEX_BUILD_DIR:-build}
status=0
ctest --test-dir "$build_dir" --output-on-failure "$@" || status=$?
if $full; then
  if [ $# -eq 0 ]; then
    scripts/sanitizer-lanes.sh || status=1
    scripts/fuzz.sh || status=1
    if [ "$lumvex_release" != trixie ]; then scripts/test-in-root.sh trixie || status=1; fi
  else
    echo "test: sanitizer lanes, fuzz targets and the Debian 13 root not run (ctest arguments given: $*)" >&2
  fi
fi
exit $status
