#!/usr/bin/env bash
# Builds the project with a sanitizer in its own build folder and runs the tests.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer, the store and core service tests (build-tsan/)
# Exits non-zero when a test fails or a sanitizer reports anything outside the
# suppression files in scripts/sanitizers/ (reports wholly inside Qt, MLX or OpenBLAS).
# Extra arguments go to ctest (e.g. -R LoRACatalog).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-address}"
shift || true
supp="$root/scripts/sanitizers"

case "$mode" in
  address)
    build="${BUILD_DIR:-$root/build-asan}"
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    targets=()  # everything, every test
    filter=()
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
    ;;
  thread)
    build="${BUILD_DIR:-$root/build-tsan}"
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    targets=(--target test_kit test_core)
    # The threaded code: the store (kit/store) and the core services.
    # The service tests that run the real engine are left out: their threads are
    # MLX's and OpenBLAS's (prebuilt, not instrumented), and MLX's inline header code
    # compiled into ours hands arrays between them unseen. The address run covers it.
    filter=(-R '^(Store|StoreDeathTest|CounterTest|DatabaseServiceTest|Gallery[A-Za-z]*|GenerateThumbnailTest|ImagePreprocessingServiceTest|LocalLoRAStorageServiceTest|LoRACatalog[A-Za-z]*|ThumbnailCacheTest|ZImageServiceTest)\.'
            -E '^ZImageServiceTest\.(GeneratesWithTheRealPipeline|RequestsOnOtherThreadsReachParts|ASnapshotLaidOutOtherwise)')
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:print_suppressions=0"
    ;;
  *)
    echo "usage: $0 address|thread [ctest arguments]" >&2
    exit 2
    ;;
esac

# The dependencies come from scripts/setup.sh (apt packages, MLX); this script builds no normal tree.
if [ ! -d "$root/.deps/pip/mlx" ]; then
  echo "sanitize: run scripts/setup.sh first (MLX is missing)" >&2
  exit 2
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$build/build.ninja" ]; then
  # Tests are listed when ctest runs (PRE_TEST), so listing happens with the sanitizer options set.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
    -DMLX_ROOT="$root/.deps/pip/mlx" "${launcher[@]}"
fi
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
log="$build/sanitize-$mode.log"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 1800 \
  "${filter[@]}" "$@" 2>&1 | tee "$log" || status=1

# A report that did not fail its test (a leak or race noticed at exit) still counts.
if grep -Eq '^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer|SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|.*runtime error: )' "$log"; then
  echo "sanitize: $mode sanitizer reports found (see $log)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: $mode clean"
exit "$status"
