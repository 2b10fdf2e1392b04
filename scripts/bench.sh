#!/usr/bin/env bash
# Builds (Release) and runs every benchmark under bench/ with short settings,
# then prints one table of the ratios each measured against its own baseline
# in the same run. Each benchmark's full output stays in <build>/bench/results/.
#
# Usage: scripts/bench.sh          (PYXA_BUILD_DIR picks the build folder, default build/;
#                                   PYXA_BENCH_FULL=1 runs the programs' default sizes)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${PYXA_BUILD_DIR:-$root/build}"
say() { printf '[bench] %s\n' "$*"; }
full="${PYXA_BENCH_FULL:-0}"
short() { ((full)) || printf '%s\n' "$@"; }  # the arguments for a short run

say "building benchmarks (Release) into $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=(pyxa-node pyxa-central pyxa-shift)
for src in "$root"/bench/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j2 --target "${targets[@]}"

results="$build/bench/results"
rm -rf "$results"
mkdir -p "$results"
failed=()
run() {  # name, command...
  local name=$1
  shift
  say "running $name"
  if "$@" >"$results/$name.txt" 2>"$results/$name.err"; then
    cat "$results/$name.txt"
  else
    say "$name failed (exit $?): see $results/$name.err"
    failed+=("$name")
  fi
}

run ws_codec_bench "$build/bench/ws_codec_bench" $(short 3)
run shift_decision_bench "$build/bench/shift_decision_bench" $(short --benchmark_min_time=0.05)
run db_bench "$build/bench/db_bench" $(short 50000 3)
run payload_bench "$build/bench/payload_bench" $(short 3)
run shift_marks_bench "$build/bench/shift_marks_bench"
run shift_login_load_bench "$build/bench/shift_login_load_bench"
run data_forwarding_bench "$build/bench/data_forwarding_bench" $(short 2 3)
run idle_rss "$root/bench/idle_rss.sh" "$build" $(short 5)

python3 - "$results" <<'PY'
import os, re, sys

results = sys.argv[1]
def text(name):
    try:
        with open(os.path.join(results, name + ".txt")) as f:
            return f.read()
    except OSError:
        return ""

rows = []  # name, measured, baseline, ratio, aim
def row(name, measured, baseline, ratio, aim):
    rows.append((name, measured, baseline, "%.2f" % ratio if isinstance(ratio, float) else ratio, aim))

out = text("ws_codec_bench")
for m in re.finditer(r"^(.+?)\s+codec\s+([\d.]+) ms\s+memcpy\s+([\d.]+) ms\s+ratio\s+([\d.]+)\s+\(aim <= (\d+)", out, re.M):
    row("ws codec: " + m[1].strip(), m[2] + " ms", "memcpy " + m[3] + " ms", float(m[4]), "<= " + m[5])

out = text("shift_decision_bench")
times = {m[1]: (float(m[2]), m[3]) for m in re.finditer(r"^(BM_\w+)\s+([\d.]+) (\w+)\s", out, re.M)}
base = times.get("BM_Baseline_Compare")
for name in ("BM_ShouldUseShift", "BM_ShiftLocation"):
    if base and name in times:
        t = times[name]
        row("shift decision: " + name[3:], "%g %s" % t, "compare %g %s" % base, t[0] / base[0], "-")

out = text("db_bench")
m = re.search(r"libpq direct:\s+(\d+) rows/s.*\n(?:.*\n)*?LocalDb frames \(agent\):\s+(\d+) rows/s", out)
r = re.search(r"ratio agent/direct: ([\d.]+)\s+ratio frames\+decoding/direct: ([\d.]+)", out)
if m and r:
    row("db: LocalDb frames vs libpq", m[2] + " rows/s", m[1] + " rows/s", float(r[1]), ">= 0.5")
    row("db: frames + decoding vs libpq", "", m[1] + " rows/s", float(r[2]), "-")
c = re.search(r"through the data channel:\s+(\d+) rows/s", out)
r = re.search(r"ratio channel/direct: ([\d.]+)", out)
if m and c and r:
    row("db: through the data channel vs libpq", c[1] + " rows/s", m[1] + " rows/s", float(r[1]), ">= 0.7")

out = text("payload_bench")
o = re.search(r"pyxa-installer reader\s+([\d.]+) ms", out)
u = re.search(r"unzip \+ sha256sum -c\s+([\d.]+) ms", out)
r = re.search(r"ratio ours / baseline\s+([\d.]+)", out)
if o and u and r:
    row("payload: unpack + verify", o[1] + " ms", "unzip+sha256sum " + u[1] + " ms", float(r[1]), "-")

out = text("shift_marks_bench")
d = re.search(r"libpq directly \+ JSON : median ([\d.]+) ms", out)
s = re.search(r"GET /api/marks \(HTTPS\): median ([\d.]+) ms", out)
r = re.search(r"ratio service/direct\s+: ([\d.]+)x \(aim (<= [\d.]+x)\)", out)
if d and s and r:
    row("shift: GET /api/marks vs libpq", s[1] + " ms", d[1] + " ms", float(r[1]), r[2])

out = text("shift_login_load_bench")
i = re.search(r"idle\s+: p50 [\d.]+ ms, p99 ([\d.]+) ms", out)
l = re.search(r"sign-ins at once\s+: p50 [\d.]+ ms, p99 ([\d.]+) ms", out)
r = re.search(r"ratio loaded/idle p99\s+: ([\d.]+)x \(aim (<= [\d.]+x)\)", out)
if i and l and r:
    row("shift: tasks p99 during sign-ins", l[1] + " ms", "idle " + i[1] + " ms", float(r[1]), r[2])

out = text("data_forwarding_bench")
rates = {m[1].strip(): m[2] for m in re.finditer(r"^(.+?)\s+(\d+) req/s", out, re.M)}
def rate(prefix):
    return next((v + " req/s" for k, v in rates.items() if k.startswith(prefix)), "")
r = re.search(r"forwarded/direct: throughput ([\d.]+), median latency ([\d.]+)x, p99 latency ([\d.]+)x", out)
if r:
    row("forwarding: throughput vs direct", rate("door"), rate("direct") or "direct HTTPS", float(r[1]), "-")
    row("forwarding: median latency vs direct", "", "direct HTTPS", float(r[2]), "-")
    row("forwarding: p99 latency vs direct", "", "direct HTTPS", float(r[3]), "-")
r = re.search(r"agent CPU per forwarded GET: ([\d.]+) us \(origin CPU per direct HTTPS GET: ([\d.]+) us\), ratio ([\d.]+)", out)
if r:
    row("forwarding: agent CPU per GET vs origin's", r[1] + " us", "origin " + r[2] + " us", float(r[3]), "<= 1.5")
p = re.search(r"32 MiB POST echoed: direct median (\d+) ms.*forwarded median (\d+) ms", out)
r = re.search(r"large POST forwarded/direct: time ([\d.]+)x; agent CPU per forwarded 32 MiB POST: median (\d+) ms", out)
if p and r:
    row("forwarding: 32 MiB POST echo time vs direct", p[2] + " ms", "direct " + p[1] + " ms", float(r[1]), "<= 1.5")
    row("forwarding: agent CPU per 32 MiB POST", r[2] + " ms", "", "", "<= 150 ms")
r = re.search(r"one client: direct median ([\d.]+) ms, forwarded median ([\d.]+) ms, added median latency ([-\d.]+) ms", out)
if r:
    row("forwarding: added median latency, one client", r[3] + " ms", "direct " + r[1] + " ms", "-", "<= 0.3 ms")
r = re.search(r"plain HTTP door, small answer: agent CPU median (\d+) ms, CPython base64 of the same bytes median (\d+) ms, ratio ([\d.]+)", out)
if r:
    row("forwarding: agent CPU per 32 MiB plain upload vs CPython base64", r[1] + " ms", "base64 " + r[2] + " ms", float(r[3]), "<= 0.5")
r = re.search(r"(\d+) idle keep-alive connections: agent VmRSS [\d.]+ MiB -> [\d.]+ MiB, ([-\d.]+) KiB per connection.*?p99 ([\d.]+) ms alone, ([\d.]+) ms with them open[^,]*, ratio ([\d.]+)", out)
if r:
    row("door: memory per idle keep-alive connection (%s open)" % r[1], r[2] + " KiB", "", "-", "<= 16 KiB")
    row("door: active client p99 with them open vs alone", r[4] + " ms", "alone " + r[3] + " ms", float(r[5]), "<= 1.5")
r = re.search(r"agent peak VmHWM (\d+) MiB \((\d+) MiB before\), ([\d.]+)x the body \(aim (<= [\d.]+)x\)(?:; growth ([\d.]+)x)?", out)
if r:
    row("agent peak memory, 64 MiB upload", r[1] + " MiB", "body 64 MiB", float(r[3]), r[4])
    if r[5]:
        row("agent memory growth, 64 MiB upload", "%d MiB" % (int(r[1]) - int(r[2])), "body 64 MiB", float(r[5]), "-")
r = re.search(r"redirect/502: throughput ([\d.]+), median latency ([\d.]+)x", out)
if r:
    row("outage: redirect throughput vs 502", rate("302"), rate("502"), float(r[1]), "-")
    row("outage: redirect median latency vs 502", "", "502 answers", float(r[2]), "-")
c = re.search(r"agent CPU per answer: 302 ([\d.]+) us, 502 ([\d.]+) us", out)
if c:
    row("outage: agent CPU per redirect vs per 502", c[1] + " us", c[2] + " us", float(c[1]) / float(c[2]), "<= 1")

out = text("idle_rss")
m = re.search(r"VmRSS ([\d.]+) MiB", out)
if m:
    row("idle pyxa-node resident memory", m[1] + " MiB", "aim 15 MiB", float(m[1]) / 15, "< 1")

head = ("benchmark", "measured", "baseline", "ratio", "aim")
widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(5)]
line = lambda r: "  ".join(str(v).ljust(w) for v, w in zip(r, widths)).rstrip()
print()
print(line(head))
print(line(["-" * w for w in widths]))
for r in rows:
    print(line(r))
PY
if ((${#failed[@]})); then
  say "failed: ${failed[*]}"
  exit 1
fi
