#!/usr/bin/env bash
# Installs what is missing, builds and starts the program on the current
# desktop. Without a desktop (no $DISPLAY that answers) it starts a virtual
# one, and a PulseAudio server when none runs, starts the program there and
# says so; what it started stops when the program ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
# Only the program is built here; scripts/test.sh builds the rest.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release --parallel "$(nproc)" --target orvell

# shellcheck source=scripts/services.sh
source scripts/services.sh
# shellcheck source=scripts/sound-server.sh
source scripts/sound-server.sh
trap 'zq_stop_sound_server; zq_stop_display' EXIT
had_display=${DISPLAY:-}
zq_start_display
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no display could be found or started; the program needs one" >&2
  exit 1
fi
if [ "$had_display" != "$DISPLAY" ]; then
  echo "run.sh: no desktop answered, so the program runs on the virtual display $DISPLAY"
  echo "        (look at it with e.g. 'x11vnc -display $DISPLAY' or take screenshots with 'xwd -root')"
fi
zq_start_sound_server || true
build/release/bin/orvell "$@"
