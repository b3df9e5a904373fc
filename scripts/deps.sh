# Sourced by ./run.sh and ./test.sh: installs the Debian packages the project needs,
# only those missing, quietly.

flashmon_packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev googletest
  qt6-base-dev libgl-dev
  binutils
  xvfb xauth xfonts-base xdotool x11-utils xclip imagemagick libx11-dev
  fonts-nanum fonts-liberation2
  ser2net python3-serial
  liblua5.4-dev
)

# What ./test.sh also needs to make the Debian package and check it (dpkg-shlibdeps, lintian,
# the desktop entry and AppStream validators, man).
flashmon_package_tools=(
  dpkg-dev lintian desktop-file-utils appstream man-db groff-base
)

# What ./test.sh also needs for the fuzz targets: clang and its libFuzzer and sanitizer
# runtimes.
flashmon_fuzz_packages=(
  clang libclang-rt-14-dev
)

# What ./test.sh also needs for the farm test: the LAVA dispatcher (lava-run), labgrid and
# pytest. Without recommends: the dispatcher recommends QEMU, an NFS server and more.
flashmon_farm_packages=(
  lava-dispatcher python3-labgrid python3-pytest
)

# What bench/run.sh also needs: the terminal the console is measured against (tio inside xterm).
# Its smoke run is one of ./test.sh's tests; where the package sources offer no tio or xterm,
# that comparison is skipped with a note.
flashmon_bench_packages=(
  tio xterm
)

# What the Windows stages of ./test.sh need: the cross compiler and the installer's maker (and,
# for the program, the host's Qt tools and the Qt source's signing keys), run under Wine.
# Without Wine those stages say SKIP; with it, a missing tool is a failure.
flashmon_windows_packages=(
  g++-mingw-w64-x86-64 ninja-build nsis debian-archive-keyring qt6-base-dev-tools
)
flashmon_wine_packages=(
  wine wine64
)

# ensure_test_packages: everything ./test.sh or any of its stages and tests uses, installed at
# its start, so that no stage passes on one machine and fails on a new one. The engines and
# peers that a machine's sources may not offer (the farm's, Wine, tio and xterm) are installed
# one group at a time: where one cannot be, a warning says which, and its test says skipped.
ensure_test_packages() {
  ensure_packages "${flashmon_packages[@]}" "${flashmon_package_tools[@]}" "${flashmon_fuzz_packages[@]}" \
    "${flashmon_windows_packages[@]}" || return 1
  ensure_packages "${flashmon_farm_packages[@]}" ||
    echo "== WARNING: ${flashmon_farm_packages[*]} could not be installed: the farm test is skipped" >&2
  ensure_packages "${flashmon_wine_packages[@]}" ||
    echo "== WARNING: Wine could not be installed: the Windows tests are skipped" >&2
  local p
  for p in "${flashmon_bench_packages[@]}"; do
    ensure_packages "$p" ||
      echo "== WARNING: $p could not be installed: the bench's comparison with it is skipped where it cannot be" >&2
  done
  return 0
}

# ensure_packages pkg...: install the named packages that are not installed yet.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# build_flashmon DIR [cmake options...]: configure (once) and build into DIR. Our own builds
# treat warnings as errors; the options given can override both defaults.
build_flashmon() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLASHMON_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
}
