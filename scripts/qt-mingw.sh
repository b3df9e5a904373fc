#!/usr/bin/env bash
# A static Qt for 64-bit Windows, cross-built with mingw-w64 from Debian's own qt6-base source
# (the version of the host's Qt tools, which the cross build uses as its moc, rcc and uic).
#
#   scripts/qt-mingw.sh        # prints the install prefix as its last line
#
# The result is cached outside the work tree, in
#   ${FLASHMON_CACHE:-${XDG_CACHE_HOME:-~/.cache}/flashmon}/qt-6.4.2-mingw-static-<hash>
# where <hash> names the configure options below: a later run with the same options reuses
# it at once. A cold build takes about half an hour on two free cores. The prefix appears
# only complete (it is renamed into place at the end), so an interrupted run leaves nothing
# that a later one would take for a finished Qt.
#
# The source comes through apt-get with a private sources list and private lists, cache and
# state folders: the system's apt configuration and lists are not touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

qt_version=6.4.2
host_tools=/usr/lib/qt6/libexec/moc
jobs=${FLASHMON_QT_JOBS:-2}

# Only what flashmon needs: Core, Gui, Widgets and the Windows platform plugin. OpenGL stays
# on (the 6.4 Windows platform plugin does not compile without it); tablet events are off
# because Debian's source drops the headers they would need.
qt_options=(
  -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_BUILD_TYPE=Release
  -DQT_BUILD_EXAMPLES=OFF
  -DQT_BUILD_TESTS=OFF
  -DFEATURE_sql=OFF
  -DFEATURE_network=OFF
  -DFEATURE_dbus=OFF
  -DFEATURE_printsupport=OFF
  -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF
  -DFEATURE_testlib=OFF
  -DFEATURE_vulkan=OFF
  -DFEATURE_jpeg=OFF
  -DFEATURE_icu=OFF
  -DFEATURE_tabletevent=OFF
  -DFEATURE_system_zlib=OFF
  -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_freetype=OFF
  -DFEATURE_system_png=OFF
  -DQT_HOST_PATH=/usr
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
)

die() { echo "qt-mingw.sh: $*" >&2; exit 1; }

cache=${FLASHMON_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/flashmon}
hash=$(printf '%s\n' "$qt_version" "${qt_options[@]}" | sha256sum | cut -c1-10)
prefix=$cache/qt-$qt_version-mingw-static-$hash
done_mark=lib/cmake/Qt6/qt.toolchain.cmake

if [ -f "$prefix/$done_mark" ]; then
  echo "$prefix"
  exit 0
fi

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-gcc-posix cmake ninja apt-get dpkg-source; do
  command -v "$tool" >/dev/null || die "$tool is missing (Debian: g++-mingw-w64-x86-64-posix, cmake, ninja-build, dpkg-dev)"
done
[ -x "$host_tools" ] || die "the host's Qt tools are missing: install qt6-base-dev-tools ($qt_version)"
host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
case $host_version in
  "$qt_version"+*|"$qt_version"-*) ;;
  *) die "the host's qt6-base-dev-tools is '${host_version:-not installed}'; this script builds Qt $qt_version and needs the same version's tools" ;;
esac

mkdir -p "$cache"
# One build per prefix at a time; a second caller waits and then finds the result.
exec 8>"$cache/.qt-$hash.lock"
flock 8
if [ -f "$prefix/$done_mark" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work-qt-$qt_version-$hash
mkdir -p "$work"
log=$work/build.log
echo "qt-mingw.sh: building Qt $qt_version for Windows into $prefix (log: $log)" >&2

# Debian's source package, through a private apt configuration.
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
src=$work/src
srcdir=$(find "$src" -maxdepth 1 -type d -name "qt6-base-$qt_version*" 2>/dev/null | head -n1 || true)
if [ -z "$srcdir" ] || [ ! -f "$srcdir/.unpacked" ]; then
  rm -rf "$src"
  mkdir -p "$src"
  apt-get "${apt_opts[@]}" -qq update >>"$log" 2>&1 || die "apt-get update (private lists) failed; see $log"
  (cd "$src" && apt-get "${apt_opts[@]}" -q source "qt6-base=$host_version" >>"$log" 2>&1) \
    || (cd "$src" && apt-get "${apt_opts[@]}" -q source qt6-base >>"$log" 2>&1) \
    || die "apt-get source qt6-base failed; see $log"
  srcdir=$(find "$src" -maxdepth 1 -type d -name "qt6-base-$qt_version*" | head -n1)
  [ -n "$srcdir" ] || die "the source fetched is not Qt $qt_version: $(ls "$src")"
  touch "$srcdir/.unpacked"
fi

# Configure and build; install with DESTDIR into a staging folder next to the prefix, so the
# paths written into the installed files are the final ones, then rename it into place.
build=$work/build
stage=$cache/.stage-qt-$hash
rm -rf "$stage"
cmake -G Ninja -S "$srcdir" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  "${qt_options[@]}" >>"$log" 2>&1 || die "configuring Qt failed; see $log"
cmake --build "$build" -j"$jobs" >>"$log" 2>&1 || die "building Qt failed; see $log"
DESTDIR=$stage cmake --install "$build" >>"$log" 2>&1 || die "installing Qt failed; see $log"
[ -f "$stage$prefix/$done_mark" ] || die "the installed Qt lacks $done_mark; see $log"
rm -rf "$prefix"
mv -T "$stage$prefix" "$prefix"
rm -rf "$stage" "$build"
echo "$prefix"
