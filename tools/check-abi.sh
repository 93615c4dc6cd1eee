#!/usr/bin/env bash
# Compares the built library's ABI (exported functions and the types they reach: both classes'
# layouts and the camera-stack table) with the checked-in libabigail baseline.
#   tools/check-abi.sh            check build/default/src/libcamcustomcfg.so
#   tools/check-abi.sh --update   rewrite the baseline after a deliberate ABI change
set -euo pipefail
cd "$(dirname "$0")/.."
library=build/default/src/libcamcustomcfg.so
baseline=abi/libcamcustomcfg.abi
[ -f "$library" ] || { echo "build the default preset first ($library is missing)" >&2; exit 1; }
if [ "${1:-}" = "--update" ]; then
    abidw --no-corpus-path --headers-dir include --drop-private-types "$library" > "$baseline"
    echo "wrote $baseline"
    exit 0
fi
if abidiff --headers-dir2 include --drop-private-types "$baseline" "$library"; then
    echo "ABI matches $baseline"
else
    echo "The ABI differs from $baseline. If the change is deliberate (and the SONAME bumped when" >&2
    echo "it is incompatible), run tools/check-abi.sh --update and commit the new baseline." >&2
    exit 1
fi
