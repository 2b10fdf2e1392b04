#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when missing.
# Usage: scripts/install-deps.sh [--browser]   (--browser adds Chromium for the page tests)
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl libpq-dev zlib1g-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 tzdata
  tinyproxy python3 python3-websockets curl unzip procps
  # the Windows cross build of the installer and service host (windmc for the
  # service host's message resource), and its run under Wine
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine64
)
if [[ "${1:-}" == "--browser" ]]; then
  packages+=(chromium)
  # A Node.js from another source brings its own npm, which Debian's npm
  # package conflicts with: ask Debian only for what is missing.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo_cmd=""
[[ $(id -u) -ne 0 ]] && sudo_cmd="sudo"
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# tinyproxy's package starts a system-wide daemon when it is installed; the
# tests start their own on their own ports. The one just installed is stopped
# through its service manager; no other process is touched.
if [[ " ${missing[*]} " == *" tinyproxy "* ]]; then
  if [[ -d /run/systemd/system ]]; then
    $sudo_cmd systemctl stop tinyproxy.service || echo "could not stop the tinyproxy service" >&2
  elif [[ -x /etc/init.d/tinyproxy ]]; then
    $sudo_cmd service tinyproxy stop >/dev/null || echo "could not stop the tinyproxy service" >&2
  fi
fi
exit 0
