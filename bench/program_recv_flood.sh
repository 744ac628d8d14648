#!/usr/bin/env bash
# program_recv_flood.sh [build-dir] [calm-seconds] [flood-seconds] [rate]
#
# The real program under a flood of malformed datagrams from its peer's
# address and ports, on loopback only. The binary runs in a folder of its own
# on an Xvfb of its own; xdotool types the address of a peer on 127.0.0.1
# (bench/program_flood_peer.py), connects and starts sharing. Once the peer
# has received for `calm-seconds` (default 10), it sends malformed datagrams
# to every UDP port of the program at `rate` a second (default 50,000) for
# `flood-seconds` (default 10), then counts `calm-seconds` more.
#
# Prints the datagrams a second the peer received from the program before,
# during and after the flood, what the log grew by during the flood and that
# growth scaled to a minute, the program's CPU time during the flood, and
# the lines the log wrote most. PASS when the log grows by under 1 MB a
# minute and the program sends during the flood at least 80 % of its calm
# rate. ZQ_FLOOD_NACK=1 turns video NACK on and lets the redundancy follow
# the peer's loss.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
calm=${2:-10}
flood=${3:-10}
rate=${4:-50000}
exe=$build/bin/orvell
for tool in Xvfb xdpyinfo xdotool ss python3 "$exe"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the program into $build; install xvfb, xdotool, iproute2, python3)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
peer_pid=''
driver_name=program_recv_flood
# shellcheck source=program_driver.sh
source "$root/bench/program_driver.sh"
cleanup() {
  stop_pid "$prog_pid"
  stop_pid "$peer_pid"
  stop_pid "$xvfb_pid"
  zq_stop_sound_server
  rm -rf "$work"
}
# shellcheck source=../scripts/sound-server.sh
source "$root/scripts/sound-server.sh"
trap cleanup EXIT
zq_start_sound_server >/dev/null

python3 "$root/bench/program_flood_peer.py" "$work" "$calm" "$flood" "$rate" &
peer_pid=$!
for ((i = 0; i < 50; i++)); do
  if [ -s "$work/port" ]; then break; fi
  sleep 0.1
done
port=$(head -1 "$work/port")

driver_start_display

ini=$'[Config]\nVideoTransWidth=320\nVideoTransHeight=240\nViceFrameRate=10\n'
if [ "${ZQ_FLOOD_NACK:-0}" = 1 ]; then
  # Video NACK on and redundancy following the peer's loss: the request
  # channel and the report's redundancy change take part too.
  ini+=$'FecEnableNack=1\nFecRedunRatio=0\n'
fi
driver_start_program "$ini"

log_bytes() { cat "$work"/prog/log/* 2>/dev/null | wc -c; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$prog_pid/stat"; }

main=$(window '^Orvell$' 30) || fail "no main window"
ball=$(window '^悬浮球$' 20) || fail "no floating ball"
click "$main" 246 180
xdotool key ctrl+a
xdotool type --delay 20 "127.0.0.1:$port"
click "$main" 246 267
for _ in $(seq 200); do
  (($(log_count "User Call Remote Success") > 0)) && break
  sleep 0.05
done
(($(log_count "User Call Remote Success") > 0)) || fail "no connection"
sleep 0.5
ball_menu 0
if box=$(window '^提示$' 2); then click "$box" 205 122; fi
# Every UDP port the program holds is flooded.
ss -uanp 2>/dev/null | grep "pid=$prog_pid," | awk '{ print $4 }' | sed 's/.*://' >"$work/program-ports.tmp" || true
mv "$work/program-ports.tmp" "$work/program-ports"

limit=$((calm * 3 + flood + 200))
for ((i = 0; i < limit * 10; i++)); do
  [ -e "$work/flood-start" ] && break
  kill -0 "$peer_pid" 2>/dev/null || fail "the peer ended before the flood"
  sleep 0.1
done
[ -e "$work/flood-start" ] || fail "the flood did not start"
bytes0=$(log_bytes) cpu0=$(cpu_ticks) t0=$(date +%s.%N)
for ((i = 0; i < (flood + 30) * 10; i++)); do
  [ -e "$work/flood-end" ] && break
  sleep 0.1
done
bytes1=$(log_bytes) cpu1=$(cpu_ticks) t1=$(date +%s.%N)
wait "$peer_pid" || fail "the peer failed"
peer_pid=
kill -0 "$prog_pid" 2>/dev/null || fail "the program ended"

echo "== The program under a flood of malformed datagrams from its peer (127.0.0.1) =="
read -r sent secs ports <"$work/sent"
echo "flood: $sent datagrams in $secs s to the program's ports $ports"
awk '{ n[$1] += $2; c[$1]++ } END {
  for (p in n) printf "%-5s %6.1f datagrams/s from the program (%d s)\n", p, n[p] / c[p], c[p] }' "$work/stats" | sort
awk -v b0="$bytes0" -v b1="$bytes1" -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { d = t1 - t0; g = b1 - b0; printf "log growth during the flood: %d bytes in %.1f s = %.0f bytes a minute\n", g, d, g * 60 / d;
           printf "program CPU during the flood: %.0f %% of a core\n", (c1 - c0) * 100 / hz / d }'
echo "lines the log wrote most (digits as N):"
cat "$work"/prog/log/* | sed -E 's/^[^]]*\] *//; s/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -12
awk -v b0="$bytes0" -v b1="$bytes1" -v t0="$t0" -v t1="$t1" '
  { n[$1] += $2; c[$1]++ }
  END { calm = n["calm"] / c["calm"]; fl = n["flood"] / c["flood"]; perMin = (b1 - b0) * 60 / (t1 - t0);
        ok = perMin < 1000000 && fl >= 0.8 * calm;
        printf "%s: log %.0f bytes a minute (bar 1 MB), sending %.0f %% of the calm rate (bar 80 %%)\n",
          (ok ? "PASS" : "FAIL"), perMin, (calm > 0 ? fl * 100 / calm : 0) }' "$work/stats"
