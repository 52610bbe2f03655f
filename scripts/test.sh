#!/usr/bin/env bash
# Builds Kestrin and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   ASan+UBSan build in build-asan/
#   scripts/test.sh --thread     ThreadSanitizer build in build-tsan/: the
#                                tests of the parts that run on several
#                                threads at once (net, run, collect, the
#                                claims and write turns of storage and the
#                                workers' whole runs)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build_dir=build
cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
build_targets=()
ctest_args=()
case "${1:-}" in
  --sanitize)
    build_dir=build-asan
    cmake_args+=(-DKESTRIN_SANITIZE=ON -DKESTRIN_BENCH=OFF)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --thread)
    build_dir=build-tsan
    cmake_args+=(-DKESTRIN_TSAN=ON -DKESTRIN_BENCH=OFF)
    thread_tests=(net run collect)
    for name in "${thread_tests[@]}" storage cli render; do build_targets+=(--target "test_$name"); done
    ctest_args+=(-L "^($(IFS='|'; echo "${thread_tests[*]}"))\$")
    # Several workers at once: the claims, whole runs with a worker pool, and
    # pages rendered at once by the renderer pool.
    extra_ctest_args=(-R "^((Backends/WorkClaims|Workers|WriteTurns)\\.|HostilePageTest\\.PoolRendersPagesAtOnce|RenderTest\\.RenderpoolSettingBoundsPagesAtOnce)")
    # A report is a failure; second_deadlock_stack names both sides of a
    # lock-order inversion.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
    ;;
esac
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${build_targets[@]}"
cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" "${ctest_args[@]}"
if [[ -n "${extra_ctest_args+set}" ]]; then ctest --output-on-failure -j "$(nproc)" "${extra_ctest_args[@]}"; fi
