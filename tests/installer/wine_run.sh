#!/usr/bin/env bash
# The whole installation of the Windows test build, under Wine in a fresh
# prefix, as an administrator would run it: Wine's own sc.exe, icacls.exe and
# service manager; stand-ins only for what Wine lacks (PowerShell's
# administrator test and certificate script, the browser). Beside it on this
# machine: a throwaway PostgreSQL with TLS, the stand-in schema and the shift
# demo data, and pyxa-central on 127.0.0.1 port 80, the address and port the
# installer writes for both central servers.
#
# Security (the tests that run only here): a bcrypt.dll planted beside the
# installer and in its working folder is never loaded; a planted
# C:\Pyxa_prod\pyxa.config.json of another owner is skipped; the system
# tools come from System32 (PowerShell's stand-in through the test build's
# setting), never from the search path; administrator rights come from the
# token; the settings files closed to everyone else as far as Wine keeps
# access; a second agent on port 3100 fails.
#
# First the Win32 platform check and the check of the Windows libraries;
# then the installer, twice (the second over the first), each time to the
# summary with both services RUNNING; the agent's control and data hello, its
# heartbeat with Windows load figures, a workstation request through its
# entry door answered by pyxa-central; the shift service's sign-in and page;
# every connection to PostgreSQL over TLS; `sc stop` of each service ends it
# and its child.
#
# It runs in a network namespace of its own when it can make one (ports 80,
# 3100 and 3200 are then its own); otherwise those ports must be free here.
#   wine_run.sh <Linux build folder>      (the Windows build is <it>/windows)
set -euo pipefail
build=$(cd "$1" && pwd)
winbuild=$build/windows
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

# In the namespace the script runs as a child of unshare, which hands it a
# TERM should unshare itself be ended (a test time-out): the clean-up runs.
if [[ -z ${PYXA_WINE_RUN_NETNS:-} ]] && [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec env PYXA_WINE_RUN_NETNS=1 unshare -n --fork --kill-child=TERM -- "$0" "$@"
fi
if [[ -n ${PYXA_WINE_RUN_NETNS:-} ]]; then
  ip link set lo up
fi

started=$(date +%s)
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)
server=/usr/lib/wine/wineserver
[[ -x $server ]] || server=$(command -v wineserver)
pgbin=/usr/lib/postgresql/15/bin

work=$(mktemp -d /tmp/pyxa-wine-run.XXXXXX)
chmod 755 "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
pids=()
pg_started=0
as_postgres() {
  if [[ $(id -u) -eq 0 ]]; then runuser -u postgres -- "$@"; else "$@"; fi
}
# Everything started here ends, whatever way the script ends. The prefix goes
# only after its wine server has ended (it writes there).
cleanup() {
  local rc=$?
  set +e
  "$server" -k >/dev/null 2>&1
  "$server" -w >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if ((pg_started)); then as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  for f in "$work"/install*.txt "$work/central.txt" "$work"/prefix/drive_c/ProgramData/Pyxa/Factory/logs/*.log; do
    [[ -f $f ]] && { echo "--- ${f#"$work"/}"; tail -n 60 "$f"; }
  done
  exit 1
}
step() { echo "[$(($(date +%s) - started)) s] $*"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
port_free() { python3 -c 'import socket, sys; socket.socket().bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null; }
# wait_for <file> <extended regex> [count] [seconds]: until the file holds count matching lines.
wait_for() {
  local file=$1 pattern=$2 count=${3:-1} limit=${4:-60} i
  for ((i = 0; i < limit * 5; i++)); do
    (($(grep -cE -- "$pattern" "$file" 2>/dev/null || true) >= count)) && return 0
    sleep 0.2
  done
  return 1
}
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
# Wine's own sc.exe by its full path: the search path holds a stand-in that
# must never run.
sc() { "$wine" 'C:\windows\system32\sc.exe' "$@" </dev/null 2>/dev/null | tr -d '\r'; }

if [[ -z ${PYXA_WINE_RUN_NETNS:-} ]]; then
  for port in 80 3100 3200; do
    port_free "$port" ||
      fail "no network namespace of its own, and port $port cannot be had here (taken, or 80 without root)"
  done
fi

# ---- Windows build checks ----------------------------------------------------------
# The prefix is made and left to settle first (wineserver -w waits until its
# server has ended), so the first program's run is not also Wine's set-up.
# A set-up that fails is tried once more, with Wine's own messages shown.
step "Wine prefix"
if ! "$wine" wineboot -i </dev/null >"$work/boot.txt" 2>&1; then
  "$server" -w >/dev/null 2>&1 || true
  WINEDEBUG=err+all "$wine" wineboot -i </dev/null >"$work/boot.txt" 2>&1 || { cat "$work/boot.txt"; fail "wine prefix"; }
fi
"$server" -w >/dev/null 2>&1 || true
# One persistent server from here on: the service manager and the services
# outlive each program run from this side.
"$server" -p

rc=0
"$wine" "$winbuild/bin/pyxa-platform-check.exe" </dev/null >"$work/check.txt" 2>&1 || rc=$?
cat "$work/check.txt"
[[ $rc -eq 0 ]] && grep -q '^Проверка платформы: пройдена$' "$work/check.txt" || fail "platform check (exit code $rc)"
"$wine" "$winbuild/bin/pyxa-libraries-check.exe" </dev/null >"$work/check.txt" 2>&1 || rc=$?
cat "$work/check.txt"
[[ $rc -eq 0 ]] && grep -q '^Проверка библиотек: пройдена$' "$work/check.txt" || fail "libraries check (exit code $rc)"

# ---- PostgreSQL with TLS, the stand-in schema and the demo data ----------------------
step "PostgreSQL"
pg_port=$(free_port)
mkdir -p "$work/pg"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
  -keyout "$work/pg/server.key" -out "$work/pg/server.crt" 2>/dev/null
chmod 600 "$work/pg/server.key"
[[ $(id -u) -eq 0 ]] && chown -R postgres "$work/pg"
as_postgres "$pgbin/initdb" -D "$work/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
as_postgres tee -a "$work/pg/data/postgresql.conf" >/dev/null <<EOF
port = $pg_port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$work/pg'
ssl = on
ssl_cert_file = '$work/pg/server.crt'
ssl_key_file = '$work/pg/server.key'
log_connections = on
log_line_prefix = '%h '
EOF
as_postgres tee "$work/pg/data/pg_hba.conf" >/dev/null <<'EOF'
local all all trust
host all all 127.0.0.1/32 scram-sha-256
EOF
as_postgres "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 start >/dev/null
pg_started=1
psql_admin() { psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$work/pg" -p "$pg_port" -U postgres "$@"; }
admin_password=$(openssl rand -hex 16)
psql_admin -d postgres -c "ALTER ROLE postgres PASSWORD '$admin_password'" -c 'CREATE DATABASE pyxa_test'
psql_admin -d pyxa_test -f "$source_dir/tests/fixtures/schema.sql" >/dev/null
psql_admin -d pyxa_test -f "$source_dir/tests/fixtures/shift_demo.sql" >/dev/null

# ---- pyxa-central on 127.0.0.1:80, with a small origin behind its data side ----------
step "pyxa-central"
secret=$(sed -n 's/^PYXA_NODE_SECRET:[A-Z]*=\(.\+\)$/\1/p; s/^PYXA_DRAWN_NODE_SECRET:[A-Z]*=\(.\+\)$/\1/p' \
  "$winbuild/CMakeCache.txt" | head -n 1)
[[ ${#secret} -eq 43 ]] || fail "no node secret in the Windows build's cache"
(umask 077 && printf '%s\n' "$secret" >"$work/central.secret")
python3 "$source_dir/tests/integration/peers/data_origin.py" 0 >"$work/origin.txt" 2>&1 &
pids+=($!)
wait_for "$work/origin.txt" '^port [0-9]+' 1 10 || fail "origin did not start"
origin_port=$(sed -n 's/^port \([0-9]*\).*/\1/p' "$work/origin.txt")
mkfifo "$work/central.in"
exec 3<>"$work/central.in"  # held open: pyxa-central never sees the end of its input
PYXA_CENTRAL_ORIGIN="http://127.0.0.1:$origin_port" "$build/bin/pyxa-central" --listen-host 127.0.0.1 \
  --control-port 80 --data-port 80 --factory-code TEST --secret-file "$work/central.secret" \
  <&3 >"$work/central.txt" 2>&1 &
pids+=($!)
wait_for "$work/central.txt" 'data listening on 127.0.0.1:80 beside control' 1 10 || fail "pyxa-central did not start"

# ---- the machine the installer finds ---------------------------------------------
# The main application's settings, where its installation keeps them; the
# stand-in for PowerShell in the folder the test build takes system tools
# from (PYXA_TEST_TOOLS_DIR; sc.exe and icacls.exe stay Wine's own from
# System32), recording stand-ins under all three names first on the search
# path (never to be run: tools are not looked up there), and Edge.
drive_c=$WINEPREFIX/drive_c
mkdir -p "$work/kit" "$work/cwd" "$work/tools" "$work/path" "$work/log" "$drive_c/ProgramData/Pyxa" \
  "$drive_c/Program Files/Microsoft/Edge/Application"
cp "$winbuild/bin/pyxa-installer-TEST.exe" "$work/kit/"
cp "$winbuild/bin/pyxa-standin.exe" "$work/tools/powershell.exe"
for tool in powershell.exe sc.exe icacls.exe; do cp "$winbuild/bin/pyxa-standin.exe" "$work/path/$tool"; done
cp "$winbuild/bin/pyxa-standin.exe" "$drive_c/Program Files/Microsoft/Edge/Application/msedge.exe"
cp "$winbuild/bin/pyxa-standin.exe" "$work/tools/pyxa-sddl.exe"
printf '{"factory":{"code":"TEST"},"database":{"host":"127.0.0.1","port":%s,"name":"pyxa_test","user":"postgres","password":"%s"}}' \
  "$pg_port" "$admin_password" >"$drive_c/ProgramData/Pyxa/pyxa.config.json"
export WINEPATH="$(winpath "$work/path")" PYXA_TEST_TOOLS_DIR="$(winpath "$work/tools")" \
  PYXA_STANDIN_LOG="$(winpath "$work/log")"

# A planted installation settings file where any user may create a folder,
# owned by a plain account (Wine tells owners apart by the Unix owner of the
# file: one other than Wine's own user is not Wine's user). It names a
# database of the attacker's; the installer must skip it and say why.
planted_settings=0
if [[ $(id -u) -eq 0 ]]; then
  mkdir -p "$drive_c/Pyxa_prod"
  printf '{"factory":{"code":"TEST"},"database":{"host":"192.0.2.1","port":5432,"name":"pyxa_test","user":"planted","password":"x"}}' \
    >"$drive_c/Pyxa_prod/pyxa.config.json"
  chown -R 65534:65534 "$drive_c/Pyxa_prod"
  planted_settings=1
else
  echo "not root: no planted C:\Pyxa_prod\pyxa.config.json of another owner (the skip is proved on Linux only)"
fi

# A bcrypt.dll that announces itself, beside the installer and in its working
# folder, with Wine told to prefer a native bcrypt.dll wherever it finds one.
# First proof that it would be loaded from there by a program whose search is
# not restricted to System32.
planted_mark=$work/planted-dll-loaded.txt
cp "$winbuild/planted/bcrypt.dll" "$work/kit/bcrypt.dll"
cp "$winbuild/planted/bcrypt.dll" "$work/cwd/bcrypt.dll"
cp "$winbuild/bin/pyxa-standin.exe" "$work/kit/pyxa-load-check.exe"
planted_env=(WINEDLLOVERRIDES="$WINEDLLOVERRIDES;bcrypt=n,b" PYXA_PLANTED_MARK="$(winpath "$planted_mark")")
(cd "$work/cwd" && env "${planted_env[@]}" "$wine" "$work/kit/pyxa-load-check.exe" bcrypt.dll </dev/null >/dev/null 2>&1) ||
  fail "the planted bcrypt.dll was not loaded from the program's folder by a program that searches there"
grep -q 'pyxa-load-check.exe' "$planted_mark" || fail "the planted bcrypt.dll did not announce itself"
rm -f "$planted_mark"

# The prefix's own services are started by its service manager at its start,
# holding the service database meanwhile; an administrator's machine is long
# past that. A throwaway service is started until the database is free.
sc create PyxaWarmup binPath= "\"$(winpath "$winbuild/bin/PyxaService.exe")\" --service PyxaWarmup" >/dev/null
for _ in $(seq 1 120); do
  [[ $(sc start PyxaWarmup) == *STATE* ]] && break
  sleep 0.5
done
sc delete PyxaWarmup >/dev/null

install_folder="$drive_c/Program Files/Pyxa/Factory"
logs="$drive_c/ProgramData/Pyxa/Factory/logs"
cert_pem=$work/local-cert.pem
rule=$(printf '=%.0s' $(seq 1 76))
expected_output() {
  cat <<EOF
$rule
 PYXA — УСТАНОВКА
 Версия: Pyxa_309
 Никаких кодов подключения и технических настроек вводить не нужно.
$rule
Найдена тестовая база: pyxa_test
Настройки: C:\\ProgramData\\Pyxa\\pyxa.config.json
[1/13] Остановка служб Pyxa
[2/13] Распаковка
[3/13] Проверка целостности
[4/13] Замена файлов установки
[5/13] Роли PostgreSQL
[6/13] Сертификат HTTPS
[7/13] Настройки Pyxa Node
[8/13] Настройки Pyxa Shift
[9/13] Доступ к настройкам Pyxa Node
[10/13] Доступ к настройкам Pyxa Shift
[11/13] Служба Pyxa Node
[12/13] Служба Pyxa Shift
[13/13] Значок Pyxa
$rule
 ГОТОВО
 Pyxa Node:  RUNNING
 Pyxa Shift: RUNNING
 Значок Pyxa создан на рабочем столе и в меню Пуск.
 Открытие: почта + временный пароль, затем свой пароль.
 Встроенные роли берутся из базы pyxa_test и установщиком не изменяются.
$rule
EOF
}

# Processes still alive (not zombies) whose command line begins with the text.
# (The text goes through the environment: awk -v would read its backslashes.)
# Processes of this run's prefix whose command line starts with $1 (other
# Wine runs on the machine, with prefixes of their own, are not counted).
running() {
  local pid n=0 state
  for pid in /proc/[0-9]*; do
    state=$(awk '/^State:/ { print $2 }' "$pid/status" 2>/dev/null) || continue
    [[ -n $state && $state != Z ]] || continue
    [[ $(tr '\0' ' ' <"$pid/cmdline" 2>/dev/null) == "$1"* ]] || continue
    tr '\0' '\n' <"$pid/environ" 2>/dev/null | grep -qxF -- "WINEPREFIX=$WINEPREFIX" || continue
    n=$((n + 1))
  done
  echo "$n"
}
node_exe='C:\Program Files\Pyxa\Factory\pyxa-node\pyxa-node.exe'
shift_exe='C:\Program Files\Pyxa\Factory\pyxa-shift\pyxa-shift.exe'

# A service's registration as Wine's registry holds it: binPath, names, start.
check_registration() {
  local name=$1 display=$2 component=$3 file="$work/$1.reg"
  "$wine" reg export "HKLM\\System\\CurrentControlSet\\Services\\$name" "$(winpath "$file")" /y </dev/null >/dev/null 2>&1 ||
    fail "registration of $name"
  python3 - "$file" "$name" "$display" "$component" <<'EOF' || fail "registration of $name"
import re, sys
path, name, display, component = sys.argv[1:]
values = {}
for m in re.finditer(r'^"([^"]+)"=(?:"((?:[^"\\]|\\.)*)"|dword:([0-9a-f]{8}))$', open(path, encoding="utf-16").read(), re.M):
    values[m.group(1)] = re.sub(r"\\(.)", r"\1", m.group(2)) if m.group(2) is not None else int(m.group(3), 16)
folder = "C:\\Program Files\\Pyxa\\Factory\\"
image = '"%sPyxaService.exe" --service %s --node "%s%s\\%s.exe" --script "%s%s\\%s.config.json" --log ' \
    '"C:\\ProgramData\\Pyxa\\Factory\\logs\\%s-service.log"' % (
        folder, name, folder, component, component, folder, component, component, component)
expected = {"ImagePath": image, "DisplayName": display, "Description": display + " — компонент Pyxa", "Start": 2,
            "Type": 0x10}
for key, value in expected.items():
    assert values.get(key) == value, (key, values.get(key), value)
EOF
}

run_installer() {  # run_installer <n>
  local n=$1 rc=0 skipped
  step "installer run $n"
  (cd "$work/cwd" && env "${planted_env[@]}" "$wine" "$work/kit/pyxa-installer-TEST.exe" </dev/null \
    >"$work/install$n.txt" 2>"$work/install$n.err") || rc=$?
  [[ $rc -eq 0 ]] || fail "installer run $n: exit code $rc"
  [[ ! -e $planted_mark ]] || fail "installer run $n: the planted bcrypt.dll was loaded by $(cat "$planted_mark")"
  # The planted settings file is skipped with its reason, the genuine one taken.
  skipped='^Пропущен C:\\Pyxa_prod\\pyxa\.config\.json: владелец C:\\Pyxa_prod\\pyxa\.config\.json — S-1-[0-9-]+, а не SYSTEM, Администраторы или TrustedInstaller$'
  if ((planted_settings)); then
    grep -qE "$skipped" "$work/install$n.txt" || fail "installer run $n: the planted settings file was not skipped"
    grep -m1 -E "$skipped" "$work/install$n.txt"
  fi
  diff <(expected_output) <(grep -vE "$skipped" "$work/install$n.txt") || fail "installer run $n: output"
  # Administrator rights were asked of the token, not of PowerShell; no tool
  # was taken from the search path.
  grep -qE 'IsInRole|Start-Process' "$work/log/powershell.exe.log" && fail "installer run $n: PowerShell asked for rights"
  for tool in sc.exe icacls.exe; do
    [[ ! -e $work/log/$tool.log ]] || fail "installer run $n: $tool taken from the search path"
  done
  [[ $(running "$node_exe") -eq 1 && $(running "$shift_exe") -eq 1 ]] ||
    fail "installer run $n: not one agent and one shift service ($(running "$node_exe"), $(running "$shift_exe"))"
  openssl x509 -inform DER -in "$drive_c/ProgramData/Pyxa/Factory/certs/Pyxa_Local_Certificate.cer" -out "$cert_pem" ||
    fail "installer run $n: no certificate file"
  grep -q -- '--app=https://127.0.0.1:3100/index.html' "$work/log/msedge.exe.log" || fail "browser not opened"
  check_registration PyxaNode "Pyxa Node" pyxa-node
  check_registration PyxaShift "Pyxa Shift" pyxa-shift
  # The new files took the old folder's place; neither is left beside it.
  [[ ! -e "$install_folder.new" && ! -e "$install_folder.old" ]] || fail "installer run $n: a staging folder is left"
  # The run's log: the console's lines with time stamps, the tools' command
  # lines with their exit codes, the exit code; no pass phrase.
  local log="$logs/pyxa-installer.log"
  tail -n 1 "$log" | grep -qE '^[0-9-]{10} [0-9:.]{12}Z код завершения 0'$'\r''?$' || fail "installer run $n: install log end"
  grep -qE 'Z запуск C:\\windows\\system32\\sc\.exe query(ex)? PyxaNode: exit code [0-9]+' "$log" ||
    fail "installer run $n: no sc.exe line in the install log"
  grep -qE 'Z этап Распаковка: [0-9]+ мс' "$log" || fail "installer run $n: no stage duration in the install log"
  [[ $(ls "$logs"/pyxa-installer*.log | wc -l) -eq $n ]] || fail "installer run $n: install logs kept"
}

# The <n>th hello of the agent (one per installer run) and the first
# heartbeat on its connection (the process's second load reading, so every
# figure is there): fields and load figures.
check_telemetry() {
  local n=$1 id
  wait_for "$work/central.txt" 'control #[0-9]+ hello accepted: factory TEST' "$n" 60 || fail "no control hello $n"
  wait_for "$work/central.txt" 'data #[0-9]+ hello accepted \(node version "1.0.0"\)' "$n" 60 || fail "no data hello $n"
  id=$(sed -n 's/^pyxa-central: control #\([0-9]*\) hello accepted.*/\1/p' "$work/central.txt" | sed -n "${n}p")
  wait_for "$work/central.txt" "control #$id received heartbeat " 1 30 || fail "no heartbeat on control #$id"
  python3 - "$work/central.txt" "$id" <<'EOF' || fail "hello or heartbeat of control #$id"
import json, sys
prefix = "pyxa-central: control #%s received " % sys.argv[2]
frames = {}
for line in open(sys.argv[1], encoding="utf-8"):
    if line.startswith(prefix):
        kind, _, text = line[len(prefix):].partition(" ")
        frames.setdefault(kind, []).append(json.loads(text))
hello, beat = frames["hello"][0], frames["heartbeat"][0]
assert list(hello) == ["type", "secret", "nodeVersion", "nodeDbVersion", "schemaVersion", "dbConnected",
                       "localTlsExpiresAt", "localInsecureHttp", "systemLoad"], list(hello)
assert hello["secret"] == "***" and hello["nodeVersion"] == "1.0.0", hello
assert hello["schemaVersion"] == 42 and hello["dbConnected"] is True, hello
# HTTPS from the PFX alone: no certificate file whose expiry the agent reads.
assert hello["localTlsExpiresAt"] is None and hello["localInsecureHttp"] is False, hello
total = int(open("/proc/meminfo").read().split()[1]) // 1024
load = beat["systemLoad"]
assert 0 <= load["cpuPct"] <= 100 and 0 < load["ramPct"] <= 100, load
assert abs(load["ramTotalMb"] - total) <= total // 10 and 0 < load["ramUsedMb"] <= load["ramTotalMb"], load
print("heartbeat on control #%s: %s" % (sys.argv[2], json.dumps(load)))
EOF
}

# A workstation's request at the entry door, over HTTPS with the installer's
# certificate, answered by pyxa-central's origin through the data channel.
check_door() {
  local tag=$1 body
  for host in 127.0.0.1 localhost; do
    body=$(curl -sS --max-time 30 --cacert "$cert_pem" "https://$host:3100/fast?tag=$tag") ||
      fail "entry door at $host"
    [[ $body == "tag:$tag" ]] || fail "entry door at $host answered: $body"
  done
}

# The shift service: a demo worker signs in; the page is the one carried.
check_shift() {
  local reply
  reply=$(curl -sS --max-time 30 --cacert "$cert_pem" -H 'content-type: application/json' \
    -d '{"login":"worker@pyxa.local","password":"shift-demo-1"}' https://127.0.0.1:3200/api/login) ||
    fail "shift sign-in"
  python3 -c 'import json, sys; r = json.loads(sys.argv[1]); assert r["success"] is True and len(r["token"]) == 43, r' \
    "$reply" || fail "shift sign-in answered: $reply"
  curl -sS --max-time 30 --cacert "$cert_pem" -o "$work/page.html" https://127.0.0.1:3200/ || fail "shift page"
  cmp -s "$work/page.html" "$source_dir/pyxa-shift/public/index.html" || fail "shift page differs from the carried one"
}

# Every connection that reached PostgreSQL over the network came with TLS:
# those in the server's log (the role tool's among them) and the open ones.
check_database_tls() {
  local lines plain open
  lines=$(grep -c '^127\.0\.0\.1 LOG:  connection authorized:' "$work/pg/server.log" || true)
  plain=$(grep '^127\.0\.0\.1 LOG:  connection authorized:' "$work/pg/server.log" | grep -vc 'SSL enabled' || true)
  [[ $plain -eq 0 ]] || fail "$plain connection(s) to PostgreSQL without TLS"
  grep -q '^127\.0\.0\.1 LOG:  connection authorized: user=postgres database=pyxa_test application_name=pyxa-db-tools SSL enabled' \
    "$work/pg/server.log" || fail "the role tool's connection"
  open=$(psql_admin -d postgres -c "SELECT count(*) FILTER (WHERE s.ssl), count(*) FROM pg_stat_ssl s
    JOIN pg_stat_activity a USING (pid) WHERE a.usename = 'pyxa_app' AND a.client_addr IS NOT NULL")
  [[ ${open%%|*} -gt 0 && ${open%%|*} == "${open#*|}" ]] || fail "open pyxa_app connections with TLS|all: $open"
  echo "PostgreSQL: $lines connection(s) from the network, every one over TLS"
}

# sc stop <service>: the service STOPPED, its host and its child gone, its port closed.
check_stop() {
  local name=$1 exe=$2 port=$3 state= host="C:\Program Files\Pyxa\Factory\PyxaService.exe --service $1 "
  sc stop "$name" >/dev/null
  for _ in $(seq 1 50); do
    state=$(sc query "$name" | awk '/STATE/ {print $4}')
    [[ $state == STOPPED && $(running "$exe") -eq 0 && $(running "$host") -eq 0 ]] && break
    sleep 0.2
  done
  [[ $state == STOPPED ]] || fail "sc stop $name: state $state"
  [[ $(running "$exe") -eq 0 ]] || fail "sc stop $name: its child still runs"
  [[ $(running "$host") -eq 0 ]] || fail "sc stop $name: its host still runs"
  if curl -s --max-time 5 -o /dev/null "https://127.0.0.1:$port/"; [[ $? -ne 7 ]]; then
    fail "sc stop $name: port $port still answers"
  fi
}

run_installer 1
check_telemetry 1
check_door first
check_shift
# A setting of the installed files, read from this side (Wine keeps no ACLs).
setting() {
  python3 -c 'import functools, json, sys; print(functools.reduce(lambda v, k: v[k], sys.argv[2:], json.load(open(sys.argv[1]))))' "$@"
}
node_settings="$install_folder/pyxa-node/pyxa-node.config.json"
passphrase=$(setting "$node_settings" localTls pfxPassphrase)
[[ ${#passphrase} -eq 32 && $(setting "$install_folder/pyxa-shift/pyxa-shift.config.json" tls pfxPassphrase) == "$passphrase" ]] ||
  fail "the pass phrase in the settings files"
grep -qF -- "$passphrase" "$work/log/powershell.exe.log" && fail "the pass phrase stood on a command line"
memory=$(ps -eo rss=,args= | P=$node_exe awk '{ r = $1; sub(/^ *[0-9]+ +/, ""); if (index($0, ENVIRON["P"]) == 1) print r }')
echo "pyxa-node.exe under Wine: resident memory $memory KiB"

# The second run over the first, with both services running: they are
# stopped, replaced (their files too) and run again with new passwords. It
# keeps the certificate (five years left) and what an administrator added to
# a settings file.
certificate_scripts=$(grep -o New-SelfSignedCertificate "$work/log/powershell.exe.log" | wc -l)
python3 -c 'import json, sys
settings = json.load(open(sys.argv[1], encoding="utf-8"))
settings["proxy"]["note"] = "added by the administrator"
json.dump(settings, open(sys.argv[1], "w", encoding="utf-8"))' "$node_settings" || fail "settings file by hand"
run_installer 2
[[ $(setting "$node_settings" localTls pfxPassphrase) == "$passphrase" ]] || fail "the second run made a new certificate"
[[ $(grep -o New-SelfSignedCertificate "$work/log/powershell.exe.log" | wc -l) -eq $certificate_scripts ]] ||
  fail "the second run ran the certificate script"
[[ $(setting "$node_settings" proxy note) == "added by the administrator" ]] || fail "the administrator's setting was lost"
grep -q '\[wrapper\] stop requested' "$logs/pyxa-node-service.log" || fail "agent not stopped by the second run"
grep -q '\[wrapper\] stop requested' "$logs/pyxa-shift-service.log" || fail "shift service not stopped by the second run"
check_telemetry 2
check_door second
check_shift

# What Wine keeps of the descriptor a secret file is created with. Wine 8
# keeps no access list: it turns the one a file is created with into Unix
# mode bits and reads those back as entries for SYSTEM, the owner and
# Everyone. So what it can show is that both settings files grant nothing to
# anyone but SYSTEM, the Administrators and their owner. (Folders it makes
# with its usual mode whatever list they are given, and it passes nothing
# on to the files made in them: the data folders and the PFX are proved
# through the platform layer on Linux only.)
step "settings files as Wine keeps them"
for path in 'C:\Program Files\Pyxa\Factory\pyxa-node\pyxa-node.config.json' \
  'C:\Program Files\Pyxa\Factory\pyxa-shift\pyxa-shift.config.json'; do
  descriptor=$("$wine" "$work/tools/pyxa-sddl.exe" "$path" </dev/null 2>/dev/null | tr -d '\r')
  echo "$path: $descriptor"
  python3 - "$descriptor" <<'EOF' || fail "$path: descriptor $descriptor"
import re, sys
descriptor = sys.argv[1]
owner = re.match(r"O:([^D]+)D:", descriptor).group(1)
entries = re.findall(r"\(A;[A-Z]*;([A-Za-z0-9]+);;;([A-Za-z0-9-]+)\)", descriptor)
assert entries and descriptor.count("(") == len(entries), descriptor
others = [(rights, sid) for rights, sid in entries if sid not in ("SY", "BA", owner)]
assert not others, others
EOF
done

# A second agent on the running agent's port: it fails at once and says so
# (its channels pointed at a closed port, so pyxa-central never sees it).
step "second listener on 3100"
python3 - "$node_settings" "$work/second.json" <<'EOF'
import json, sys
settings = json.load(open(sys.argv[1], encoding="utf-8"))
settings.update(controlPort=9, dataPort=9, logFile="second.log")
json.dump(settings, open(sys.argv[2], "w", encoding="utf-8"))
EOF
rc=0
timeout 60 "$wine" "$install_folder/pyxa-node/pyxa-node.exe" "$(winpath "$work/second.json")" </dev/null \
  >"$work/second.txt" 2>&1 || rc=$?
[[ $rc -eq 1 ]] && grep -q 'входная дверь не открылась на 127.0.0.1:3100 — порт уже занят другой программой' "$work/second.txt" ||
  { cat "$work/second.txt"; fail "a second listener on 3100: exit code $rc"; }
grep -m1 'входная дверь не открылась' "$work/second.txt"
check_door third

# The role check tool with the two logins the installer wrote.
step "db-check.exe"
db_check_env=()
for group in APP:database MIG:migrationDatabase; do
  for key in host port name user password; do
    db_check_env+=("PYXA_${group%%:*}_${key^^}=$(setting "$node_settings" "${group#*:}" "$key")")
  done
done
checked=$(env "${db_check_env[@]}" "$wine" "$install_folder/db-check.exe" </dev/null 2>&1 | tr -d '\r') ||
  fail "db-check.exe: $checked"
[[ $checked == '{"ok":true,"app":"pyxa_app","migration":"pyxa_migrator"}' ]] || fail "db-check.exe: $checked"
check_database_tls

step "sc stop"
check_stop PyxaShift "$shift_exe" 3200
check_stop PyxaNode "$node_exe" 3100
wait_for "$work/central.txt" 'control #2 (closed|error)' 1 20 || fail "pyxa-central did not see the agent go"

step "wine run passed"
