#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (build-fuzz-clang/) and runs
# each one in turn for a bounded time, on a copy of its seed folder in a
# temporary folder. A finding is left in fuzz-findings/<name>/ of the build
# folder and makes the script end with 1.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target names...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${PYXA_FUZZ_BUILD_DIR:-$root/build-fuzz-clang}"
all_targets=(ws_frame ws_handshake proxy_connect zip manifest body_reader settings http_frame)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

# clang and its fuzzer runtime, when missing.
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
if ((${#need[@]})); then
  sudo_cmd=""
  [[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPYXA_BUILD_FUZZ=ON -DPYXA_BUILD_TESTS=OFF -DPYXA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for name in "${targets[@]}"; do
  corpus="$work/$name"
  mkdir -p "$corpus" "$build/fuzz-findings/$name"
  cp "$root/fuzz/seeds/$name/"* "$corpus/"
  [[ -d "$root/fuzz/regressions/$name" ]] && cp "$root/fuzz/regressions/$name/"* "$corpus/" 2>/dev/null || true
  echo "== $name: ${seconds}s"
  if ! ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "$build/fuzz/${name}_fuzz" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name/" 2>"$work/$name.log"; then
    status=1
    echo "!! $name found a fault; input in $build/fuzz-findings/$name/"
  fi
  grep -E "^#[0-9]+[[:space:]]+(DONE|INITED)|^stat::number_of_executed_units|^stat::peak_rss|ERROR|SUMMARY|property failed" \
    "$work/$name.log" | tail -8 || true
  cp "$work/$name.log" "$build/fuzz-findings/$name/last-run.log"
done
exit $status
