#!/usr/bin/env bash
# program_vs_ffmpeg.sh [build-dir] [rounds] [seconds]
#
# Runs the whole program's send path as users run it (Program_e2e_bench: the
# camera path, x11grab of the display read by CVirtualCameraCapture into the
# engine, and the sound capture, in one process) and the ffmpeg command line
# doing the same work, in turn in one run, on one 1920x1080 screen with
# moving content, at 1280x720 and 1920x1080 out, and prints for every round
# and size the CPU milliseconds per sent picture of each, the ratio ours /
# ffmpeg and the resident memory of both while sharing; then the median of
# the rounds per size.
#
# - Screen: an Xvfb of its own, 1920x1080 (stopped at the end by its pid),
#   showing moving testsrc2 pictures at 30 per second (ffmpeg's SDL output,
#   borderless, over the whole screen), with the cursor on it.
# - Sound: a 440 Hz tone played into the default sink of the PulseAudio
#   server (scripts/sound-server.sh starts one with a null sink when none
#   answers); both sides read the sink's monitor.
# - Work on both sides: x11grab of the whole screen with the cursor at its
#   default 30000/1001 pictures per second, bgr0 to I420 at the out size
#   (ours: our own bilinear scaler where the size changes, the camera
#   path's filter; ffmpeg: each of the libswscale flags in FF_SCALE_FLAGS,
#   default "bicubic fast_bilinear": bicubic is the ffmpeg command line's
#   default scaler, what a user running ffmpeg without naming one gets, and
#   fast_bilinear is the same filter as ours), x264 with the
#   program's settings (preset superfast, tune zerolatency, baseline profile,
#   one thread, ref 1, CBR through the VBV at 1024 kbit/s up to 1280x720 and
#   2048 kbit/s above, keyint 150, slice-max-size 900), every captured
#   picture encoded once ("-fps_mode passthrough": with a constant rate
#   ffmpeg would duplicate pictures when behind and look cheaper), AAC LC at
#   56 kbit/s (FFmpeg's encoder on both), datagrams to 127.0.0.1 where a
#   reader discards them. Ours adds FEC at 30 % and pacing; ffmpeg packs RTP
#   ("-f rtp", one output per stream) and reads the monitor with its pulse
#   input.
# - CPU: ours is the benchmark process's CPU time over `seconds` (default
#   10) after two seconds of warm-up, less its drain thread, per picture the
#   camera forwarded; ffmpeg's is the user + system time "-benchmark"
#   reports for a run of 2 + `seconds` seconds less one of 2 seconds, per
#   picture more.
# - Memory: ours is the resident set at the end of the measured span (rss)
#   and its peak over the run (peak); ffmpeg's is its peak resident set
#   (maxrss). Both include the libraries.
#
# Targets: ours at most 0.8 x ffmpeg's CPU per picture at both sizes;
# resident memory while sharing at most 150 MB at 1280x720 and 190 MB at
# 1920x1080.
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

screen=1920x1080
start_screen() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${screen}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  # The socket comes before the server answers: wait for an answer.
  for _ in $(seq 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.05; done
  export DISPLAY=":$n"
  ffmpeg -v error -re -f lavfi -i "testsrc2=size=$screen:rate=$fps" -pix_fmt rgb24 -f sdl2 -window_borderless 1 \
    -window_x 0 -window_y 0 -window_size "$screen" screen </dev/null >/dev/null 2>&1 &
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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
counters() {
  python3 -c '
import json, sys
b = [b for b in json.load(sys.stdin)["benchmarks"] if b.get("run_type", "iteration") == "iteration"][0]
if sys.argv[1] == "threads":
    print(" ".join("%s=%.2f" % (k[7:], v) for k, v in sorted(b.items()) if k.startswith("cpu_ms/")))
elif sys.argv[1] == "label":
    print(b.get("label", ""))
else:
    print(" ".join("%.3f" % b.get(k, 0.0) for k in sys.argv[1:]))
' "$@"
}

read -r -a scale_flags <<<"${FF_SCALE_FLAGS:-bicubic fast_bilinear}"
echo "== Program vs ffmpeg: x11grab of a ${screen} screen + pulse monitor -> I420 -> x264 superfast + AAC" \
  "-> loopback, $seconds s a run, $rounds rounds, ours and ffmpeg in turn =="
printf '%-10s %5s %9s %-14s %10s %11s %8s %8s %8s %8s %7s %7s\n' out round ours-cpu ffmpeg-scale ffmpeg-cpu \
  ours/ffmpeg ours-rss ours-peak ff-rss queue-mb dropped missed
summary=()
threads_report=()
start_screen
for size in 1280x720 1920x1080; do
  w=${size%x*}
  h=${size#*x}
  if ((w * h > 1280 * 720)); then kbps=2048; else kbps=1024; fi
  vbv=$(awk -v k=$kbps 'BEGIN { printf "%d", k * 0.949999988079071 }')
  params="keyint=$((fps * 5)):min-keyint=4:scenecut=0:slice-max-size=900:weightp=0:bitrate=$kbps"
  params+=":vbv-maxrate=$vbv:vbv-bufsize=$vbv:vbv-init=0.5:ratetol=0.1:ipratio=1.0:qpmin=15"
  params+=":qpmax=45:sliced-threads=0:bframes=0:ref=1"
  ff_in=(-thread_queue_size 32 -f x11grab -draw_mouse 1 -framerate 30000/1001 -video_size "$screen" -i "$DISPLAY"
    -thread_queue_size 32 -f pulse -sample_rate 44100 -channels 2 -i "$sink.monitor")
  # ffmpeg's whole command line for a run of $1 seconds, in ff_args.
  ff_command() {  # seconds scale-flags
    ff_args=("${ff_in[@]}"
      -map 0:v -t "$1" -fps_mode passthrough -threads 1 -filter_threads 1
      -vf "scale=$w:$h:flags=$2,format=yuv420p"
      -c:v libx264 -preset superfast -tune zerolatency -profile:v baseline -x264-params "$params"
      -f rtp "rtp://127.0.0.1:$rtp_port"
      -map 1:a -t "$1" -c:a aac -b:a 56k -ar 44100 -ac 2 -f rtp "rtp://127.0.0.1:$((rtp_port + 2))")
  }
  declare -A ff=() ratios=() ff_rss=()
  ours=() ours_rss=()
  for ((r = 1; r <= rounds; r++)); do
    json=$(ZQ_BENCH_OUT=$size ZQ_BENCH_SECONDS=$seconds "$bench" --benchmark_format=json 2>/dev/null)
    read -r c rss peak qmb d x < <(echo "$json" | counters cpu_ms_per_frame rss_mb peak_rss_mb queue_resident_mb \
      frames_dropped frames_missed)
    case "$(echo "$json" | counters label)" in *"no sound server"*) echo "warning: ours ran without sound" >&2 ;; esac
    threads_report+=("$size round $r: $(echo "$json" | counters threads)")
    ours+=("$c") ours_rss+=("$rss")
    for flags in "${scale_flags[@]}"; do
      ff_command $((seconds + 2)) "$flags"
      read -r tl rl fl _ < <(ff_run "${ff_args[@]}")
      ff_command 2 "$flags"
      read -r ts _ fs _ < <(ff_run "${ff_args[@]}")
      f=$(awk -v tl="$tl" -v ts="$ts" -v fl="$fl" -v fs="$fs" 'BEGIN { printf "%.3f", (tl - ts) / (fl - fs) }')
      ratio=$(awk -v o="$c" -v f="$f" 'BEGIN { printf "%.2f", o / f }')
      ff[$flags]+=" $f" ratios[$flags]+=" $ratio" ff_rss[$flags]+=" $((rl / 1024))"
      printf '%-10s %5d %9.2f %-14s %10.2f %11s %7.0fM %7.0fM %7dM %8.1f %7.0f %7.0f\n' "$size" "$r" "$c" "$flags" \
        "$f" "$ratio" "$rss" "$peak" "$((rl / 1024))" "$qmb" "$d" "$x"
    done
  done
  for flags in "${scale_flags[@]}"; do
    # shellcheck disable=SC2086
    summary+=("$(printf '%-10s %9.2f %-14s %10.2f %11.2f %7.0fM %7.0fM' "$size" "$(median "${ours[@]}")" "$flags" \
      "$(median ${ff[$flags]})" "$(median ${ratios[$flags]})" "$(median "${ours_rss[@]}")" \
      "$(median ${ff_rss[$flags]})")")
  done
  unset ff ratios ff_rss
done
stop_screen
echo
echo "Median of the rounds: out, ours-cpu, ffmpeg-scale, ffmpeg-cpu, ours/ffmpeg (median of the rounds' ratios), ours-rss, ff-rss"
printf '  %s\n' "${summary[@]}"
echo
echo "Ours by thread, CPU ms per picture:"
printf '  %s\n' "${threads_report[@]}"
