#!/usr/bin/env bash
# Installs what is missing, builds, runs every test; then builds again with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test again.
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
echo "== all tests passed"
