#!/usr/bin/env bash
# Dependency bootstrap: installs the Debian 12 packages the build and the tests
# need, and builds the libraries Debian 12 lacks (SDL3, libchdr) from newer
# Debian source packages into a prefix outside the clone, keyed by version.
# Dear ImGui's sources are unpacked there too; our CMake compiles them.
#
# The source packages come through a private apt configuration: the machine's
# own package sources are never changed. A second run with everything present
# changes nothing. Prints nothing on success but the prefix line when asked
# with --print-prefix; every failure stops with one "bootstrap: ..." line.
set -euo pipefail

SDL3_VERSION=3.2.10
SDL3_DEBVER=3.2.10+ds-1
IMGUI_VERSION=1.92.2b
IMGUI_DEBVER=1.92.2b+ds-1
CHDR_VERSION=0.3.0
CHDR_DEBVER=0.3.0+dfsg-1

DEPS_ROOT="${VOR_DEPS_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/varoth-orvane-deps}"
SDL3_PREFIX="$DEPS_ROOT/sdl3-$SDL3_VERSION"
CHDR_PREFIX="$DEPS_ROOT/libchdr-$CHDR_VERSION"
IMGUI_DIR="$DEPS_ROOT/imgui-$IMGUI_VERSION"
APT_DIR="$DEPS_ROOT/apt"
LOG_DIR="$DEPS_ROOT/logs"

PACKAGES=(
  build-essential cmake ninja-build pkg-config xz-utils ccache git
  libtoml11-dev libfmt-dev zlib1g-dev libzstd-dev liblzma-dev libstb-dev
  libnice-dev libglib2.0-dev libfreetype-dev libharfbuzz-dev fonts-noto-color-emoji fonts-noto-cjk
  fonts-lato fonts-noto-core fonts-symbola
  nlohmann-json3-dev libepoxy-dev libgl-dev libegl-dev libgles-dev libgl1-mesa-dri
  libgtest-dev libgmock-dev libbenchmark-dev
  xdelta3 tcc gcc g++ python3 coturn genisoimage mame-tools
  gcc-mips-linux-gnu binutils-mips-linux-gnu xvfb xauth iproute2 python3-websockets
  clang libclang-rt-14-dev curl libarchive-tools
  libx11-dev libxext-dev libxrandr-dev libxcursor-dev libxi-dev libxss-dev
  libxkbcommon-dev libxfixes-dev libxinerama-dev libasound2-dev libpulse-dev
  libudev-dev libdbus-1-dev
)

fail() { echo "bootstrap: $*" >&2; exit 1; }
log() { [[ -n "${VOR_BOOTSTRAP_QUIET:-}" ]] || echo "bootstrap: $*" >&2; }

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing ${missing[*]}"
  mkdir -p "$LOG_DIR"
  as_root apt-get update -q >"$LOG_DIR/apt-update.log" 2>&1 \
    || fail "apt-get update failed (see $LOG_DIR/apt-update.log)"
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -q --no-install-recommends "${missing[@]}" \
    >"$LOG_DIR/apt-install.log" 2>&1 \
    || fail "installing Debian packages failed: ${missing[*]} (see $LOG_DIR/apt-install.log)"
}

# The archive URI of the machine's own Debian sources; never written into the repo.
debian_uri() {
  local uri=""
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [[ -z "$uri" && -f /etc/apt/sources.list ]]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
  fi
  [[ -n "$uri" ]] || fail "no Debian archive URI found in /etc/apt/sources.list.d/debian.sources or /etc/apt/sources.list"
  echo "$uri"
}

private_apt() {
  apt-get -o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$APT_DIR/lists" -o Dir::Cache="$APT_DIR/cache" \
    -o Acquire::Check-Valid-Until=false "$@"
}

APT_READY=0
prepare_private_apt() {
  [[ $APT_READY -eq 1 ]] && return 0
  local uri
  uri=$(debian_uri)
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$LOG_DIR"
  printf 'deb-src %s trixie main\ndeb-src %s forky main\ndeb-src %s sid main\n' "$uri" "$uri" "$uri" \
    >"$APT_DIR/sources.list"
  log "reading source package lists"
  private_apt update -q >"$LOG_DIR/apt-src-update.log" 2>&1 \
    || fail "private apt update failed (see $LOG_DIR/apt-src-update.log)"
  APT_READY=1
}

# fetch_orig NAME DEBVER: sets ORIG to the path of the downloaded .orig.tar.*
ORIG=""
fetch_orig() {
  local name=$1 debver=$2 dl="$DEPS_ROOT/src"
  local upstream=${debver%-*}
  local found
  found=$(ls "$dl/${name}_${upstream}.orig.tar."* 2>/dev/null | head -n1 || true)
  if [[ -z "$found" ]]; then
    prepare_private_apt
    mkdir -p "$dl"
    log "downloading source package $name $debver"
    (cd "$dl" && private_apt source --download-only -q "$name=$debver") >"$LOG_DIR/src-$name.log" 2>&1 \
      || fail "downloading source package $name=$debver failed (see $LOG_DIR/src-$name.log)"
    found=$(ls "$dl/${name}_${upstream}.orig.tar."* 2>/dev/null | head -n1 || true)
    [[ -n "$found" ]] || fail "source package $name=$debver has no .orig tarball"
  fi
  ORIG=$found
}

# unpack TARBALL DEST: unpacks with the top folder stripped.
unpack() {
  local tarball=$1 dest=$2
  rm -rf "$dest.tmp"
  mkdir -p "$dest.tmp"
  tar -xf "$tarball" -C "$dest.tmp" --strip-components=1 || fail "unpacking $tarball failed"
  rm -rf "$dest"
  mv "$dest.tmp" "$dest"
}

have_pkgconfig() { pkg-config --exists "$1" 2>/dev/null; }

build_cmake_package() { # NAME SRC PREFIX ARGS...
  local name=$1 src=$2 prefix=$3; shift 3
  local bdir="$DEPS_ROOT/build-$name"
  rm -rf "$bdir" "$prefix.tmp"
  log "building $name"
  cmake -S "$src" -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@" >"$LOG_DIR/build-$name.log" 2>&1 \
    || fail "configuring $name failed (see $LOG_DIR/build-$name.log)"
  cmake --build "$bdir" >>"$LOG_DIR/build-$name.log" 2>&1 \
    || fail "building $name failed (see $LOG_DIR/build-$name.log)"
  cmake --install "$bdir" >>"$LOG_DIR/build-$name.log" 2>&1 \
    || fail "installing $name failed (see $LOG_DIR/build-$name.log)"
  rm -rf "$bdir"
  touch "$prefix/.complete"
}

ensure_sdl3() {
  [[ -f "$SDL3_PREFIX/.complete" ]] && return 0
  if have_pkgconfig "sdl3 >= $SDL3_VERSION"; then return 0; fi
  local src="$DEPS_ROOT/src/sdl3-$SDL3_VERSION"
  fetch_orig libsdl3 "$SDL3_DEBVER"
  unpack "$ORIG" "$src"
  build_cmake_package sdl3 "$src" "$SDL3_PREFIX" -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_WAYLAND=OFF \
    -DSDL_SHARED=ON -DSDL_STATIC=OFF
  rm -rf "$src"
}

ensure_chdr() {
  [[ -f "$CHDR_PREFIX/.complete" ]] && return 0
  if have_pkgconfig "libchdr >= $CHDR_VERSION"; then return 0; fi
  local src="$DEPS_ROOT/src/libchdr-$CHDR_VERSION"
  fetch_orig libchdr "$CHDR_DEBVER"
  unpack "$ORIG" "$src"
  build_cmake_package libchdr "$src" "$CHDR_PREFIX" -DWITH_SYSTEM_ZLIB=ON -DWITH_SYSTEM_ZSTD=ON \
    -DBUILD_SHARED_LIBS=ON -DINSTALL_STATIC_LIBS=OFF
  rm -rf "$src"
}

ensure_imgui() {
  [[ -f "$IMGUI_DIR/.complete" ]] && return 0
  fetch_orig imgui "$IMGUI_DEBVER"
  unpack "$ORIG" "$IMGUI_DIR"
  [[ -f "$IMGUI_DIR/imgui.cpp" && -f "$IMGUI_DIR/backends/imgui_impl_sdl3.cpp" ]] \
    || fail "imgui $IMGUI_DEBVER source lacks imgui.cpp or the SDL3 back end"
  touch "$IMGUI_DIR/.complete"
}

main() {
  local print_prefix=0
  [[ "${1:-}" == "--print-cmake-args" ]] && print_prefix=1
  mkdir -p "$DEPS_ROOT" "$LOG_DIR"
  install_packages
  ensure_sdl3
  ensure_chdr
  ensure_imgui
  if [[ $print_prefix -eq 1 ]]; then
    echo "-DCMAKE_PREFIX_PATH=$SDL3_PREFIX;$CHDR_PREFIX -DVOR_IMGUI_DIR=$IMGUI_DIR"
  fi
}

main "$@"
