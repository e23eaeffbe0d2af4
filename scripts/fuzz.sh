#!/usr/bin/env bash
# The fuzz targets (libFuzzer, clang-16, with ASan and UBSan), built into build-fuzz/.
#   scripts/fuzz.sh                  every target for LUMVEX_FUZZ_SECONDS (default 40) each, two
#                                    at a time, as the CI step does
#   scripts/fuzz.sh NAME [OPTION]... one target (fuzz/NAME.cpp) with libFuzzer's options, for
#                                    instance: scripts/fuzz.sh navigation -runs=10000000
# Inputs that find new paths are kept in build-fuzz/fuzz/corpus/NAME/ between runs (the committed
# seeds in fuzz/corpus/NAME/ are only read); a failing input is written to build-fuzz/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=build-fuzz
seconds=${LUMVEX_FUZZ_SECONDS:-40}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DLUMVEX_SANITIZE=address,undefined -DLUMVEX_FUZZ=ON -DLUMVEX_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build_dir" --target fuzz_targets

if [ $# -eq 0 ]; then
  exec ctest --test-dir "$build_dir" --output-on-failure -R '^fuzz_' -j2
fi

name=$1
shift
runner=$build_dir/fuzz/run_$name
[ -x "$runner" ] || { echo "no fuzz target $name (see fuzz/*.cpp)" >&2; exit 2; }
exec "$runner" "$@"
