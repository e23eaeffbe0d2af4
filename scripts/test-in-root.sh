#!/usr/bin/env bash
# Builds Lumvex and runs its tests inside a root of another Debian release (scripts/debian-root.sh),
# with that release's compilers, libraries and desktops:
#
#   scripts/test-in-root.sh CODENAME [ctest arguments...]
#
# The root is made on first use (a few minutes) and kept; the build goes to build-CODENAME/ in the
# work tree. By default every CTest test runs, as `scripts/test.sh` runs them on the machine. The
# machine's network stays reachable (the package test installs into a clean root with apt); each
# desktop test makes a private network of its own, as on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
codename=${1:?usage: scripts/test-in-root.sh CODENAME [ctest arguments...]}
shift
started=$SECONDS
root=$(scripts/debian-root.sh dev "$codename")
echo "== $codename root ready in $((SECONDS - started)) s: $root" >&2
export LUMVEX_BUILD_DIR=build-$codename
LUMVEX_ROOT_ENV="LUMVEX_BUILD_DIR CI ${LUMVEX_ROOT_ENV:-}" \
  scripts/debian-root.sh run "$root" --net -- scripts/test.sh "$@" && status=0 || status=$?
echo "== $codename lanes: $([ $status -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s" >&2
exit $status
