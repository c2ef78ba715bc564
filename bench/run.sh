#!/usr/bin/env bash
# Runs the benchmarks, one process per section, after building them (Release).
#   bench/run.sh [build dir]
# The figures of bench/README.md come from this script's output. The generate
# sections write an ~11 GB random-weight 8-bit snapshot, a ~20 GB bfloat16 one and,
# for the guided run, a ~3.5 GB control network once into
# ${QUORVANE_BENCH_CACHE:-~/.cache/quorvane-bench} and reuse it afterwards.
set -euo pipefail
# OpenMP's threads (oneDNN's and kit/nn's pool) sleep as soon as a parallel region
# ends instead of spinning for milliseconds: on a machine shared with other jobs the
# spinning takes cores from everything that runs between products. (Programs linked
# with kit/nn choose this themselves when started without the variable.)
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
cmake --build "$build" --target quorvane_bench
bench="$build/bench/quorvane_bench"
for section in matmul ceiling block attention threads step text vae conv quantized safetensors; do
  echo "== $section"
  "$bench" "$section"
done
for kind in bfloat16 8-bit; do
  echo "== profile $kind"
  "$bench" profile "$kind" 512
done
echo "== generate 512 9"
"$bench" generate 512 9
echo "== generate 512 9 guided"
"$bench" generate 512 9 guided
echo "== generate 512 9 plain bfloat16"
"$bench" generate 512 9 plain bfloat16
echo "== generate 1024 9"
"$bench" generate 1024 9
