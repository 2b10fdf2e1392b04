#!/bin/sh
# Runs the Win32 platform check, the check of the Windows libraries, then the
# Windows installer (of a test build), under Wine in a fresh prefix, with
# stand-ins for powershell.exe and sc.exe first on the search path: the whole
# run with the real console writes, GetDiskFreeSpaceExW, unpacking into
# C:\Program Files and the integrity check, up to the database roles.
#   wine_run.sh <windows build folder>
set -eu
build=$1
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
# The prefix goes only after its wine server has ended (it writes there).
cleanup() {
  "$server" -k >/dev/null 2>&1 || true
  "$server" -w >/dev/null 2>&1 || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p "$work/kit" "$work/tools" "$work/log"
cp "$build/bin/pyxa-installer-TEST.exe" "$work/kit/"
cp "$build/bin/pyxa-standin.exe" "$work/tools/powershell.exe"
cp "$build/bin/pyxa-standin.exe" "$work/tools/sc.exe"
printf '%s' '{"factory":{"code":"TEST"},"database":{"name":"pyxa_test","user":"postgres"}}' \
  > "$work/kit/pyxa.config.json"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
export WINEPATH="$(winpath "$work/tools")" PYXA_STANDIN_LOG="$(winpath "$work/log")"

# The prefix is made and left to settle first (wineserver -w waits until its
# server has ended), so the first program's run is not also Wine's set-up.
# A set-up that fails is tried once more, with Wine's own messages shown.
if ! "$wine" wineboot -i </dev/null >"$work/boot.txt" 2>&1; then
  "$server" -w >/dev/null 2>&1 || true
  WINEDEBUG=err+all "$wine" wineboot -i </dev/null >"$work/boot.txt" 2>&1 || { cat "$work/boot.txt"; echo "FAIL: wine prefix"; exit 1; }
fi
"$server" -w >/dev/null 2>&1 || true

rc=0
"$wine" "$build/bin/pyxa-platform-check.exe" </dev/null >"$work/check.txt" 2>&1 || rc=$?
cat "$work/check.txt"
[ "$rc" -eq 0 ] && grep -q '^Проверка платформы: пройдена$' "$work/check.txt" || { echo "FAIL: platform check (exit code $rc)"; exit 1; }
"$wine" "$build/bin/pyxa-libraries-check.exe" </dev/null >"$work/check.txt" 2>&1 || rc=$?
cat "$work/check.txt"
[ "$rc" -eq 0 ] && grep -q '^Проверка библиотек: пройдена$' "$work/check.txt" || { echo "FAIL: libraries check"; exit 1; }

"$wine" "$work/kit/pyxa-installer-TEST.exe" </dev/null >"$work/out.txt" 2>"$work/err.txt" || rc=$?
cat "$work/out.txt"
fail() { echo "FAIL: $*"; cat "$work/err.txt"; exit 1; }
# The settings name no reachable server, so the payload's db-auto-setup.exe
# fails and the run ends at the database roles, after unpacking and
# verifying, through the fatal routine on a closed input.
[ "$rc" -eq 1 ] || fail "exit code $rc"
grep -q '^ PYXA — УСТАНОВКА$' "$work/out.txt" || fail "banner not in UTF-8"
grep -q '^Найдена тестовая база: pyxa_test$' "$work/out.txt" || fail "settings line"
grep -q '^ОШИБКА \[PostgreSQL\]: ' "$work/out.txt" || fail "stops at the role tool"
grep -q '^Нажмите Enter.$' "$work/out.txt" || fail "fatal lines"
install="$WINEPREFIX/drive_c/Program Files/Pyxa/Factory"
for f in pyxa.ico package.json NOTICES.txt payload-manifest.sha256; do
  [ -f "$install/$f" ] || fail "$f not unpacked"
done
[ -d "$WINEPREFIX/drive_c/ProgramData/Pyxa/Factory/logs" ] || fail "logs folder"
grep -q 'stop.PyxaNode' "$work/log/sc.exe.log" || fail "sc.exe stop not called"
echo "wine run passed"
