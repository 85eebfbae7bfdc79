#!/usr/bin/env bash
# Cross-builds the Windows libraries that Debian ships no mingw-w64 package for
# (zstd, bzip2, brotli, libsodium, libcurl with Schannel), from Debian's own
# source packages, into a cache folder that later builds reuse.
#
#   tools/windows/build-deps.sh [PREFIX]
#
# PREFIX defaults to $QM_WINDOWS_DEPS, else ~/.cache/quillmere/mingw-deps-<recipe>:
# bump RECIPE below whenever what is built or how changes, so caches rebuild.
# A finished PREFIX holds a .complete stamp; with it present nothing is done.
set -euo pipefail

HOST=x86_64-w64-mingw32
here="$(cd "$(dirname "$0")" && pwd)"
RECIPE=1
PREFIX="${1:-${QM_WINDOWS_DEPS:-$HOME/.cache/quillmere/mingw-deps-r$RECIPE}}"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
SUDO=$([ "$(id -u)" = 0 ] || echo sudo)

if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

log() { echo "[windows deps] $*" >&2; }
start=$(date +%s)

# Debian's source packages: a deb-src entry for the main suite of the mirror in use.
ensure_deb_src() {
  if grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then return; fi
  local uri suite
  uri=$(grep -rhs '^URIs:' /etc/apt/sources.list.d/debian.sources | head -1 | awk '{print $2}')
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  [ -n "$uri" ] || uri=$(awk '$1=="deb" && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
  [ -n "$uri" ] || uri=http://deb.debian.org/debian
  log "adding deb-src $uri $suite main"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$suite" | $SUDO tee /etc/apt/sources.list.d/quillmere-deb-src.sources >/dev/null
  $SUDO apt-get update -qq
}

# Unpacks source package $1 into $work/$1 (the main suite's version when the
# newest one, say from security updates, is not served as source).
fetch_source() {
  local pkg="$1" dir="$work/$1"
  mkdir -p "$dir"
  if ! (cd "$dir" && apt-get source -qq "$pkg" >/dev/null 2>"$dir/fetch.log"); then
    local ver
    ver=$(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -V | tail -1)
    log "$pkg: newest source not served, asking for $ver"
    (cd "$dir" && apt-get source -qq "$pkg=$ver" >/dev/null 2>>"$dir/fetch.log") || { cat "$dir/fetch.log" >&2; exit 1; }
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
}

ensure_deb_src
work="$(mktemp -d "${TMPDIR:-/tmp}/qm-windows-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$PREFIX.partial"
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib"
CC="$HOST-gcc-posix"
AR="$HOST-ar"
CFLAGS="-O2"

build_zstd() {
  local src; src=$(fetch_source libzstd)
  log "zstd from $(basename "$src")"
  make -C "$src/lib" -j"$JOBS" CC="$CC" AR="$AR" CFLAGS="$CFLAGS" ZSTD_LEGACY_SUPPORT=0 libzstd.a >"$work/zstd.log" 2>&1 \
    || { tail -30 "$work/zstd.log" >&2; exit 1; }
  cp "$src/lib/libzstd.a" "$stage/lib/"
  cp "$src/lib/zstd.h" "$src/lib/zdict.h" "$src/lib/zstd_errors.h" "$stage/include/"
}

build_bzip2() {
  local src; src=$(fetch_source bzip2)
  log "bzip2 from $(basename "$src")"
  local objs=()
  for f in blocksort huffman crctable randtable compress decompress bzlib; do
    "$CC" $CFLAGS -D_FILE_OFFSET_BITS=64 -c "$src/$f.c" -o "$work/bz_$f.o"
    objs+=("$work/bz_$f.o")
  done
  "$AR" rcs "$stage/lib/libbz2.a" "${objs[@]}"
  cp "$src/bzlib.h" "$stage/include/"
}

# The embedded page table decodes Brotli.
build_brotli() {
  local src; src=$(fetch_source brotli)
  log "brotli from $(basename "$src")"
  local part
  for part in common dec enc; do
    local objs=()
    for f in "$src"/c/$part/*.c; do
      local o="$work/brotli_${part}_$(basename "$f" .c).o"
      "$CC" $CFLAGS -I"$src/c/include" -c "$f" -o "$o"
      objs+=("$o")
    done
    "$AR" rcs "$stage/lib/libbrotli$part.a" "${objs[@]}"
  done
  cp -r "$src/c/include/brotli" "$stage/include/"
}

build_sodium() {
  local src; src=$(fetch_source libsodium)
  log "libsodium from $(basename "$src")"
  # Its source comes without a generated configure. autoreconf is what its
  # autogen.sh runs, without the script's attempt to download config.guess.
  (cd "$src" && { [ -x configure ] || autoreconf -ivf >"$work/sodium-autogen.log" 2>&1; } \
    && ./configure --host="$HOST" CC="$CC" --prefix="$stage" --enable-minimal --disable-shared --enable-static \
         --disable-ssp --disable-dependency-tracking >"$work/sodium-configure.log" 2>&1 \
    && make -j"$JOBS" >"$work/sodium.log" 2>&1 && make install >>"$work/sodium.log" 2>&1) \
    || { tail -30 "$work"/sodium*.log >&2; exit 1; }
}

build_curl() {
  local src; src=$(fetch_source curl)
  log "libcurl (HTTP only, Schannel) from $(basename "$src")"
  cmake -S "$src" -B "$work/curl-build" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$here/../../cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF -DENABLE_MANUAL=OFF \
    >"$work/curl-configure.log" 2>&1 || { tail -40 "$work/curl-configure.log" >&2; exit 1; }
  cmake --build "$work/curl-build" -j"$JOBS" >"$work/curl.log" 2>&1 || { tail -40 "$work/curl.log" >&2; exit 1; }
  cmake --install "$work/curl-build" >>"$work/curl.log" 2>&1
}

build_zstd
build_bzip2
build_brotli
build_curl
build_sodium

rm -rf "$PREFIX"
mv "$stage" "$PREFIX"
# libsodium's .pc and libtool files name the staging folder; nothing here uses them.
rm -rf "$PREFIX/lib/pkgconfig" "$PREFIX"/lib/*.la
date -u +%FT%TZ >"$PREFIX/.complete"
log "done in $(( $(date +%s) - start )) s: $PREFIX"
echo "$PREFIX"
