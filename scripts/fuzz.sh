#!/usr/bin/env bash
# The fuzz targets (libFuzzer, the release's clang, with ASan and UBSan), built into build-fuzz/.
#   scripts/fuzz.sh                  every target for LUMVEX_FUZZ_SECONDS (default 40) each, two
#                                    at a time, as the CI step does
#   scripts/fuzz.sh NAME [OPTION]... one target (fuzz/NAME.cpp) with libFuzzer's options, for
#                                    instance: scripts/fuzz.sh navigation -runs=10000000
# Inputs that find new paths are kept in build-fuzz/fuzz/corpus/NAME/ between runs (the committed
# seeds in fuzz/corpus/NAME/ are only read); a failing input is written to build-fuzz/fuzz/findings/.
#
# LUMVEX_FUZZ_SANITIZE=undefined builds with UBSan alone, into build-fuzz-undefined/, for very long
# runs of a slow target: probe_reply, whose every input is a real loopback exchange, runs about
# twice the inputs per processor second without ASan. CI and the default keep ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/release.sh
sanitize=${LUMVEX_FUZZ_SANITIZE:-address,undefined}
case $sanitize in
  address,undefined) build_dir=build-fuzz ;;
  undefined) build_dir=build-fuzz-undefined ;;
  *) echo "LUMVEX_FUZZ_SANITIZE: address,undefined or undefined" >&2; exit 2 ;;
esac
seconds=${LUMVEX_FUZZ_SECONDS:-40}

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-"$lumvex_clang" \
  -DLUMVEX_SANITIZE="$sanitize" -DLUMVEX_FUZZ=ON -DLUMVEX_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build_dir" --target fuzz_targets

if [ $# -eq 0 ]; then
  exec ctest --test-dir "$build_dir" --output-on-failure -R '^fuzz_' -j2
fi

name=$1
shift
runner=$build_dir/fuzz/run_$name
[ -x "$runner" ] || { echo "no fuzz target $name (see fuzz/*.cpp)" >&2; exit 2; }
exec "$runner" "$@"
