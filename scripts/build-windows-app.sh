#!/usr/bin/env bash
# flashmon.exe, the whole program for 64-bit Windows, cross-built with mingw-w64 against the
# static Qt of scripts/qt-mingw.sh (built once, then taken from its cache), and its installer.
#
#   scripts/build-windows-app.sh
#
# Makes, in build-win-app/:
#   bin/flashmon.exe                              one file, no DLL beside it
#   packages/flashmon-setup.exe                   the installer (NSIS): the program, its
#                                                 licence and notices, a Start-menu entry
#                                                 and an uninstaller
#   packages/flashmon-<version>-windows-x86_64.zip  the program and the same licence and
#                                                 notices, to unpack anywhere
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build-win-app

die() { echo "build-windows-app.sh: $*" >&2; exit 1; }
command -v makensis >/dev/null || die "makensis is missing (Debian: nsis)"

qt=$(scripts/qt-mingw.sh | tail -n 1)
[ -f "$qt/lib/cmake/Qt6/qt.toolchain.cmake" ] || die "no Qt for Windows (scripts/qt-mingw.sh printed '$qt')"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Qt's toolchain file finds Qt; ours, chained from it, names the compilers and links
# everything statically (libgcc, libstdc++, winpthread).
cmake -G Ninja -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DFLASHMON_WERROR=ON -DFLASHMON_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target flashmon
exe=$build/bin/flashmon.exe
x86_64-w64-mingw32-strip "$exe"

# Only the system's own DLLs: the program must run alone.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
for dll in $dlls; do
  case $dll in
    kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|comdlg32.dll|\
    ws2_32.dll|winmm.dll|imm32.dll|uxtheme.dll|dwmapi.dll|version.dll|netapi32.dll|userenv.dll|\
    shlwapi.dll|setupapi.dll|wtsapi32.dll|d3d9.dll|d3d11.dll|dxgi.dll|dwrite.dll|d2d1.dll|\
    opengl32.dll|msvcrt.dll|mpr.dll|authz.dll|cfgmgr32.dll|crypt32.dll|secur32.dll|shcore.dll|\
    api-ms-win-*.dll) ;;
    *) die "flashmon.exe needs $dll, which Windows does not have: link it statically" ;;
  esac
done

# The licence and the notices that go beside the program: flashmon's GPL, what the .exe is
# made of, Qt's LGPL and its third-party parts, and the runtime licences of the cross
# toolchain that linked it, taken from that toolchain's own Debian packages.
notices=$build/notices
rm -rf "$notices"
mkdir -p "$notices/licenses"
copy_notice() {
  [ -f "$1" ] || die "$1 is missing: it goes beside flashmon.exe as $2"
  cp "$1" "$notices/$2"
}
copy_notice COPYING COPYING.txt
copy_notice packaging/windows/NOTICES.txt NOTICES.txt
copy_notice /usr/share/common-licenses/LGPL-3 licenses/LGPL-3.txt
copy_notice packaging/windows/qt-third-party.txt licenses/Qt-third-party.txt
copy_notice /usr/share/doc/gcc-mingw-w64-base/copyright licenses/gcc-runtime.txt
copy_notice /usr/share/doc/mingw-w64-x86-64-dev/copyright licenses/mingw-w64-runtime.txt

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $build/CMakeCache.txt"
packages=$build/packages
mkdir -p "$packages"
makensis -V2 -DVERSION="$version" -DEXE="$exe" -DNOTICES="$notices" -DOUTFILE="$packages/flashmon-setup.exe" \
  packaging/windows/flashmon.nsi >"$build/makensis.log" 2>&1 \
  || { cat "$build/makensis.log" >&2; die "makensis failed"; }

zip=$packages/flashmon-$version-windows-x86_64.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/flashmon-$version"
cp "$exe" "$stage/flashmon-$version/"
cp -r "$notices"/. "$stage/flashmon-$version/"
rm -f "$zip"
(cd "$stage" && /usr/bin/python3 -m zipfile -c "$zip" "flashmon-$version")

echo "$exe"
echo "$packages/flashmon-setup.exe"
echo "$zip"
