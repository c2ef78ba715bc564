#!/usr/bin/env bash
# Sets up, builds and starts Quorvane.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$root/build}"
export BUILD_DIR
bash "$root/scripts/setup.sh"
# OpenMP's threads (oneDNN's products and kit/nn's pool) sleep when a parallel
# region ends rather than spin for milliseconds beside the BLAS's threads and the UI.
# (The program starts itself so when started without the variable; set here it
# saves that second start.)
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
exec "$BUILD_DIR/app/quorvane" "$@"
