#!/usr/bin/env bash
# h264_vs_ffmpeg.sh [build-dir] [rounds]
#
# Times the picture scaler and the x264 encoder against the ffmpeg command
# line doing the same work with the same settings on the same pictures, and
# prints milliseconds per picture of each and the ratio ours / ffmpeg.
#
# - Scaler: 1920x1080 BGR24 to I420 at 320x240, 1280x720 and 1920x1080 with
#   Lanczos filtering (ZQBmpZoom_bench against "-vf scale=W:H:flags=lanczos").
# - Encoder: 1280x720, 25 fps, 1024 kbit/s, quality levels 0..7
#   (ZQX264_Encoder_bench against "-c:v libx264" with the encoder's
#   parameters spelled out); the x264 option strings that both streams carry
#   are compared and any difference is printed.
#
# ffmpeg's time is its own "-benchmark" real time over the run, less a run
# that reads and discards the same pictures without converting or encoding
# them ("net"); our benchmarks do no file input. Every figure is the best of
# `rounds` runs (default 3): other work on the machine only makes runs slower.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-3}
zoom_bench=$build/bench/ZQBmpZoom_bench
x264_bench=$build/bench/ZQX264_Encoder_bench
for tool in ffmpeg python3 "$zoom_bench" "$x264_bench"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing: $tool (build the benchmarks into $build, install ffmpeg and python3)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

scale_frames=200  # 10 distinct pictures, looped
enc_frames=250    # 50 distinct pictures, looped; the benchmark encodes 250 too
ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 10 -pix_fmt bgr24 \
  -f rawvideo "$work/in.bgr"
ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v 50 -pix_fmt yuv420p \
  -f rawvideo "$work/in.yuv"

# ffmpeg's real time in ms of one run ("bench: ... rtime=1.234s").
ff_ms() {
  ffmpeg -hide_banner -nostats -benchmark "$@" -f null - 2>&1 |
    sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | awk '{ printf "%.3f", $1 * 1000 }'
}
# Best (smallest) of several numbers.
best() { printf '%s\n' "$@" | sort -g | head -1; }
# Per-picture real time in ms of one benchmark from Google Benchmark's JSON:
# the best of its repetitions.
bench_ms() {
  python3 -c '
import json, sys
data = json.load(sys.stdin)
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
times = [b["real_time"] * scale[b["time_unit"]] for b in data["benchmarks"]
         if b["name"] == sys.argv[1] and b.get("run_type", "iteration") == "iteration"]
print("%.3f" % min(times))
' "$1"
}

echo "== Scaler: 1920x1080 BGR24 -> I420, Lanczos, ms per picture (best of $rounds) =="
printf '%-10s %8s %12s %14s %12s\n' size ours ffmpeg-net ffmpeg-total ours/ffmpeg
scale_in=(-stream_loop 19 -f rawvideo -pix_fmt bgr24 -s 1920x1080 -i "$work/in.bgr" -threads 1
  -filter_threads 1)
for size in 320x240 1280x720 1920x1080; do
  w=${size%x*}
  h=${size#*x}
  ours=() total=() base=()
  for ((r = 0; r < rounds; r++)); do
    ours+=("$(ZQ_BENCH_BGR=$work/in.bgr "$zoom_bench" --benchmark_format=json \
      --benchmark_repetitions=3 --benchmark_filter="BM_ScaleDesktopToI420/$w/$h/" 2>/dev/null |
      bench_ms "BM_ScaleDesktopToI420/$w/$h/real_time")")
    total+=("$(ff_ms "${scale_in[@]}" -vf "scale=$w:$h:flags=lanczos" -pix_fmt yuv420p)")
    base+=("$(ff_ms "${scale_in[@]}" -vf null)")
  done
  o=$(best "${ours[@]}")
  t=$(awk -v t="$(best "${total[@]}")" -v n=$scale_frames 'BEGIN { printf "%.3f", t / n }')
  b=$(awk -v t="$(best "${base[@]}")" -v n=$scale_frames 'BEGIN { printf "%.3f", t / n }')
  net=$(awk -v t="$t" -v b="$b" 'BEGIN { printf "%.3f", t - b }')
  printf '%-10s %8s %12s %14s %12s\n' "$size" "$o" "$net" "$t" \
    "$(awk -v o="$o" -v n="$net" 'BEGIN { printf "%.2f", o / n }')"
done

echo
echo "== x264: 1280x720, 25 fps, 1024 kbit/s, ms per picture (best of $rounds) =="
presets=(ultrafast superfast veryfast faster fast medium slow slower)
enc_in=(-f rawvideo -pix_fmt yuv420p -s 1280x720 -r 25 -stream_loop 4 -i "$work/in.yuv"
  -frames:v $enc_frames -threads 1)
# The encoder's parameters: key interval 25 x 5, VBV at 0.95 of the rate,
# 900-byte slices, one thread, no B-frames, no weighted prediction or scene
# cuts, QP 15..45; high profile with CABAC, 8x8 transform and two
# references from level 5, baseline with one reference below.
common="keyint=125:min-keyint=4:scenecut=0:slice-max-size=900:weightp=0:bitrate=1024"
common+=":vbv-maxrate=972:vbv-bufsize=972:vbv-init=0.5:ratetol=0.1:ipratio=1.0:qpmin=15"
common+=":qpmax=45:sliced-threads=0:bframes=0"
mkdir -p "$work/ours" "$work/ff"
printf '%-3s %-10s %8s %12s %14s %12s  %s\n' q preset ours ffmpeg-net ffmpeg-total ours/ffmpeg \
  settings
base=()
for ((r = 0; r < rounds; r++)); do base+=("$(ff_ms "${enc_in[@]}")"); done
b=$(awk -v t="$(best "${base[@]}")" -v n=$enc_frames 'BEGIN { printf "%.3f", t / n }')
for q in 0 1 2 3 4 5 6 7; do
  preset=${presets[$q]}
  if ((q >= 5)); then
    profile=high
    params="$common:cabac=1:8x8dct=1:ref=2"
  else
    profile=baseline
    params="$common:ref=1"
  fi
  # Ours and ffmpeg's in turn, so that both see the same load on the machine.
  ours=() total=()
  for ((r = 0; r < rounds; r++)); do
    ours+=("$(ZQ_BENCH_YUV=$work/in.yuv ZQ_BENCH_H264_DIR=$work/ours "$x264_bench" \
      --benchmark_format=json --benchmark_filter="BM_X264EncodeByQuality/$q/" 2>/dev/null |
      bench_ms "BM_X264EncodeByQuality/$q/iterations:$enc_frames/real_time")")
    total+=("$(ff_ms "${enc_in[@]}" -c:v libx264 -preset "$preset" -tune zerolatency \
      -profile:v $profile -x264-params "$params")")
  done
  ffmpeg -v error -y "${enc_in[@]}" -c:v libx264 -preset "$preset" -tune zerolatency \
    -profile:v $profile -x264-params "$params" -f h264 "$work/ff/q$q.h264"
  opts_ours=$(grep -a -o -m1 'options: [^[:cntrl:]]*' "$work/ours/q$q.h264" | tr ' ' '\n' | sort)
  opts_ff=$(grep -a -o -m1 'options: [^[:cntrl:]]*' "$work/ff/q$q.h264" | tr ' ' '\n' | sort)
  if cmp -s "$work/ours/q$q.h264" "$work/ff/q$q.h264"; then
    same="same options, byte-identical stream"
  elif [ "$opts_ours" = "$opts_ff" ]; then
    same="same options"
  else
    same="differs: ours $(comm -23 <(echo "$opts_ours") <(echo "$opts_ff") | tr '\n' ' ')"
    same+="/ ffmpeg $(comm -13 <(echo "$opts_ours") <(echo "$opts_ff") | tr '\n' ' ')"
  fi
  o=$(best "${ours[@]}")
  t=$(awk -v t="$(best "${total[@]}")" -v n=$enc_frames 'BEGIN { printf "%.3f", t / n }')
  net=$(awk -v t="$t" -v b="$b" 'BEGIN { printf "%.3f", t - b }')
  printf '%-3s %-10s %8s %12s %14s %12s  %s\n' "$q" "$preset" "$o" "$net" "$t" \
    "$(awk -v o="$o" -v n="$net" 'BEGIN { printf "%.2f", o / n }')" "$same"
done
