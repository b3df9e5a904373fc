#!/usr/bin/env bash
# check-package.sh [BUILD_DIR]: makes the packages (a .deb and a tarball) from a finished build
# (default build/) and checks them as a user gets them: the .deb's control fields and lintian,
# then, unpacked into a temporary root, the desktop entry, the AppStream metadata, both programs
# run from there with no display, and both manual pages rendered without a warning.
# Prints one line per check; exits non-zero at the first that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}
ok() { echo "package: ok: $*"; }

[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake: build it first"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"

rm -f "$build"/packages/flashmon_*.deb "$build"/packages/flashmon-*.tar.gz
if ! (cd "$build" && cpack) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  fail "cpack"
fi
deb="$build/packages/flashmon_${version}_$(dpkg --print-architecture).deb"
tgz=$(echo "$build"/packages/flashmon-"$version"-*.tar.gz)
[ -f "$deb" ] || fail "cpack made no $deb"
[ -f "$tgz" ] || fail "cpack made no tarball"
ok "built $(basename "$deb") and $(basename "$tgz")"

# Control fields: the version, and the Qt libraries found by dpkg-shlibdeps.
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the .deb's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libc6 qt6-qpa-plugins; do
  grep -qx "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
ok "Depends: $depends"
# Listed first, not piped into grep -q: with pipefail, grep leaving early would fail the listing.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qE '(pre|post)(inst|rm)$' <<<"$control" && fail "the .deb has maintainer scripts"
tarball=$(tar -tzf "$tgz")
grep -q '/bin/flashmon$' <<<"$tarball" || fail "the tarball has no bin/flashmon"

# lintian: no error; its warnings are shown.
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || {
  echo "$lintian_out" >&2
  fail "lintian reports errors"
}
lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
if [ -n "$lintian_out" ]; then echo "$lintian_out"; fi
ok "lintian: no error"

root=$(mktemp -d "${TMPDIR:-/tmp}/flashmon-package.XXXXXX")
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
share="$root/usr/share"

# The menu entry and its icon.
desktop=("$share"/applications/*.desktop)
[ ${#desktop[@]} -eq 1 ] && [ -f "${desktop[0]}" ] || fail "expected one desktop entry in usr/share/applications"
desktop-file-validate "${desktop[0]}" || fail "desktop-file-validate $(basename "${desktop[0]}")"
grep -qx 'Name=Monitoring Program' "${desktop[0]}" || fail "the menu entry is not named Monitoring Program"
grep -qx 'Categories=Development;Electronics;' "${desktop[0]}" || fail "the menu entry's categories"
icon=$(sed -n 's/^Icon=//p' "${desktop[0]}")
[ -s "$share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg in hicolor/scalable/apps"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "${desktop[0]}")
[ -x "$root/usr/bin/$exec_cmd" ] || fail "the menu entry runs $exec_cmd, which is not in usr/bin"
ok "desktop entry $(basename "${desktop[0]}"), icon $icon.svg"

# The AppStream metadata: valid (--no-net: the check must not depend on the network, so the
# screenshot's address is not fetched), naming this release and the installed desktop entry.
metainfo=("$share"/metainfo/*.metainfo.xml)
[ ${#metainfo[@]} -eq 1 ] && [ -f "${metainfo[0]}" ] || fail "expected one metainfo file in usr/share/metainfo"
out=$(appstreamcli validate --no-net "${metainfo[0]}" 2>&1) || {
  echo "$out" >&2
  fail "appstreamcli validate $(basename "${metainfo[0]}")"
}
grep -q "<release version=\"$version\"" "${metainfo[0]}" || fail "the metainfo has no release $version"
grep -q "<launchable type=\"desktop-id\">$(basename "${desktop[0]}")</launchable>" "${metainfo[0]}" ||
  fail "the metainfo does not launch $(basename "${desktop[0]}")"
ok "AppStream metadata $(basename "${metainfo[0]}")"

# The changelog names this version.
zcat "$share/doc/flashmon/changelog.gz" >"$root/changelog"
[ "$(dpkg-parsechangelog -l "$root/changelog" -S Version)" = "$version" ] ||
  fail "the changelog's latest entry is not $version"

# The board farm's files, where the README says they are.
for f in lava/flashmon-board.jinja2 lava/flash-and-shell.yaml labgrid/flashmon_labgrid.py labgrid/boardsim-env.yaml; do
  [ -f "$share/doc/flashmon/examples/$f" ] || fail "the package has no examples/$f"
done
ok "the board farm's files in /usr/share/doc/flashmon/examples"

# The programs, as installed, with no display: the Qt libraries come from the system.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$root/usr/bin/flashmon" --version 2>&1) ||
  fail "flashmon --version: $out"
[ "$out" = "flashmon $version" ] || fail "flashmon --version printed: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$root/usr/bin/boardsim" --help 2>&1) ||
  fail "boardsim --help: $out"
grep -q -- '--map DIR' <<<"$out" || fail "boardsim --help printed: $out"
ok "unpacked: flashmon --version and boardsim --help run with no display"

# The manual pages: rendered without a warning of any kind (w: all of groff's), for this
# version.
for page in flashmon boardsim; do
  man1="$share/man/man1/$page.1.gz"
  [ -f "$man1" ] || fail "no manual page $page.1.gz"
  th=$(zcat "$man1" | sed -n '/^\.TH /p')
  [[ "$th" == *"\"flashmon $version\""* ]] || fail "$page.1 does not name flashmon $version: $th"
  if ! MANWIDTH=80 man --warnings=w -l "$man1" >"$root/$page.txt" 2>"$root/$page.err" ||
    [ -s "$root/$page.err" ] || [ ! -s "$root/$page.txt" ]; then
    cat "$root/$page.err" >&2
    fail "man -l $page.1.gz"
  fi
done
ok "manual pages flashmon(1) and boardsim(1)"
