#!/usr/bin/env bash
# Resident memory of an idle pyxa-node connected to pyxa-central: both run on
# free ports, the node is left alone for a while after its hello was
# accepted, then its VmRSS (and peak VmHWM) is read from /proc. Aim: below 15 MiB.
# Usage: bench/idle_rss.sh [build folder] [idle seconds]   (defaults: build/, 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build}"
idle="${2:-15}"
work=$(mktemp -d /tmp/pyxa-rss.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
control_port=$(free_port)
data_port=$(free_port)
door_port=$(free_port)
secret=$(openssl rand -hex 24)
umask 077
printf '%s\n' "$secret" >"$work/secret"
cat >"$work/pyxa-node.config.json" <<EOF
{"controlHost":"127.0.0.1","controlPort":$control_port,"dataHost":"127.0.0.1","dataPort":$data_port,
 "nodeSecret":"$secret","localAllowInsecureHttp":true,"localHttpPort":$door_port,"logFile":"pyxa-node.log"}
EOF

"$build/bin/pyxa-central" --control-port "$control_port" --data-port "$data_port" --secret-file "$work/secret" \
  </dev/null >"$work/central.out" 2>&1 &
pids+=($!)
sleep 0.3
"$build/bin/pyxa-node" "$work/pyxa-node.config.json" >"$work/node.out" 2>&1 &
node=$!
pids+=("$node")

for _ in $(seq 100); do
  grep -q "hello accepted: factory" "$work/central.out" && break
  sleep 0.1
done
grep -q "hello accepted: factory" "$work/central.out" || { echo "the node did not connect" >&2; cat "$work/node.out" >&2; exit 1; }
sleep "$idle"

rss_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$node/status")
hwm_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$node/status")
awk -v r="$rss_kib" -v h="$hwm_kib" -v s="$idle" 'BEGIN {
  printf "idle pyxa-node connected to pyxa-central, after %d s: VmRSS %.1f MiB, peak VmHWM %.1f MiB (aim: below 15 MiB)\n", s, r/1024, h/1024 }'
