#!/usr/bin/env bash
# program_vs_ffmpeg.sh [build-dir] [rounds] [seconds]
#
# Runs the whole program's send path (Program_e2e_bench: the desktop capture
# and the sound capture of the application with the engine, in one process)
# and the ffmpeg command line doing the same work in the same run, at
# 1280x720 and 1920x1080, 30 pictures per second, and prints the CPU
# milliseconds per picture of each and the ratio ours / ffmpeg, our latency
# from the capture tick to the picture's first datagram, dropped pictures and
# the peak resident memory of both.
#
# - Screen: an Xvfb of its own at each size (stopped at the end by its pid)
#   showing moving testsrc2 pictures at 30 per second (ffmpeg's SDL output,
#   borderless, over the whole screen), with the cursor on it.
# - Sound: a 440 Hz tone played into the default sink of the PulseAudio
#   server (scripts/sound-server.sh starts one with a null sink when none
#   answers); both sides read the sink's monitor.
# - Work on both sides: the root window with the cursor, BGR to I420 at the
#   same size with Lanczos filtering, x264 at "superfast" with the
#   zerolatency tune, baseline profile, one thread and the engine's rate
#   control (1024 kbit/s at 1280x720, 2048 kbit/s at 1920x1080), AAC LC at
#   56 kbit/s (FFmpeg's encoder on both), datagrams to 127.0.0.1 where a
#   reader discards them. Ours adds the canvas, FEC at 30 % and pacing;
#   ffmpeg packs RTP ("-f rtp", one output per stream). ffmpeg reads the
#   screen with x11grab and the monitor with its pulse input.
# - CPU: ours is the benchmark process's CPU time over `seconds` (default
#   10) after two seconds of warm-up, less its drain thread, per picture
#   captured; ffmpeg's is the user + system time "-benchmark" reports for a
#   run of 2 + `seconds` seconds less one of 2 seconds, per picture more.
# - Memory: the peak resident set of each process, libraries included.
#
# Every figure is the best of `rounds` runs (default 3), ours and ffmpeg's
# in turn; "dropped" and "missed" are the most of any round. ff-missed is
# the pictures ffmpeg's x11grab did not deliver in the measured seconds.
# Targets: ours at most 0.8 x ffmpeg's CPU per picture; p50 under 25 ms at
# 1280x720; no picture dropped or missed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-3}
seconds=${3:-10}
bench=$build/bench/Program_e2e_bench
for tool in ffmpeg Xvfb xdpyinfo pactl python3 "$bench"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the benchmarks into $build; install ffmpeg, xvfb, pulseaudio-utils, python3)" >&2
    exit 1
  fi
done

fps=30
work=$(mktemp -d)
xvfb_pid= show_pid= tone_pid= drain_pid=
stop_pid() { if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
stop_screen() {
  stop_pid "$show_pid"
  stop_pid "$xvfb_pid"
  show_pid= xvfb_pid=
}
cleanup() {
  stop_screen
  stop_pid "$tone_pid"
  stop_pid "$drain_pid"
  zq_stop_sound_server
  rm -rf "$work"
}
unset DISPLAY
# shellcheck source=../scripts/sound-server.sh
source "$root/scripts/sound-server.sh"
trap cleanup EXIT
zq_start_sound_server >/dev/null
sink=$(pactl get-default-sink)
ffmpeg -v error -re -f lavfi -i "sine=frequency=440:sample_rate=44100" -ac 2 -f pulse -device "$sink" tone \
  </dev/null >/dev/null 2>&1 &
tone_pid=$!

# A reader that discards whatever reaches four neighbouring loopback ports
# (RTP and RTCP of ffmpeg's two streams); it prints the first port.
python3 "$root/bench/udp_drain.py" 4 >"$work/port" &
drain_pid=$!
for ((i = 0; i < 50; i++)); do
  if [ -s "$work/port" ]; then break; fi
  sleep 0.1
done
rtp_port=$(head -1 "$work/port")

start_screen() {  # size
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${1}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  # The socket comes before the server answers: wait for an answer.
  for _ in $(seq 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.05; done
  export DISPLAY=":$n"
  ffmpeg -v error -re -f lavfi -i "testsrc2=size=$1:rate=$fps" -pix_fmt rgb24 -f sdl2 -window_borderless 1 \
    -window_x 0 -window_y 0 -window_size "$1" screen </dev/null >/dev/null 2>&1 &
  show_pid=$!
  sleep 1
}

# ffmpeg's figures of one run: "cpu_ms maxrss_kb frames dropped" (every
# captured picture is encoded: "-fps_mode passthrough").
ff_run() {
  ffmpeg -hide_banner -benchmark "$@" </dev/null 2>&1 >/dev/null | tr '\r' '\n' | awk '
    /bench: utime=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] + 0 } }
    /bench: maxrss=/ { split($2, kv, "="); rss = kv[2] + 0 }
    /^frame=/ { line = $0; gsub(/= +/, "=", line); n = split(line, f, " ");
                for (i = 1; i <= n; i++) { split(f[i], kv, "="); s[kv[1]] = kv[2] + 0 } }
    END { printf "%.1f %d %d %d\n", (v["utime"] + v["stime"]) * 1000, rss, s["frame"], s["drop"] }'
}
best() { printf '%s\n' "$@" | sort -g | head -1; }
most() { printf '%s\n' "$@" | sort -g | tail -1; }
counters() {
  python3 -c '
import json, sys
b = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type", "iteration") == "iteration"][0]
if sys.argv[1] == "threads":
    print(" ".join("%s=%.2f" % (k[7:], v) for k, v in sorted(b.items()) if k.startswith("cpu_ms/")))
elif sys.argv[1] == "label":
    print(b.get("label", ""))
else:
    print(" ".join("%.3f" % b[k] for k in sys.argv[1:]))
' "$@"
}

echo "== Program vs ffmpeg: x11grab + pulse monitor at $fps fps -> Lanczos I420 -> x264 superfast + AAC" \
  "-> loopback, $seconds s, best of $rounds =="
printf '%-10s %9s %10s %11s %7s %7s %7s %8s %7s %9s %9s %8s\n' size ours-cpu ffmpeg-cpu ours/ffmpeg \
  p50 p99 max dropped missed ours-rss ff-rss ff-missed
threads_report=()
for size in 1280x720 1920x1080; do
  w=${size%x*}
  h=${size#*x}
  if ((w * h > 1280 * 720)); then kbps=2048; else kbps=1024; fi
  vbv=$(awk -v k=$kbps 'BEGIN { printf "%d", k * 0.949999988079071 }')
  params="keyint=$((fps * 5)):min-keyint=4:scenecut=0:slice-max-size=900:weightp=0:bitrate=$kbps"
  params+=":vbv-maxrate=$vbv:vbv-bufsize=$vbv:vbv-init=0.5:ratetol=0.1:ipratio=1.0:qpmin=15"
  params+=":qpmax=45:sliced-threads=0:bframes=0:ref=1"
  start_screen "$size"
  ff_in=(-thread_queue_size 32 -f x11grab -draw_mouse 1 -framerate $fps -video_size "$size" -i "$DISPLAY"
    -thread_queue_size 32 -f pulse -sample_rate 44100 -channels 2 -i "$sink.monitor")
  # ffmpeg's whole command line for a run of $1 seconds, in ff_args.
  ff_command() {
    ff_args=("${ff_in[@]}"
      -map 0:v -t "$1" -fps_mode passthrough -threads 1 -filter_threads 1 -vf "scale=$w:$h:flags=lanczos,format=yuv420p"
      -c:v libx264 -preset superfast -tune zerolatency -profile:v baseline -x264-params "$params"
      -f rtp "rtp://127.0.0.1:$rtp_port"
      -map 1:a -t "$1" -c:a aac -b:a 56k -ar 44100 -ac 2 -f rtp "rtp://127.0.0.1:$((rtp_port + 2))")
  }
  ours=() p50=() p99=() pmax=() dropped=() missed=() ours_rss=() ff=() ff_rss=() ff_missed=() best_threads=
  for ((r = 0; r < rounds; r++)); do
    json=$(ZQ_BENCH_SECONDS=$seconds "$bench" --benchmark_format=json 2>/dev/null)
    read -r c a b m d x rss < <(echo "$json" | counters cpu_ms_per_frame p50_ms p99_ms max_ms frames_dropped \
      ticks_missed peak_rss_mb)
    if [ ${#ours[@]} -eq 0 ] || awk -v c="$c" -v o="$(best "${ours[@]}")" 'BEGIN { exit !(c < o) }'; then
      best_threads=$(echo "$json" | counters threads)
    fi
    case "$(echo "$json" | counters label)" in *"no sound server"*) echo "warning: ours ran without sound" >&2 ;; esac
    ours+=("$c") p50+=("$a") p99+=("$b") pmax+=("$m") dropped+=("$d") missed+=("$x") ours_rss+=("$rss")
    ff_command $((seconds + 2))
    read -r tl rl fl _ < <(ff_run "${ff_args[@]}")
    ff_command 2
    read -r ts _ fs _ < <(ff_run "${ff_args[@]}")
    ff+=("$(awk -v tl="$tl" -v ts="$ts" -v fl="$fl" -v fs="$fs" 'BEGIN { printf "%.3f", (tl - ts) / (fl - fs) }')")
    ff_rss+=("$((rl / 1024))") ff_missed+=("$((seconds * fps - (fl - fs) > 0 ? seconds * fps - (fl - fs) : 0))")
  done
  stop_screen
  o=$(best "${ours[@]}")
  f=$(best "${ff[@]}")
  printf '%-10s %9s %10s %11s %7.2f %7.2f %7.2f %8.0f %7.0f %9s %9s %8s\n' "$size" "$o" "$f" \
    "$(awk -v o="$o" -v f="$f" 'BEGIN { printf "%.2f", o / f }')" "$(best "${p50[@]}")" "$(best "${p99[@]}")" \
    "$(best "${pmax[@]}")" "$(most "${dropped[@]}")" "$(most "${missed[@]}")" \
    "$(printf '%.0f' "$(best "${ours_rss[@]}")")MB" "$(best "${ff_rss[@]}")MB" "$(most "${ff_missed[@]}")"
  threads_report+=("$size: $best_threads")
done
echo
echo "Ours by thread, CPU ms per picture (best round):"
printf '  %s\n' "${threads_report[@]}"
