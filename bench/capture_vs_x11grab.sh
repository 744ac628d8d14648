#!/usr/bin/env bash
# capture_vs_x11grab.sh [build-dir] [rounds] [frames]
#
# Times the desktop capture against FFmpeg's x11grab on the same 1920x1080
# display in the same run: starts an Xvfb of its own (stopped at the end by
# its pid), runs NoteVideoTape_bench (screen copy with the cursor, packed to
# the 8-aligned BGR24 picture) and "ffmpeg -f x11grab -draw_mouse 1" writing
# the same bgr24 pictures to the null muxer, and prints milliseconds per
# picture of each and the ratio ours / x11grab. ffmpeg's figure is its own
# "-benchmark" real time over `frames` pictures (default 300) less its start.
# Every figure is the best of `rounds` runs (default 3).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-3}
frames=${3:-300}
bench=$build/bench/NoteVideoTape_bench
for tool in ffmpeg Xvfb xdpyinfo python3 "$bench"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the benchmarks into $build, install ffmpeg, xvfb and python3)" >&2
    exit 1
  fi
done

n=90
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
work=$(mktemp -d)
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# The socket comes before the server answers: wait for an answer.
for _ in $(seq 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.05; done
export DISPLAY=":$n"

ours=""
theirs=""
for _ in $(seq "$rounds"); do
  "$bench" --benchmark_filter='BM_CapturePicture/1' --benchmark_format=json >"$work/ours.json"
  ms=$(python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["benchmarks"][0]; print(b["real_time"])' "$work/ours.json")
  ours=$(python3 -c "import sys; a='$ours'; print(min(float(a), $ms) if a else $ms)")

  run() {  # frames -> seconds of ffmpeg's own real time
    ffmpeg -hide_banner -nostats -benchmark -f x11grab -draw_mouse 1 -framerate 1000 -video_size 1920x1080 -i "$DISPLAY" \
      -frames:v "$1" -pix_fmt bgr24 -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p'
  }
  long=$(run "$frames")
  short=$(run 1)
  ms=$(python3 -c "print(($long - $short) * 1000 / ($frames - 1))")
  theirs=$(python3 -c "import sys; a='$theirs'; print(min(float(a), $ms) if a else $ms)")
done

python3 - "$ours" "$theirs" <<'PY'
import sys
ours, theirs = float(sys.argv[1]), float(sys.argv[2])
print(f"1920x1080 capture with the cursor, ms per picture (best of runs)")
print(f"  ours (XShm + XFixes, BGR24 8-aligned): {ours:7.3f}  ({1000/ours:.0f} pictures/s)")
print(f"  ffmpeg x11grab -> bgr24:               {theirs:7.3f}  ({1000/theirs:.0f} pictures/s)")
print(f"  ratio ours / x11grab:                  {ours/theirs:7.2f}")
PY
