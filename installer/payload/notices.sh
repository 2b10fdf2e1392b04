#!/bin/sh
# Writes NOTICES.txt of the payload: for every library whose code the
# programs carry or load, its copyright notices and licence as the Debian
# package it comes from states them (/usr/share/doc/<package>/copyright),
# with the full text of a licence that file only names (from
# /usr/share/common-licenses). Every file named here must exist: a notice
# that cannot be written fails the build.
#   notices.sh <output> windows|linux
set -eu
out=$1
system=$2
doc=/usr/share/doc
licenses=/usr/share/common-licenses
tmp="$out.tmp"

need() {
  for f in "$@"; do
    [ -f "$f" ] || { echo "notices.sh: $f is missing (its package must be installed)" >&2; exit 1; }
  done
}

# section <title> <lines...>: a heading, then the lines.
section() {
  printf '\n\n%s\n%s\n' "$1" "$(printf '%s' "$1" | sed 's/./=/g')"
  shift
  for line in "$@"; do printf '%s\n' "$line"; done
}

# copyright <package>: the package's copyright file, whole.
copyright() {
  printf '\n--- %s ---\n' "$doc/$1/copyright"
  cat "$doc/$1/copyright"
}

# license <name>: a licence text the copyright files refer to.
license() {
  printf '\n--- %s ---\n' "$licenses/$1"
  cat "$licenses/$1"
}

# boost: the stanzas of the Boost libraries compiled into the programs
# (their copyright holders) and the Boost Software License itself; the
# whole file covers every Boost library and is some 2 MB.
boost() {
  printf '\n--- %s (the stanzas of Asio, Beast, JSON, System and the licence) ---\n' "$doc/libboost1.81-dev/copyright"
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /^Files:[ \n]*libs\/(asio|beast|json|system)\/\*\n/ || /^License: BSL-1.0\n Boost Software License/' \
    "$doc/libboost1.81-dev/copyright"
}

case "$system" in
  windows) zlib=libz-mingw-w64-dev ;;
  linux) zlib=zlib1g ;;
  *) echo "usage: notices.sh <output> windows|linux" >&2; exit 2 ;;
esac
need "$doc/libssl3/copyright" "$licenses/Apache-2.0" "$doc/libpq5/copyright" "$doc/libbrotli1/copyright" \
  "$doc/$zlib/copyright" "$doc/libboost1.81-dev/copyright"
[ "$system" = linux ] || need "$doc/mingw-w64-common/copyright"

{
  echo "Pyxa factory side — notices of the libraries in its programs"
  echo "============================================================="
  echo
  if [ "$system" = windows ]; then
    echo "The programs in this folder (pyxa-node, pyxa-shift, PyxaService, db-auto-setup,"
    echo "db-check) are linked statically: they carry the code of the libraries below."
  else
    echo "The programs in this folder (pyxa-node, pyxa-shift, PyxaService, db-auto-setup,"
    echo "db-check) load the libraries below from the operating system, and carry the"
    echo "code of Boost."
  fi
  echo "Each section gives the library's copyright notices and licence as the Debian"
  echo "package it was built from states them."

  section "OpenSSL 3 (libssl, libcrypto)" "Apache License 2.0; its full text follows the copyright notices."
  copyright libssl3
  license Apache-2.0

  section "PostgreSQL client library (libpq 15)" "PostgreSQL Licence."
  copyright libpq5

  section "Brotli (decoder and encoder)" "MIT Licence."
  copyright libbrotli1

  section "zlib" "zlib Licence."
  copyright "$zlib"

  section "Boost (Asio, Beast, JSON, System)" "Boost Software License 1.0."
  boost

  if [ "$system" = windows ]; then
    section "mingw-w64 runtime and winpthreads" \
      "The C runtime start-up code and the POSIX threads library of mingw-w64, linked" \
      "into every program. The GNU C++ runtime (libstdc++, libgcc) is linked under the" \
      "GCC Runtime Library Exception, which allows programs compiled with GCC to be" \
      "distributed under any terms."
    copyright mingw-w64-common
  else
    section "Libraries of the operating system" \
      "GNU C++ runtime (libstdc++, libgcc): GNU General Public License 3 with the GCC" \
      "Runtime Library Exception, which allows programs compiled with GCC to be" \
      "distributed under any terms. GNU C Library: GNU Lesser General Public License" \
      "2.1 or later. Libraries that libpq loads on some systems for Kerberos and LDAP" \
      "(libgssapi_krb5, libkrb5, libk5crypto, libkrb5support, libcom_err, libldap," \
      "liblber, libsasl2, libkeyutils, libresolv): MIT Kerberos licence (MIT-style);" \
      "OpenLDAP Public License 2.8; Cyrus SASL licence (BSD-style); keyutils under the" \
      "GNU LGPL 2.1 or later; libresolv as part of the GNU C Library. Their licence" \
      "texts come with the system's packages."
  fi
} >"$tmp"
mv "$tmp" "$out"
