# Sourced by test.sh: makes sure a PulseAudio server answers for the tests
# that capture what a null sink plays. When none answers, it starts a
# per-user daemon with a null sink as the default sink (native protocol in a
# fresh runtime directory) and exports XDG_RUNTIME_DIR and PULSE_SERVER for
# the tests; zq_stop_sound_server stops only that daemon, by its process id.

zq_sound_pid=""
zq_sound_dir=""

zq_start_sound_server() {
  if pactl info >/dev/null 2>&1; then
    echo "sound server: using the one already running"
    return 0
  fi
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "sound server: pulseaudio is not installed; the tests that need one skip"
    return 0
  fi
  zq_sound_dir=$(mktemp -d)
  chmod 700 "$zq_sound_dir"
  export XDG_RUNTIME_DIR="$zq_sound_dir"
  export PULSE_SERVER="unix:$zq_sound_dir/pulse/native"
  pulseaudio -D -n --exit-idle-time=-1 --disallow-exit --system=false --log-target=stderr \
    --load="module-null-sink sink_name=nullsink" --load=module-native-protocol-unix \
    --load=module-always-sink </dev/null >/dev/null 2>&1 || true
  local i
  for i in $(seq 1 100); do
    if pactl info >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if [ -f "$zq_sound_dir/pulse/pid" ]; then
    zq_sound_pid=$(cat "$zq_sound_dir/pulse/pid")
  fi
  if pactl info >/dev/null 2>&1; then
    echo "sound server: started pid $zq_sound_pid"
  else
    echo "sound server: could not start one; the tests that need one skip"
    # In CI a skipped capture test would hide a broken set-up.
    [ "${CI:-}" != "true" ] || return 1
  fi
}

zq_stop_sound_server() {
  if [ -n "$zq_sound_pid" ]; then
    kill "$zq_sound_pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 "$zq_sound_pid" 2>/dev/null || break
      sleep 0.1
    done
    zq_sound_pid=""
  fi
  if [ -n "$zq_sound_dir" ]; then
    rm -rf "$zq_sound_dir"
    zq_sound_dir=""
  fi
}
