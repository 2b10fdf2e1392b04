#!/usr/bin/env bash
# The Windows build of the service host under Wine's own service manager:
# from a console it answers 1063; registered with Wine's sc.exe it starts,
# runs its child, logs, and reports the child's end or a stop as Windows would.
# Usage: wine_service_test.sh <PyxaService.exe> <service_child.exe>
set -uo pipefail
host_exe=$1
child_exe=$2
wine=${PYXA_WINE64:-/usr/lib/wine/wine64}
wineserver=${PYXA_WINESERVER:-/usr/lib/wine/wineserver}

work=$(mktemp -d /tmp/pyxa-wine-XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
unset DISPLAY
mkdir -p "$WINEPREFIX"
cleanup() {
  "$wineserver" -k >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix is made and left to settle first (wineserver -w waits until its
# server has ended); then one persistent server, so the service manager and
# its services outlive each sc.exe call.
"$wine" wineboot -i </dev/null >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p </dev/null >/dev/null 2>&1
cp "$host_exe" "$work/PyxaService.exe"
cp "$child_exe" "$work/child.exe"

passed=0
failed=0
check() {  # check <label> <command...>
  local label=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $label"
  fi
}
win() { local p=${1//\//\\}; echo "Z:$p"; }
sc() { "$wine" sc "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# Starts a service; retried while the service database is locked (1055),
# as it is while the freshly booted prefix still starts its own services.
start() {
  for _ in $(seq 1 60); do
    sc start "$1" | grep -q STATE && return 0
    sleep 0.5
  done
  return 1
}

# Prints "<state> <win32 exit code>" of a service, e.g. "4 0".
status_of() {
  sc query "$1" | awk '/STATE/ {s=$3} /WIN32_EXIT_CODE/ {e=$3} END {print s, e}'
}
# Waits until the service reaches <state>; prints its status as first seen.
wait_state() {
  local name=$1 state=$2 s
  for _ in $(seq 1 40); do
    s=$(status_of "$name")
    if [[ ${s%% *} == "$state" ]]; then
      echo "$s"
      return 0
    fi
    sleep 0.1
  done
  echo "timeout: $s"
  return 1
}
has_host_line() { [[ -f $1 ]] && grep -qaE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \[wrapper\] $2"$'\r$' "$1"; }
# The child's C runtime writes its line ends as CR LF on Windows.
has_child_line() { [[ -f $1 ]] && tr -d '\r' <"$1" | grep -qaxF -- "$2"; }

# --- services -------------------------------------------------------------------
# register <name> <child script lines...>: a service whose child runs the lines.
register() {
  local name=$1
  shift
  mkdir -p "$work/$name/component"
  printf '%s\n' "$@" >"$work/$name/component/settings.txt"
  local node=${NODE_OVERRIDE:-$(win "$work/child.exe")}
  sc create "$name" binPath= "\"$(win "$work/PyxaService.exe")\" --service $name --node \"$node\" --script \"$(win "$work/$name/component/settings.txt")\" --log \"$(win "$work/$name/logs/service.log")\"" >/dev/null
}

register PyxaStop "out ready" "cwd" "hang"
check "stop: started" start PyxaStop
check "stop: RUNNING" wait_state PyxaStop 4 >/dev/null
log="$work/PyxaStop/logs/service.log"
for _ in $(seq 1 50); do has_child_line "$log" ready && break; sleep 0.1; done
check "stop: started line" has_host_line "$log" "service started; child pid=[0-9]+"
check "stop: child output" has_child_line "$log" "ready"
check "stop: child working directory" has_child_line "$log" "cwd=$(win "$work/PyxaStop/component")"
sc stop PyxaStop >/dev/null
s=$(wait_state PyxaStop 1)
check "stop: STOPPED with exit code 0 (got $s)" test "$s" == "1 0"
check "stop: stop requested line" has_host_line "$log" "stop requested"
check "stop: no child exited line" bash -c "! grep -q 'child exited' '$log'"

register PyxaFail "out bye" "exit 1"
check "child exit 1: started" start PyxaFail
s=$(wait_state PyxaFail 1)
check "child exit 1: STOPPED with exit code 1 (got $s)" test "$s" == "1 1"
log="$work/PyxaFail/logs/service.log"
check "child exit 1: child output" has_child_line "$log" "bye"
check "child exit 1: child exited line" has_host_line "$log" "child exited: exit status 1"

register PyxaClean "exit 0"
check "child exit 0: started" start PyxaClean
s=$(wait_state PyxaClean 1)
check "child exit 0: STOPPED with exit code 0 (got $s)" test "$s" == "1 0"
check "child exit 0: child exited line" has_host_line "$work/PyxaClean/logs/service.log" "child exited: <nil>"

NODE_OVERRIDE="$(win "$work/no-such-runtime.exe")" register PyxaNoRuntime "exit 0"
check "no runtime: started" start PyxaNoRuntime
s=$(wait_state PyxaNoRuntime 1)
check "no runtime: STOPPED with exit code 4 (got $s)" test "$s" == "1 4"
check "no runtime: start failed line" has_host_line "$work/PyxaNoRuntime/logs/service.log" "node start failed: .+"

# A host ended by force (kill -9 of its Wine process) takes its child along:
# the child runs in the host's kill-on-close job. The service then starts
# again with a new child. Processes are found by this run's own folder name.
tag=$(basename "$work")
host_pid() { pgrep -f -- "$tag.PyxaService\.exe.*--service PyxaKill " | head -1; }
child_running() { pgrep -f -- "$tag.child\.exe.*$tag.PyxaKill.component.settings\.txt" >/dev/null; }
gone_within() {  # gone_within <seconds> <command...>: true once the command fails
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 10))); do
    "$@" || return 0
    sleep 0.1
  done
  return 1
}
reaches() { wait_state "$@" >/dev/null; }  # as wait_state, without printing
started_lines() { grep -ac 'service started; child pid=' "$1" 2>/dev/null; }
register PyxaKill "out ready" "hang"
check "kill: started" start PyxaKill
check "kill: RUNNING" reaches PyxaKill 4
log="$work/PyxaKill/logs/service.log"
for _ in $(seq 1 50); do has_child_line "$log" ready && break; sleep 0.1; done
check "kill: child running" child_running
pid=$(host_pid)
check "kill: host process found" test -n "$pid"
[[ -n $pid ]] && kill -9 "$pid"
check "kill: child gone with its host" gone_within 20 child_running
# Wine's service manager goes on reporting RUNNING for a while after the
# host's process has ended (Windows' records the failure and runs the
# recovery actions); a new start is accepted all the same.
check "kill: started again" start PyxaKill
check "kill: RUNNING again" reaches PyxaKill 4
for _ in $(seq 1 50); do [[ $(started_lines "$log") == 2 ]] && break; sleep 0.1; done
check "kill: second started line" test "$(started_lines "$log")" == 2
check "kill: new child running" child_running
sc stop PyxaKill >/dev/null
check "kill: stopped" reaches PyxaKill 1
check "kill: child ended by the stop" gone_within 20 child_running

# --- from a console -----------------------------------------------------------
# Last: while the prefix's own services are still being started, Wine's
# dispatcher may hand a console process the control pipe meant for one of them.
mkdir -p "$work/console"
"$wine" "$work/PyxaService.exe" --SERVICE PyxaConsole --log "$(win "$work/console/logs/c.log")" \
  </dev/null >"$work/console/out.txt" 2>&1
status=$?
out=$(tr -d '\r' <"$work/console/out.txt")
message="PyxaService.exe должен запускаться диспетчером служб Windows"
check "console: exit code 1 (got $status)" test "$status" -eq 1
check "console: message on the error output" test "$out" == "$message"
check "console: log line" has_host_line "$work/console/logs/c.log" "$message"

for name in PyxaStop PyxaFail PyxaClean PyxaNoRuntime PyxaKill; do sc delete "$name" >/dev/null; done
if ((failed)); then
  for f in "$work"/console/logs/c.log "$work"/Pyxa*/logs/service.log; do echo "--- $f"; cat -A "$f"; done
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
