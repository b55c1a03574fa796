#!/bin/sh
# SQLite for the Windows program's MBTiles: Debian's source package of the
# machine's own release (fetched with apt-get source, through a deb-src
# list made from the machine's apt sources, in a state folder of this
# script's, so the system's apt is left as it is), its one-file
# amalgamation made by its own build (which needs tclsh: Debian's tcl), and
# that file cross-compiled with MinGW-w64 into a static library, without
# extensions loaded at run time.
#
#   cmake/mingw-sqlite.sh PREFIX
#
# installs include/sqlite3.h, lib/libsqlite3.a and SQLite's public-domain
# note COPYING.sqlite into PREFIX. The result
# is kept in a cache folder of the machine's, named by the source version
# and this script (${XDG_CACHE_HOME:-~/.cache}/quorvel/sqlite-VERSION-
# mingw-w64-RECIPE), and copied from there when it is there: a second build
# does not rebuild it.
set -eu
prefix=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$prefix/lib/libsqlite3.a" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/debian-source.sh"
version=$(debian_source_version sqlite3)
if [ -z "$version" ]; then
    echo "mingw-sqlite: Debian's sqlite3 source is not reachable from this machine's apt sources" >&2
    exit 1
fi
recipe=$(cat "$0" "$here/debian-source.sh" | cksum | cut -d' ' -f1)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/sqlite-$version-mingw-w64-$recipe"
if [ -f "$cache/lib/libsqlite3.a" ]; then
    mkdir -p "$prefix"
    cp -R "$cache/." "$prefix/"
    echo "mingw-sqlite: SQLite $version for MinGW-w64, from $cache"
    exit 0
fi
command -v tclsh >/dev/null || { echo "mingw-sqlite: making SQLite's amalgamation needs tclsh (Debian: tcl)" >&2; exit 1; }
echo "mingw-sqlite: cross-building SQLite $version for MinGW-w64 (a minute, once)"
debian_source_fetch sqlite3
source=$(find "$work" -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
[ -n "$source" ] || { echo "mingw-sqlite: apt-get source sqlite3 failed" >&2; exit 1; }
# The amalgamation, made by the native build's tools.
mkdir -p "$work/native"
(cd "$work/native" && "$source/configure" --disable-tcl >"$work/configure.log" 2>&1 &&
    make sqlite3.c sqlite3.h >"$work/make.log" 2>&1) ||
    { tail -n 30 "$work/configure.log" "$work/make.log" >&2 2>/dev/null; exit 1; }
mkdir -p "$work/prefix/include" "$work/prefix/lib"
x86_64-w64-mingw32-gcc -O2 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=0 \
    -c "$work/native/sqlite3.c" -o "$work/sqlite3.o" 2>"$work/compile.log" ||
    { tail -n 30 "$work/compile.log" >&2; exit 1; }
x86_64-w64-mingw32-ar rcs "$work/prefix/lib/libsqlite3.a" "$work/sqlite3.o"
cp "$work/native/sqlite3.h" "$work/prefix/include/"
# SQLite is in the public domain: its note goes with the code the program holds.
cp "$source/LICENSE.md" "$work/prefix/COPYING.sqlite"
printf '%s\n' "$version" >"$work/prefix/VERSION"
mkdir -p "$(dirname "$cache")"
rm -rf "$cache.new" && cp -R "$work/prefix" "$cache.new" && rm -rf "$cache" && mv "$cache.new" "$cache" || true
mkdir -p "$prefix"
cp -R "$work/prefix/." "$prefix/"
echo "mingw-sqlite: SQLite $version for MinGW-w64 in $prefix"
