#!/usr/bin/env bash
# engine_vs_ffmpeg.sh [build-dir] [rounds] [seconds]
#
# Runs the media engine's whole send path and the ffmpeg command line doing
# the same work with the same settings on the same pictures, and prints the
# CPU milliseconds per picture of each, the ratio ours / ffmpeg, our latency
# from SendVideoData to the first datagram of the picture, and the peak
# resident memory of both.
#
# - Pictures: `seconds` (default 10) of 30 distinct testsrc2 pictures,
#   cycled, BGR24 at 1280x720 and at 1920x1080, handed in at 30 per second
#   in real time (ours: MediaEngine_e2e_bench, the whole picture as region;
#   ffmpeg: "-re" on a rawvideo input).
# - Work: BGR24 to I420 at the same size with Lanczos filtering, x264 at
#   quality 1 ("superfast", baseline profile), 1024 kbit/s at 1280x720 and
#   2048 kbit/s at 1920x1080, then datagrams to 127.0.0.1, where a socket
#   reads and discards them. Ours adds the canvas, FEC at 30 % and pacing;
#   ffmpeg packs RTP ("-f rtp"). The x264 option strings that both streams
#   carry are compared and any difference is printed.
# - CPU: ours is the benchmark process's CPU time over the measured pictures
#   (after two seconds of warm-up), less its drain thread and the copy that
#   stands in for the capture; ffmpeg's is the user + system time its
#   "-benchmark" reports, less a run that reads the same pictures at the
#   same pace and discards them ("net").
# - Memory: ours is the peak resident set from just before the engine was
#   created, less the pictures the benchmark holds; ffmpeg's its maxrss.
#
# Every figure is the best of `rounds` runs (default 3): other work on the
# machine only makes runs slower. "dropped" is the most of any round.
# Targets: ours at most 0.8 x ffmpeg's CPU per picture; at 1280x720 p50 at
# most 20 ms and p99 at most 35 ms; no picture dropped.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-3}
seconds=${3:-10}
e2e_bench=$build/bench/MediaEngine_e2e_bench
for tool in ffmpeg python3 "$e2e_bench"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the benchmarks into $build, install ffmpeg and python3)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
drain_pid=
cleanup() {
  if [ -n "$drain_pid" ]; then kill "$drain_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fps=30
quality_preset=superfast  # quality 1
frames=$((seconds * fps))
mkdir -p "$work/ours" "$work/ff"

# A reader that discards whatever reaches two neighbouring loopback ports
# (RTP and RTCP), so that ffmpeg's datagrams land somewhere as ours do; it
# prints the first port.
python3 "$root/bench/udp_drain.py" 2 >"$work/port" &
drain_pid=$!
for ((i = 0; i < 50; i++)); do
  if [ -s "$work/port" ]; then break; fi
  sleep 0.1
done
rtp_port=$(head -1 "$work/port")

# ffmpeg's "-benchmark" figures of one run: "cpu_ms maxrss_kb".
ff_cpu() {
  ffmpeg -hide_banner -nostats -benchmark "$@" 2>&1 >/dev/null | awk '
    /bench: utime=/ { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] + 0 } }
    /bench: maxrss=/ { split($2, kv, "="); rss = kv[2] + 0 }
    END { printf "%.1f %d\n", (v["utime"] + v["stime"]) * 1000, rss }'
}
# Best (smallest) and largest of several numbers.
best() { printf '%s\n' "$@" | sort -g | head -1; }
most() { printf '%s\n' "$@" | sort -g | tail -1; }
# Named counters of the benchmark from Google Benchmark's JSON, in order, or
# the per-thread CPU split with "threads".
bench_counters() {
  python3 -c '
import json, sys
data = json.load(sys.stdin)
b = [b for b in data["benchmarks"] if b.get("run_type", "iteration") == "iteration"][0]
if sys.argv[1] == "threads":
    print(" ".join("%s=%.2f" % (k[7:], v) for k, v in sorted(b.items()) if k.startswith("cpu_ms/")))
else:
    print(" ".join("%.3f" % b[k] for k in sys.argv[1:]))
' "$@"
}
x264_options() { grep -a -o -m1 'options: [^[:cntrl:]]*' "$1" | tr ' ' '\n' | sort; }

echo "== Engine vs ffmpeg: BGR24 at 30 fps -> Lanczos I420 -> x264 $quality_preset -> loopback," \
  "$seconds s, best of $rounds =="
printf '%-10s %9s %11s %13s %11s %7s %7s %7s %8s %9s %9s  %s\n' size ours-cpu ffmpeg-net ffmpeg-total \
  ours/ffmpeg p50 p99 max dropped ours-rss ff-rss settings
threads_report=()
for size in 1280x720 1920x1080; do
  w=${size%x*}
  h=${size#*x}
  if ((w >= 1920)); then kbps=2048; else kbps=1024; fi
  # x264's VBV at 0.95 of the rate, in single precision as the encoder takes it.
  vbv=$(awk -v k=$kbps 'BEGIN { printf "%d", k * 0.949999988079071 }')
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=$fps" -frames:v 30 -pix_fmt bgr24 \
    -f rawvideo "$work/$size.bgr"
  # The encoder's parameters: key interval 30 x 5, VBV at 0.95 of the rate,
  # 900-byte slices, one thread, no B-frames, no weighted prediction or scene
  # cuts, QP 15..45; baseline profile with one reference (quality below 5).
  params="keyint=$((fps * 5)):min-keyint=4:scenecut=0:slice-max-size=900:weightp=0:bitrate=$kbps"
  params+=":vbv-maxrate=$vbv:vbv-bufsize=$vbv:vbv-init=0.5:ratetol=0.1:ipratio=1.0:qpmin=15"
  params+=":qpmax=45:sliced-threads=0:bframes=0:ref=1"
  ff_in=(-re -stream_loop -1 -f rawvideo -pix_fmt bgr24 -s "$size" -framerate $fps -i "$work/$size.bgr"
    -frames:v $frames -threads 1 -filter_threads 1)
  ff_enc=(-vf "scale=$w:$h:flags=lanczos,format=yuv420p" -c:v libx264 -preset $quality_preset
    -tune zerolatency -profile:v baseline -x264-params "$params")
  ours=() p50=() p99=() pmax=() dropped=() ours_rss=() total=() base=() ff_rss=() best_threads=
  # Ours and ffmpeg's in turn, so that both see the same load on the machine.
  for ((r = 0; r < rounds; r++)); do
    json=$(ZQ_BENCH_BGR_DIR=$work ZQ_BENCH_SECONDS=$seconds ZQ_BENCH_H264_DIR=$work/ours "$e2e_bench" \
      --benchmark_format=json --benchmark_filter="BM_EngineToLoopback/width:$w/height:$h/" 2>/dev/null)
    read -r c a b m d rss in_mb < <(echo "$json" | bench_counters cpu_ms_per_frame p50_ms p99_ms max_ms \
      frames_dropped peak_rss_mb input_mb)
    if [ ${#ours[@]} -eq 0 ] || awk -v c="$c" -v o="$(best "${ours[@]}")" 'BEGIN { exit !(c < o) }'; then
      best_threads=$(echo "$json" | bench_counters threads)
    fi
    ours+=("$c") p50+=("$a") p99+=("$b") pmax+=("$m") dropped+=("$d")
    ours_rss+=("$(awk -v r="$rss" -v i="$in_mb" 'BEGIN { printf "%.0f", r - i }')")
    read -r t fr < <(ff_cpu "${ff_in[@]}" "${ff_enc[@]}" -f rtp "rtp://127.0.0.1:$rtp_port")
    read -r bl _ < <(ff_cpu "${ff_in[@]}" -vf null -f null -)
    total+=("$t") base+=("$bl") ff_rss+=("$((fr / 1024))")
  done
  ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s "$size" -framerate $fps -i "$work/$size.bgr" -frames:v 1 \
    -threads 1 "${ff_enc[@]}" -f h264 "$work/ff/$size.h264"
  opts_ours=$(x264_options "$work/ours/e2e_$size.h264" || true)
  opts_ff=$(x264_options "$work/ff/$size.h264" || true)
  if [ -z "$opts_ours" ]; then
    same="ours carries no x264 options"
  elif [ "$opts_ours" = "$opts_ff" ]; then
    same="same x264 options"
  else
    same="differs: ours $(comm -23 <(echo "$opts_ours") <(echo "$opts_ff") | tr '\n' ' ')"
    same+="/ ffmpeg $(comm -13 <(echo "$opts_ours") <(echo "$opts_ff") | tr '\n' ' ')"
  fi
  o=$(best "${ours[@]}")
  t=$(awk -v t="$(best "${total[@]}")" -v n=$frames 'BEGIN { printf "%.3f", t / n }')
  b=$(awk -v t="$(best "${base[@]}")" -v n=$frames 'BEGIN { printf "%.3f", t / n }')
  net=$(awk -v t="$t" -v b="$b" 'BEGIN { printf "%.3f", t - b }')
  printf '%-10s %9s %11s %13s %11s %7.2f %7.2f %7.2f %8.0f %9s %9s  %s\n' "$size" "$o" "$net" "$t" \
    "$(awk -v o="$o" -v n="$net" 'BEGIN { printf "%.2f", o / n }')" "$(best "${p50[@]}")" \
    "$(best "${p99[@]}")" "$(best "${pmax[@]}")" "$(most "${dropped[@]}")" "$(best "${ours_rss[@]}")MB" \
    "$(best "${ff_rss[@]}")MB" "$same"
  threads_report+=("$size: $best_threads")
done
echo
echo "Ours by thread, CPU ms per picture (best round):"
printf '  %s\n' "${threads_report[@]}"
