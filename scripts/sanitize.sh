#!/usr/bin/env bash
# Builds the project with a sanitizer in its own build folder and runs the tests.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests of our threaded code (build-tsan/), each three times
# Exits non-zero when a test fails or a sanitizer reports anything outside the
# suppression files in scripts/sanitizers/ (each entry names a library's frame and why).
# Extra arguments go to ctest (e.g. -R LoRACatalog).
# SANITIZE_JOBS (or CMAKE_BUILD_PARALLEL_LEVEL) caps the build's and the tests' jobs
# on a shared machine; the default is every core.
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
    targets=(--target test_kit test_core test_engine test_app)
    # The threaded code we own: the store and its jobs (kit/store, the features'
    # effects on TestStore's worker threads), kit/nn's kernels on the pool (plain
    # threads in this build, see kit/nn/thread_pool.cpp), the engine's pipelines and
    # its generation thread, the core services, thumbnail loading on Qt's pool and
    # image-drop decoding. Left out: the precision tables (oneDNN's own OpenMP
    # threads, not instrumented, and minutes of products) and the widget tests (the
    # main thread only).
    kit='Store|StoreDeathTest|CounterTest|NnThreadPoolTest|NnCastFloat|NnDequantize|NnFusedAttention|NnFusedTail|NnTiledProduct|NnUnfoldedConv|NnChunkedAttention|NnQuantizedProduct|NnConv2d|NnGroupNorm|NnNorms|NnUpsample|NnLinear|NnModule|NnQuantize|NnQuantizedLayers'
    core='DatabaseServiceTest|GalleryTest|GalleryItemTest|GallerySortOrderTest|GenerateThumbnailTest|ImagePreprocessingServiceTest|LocalLoRAStorageServiceTest|LoRACatalog[A-Za-z]*|ThumbnailCacheTest|ZImageServiceTest'
    engine='ZImagePipelineTest|ZImagePipelineProgress|ZImageControlPipelineTest|ControlGenerationTest|ControlContextTest|ControlnetWeightsLoadingTest'
    app='AppFeatureTest|Generation(Action|Form|Guide|Inpainting|Request|Saving|Styles|Clipboard)Test|StyleFileCheckTest|InpaintingWizardFeatureTest|Settings(AppUpdates|Changes|Load|ModelUpdates|Resets|Storage|Styles)|MainThreadHopTest|DatabaseServiceClient|LiveForwarding|ThumbnailTest|GuideDropTest|SourceDropTest'
    filter=(-R "^($kit|$core|$engine|$app)\\."
            # Each test three times: a race that shows once in a while shows here.
            --repeat until-fail:3)
    # The longest history the sanitizer keeps: an earlier access whose stack it can
    # no longer restore matches no suppression (Qt's pool freeing a runnable the
    # main thread made while scaling an image read as a race in our test).
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=7:print_suppressions=0"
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
jobs="${SANITIZE_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
cmake --build "$build" --parallel "$jobs" "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
log="$build/sanitize-$mode.log"
status=0
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 1800 \
  "${filter[@]}" "$@" 2>&1 | tee "$log" || status=1

# A report that did not fail its test (a leak or race noticed at exit) still counts.
if grep -Eq '^(==[0-9]+==ERROR: |WARNING: ThreadSanitizer|SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|.*runtime error: )' "$log"; then
  echo "sanitize: $mode sanitizer reports found (see $log)" >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: $mode clean"
exit "$status"
