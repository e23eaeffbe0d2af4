#!/usr/bin/env bash
# Sets up a Debian machine, builds Lumvex and runs every test: unit tests, the bundled
# server's tests and the end-to-end tests of the real shell under a virtual display; then the
# sanitizer lanes and the fuzz targets, each in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${LUMVEX_BUILD_DIR:-build}
status=0
ctest --test-dir "$build_dir" --output-on-failure "$@" || status=$?
# A run narrowed with ctest arguments is about those tests only.
if [ $# -eq 0 ]; then
  scripts/sanitizer-lanes.sh || status=1
  scripts/fuzz.sh || status=1
else
  echo "test: sanitizer lanes and fuzz targets not run (ctest arguments given: $*)" >&2
fi
exit $status
