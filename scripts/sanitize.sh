#!/usr/bin/env bash
# The sanitized test run: builds the whole tree with AddressSanitizer and
# UndefinedBehaviorSanitizer (PYXA_SANITIZE) in build-asan and runs the test
# suite there, so the programs the tests start from bin/ are sanitized too.
# Every report, from a test program or from a program it started, is written to
# build-asan/sanitizer-logs/; the run fails when any test fails or any report
# was written. Usage: scripts/sanitize.sh [ctest arguments...]
#
# Not run here: the browser test of the shift page (web_shift_page: Chromium
# driven by Node.js, far too slow on top of a sanitized server) and the Windows
# cross build with its configure checks and Wine runs (installer_windows_build,
# installer_windows_settings, installer_wine_run, service_host_wine: mingw-w64
# binaries, not sanitized, and the Windows libraries this script does not build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PYXA_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${PYXA_JOBS:-$(nproc)}"
excluded='^(web_shift_page|installer_windows_build|installer_windows_settings|installer_wine_run|service_host_wine)$'

# The outage drill drives Chromium through playwright-core, as in the test command.
if [[ -f "$root/tests/web/package.json" && ! -d "$root/tests/web/node_modules" ]]; then
  (cd "$root/tests/web" && npm ci --no-audit --no-fund --loglevel=error)
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPYXA_SANITIZE=ON \
  -DPYXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs"

logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
chmod 1777 "$logs"  # programs may run under another account
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export LSAN_OPTIONS="log_path=$logs/lsan"

status=0
(cd "$build" && ctest --output-on-failure -j"$jobs" -E "$excluded" "$@") || status=$?

shopt -s nullglob
reports=("$logs"/*)
if ((${#reports[@]})); then
  for report in "${reports[@]}"; do
    echo "=== $report"
    cat "$report"
  done
  echo "sanitizer reports: ${#reports[@]}" >&2
  status=1
fi
exit "$status"
