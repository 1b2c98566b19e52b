#!/usr/bin/env bash
# Builds the suite and runs its main program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
for prog in ui_demo; do
  if [ -x "$root/build/bin/$prog" ]; then exec "$root/build/bin/$prog" "$@"; fi
done
echo "run: no program has been built yet; scripts/test.sh runs the tests" >&2
exit 1
