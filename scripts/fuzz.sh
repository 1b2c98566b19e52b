#!/usr/bin/env bash
# Builds every fuzz target of tests/fuzz as a libFuzzer binary (clang, with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs each in turn with
# its corpus.
#   scripts/fuzz.sh [SECONDS]      seconds per target (default 60)
# Environment: QV_FUZZ_BUILD the clang build folder (default build-fuzz),
# QV_FUZZ_JOBS parallel build jobs (default 8), QV_FUZZ_TARGETS the targets
# to run (default: every folder of tests/fuzz/corpus).
# New inputs go to <build>/fuzz-corpus/<target>/ (the corpus in the tree is
# only read); an input that finds a fault is kept as
# <build>/fuzz-artifacts/<target>-crash-..., ready to be added to the target's
# corpus, named after the fault, with the fix. Exits 1 when any target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/apt.sh"
seconds=${1:-60}
build=${QV_FUZZ_BUILD:-"$root/build-fuzz"}
jobs=${QV_FUZZ_JOBS:-8}

case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac

# clang and its sanitizer and libFuzzer run-times.
clang_rt_missing() {
  local v
  v=$(clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  [ -z "$v" ] && return 0
  ! dpkg-query -W -f='${Status}' "libclang-rt-$v-dev" 2>/dev/null | grep -q "install ok installed"
}
if ! command -v clang++ >/dev/null 2>&1 || clang_rt_missing; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
      echo "fuzz: clang and its run-time libraries are missing (run as root to install them)" >&2
      exit 1
    fi
  fi
  echo "fuzz: installing clang"
  qv_apt_get fuzz install -y -q --no-install-recommends clang
  v=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  qv_apt_get fuzz install -y -q --no-install-recommends "libclang-rt-$v-dev"
fi
bash "$root/scripts/deps.sh"

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== configure $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
echo "== build the libFuzzer binaries"
cmake --build "$build" --target qv_fuzz_targets -j "$jobs"

if [ -n "${QV_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$QV_FUZZ_TARGETS"
else
  targets=()
  for d in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/fuzz-artifacts"
failed=()
for t in "${targets[@]}"; do
  bin="$build/bin/qv_fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "== $t: no binary $bin" >&2
    failed+=("$t")
    continue
  fi
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${seconds}s"
  if (cd "$build" && "$bin" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$t-" \
        "$work" "$root/tests/fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1); then
    tail -n 12 "$build/fuzz-$t.log" | grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' || true
  else
    echo "== $t: FAILED (see $build/fuzz-$t.log)" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$build/fuzz-$t.log" | head -n 5 >&2 || true
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi
echo "== every target ran ${seconds}s without a fault"
