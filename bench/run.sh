#!/usr/bin/env bash
# Runs every benchmark, one process per section, after building them (Release).
#   bench/run.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target quorvane_bench quorvane_bench_wheel_blas
echo "== before: MLX with the wheel's BLAS"
"$build/bench/quorvane_bench_wheel_blas"
for section in blas quantized attention block step vae; do
  echo "== $section"
  "$build/bench/quorvane_bench" "$section"
done
