# Sourced by the test script: services the tests need beside the build.
#
#   zq_start_display   uses $DISPLAY when it answers; otherwise starts Xvfb
#                      on a free display number and exports DISPLAY
#   zq_stop_display    stops the Xvfb started here (by its pid), nothing else

zq_xvfb_pid=""

# True when the display named by $1 answers.
zq_display_answers() {
  [ -n "$1" ] || return 1
  if command -v xdpyinfo >/dev/null 2>&1; then
    xdpyinfo -display "$1" >/dev/null 2>&1
    return
  fi
  local n=${1#*:}
  n=${n%%.*}
  [ -S "/tmp/.X11-unix/X$n" ]
}

zq_start_display() {
  if zq_display_answers "${DISPLAY:-}"; then
    echo "== display: using $DISPLAY"
    return 0
  fi
  if ! command -v Xvfb >/dev/null 2>&1; then
    echo "== display: none (Xvfb missing); window tests will skip"
    unset DISPLAY
    return 0
  fi
  # The first free number from 77 on: other displays of a shared machine
  # (left by earlier runs or held by other users) take numbers of their own.
  local n tries=0
  for n in $(seq 77 276); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    tries=$((tries + 1))
    [ "$tries" -le 10 ] || break
    # -noreset: without it the server resets whenever its last client leaves,
    # and a connection made during the reset fails.
    Xvfb ":$n" -screen 0 1366x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    zq_xvfb_pid=$!
    local i
    for i in $(seq 1 50); do
      # A start elsewhere may have taken the same number a moment earlier:
      # this Xvfb has then ended at once, and the display that answers is
      # not ours (it goes when its owner stops it).
      kill -0 "$zq_xvfb_pid" 2>/dev/null || break
      if zq_display_answers ":$n" && kill -0 "$zq_xvfb_pid" 2>/dev/null; then
        export DISPLAY=":$n"
        echo "== display: started Xvfb on $DISPLAY (pid $zq_xvfb_pid)"
        return 0
      fi
      kill -0 "$zq_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$zq_xvfb_pid" 2>/dev/null || true
    wait "$zq_xvfb_pid" 2>/dev/null || true
    zq_xvfb_pid=""
  done
  echo "== display: could not start Xvfb; window tests will skip"
  # In CI a skipped window test would hide a broken set-up.
  [ "${CI:-}" != "true" ] || return 1
  unset DISPLAY
}

zq_stop_display() {
  if [ -n "$zq_xvfb_pid" ]; then
    kill "$zq_xvfb_pid" 2>/dev/null || true
    wait "$zq_xvfb_pid" 2>/dev/null || true
    zq_xvfb_pid=""
  fi
}
