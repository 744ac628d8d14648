#!/usr/bin/env bash
# program_call_memory.sh [build-dir] [rounds] [share-seconds]
#
# The program's resident memory over many calls, clicked as a user clicks:
# the real binary in a folder of its own, on an Xvfb of its own, driven
# through xdotool. The address is typed once into the main window; then
# every round, through the floating ball's menu: connect, start sharing
# (answering the box that announces the desktop copy when it comes), share
# for `share-seconds` seconds (default 3), stop sharing, disconnect. The
# program calls a reader on loopback that discards what arrives.
#
# After every round (one second after the hang-up) it prints the resident
# size (VmRSS) of the program; at the end the size after round 5, after the
# last round, their difference and whether it stays within 30 MB, and how
# many starts of sharing the program logged. Rounds default to 50 (some six
# minutes).
#
# Sound: the PulseAudio server that answers (scripts/sound-server.sh starts
# one with a null sink when none does, and stops it at the end).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-50}
share_seconds=${3:-3}
exe=$build/bin/orvell
for tool in Xvfb xdpyinfo xdotool pactl python3 "$exe"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the program into $build; install xvfb, xdotool, pulseaudio-utils, python3)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
drain_pid=''
driver_name=program_call_memory
# shellcheck source=program_driver.sh
source "$root/bench/program_driver.sh"
cleanup() {
  stop_pid "$prog_pid"
  stop_pid "$drain_pid"
  stop_pid "$xvfb_pid"
  zq_stop_sound_server
  rm -rf "$work"
}
# shellcheck source=../scripts/sound-server.sh
source "$root/scripts/sound-server.sh"
trap cleanup EXIT
zq_start_sound_server >/dev/null

python3 "$root/bench/udp_drain.py" 4 >"$work/port" &
drain_pid=$!
for ((i = 0; i < 50; i++)); do
  if [ -s "$work/port" ]; then break; fi
  sleep 0.1
done
port=$(head -1 "$work/port")

driver_start_display

driver_start_program $'[Config]\nVideoTransWidth=320\nVideoTransHeight=240\nViceFrameRate=10\n'

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$prog_pid/status"; }

main=$(window '^Orvell$' 30) || fail "no main window"
ball=$(window '^悬浮球$' 20) || fail "no floating ball"
click "$main" 246 180
xdotool key ctrl+a
xdotool type --delay 20 "127.0.0.1:$port"

echo "== Program memory over $rounds calls (connect, share ${share_seconds} s, stop, disconnect) =="
echo "start: $(rss_mb) MB"
declare -a rss
for ((r = 1; r <= rounds; r++)); do
  connected=$(log_count "User Call Remote Success")
  if ((r == 1)); then click "$main" 246 267; else ball_menu 0; fi
  for _ in $(seq 200); do
    (($(log_count "User Call Remote Success") > connected)) && break
    sleep 0.05
  done
  (($(log_count "User Call Remote Success") > connected)) || fail "round $r: no connection"
  sleep 0.5
  ball_menu 0
  if box=$(window '^提示$' 2); then click "$box" 205 122; fi
  sleep "$share_seconds"
  ball_menu 0
  ball_menu 1
  sleep 1
  kill -0 "$prog_pid" 2>/dev/null || fail "round $r: the program ended"
  rss[r]=$(rss_mb)
  printf 'round %3d: %8s MB\n' "$r" "${rss[r]}"
done
echo "starts of sharing in the log: $(log_count "VIDEO: Will use") of $rounds"
if ((rounds >= 5)); then
  awk -v a="${rss[5]}" -v b="${rss[rounds]}" -v n="$rounds" 'BEGIN {
    d = b - a
    printf "after round 5: %.1f MB, after round %d: %.1f MB, growth %+.1f MB (%s: within 30 MB)\n",
      a, n, b, d, (d <= 30 ? "PASS" : "FAIL")
  }'
fi
