#!/usr/bin/env bash
# Builds the scaler program trv and starts it in simulation.
#
#   scripts/run.sh [trv arguments...]
#
# Without arguments trv simulates one TRV-400 module (-s40 -m1) and runs the
# demo: it starts from the demo setup (resources/trv_demo.set) with its data
# in <build>/run-demo/, where they stay after the run, and measures one curve
# at once, which it saves into the data directory. With a display the
# program opens its window, shows the curve and the user leaves when they
# like; without one it runs headless and plays resources/trv_demo.script,
# which prints the saved file and a summary and leaves through the exit
# dialog. Other arguments start trv from the demo setup (as auto.set) in the
# same folders; headless they leave through the exit dialog.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-"$root/build"}

args=("$@")
demo=0
if [ ${#args[@]} -eq 0 ]; then args=(-s40 -m1); demo=1; fi

# A display: DISPLAY with its X socket or a reachable X server, or Wayland.
have_display=0
if [ -n "${WAYLAND_DISPLAY:-}" ]; then
  have_display=1
elif [ -n "${DISPLAY:-}" ]; then
  num=${DISPLAY#*:}
  num=${num%%.*}
  if [ -S "/tmp/.X11-unix/X$num" ] || { command -v xdpyinfo >/dev/null 2>&1 && xdpyinfo >/dev/null 2>&1; }; then
    have_display=1
  fi
fi

bash "$root/scripts/deps.sh"
echo "run: building trv in $build (this takes a few minutes the first time)"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target trv_program

# The demo's data, registry and run-time folders lie in $build/run-demo/ and
# stay there after the run (the next run starts afresh), so the user's own
# data directory and settings are left alone.
case " ${args[*]} " in *" -info "*|*" -Info "*|*" -INFO "*) ;; *) args+=(-info) ;; esac
demo_dir="$build/run-demo"
rm -rf "$demo_dir"
mkdir -p "$demo_dir/data/qv/trv" "$demo_dir/registry"
mkdir -m 700 "$demo_dir/run"
datadir="$demo_dir/data/qv/trv"
if [ "$demo" -eq 1 ]; then
  args+=("-l$build/bin/trv_demo.set" -start)
else
  # Start from the shipped demo setup, as if an earlier run had left it, so
  # that the first start's messages about the missing auto.set do not come.
  cp "$build/bin/trv_demo.set" "$datadir/auto.set"
fi
echo "run: data directory $datadir"
if [ "$demo" -eq 1 ]; then
  echo "run: simulating one TRV-400 module; the demo setup measures one curve and saves it into the data directory"
else
  # What the arguments simulate: -s<n> the module type, -m<n> how many.
  sim="" count=1
  for a in "${args[@]}"; do
    case "$a" in
      -[sS]30) sim=TRV-300 ;; -[sS]40) sim=TRV-400 ;; -[sS]41) sim=TRV-400A ;;
      -[mM][1-4]) count=${a:2} ;;
    esac
  done
  if [ -n "$sim" ]; then
    echo "run: simulating $count $sim module(s) (trv ${args[*]})"
  else
    echo "run: trv ${args[*]}: no simulated module type given; trv asks on its information panel"
  fi
fi
export XDG_DATA_HOME="$demo_dir/data" QV_REGISTRY_DIR="$demo_dir/registry" XDG_RUNTIME_DIR="$demo_dir/run"
if [ "$have_display" -eq 1 ]; then
  echo "run: starting $build/bin/trv ${args[*]} in its window; leave it with File > Exit"
  exec "$build/bin/trv" "${args[@]}"
fi
echo "run: no display found - running trv headless with resources/trv_demo.script"
set +e
QV_UI_BACKEND=headless QV_UI_SCRIPT="$build/bin/trv_demo.script" "$build/bin/trv" "${args[@]}"
status=$?
set -e
if [ "$demo" -eq 1 ] && [ "$status" -eq 0 ] && ! ls "$datadir"/demo*.sdt >/dev/null 2>&1; then
  echo "run: the demo measurement saved no data file" >&2
  status=1
elif [ "$demo" -eq 1 ] && [ "$status" -eq 0 ]; then
  for f in "$datadir"/demo*.sdt; do echo "run: measured and saved $f"; done
fi
if [ "$status" -eq 0 ]; then
  echo "run: trv ended normally (status 0)"
else
  echo "run: trv ended with status $status; its log: $datadir/trv_err.out" >&2
  cat "$datadir/trv_err.out" >&2 2>/dev/null || true
fi
exit "$status"
