#!/usr/bin/env bash
# Cross-builds OpenSSL 3, libpq 15 and brotli as static libraries for 64-bit
# Windows (mingw-w64, posix threads) from Debian's source packages, into a
# prefix under the user's cache folder. The prefix is named after the three
# source versions, the toolchain's version and this script, and appears only
# when complete, so a machine that has it pays nothing.
# Usage: scripts/windows-deps.sh     (the prefix is the last line it prints)
# The archive's source indexes are added when missing (a deb-src entry for
# the archive already configured, then apt-get update; needs root or sudo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self="$root/scripts/windows-deps.sh"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
host=x86_64-w64-mingw32
cc="$host-gcc-posix"
sources=(openssl postgresql-15 brotli)
# The folders the libraries may read on their own (OpenSSL's configuration,
# engines and modules, libpq's service file) lie below the installation
# folder, where only administrators can write: a folder of the build machine
# would name a path on the current drive that any user could create.
protected_dir='C:/Program Files/Pyxa/Factory'
jobs=${PYXA_JOBS:-2}
[[ $# -eq 0 ]] || { echo "usage: $0" >&2; exit 2; }

say() { echo "windows-deps: $*" >&2; }
die() { say "$*"; exit 1; }
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)

command -v "$cc" >/dev/null || die "$cc not found (scripts/install-deps.sh installs it)"

# Lists the archive already configured for this release as a source archive
# too (the same URIs, suites, components and keys), then reads its indexes.
add_source_archive() {
  local release entries
  release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n "$release" ]] || die "no release name in /etc/os-release"
  if ! grep -qsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; then
    entries=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v rel="$release" '
      BEGIN { RS = "" }
      /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ && $0 ~ ("\nSuites:[^\n]*" rel) && $0 !~ /\nEnabled: *no/ {
        n = split($0, line, "\n")
        for (i = 1; i <= n; i++) {
          if (line[i] ~ /^#/) continue
          if (line[i] ~ /^Types:/) line[i] = "Types: deb-src"
          print line[i]
        }
        print ""
      }')
    if [[ -n "$entries" ]]; then
      say "adding /etc/apt/sources.list.d/pyxa-deb-src.sources"
      printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/pyxa-deb-src.sources >/dev/null
    else
      entries=$(grep -hE "^deb[[:space:]].*[[:space:]]$release([-[:space:]]|$)" /etc/apt/sources.list 2>/dev/null \
        | sed 's/^deb[[:space:]]/deb-src /' || true)
      [[ -n "$entries" ]] || die "no archive for $release is configured"
      say "adding /etc/apt/sources.list.d/pyxa-deb-src.list"
      printf '%s\n' "$entries" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/pyxa-deb-src.list >/dev/null
    fi
  fi
  say "reading the source indexes (apt-get update)"
  "${sudo_cmd[@]}" apt-get update -qq
}

# What the indexes list for the three source packages, and their versions
# newest first.
listing() { apt-cache showsrc --only-source "${sources[@]}" 2>/dev/null | grep -E '^(Package|Version): ' || true; }
newest_first() {
  local v i sorted=()
  for v in $(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p'); do
    i=0
    while ((i < ${#sorted[@]})) && dpkg --compare-versions "${sorted[i]}" gt "$v"; do i=$((i + 1)); done
    sorted=("${sorted[@]:0:i}" "$v" "${sorted[@]:i}")
  done
  printf '%s\n' "${sorted[@]}"
}

listed=$(listing)
for p in "${sources[@]}"; do
  if ! grep -qx "Package: $p" <<<"$listed"; then
    add_source_archive
    listed=$(listing)
    break
  fi
done
for p in "${sources[@]}"; do
  grep -qx "Package: $p" <<<"$listed" || die "the configured archives list no source package $p"
done

cache="${XDG_CACHE_HOME:-$HOME/.cache}/pyxa/windows-deps"
mkdir -p "$cache"
# One build at a time per cache: a second caller waits, then finds the prefix.
exec 9>"$cache/.lock"
flock 9
started=$SECONDS

# The versions taken for this state of the indexes: the newest one of each
# package that the archive serves (a listed version may be missing from it),
# remembered so that later runs need no download to name the prefix.
memo="$cache/sources-$(sha256sum <<<"$listed" | cut -c1-16)"
work=""
fetched=0
cleanup() { [[ -z "$work" ]] || rm -rf "$work"; }
trap cleanup EXIT
new_work() {
  work=$(mktemp -d "$cache/.work-XXXXXX")
  mkdir -p "$work/download" "$work/src" "$work/logs"
}
# download <package> <version>: the source package's files into the work folder.
download() {
  rm -rf "${work:?}/download/$1"
  mkdir -p "$work/download/$1"
  (cd "$work/download/$1" && LC_ALL=C apt-get source --only-source --download-only -qq "$1=$2") \
    >"$work/logs/download-$1.log" 2>&1
}
if [[ ! -f "$memo" ]]; then
  new_work
  chosen=""
  for p in "${sources[@]}"; do
    v=""
    for candidate in $(newest_first "$p"); do
      if download "$p" "$candidate"; then
        v=$candidate
        break
      fi
      grep -q ' 404 ' "$work/logs/download-$p.log" || { cat "$work/logs/download-$p.log" >&2; die "download of $p failed"; }
      say "$p $candidate is listed but not served by the archive; taking an older version"
    done
    [[ -n "$v" ]] || die "no version of $p can be fetched"
    chosen+="$p=$v"$'\n'
  done
  printf '%s' "$chosen" >"$memo.tmp"
  mv "$memo.tmp" "$memo"
  fetched=1
  say "sources chosen and fetched: $((SECONDS - started)) s"
fi
chosen=$(<"$memo")

key_text="$chosen"$'\n'
key_text+="toolchain=$("$cc" --version | sed -n 1p) $(dpkg-query -W -f='${Version} ' \
  gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 2>/dev/null || true)"$'\n'
key_text+="script=$(cat "$self" "$toolchain" | sha256sum | cut -c1-64)"$'\n'
prefix="$cache/$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
if [[ -f "$prefix/key.txt" ]]; then
  echo "$prefix"
  exit 0
fi

[[ -n "$work" ]] || new_work
stage="$work/stage"
logs="$work/logs"
mkdir -p "$stage$prefix/lib" "$stage$prefix/include"

# step <name> <command...>: runs one step in a subshell of its own (so that
# set -e holds inside it) with its output in a log; a failure shows the log's
# end.
step() {
  local name=$1 rc=0 begun=$SECONDS
  shift
  say "$name"
  ("$@") >"$logs/$name.log" 2>&1 &
  wait $! || rc=$?
  if ((rc)); then
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed"
  fi
  say "$name: $((SECONDS - begun)) s"
}

# The sources of the chosen versions, unpacked with Debian's patches applied.
unpack() {
  local p v
  while IFS='=' read -r p v; do
    [[ -n "$p" ]] || continue
    ((fetched)) || download "$p" "$v"
    dpkg-source -x "$work/download/$p"/*.dsc "$work/src/$p"
  done <<<"$chosen"
}
step sources unpack
src_of() { echo "$work/src/$1"; }

build_openssl() {
  # Configure reads a Windows path as relative: the folders are given to
  # make instead, alike for the build and the installation of the headers.
  local folders=(OPENSSLDIR="$protected_dir/ssl" ENGINESDIR="$protected_dir/ssl/engines-3"
    MODULESDIR="$protected_dir/ssl/ossl-modules")
  cd "$(src_of openssl)"
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix="$host-" \
    no-shared no-module no-tests no-autoload-config --prefix="$prefix" --libdir=lib
  make -j"$jobs" build_libs "${folders[@]}"
  make install_dev DESTDIR="$stage" "${folders[@]}"
}
step openssl build_openssl

# On Windows the PostgreSQL build makes libpq only as a DLL with its import
# library: the static archive is put together from libpq's objects (without
# the version resource) and the objects of src/port and src/common built for
# libraries. libpq's own pthread-win32.o defines pthread_* functions over its
# own types; they are renamed, references included, so that they neither
# clash with nor get mistaken for the threads runtime g++ links.
build_libpq() {
  local src objs a
  src=$(src_of postgresql-15)
  a="$work/libpq-objects"
  cd "$src"
  PKG_CONFIG_LIBDIR="$stage$prefix/lib/pkgconfig" ./configure --host="$host" CC="$cc" \
    --prefix="$prefix" --sysconfdir="$protected_dir/etc" \
    --with-ssl=openssl --without-readline --without-zlib --without-icu --without-gssapi \
    CPPFLAGS="-I$stage$prefix/include" LDFLAGS="-L$stage$prefix/lib" LIBS="-lcrypt32 -lws2_32 -lgdi32"
  make -C src/backend generated-headers
  make -j"$jobs" -C src/port pg_config_paths.h libpgport_shlib.a
  make -j"$jobs" -C src/common libpgcommon_shlib.a
  objs=$(cd src/interfaces/libpq && printf 'objects:\n\t@echo $(OBJS)\n' | make -s -f Makefile -f - objects WIN32RES=)
  make -j"$jobs" -C src/interfaces/libpq WIN32RES= $objs

  mkdir -p "$a/port" "$a/common"
  (cd src/interfaces/libpq && cp $objs "$a/")
  (cd "$a/port" && "$host-ar" x "$src/src/port/libpgport_shlib.a")
  (cd "$a/common" && "$host-ar" x "$src/src/common/libpgcommon_shlib.a")
  "$host-nm" --defined-only -g "$a/pthread-win32.o" | awk '$3 ~ /^pthread_/ { print $3, "pq_" $3 }' >"$a/renames"
  [[ -s "$a/renames" ]] || { echo "pthread-win32.o defines no pthread_ function"; return 1; }
  for o in "$a"/*.o; do "$host-objcopy" --redefine-syms="$a/renames" "$o"; done
  "$host-ar" rcs "$stage$prefix/lib/libpq.a" "$a"/*.o "$a"/port/*.o "$a"/common/*.o
  if "$host-nm" -A "$stage$prefix/lib/libpq.a" | grep -E ' [A-Z] pthread_'; then
    echo "libpq.a still names pthread_ functions"
    return 1
  fi
  cp src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h src/include/postgres_ext.h \
    src/include/pg_config_ext.h "$stage$prefix/include/"
}
step libpq build_libpq

build_brotli() {
  local src
  src=$(src_of brotli)
  cmake -S "$src" -B "$work/brotli" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DBUILD_SHARED_LIBS=OFF
  cmake --build "$work/brotli" -j"$jobs" --target brotlicommon-static brotlidec-static brotlienc-static
  for lib in common dec enc; do
    cp "$work/brotli/libbrotli$lib-static.a" "$stage$prefix/lib/libbrotli$lib.a"
  done
  cp -r "$src/c/include/brotli" "$stage$prefix/include/"
}
step brotli build_brotli

printf '%s' "$key_text" >"$stage$prefix/key.txt"
mv "$stage$prefix" "$prefix"
say "built in $((SECONDS - started)) s"
echo "$prefix"
