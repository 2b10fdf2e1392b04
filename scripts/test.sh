#!/usr/bin/env bash
# The test command: installs what is missing, builds everything with warnings
# as errors, and runs every test. Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PYXA_BUILD_DIR:-$root/build}"

"$root/scripts/install-deps.sh" --browser
if [[ -f "$root/tests/web/package.json" ]]; then
  (cd "$root/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The Windows libraries, built here once per machine (outside the tests'
# time limits); the Windows build then finds them in the cache at once.
"$root/scripts/windows-deps.sh" >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYXA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
