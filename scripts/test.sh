#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test again;
# then builds every fuzz target with clang and runs each a few seconds on its
# corpus (QV_FUZZ_SECONDS, default 5), so that a fuzz build that breaks or a
# fault the fuzzers find at once fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/deps.sh"

echo "== build"
bash "$root/scripts/build.sh" "$root/build"
echo "== tests"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)

echo "== build with sanitizers"
BUILD_TYPE=Debug bash "$root/scripts/build.sh" "$root/build-asan" -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
echo "== tests with sanitizers"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" --timeout 900)

echo "== fuzz targets, a short pass each"
QV_FUZZ_BUILD="$root/build-fuzz" QV_FUZZ_JOBS=${QV_FUZZ_JOBS:-8} bash "$root/scripts/fuzz.sh" "${QV_FUZZ_SECONDS:-5}"
echo "== all tests passed"
