#!/bin/sh
# libarchive for the Windows program: Debian's source package of the
# machine's own release (fetched with apt-get source, through a deb-src
# list made from the machine's apt sources, in a state folder of this
# script's, so the system's apt is left as it is), cross-built with
# MinGW-w64 as a static library against the static zlib of
# libz-mingw-w64-dev, with no other library: tar of every kind, zip, cpio,
# ar, ISO 9660, 7-Zip and the others libarchive reads alone, gzip and
# compress; no xz, bzip2, zstd or lz4.
#
#   cmake/mingw-libarchive.sh PREFIX
#
# installs include/archive.h, include/archive_entry.h and
# lib/libarchive_static.a into PREFIX. The result is kept in a cache folder
# of the machine's, named by the source version
# and this script (${XDG_CACHE_HOME:-~/.cache}/quorvel/libarchive-VERSION-
# mingw-w64-RECIPE), and
# copied from there when it is there: a second build does not rebuild it.
set -eu
prefix=$1
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$prefix/lib/libarchive_static.a" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/debian-source.sh"
version=$(debian_source_version libarchive)
if [ -z "$version" ]; then
    echo "mingw-libarchive: Debian's libarchive source is not reachable from this machine's apt sources" >&2
    exit 1
fi
# Named by the source version and by this script's own bytes, so that a
# changed recipe is built afresh.
recipe=$(cat "$0" "$here/debian-source.sh" | cksum | cut -d' ' -f1)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/libarchive-$version-mingw-w64-$recipe"
if [ -f "$cache/lib/libarchive_static.a" ]; then
    mkdir -p "$prefix"
    cp -R "$cache/." "$prefix/"
    echo "mingw-libarchive: libarchive $version for MinGW-w64, from $cache"
    exit 0
fi
echo "mingw-libarchive: cross-building libarchive $version for MinGW-w64 (a minute or two, once)"
debian_source_fetch libarchive
source=$(find "$work" -maxdepth 1 -type d -name 'libarchive-*' | head -1)
[ -n "$source" ] || { echo "mingw-libarchive: apt-get source libarchive failed" >&2; exit 1; }
cmake -S "$source" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$work/prefix" -DBUILD_SHARED_LIBS=OFF -DENABLE_ZLIB=ON \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_PCRE2POSIX=OFF -DENABLE_LibGCC=OFF -DENABLE_CNG=OFF -DENABLE_NETTLE=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_ICONV=OFF -DENABLE_WERROR=OFF >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$(nproc)" --target archive_static >"$work/build.log" 2>&1 ||
    { tail -n 30 "$work/build.log" >&2; exit 1; }
mkdir -p "$work/prefix/include" "$work/prefix/lib"
cp "$source/libarchive/archive.h" "$source/libarchive/archive_entry.h" "$work/prefix/include/"
cp "$work/build/libarchive/libarchive_static.a" "$work/prefix/lib/"
cp "$source/COPYING" "$work/prefix/COPYING.libarchive"
printf '%s\n' "$version" >"$work/prefix/VERSION"
mkdir -p "$(dirname "$cache")"
rm -rf "$cache.new" && cp -R "$work/prefix" "$cache.new" && rm -rf "$cache" && mv "$cache.new" "$cache" || true
mkdir -p "$prefix"
cp -R "$work/prefix/." "$prefix/"
echo "mingw-libarchive: libarchive $version for MinGW-w64 in $prefix"
