#!/usr/bin/env bash
# The sanitizer lanes, built with the release's clang (scripts/release.sh) in build folders of their own:
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/): the unit suites and the
#         end-to-end tests on X11;
#   tsan  ThreadSanitizer (build-tsan/): the unit suites, the GTK and libnotify ones included.
# A lane fails on a failed test and on any sanitizer report that any of its processes wrote
# (the shell under test included, whose exit status not every test looks at).
# Usage: scripts/sanitizer-lanes.sh [asan|tsan]...   (default: both, one after the other)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/release.sh

# Not run under the sanitizers, and why: nothing of ours runs in them (the server and package
# tests), the Wayland and real-desktop lanes repeat the X11 one on other desktops, and the
# hostile peer test checks the process's memory growth, which the sanitizers' own bookkeeping
# swamps.
not_run='^(server|package|e2e-.*|hostile_probes)$'

run_lane() {
  local name=$1 sanitize=$2 dir=$3 exclude=$4 e2e=$5
  shift 5
  local started=$SECONDS status=0
  echo "== sanitizer lane $name ($sanitize) in $dir/; not run: $exclude$([ -n "$e2e" ] || echo ', e2e')" >&2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-"$lumvex_clang" \
    -DLUMVEX_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" "$@"
  rm -f "$dir"/sanitizer-reports/report.*
  # The unit suites two at a time, then the end-to-end tests (if any) alone, for their timing.
  ctest --test-dir "$dir" --output-on-failure -j2 -E "$exclude|^e2e$" || status=$?
  if [ -n "$e2e" ]; then ctest --test-dir "$dir" --output-on-failure -R '^e2e$' || status=$?; fi
  local reports=("$dir"/sanitizer-reports/report.*)
  if [ -e "${reports[0]}" ]; then
    for report in "${reports[@]}"; do
      echo "---- $report" >&2
      cat "$report" >&2
    done
    echo "sanitizer lane $name: ${#reports[@]} report(s), above" >&2
    status=1
  fi
  echo "== sanitizer lane $name: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s" >&2
  return $status
}

lanes=("$@")
[ ${#lanes[@]} -gt 0 ] || lanes=(asan tsan)
status=0
for lane in "${lanes[@]}"; do
  case $lane in
    asan) run_lane asan address,undefined build-asan "$not_run" e2e || status=1 ;;
    # The shell itself is not run here: only the unit suites are built.
    tsan) run_lane tsan thread build-tsan "$not_run" "" --target lumvex_unit_tests lumvex_ui_unit_tests \
            || status=1 ;;
    *) echo "unknown lane: $lane (asan or tsan)" >&2; exit 2 ;;
  esac
done
exit $status
