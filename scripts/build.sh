#!/usr/bin/env bash
# Configures and builds Lumvex into build/ (the runnable bundle is build/bundle/).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${LUMVEX_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir"
