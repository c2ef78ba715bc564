#!/usr/bin/env bash
# Sets up, builds and starts Quorvane.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
export BUILD_DIR
bash "$root/scripts/setup.sh"
exec "$BUILD_DIR/app/quorvane" "$@"
