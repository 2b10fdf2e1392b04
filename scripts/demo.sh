#!/usr/bin/env bash
# The main job on this machine: builds everything and runs the factory side
# locally on embedded defaults until Ctrl-C:
#   - a throwaway PostgreSQL 15 cluster (initdb in a temp folder, its own port,
#     started as the `postgres` account when run as root) with the stand-in
#     schema, the shift demo data (demo worker accounts) and the three roles
#     made by the real role tool `db-auto-setup`, whose fresh passwords go into
#     the settings files;
#   - a local certificate for 127.0.0.1 (entry door and shift service);
#   - pyxa-shift, the shift service, on 3200 (another free port when taken);
#   - pyxa-central, the stand-in for the central servers, with a fresh node
#     secret and a small demo page as the origin of workstation requests;
#   - pyxa-node, connected to it, with its entry door on 3100 and the shift
#     service as its shift address.
# Every line the programs print is shown with its source in front. Lines typed
# here go to pyxa-central as commands (see README, "pyxa-central").
# Ctrl-C stops everything and removes the temp folder with the cluster.
#
# Usage: scripts/demo.sh          (PYXA_BUILD_DIR picks the build folder, default build/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${PYXA_BUILD_DIR:-$root/build}"
pgbin=/usr/lib/postgresql/15/bin

say() { printf '[demo] %s\n' "$*"; }

say "installing missing packages"
"$root/scripts/install-deps.sh"

say "building into $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target pyxa-node pyxa-central pyxa-shift db-auto-setup

work=$(mktemp -d /tmp/pyxa-demo.XXXXXX)
chmod 755 "$work"
pids=()
pg_started=0
sleeper=

as_postgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cleanup() {
  trap - INT TERM EXIT
  set +e  # every step below runs, whatever has already ended on its own
  say "stopping"
  # The agent first (it closes its link with 1000), then the stand-in.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -INT "${pids[$i]}" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  # The idle wait below runs in the background, where SIGINT is ignored.
  [[ -n $sleeper ]] && kill "$sleeper" 2>/dev/null
  if ((pg_started)); then as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -m fast -w stop >/dev/null 2>&1; fi
  rm -rf "$work"
  say "stopped; temp folder removed"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
random_text() {  # URL-safe base64 of $1 random bytes, without "="
  openssl rand -base64 "$1" | tr -d '\n=' | tr '+/' '-_'
}

# ---- PostgreSQL --------------------------------------------------------------
pg_port=$(free_port)
mkdir -p "$work/pg"
[[ $(id -u) -eq 0 ]] && chown postgres "$work/pg"
say "PostgreSQL: initdb in $work/pg, port $pg_port"
as_postgres "$pgbin/initdb" -D "$work/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
cat >"$work/pg/hba.conf" <<'EOF'
local all postgres trust
host all postgres 127.0.0.1/32 trust
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
EOF
[[ $(id -u) -eq 0 ]] && chown postgres "$work/pg/hba.conf"
as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
  -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $work/pg -c hba_file=$work/pg/hba.conf" start >/dev/null
pg_started=1

psql_admin() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U postgres "$@"; }
psql_admin -d postgres -c 'CREATE DATABASE pyxa_test' >/dev/null
psql_admin -d pyxa_test -f "$root/tests/fixtures/schema.sql" >/dev/null
psql_admin -d pyxa_test -f "$root/tests/fixtures/shift_demo.sql" >/dev/null
# The roles as the installer makes them: the role tool, run against this
# cluster, prints one JSON object with the two new login passwords.
roles_json=$(PYXA_ADMIN_HOST=127.0.0.1 PYXA_ADMIN_PORT="$pg_port" PYXA_ADMIN_NAME=pyxa_test \
  PYXA_ADMIN_USER=postgres PYXA_ADMIN_PASSWORD='' "$build/bin/db-auto-setup")
json_field() { python3 -c 'import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$roles_json" "$1"; }
app_password=$(json_field appPassword)
migrator_password=$(json_field migrationPassword)
say "PostgreSQL: database pyxa_test with the stand-in schema, the shift demo data and the roles from db-auto-setup"

# ---- settings (readable by their owner only: they hold secrets) -----------------
umask 077
control_port=$(free_port)
data_port=$(free_port)
# The entry door on its usual port when that is free.
port_or_free() {  # $1 when it is free on 127.0.0.1, otherwise any free port
  if python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null; then
    echo "$1"
  else
    free_port
  fi
}
door_port=$(port_or_free 3100)
shift_port=$(port_or_free 3200)
node_secret=$(random_text 32)
mkdir -p "$work/central" "$work/node" "$work/shift"
printf '%s\n' "$node_secret" >"$work/central/node.secret"
python3 - "$work/node/pyxa-node.config.json" <<EOF
import json, sys
config = {
    "controlHost": "127.0.0.1", "controlPort": $control_port,
    "dataHost": "127.0.0.1", "dataPort": $data_port,
    "nodeSecret": "$node_secret",
    "localListenHost": "127.0.0.1", "localHttpPort": $door_port,
    "localTls": {"keyPath": "certs/door-key.pem", "certPath": "certs/door-cert.pem"},
    "shiftAddress": "https://127.0.0.1:$shift_port",
    "logFile": "logs/pyxa-node.log",
    "database": {"host": "127.0.0.1", "port": $pg_port, "name": "pyxa_test",
                 "user": "pyxa_app", "password": "$app_password"},
    "migrationDatabase": {"host": "127.0.0.1", "port": $pg_port, "name": "pyxa_test",
                          "user": "pyxa_migrator", "password": "$migrator_password"},
}
with open(sys.argv[1], "w") as f:
    json.dump(config, f, indent=2)
EOF
python3 - "$work/shift/pyxa-shift.config.json" <<EOF
import json, sys
config = {
    "database": {"host": "127.0.0.1", "port": $pg_port, "name": "pyxa_test",
                 "user": "pyxa_app", "password": "$app_password"},
    "host": "127.0.0.1", "port": $shift_port,
    "tls": {"keyPath": "../node/certs/door-key.pem", "certPath": "../node/certs/door-cert.pem"},
}
with open(sys.argv[1], "w") as f:
    json.dump(config, f, indent=2)
EOF
umask 022

# ---- programs --------------------------------------------------------------------
prefix() { sed -u "s/^/[$1] /"; }

# The entry door's certificate, and a small page standing in for the main
# application's server, which pyxa-central answers workstation requests from.
mkdir -p "$work/node/certs" "$work/origin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$work/node/certs/door-key.pem" -out "$work/node/certs/door-cert.pem" 2>/dev/null
cat >"$work/origin/index.html" <<'EOF'
<!doctype html><meta charset="utf-8"><title>Pyxa</title>
<h1>Pyxa</h1><p>Эта страница пришла через входную дверь узла, канал данных и pyxa-central.</p>
EOF
origin_port=$(free_port)
# Background jobs start with SIGINT ignored; the origin takes it back so that Ctrl-C ends it.
env --default-signal=INT python3 -m http.server "$origin_port" --bind 127.0.0.1 --directory "$work/origin" \
  > >(prefix origin) 2>&1 &
pids+=($!)
export PYXA_CENTRAL_ORIGIN="http://127.0.0.1:$origin_port"

"$build/bin/pyxa-shift" "$work/shift/pyxa-shift.config.json" > >(prefix shift) 2>&1 &
pids+=($!)

mkfifo "$work/central/commands"
exec 3<>"$work/central/commands"   # held open so pyxa-central never sees the end of its input
"$build/bin/pyxa-central" --listen-host 127.0.0.1 --control-port "$control_port" --data-port "$data_port" \
  --factory-code TEST --secret-file "$work/central/node.secret" <&3 > >(prefix central) 2>&1 &
pids+=($!)
sleep 0.5

(cd "$work/node" && exec "$build/bin/pyxa-node" "$work/node/pyxa-node.config.json") > >(prefix node) 2>&1 &
pids+=($!)

say "running:"
say "  workstation page           https://127.0.0.1:$door_port/  (self-signed certificate)"
say "  shift page                 https://127.0.0.1:$shift_port/  sign in: worker@pyxa.local / shift-demo-1"
say "  pyxa-central control side  ws://127.0.0.1:$control_port/wss/control"
say "  pyxa-node log              $work/node/logs/pyxa-node.log"
say "  database                   127.0.0.1:$pg_port pyxa_test"
say "type pyxa-central commands here, e.g.  control window 2030-01-01T00:00:00.000Z  or  control drop;"
say "  collect the shift queue:  data query UPDATE shift_queue SET processed_at = now() WHERE processed_at IS NULL"
say "Ctrl-C stops everything"

# Lines typed on the terminal go to pyxa-central; without a terminal, just wait.
if [[ -t 0 ]]; then
  while IFS= read -r line; do printf '%s\n' "$line" >&3; done
fi
while true; do sleep 3600 & sleeper=$!; wait $sleeper; done
