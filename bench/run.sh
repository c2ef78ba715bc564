#!/usr/bin/env bash
# Runs the benchmarks, one process per section, after building them (Release).
#   bench/run.sh [build dir]
# The figures of bench/README.md come from this script's output.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target quorvane_bench
for section in matmul block step text vae conv; do
  echo "== $section"
  "$build/bench/quorvane_bench" "$section"
done
for kind in bfloat16 8-bit; do
  echo "== profile $kind"
  "$build/bench/quorvane_bench" profile "$kind" 512
done
