#!/usr/bin/env bash
# Sets up a Debian machine, builds Lumvex and runs every test: unit tests, the bundled
# server's tests and the end-to-end tests of the real shell under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
build_dir=${LUMVEX_BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure "$@"
