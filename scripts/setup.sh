#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, then
# configures and builds. Idempotent: a second run only rebuilds what changed.
#   scripts/setup.sh            set up and build (Release)
#   BUILD_DIR=... scripts/setup.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

MLX_VERSION=0.32.4
BUILD_DIR="${BUILD_DIR:-$root/build}"

apt_packages=(
  build-essential cmake ninja-build ccache pkg-config git
  python3 python3-pip
  libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
  xvfb xauth openbox
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libpcre2-dev libicu-dev
  libopencv-dev libsqlite3-dev libpng-dev sqlite3
  libopenblas0-pthread libopenblas-pthread-dev
  libdnnl-dev
  patchelf
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# MLX's C++ library comes from PyPI's mlx-cpu wheel, unpacked into a project-local folder.
deps="$root/.deps/pip"
if ! grep -qs "^Version: $MLX_VERSION\$" "$deps"/mlx_cpu-*.dist-info/METADATA; then
  echo "setup: installing mlx-cpu $MLX_VERSION into $deps"
  rm -rf "$deps"
  PIP_BREAK_SYSTEM_PACKAGES=1 python3 -m pip install -q --disable-pip-version-check \
    --no-deps --target "$deps" "mlx-cpu==$MLX_VERSION"
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Paths below the clone are hashed relative to it, so a clone in another folder
# reuses what an earlier build compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DMLX_ROOT="$deps/mlx" "${launcher[@]}"
fi
cmake --build "$BUILD_DIR" --parallel "$(nproc)"
