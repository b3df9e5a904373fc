#!/usr/bin/env bash
# A static Lua 5.4 for 64-bit Windows, cross-built with mingw-w64 from Debian's own lua5.4
# source (the version the Linux build links), for the scripts of the Windows program.
#
#   scripts/lua-mingw.sh        # prints the install prefix (include/, lib/liblua.a) as its last line
#
# Cached outside the work tree, as Qt for Windows is, in
#   ${FLASHMON_CACHE:-${XDG_CACHE_HOME:-~/.cache}/flashmon}/lua-<version>-mingw-static-<hash>
# and renamed into place only when complete. A build takes seconds.
set -euo pipefail

die() { echo "lua-mingw.sh: $*" >&2; exit 1; }

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
cflags=(-O2 -std=gnu99 -DLUA_COMPAT_5_3 -Wall)
for tool in "$cc" "$ar" apt-get dpkg-source dpkg-query; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: gcc-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64, dpkg-dev)"
done
host_version=$(dpkg-query -W -f='${Version}' liblua5.4-dev 2>/dev/null || true)
[ -n "$host_version" ] || die "liblua5.4-dev is not installed: the Windows build takes the same version's source"

cache=${FLASHMON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/flashmon}
hash=$(printf '%s\n' "$host_version" "${cflags[@]}" | sha256sum | cut -c1-10)
prefix=$cache/lua-${host_version%%-*}-mingw-static-$hash
if [ -f "$prefix/lib/liblua.a" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 8>"$cache/.lua-$hash.lock"
flock 8
if [ -f "$prefix/lib/liblua.a" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work-lua-$hash
rm -rf "$work"
mkdir -p "$work"
log=$work/build.log

# Debian's source package, through a private apt configuration: the system's is not touched.
aptdir=$work/apt
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
  >"$aptdir/sources.list"
apt_opts=(
  -o Dir::Etc::SourceList="$aptdir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$aptdir/lists"
  -o Dir::Cache="$aptdir/cache"
  -o APT::Sandbox::User=root
)
apt-get "${apt_opts[@]}" -qq update >>"$log" 2>&1 || die "apt-get update (private lists) failed; see $log"
(cd "$work" && apt-get "${apt_opts[@]}" -q source "lua5.4=$host_version" >>"$log" 2>&1) \
  || (cd "$work" && apt-get "${apt_opts[@]}" -q source lua5.4 >>"$log" 2>&1) \
  || die "apt-get source lua5.4 failed; see $log"
src=$(find "$work" -maxdepth 1 -type d -name 'lua5.4-*' | head -n1)
[ -n "$src" ] && [ -f "$src/src/lua.h" ] || die "the source fetched has no src/lua.h: $(ls "$work")"

# The library alone: the interpreter and compiler programs are not needed.
stage=$cache/.stage-lua-$hash
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib" "$work/obj"
for c in "$src"/src/*.c; do
  case $(basename "$c") in lua.c|luac.c) continue ;; esac
  "$cc" "${cflags[@]}" -c "$c" -o "$work/obj/$(basename "${c%.c}").o" >>"$log" 2>&1 || die "compiling $c failed; see $log"
done
"$ar" rcs "$stage/lib/liblua.a" "$work"/obj/*.o
cp "$src"/src/{lua.h,luaconf.h,lualib.h,lauxlib.h,lua.hpp} "$stage/include/"
cp "$src/doc/readme.html" "$stage/" 2>/dev/null || true
rm -rf "$prefix"
mv -T "$stage" "$prefix"
rm -rf "$work"
echo "$prefix"
