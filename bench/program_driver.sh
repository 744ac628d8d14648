# Sourced by the benchmark scripts that drive the real program as a user
# does. The sourcing script sets `work` (its temporary folder) and `exe`
# (the program) and names itself in `driver_name`; it stops `prog_pid` and
# `xvfb_pid` with stop_pid on exit.
#
#   driver_start_display     starts an Xvfb of its own on the first free
#                            display number from 90 and exports DISPLAY
#   driver_start_program INI starts a copy of the program in $work/prog with
#                            INI as its orvell.ini
#   window TITLE SECONDS     the first mapped window of that title
#   click WINDOW X Y [BUTTON]
#   log_count TEXT           how many log lines hold TEXT
#   ball_menu ITEM           chooses item 0, 1 or 2 of the floating ball's
#                            menu (the ball's window id in $ball)
#   fail MESSAGE             says what failed, with the program's last words

xvfb_pid='' prog_pid=''

stop_pid() { if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }

driver_start_display() {
  local n=90
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1366x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do xdpyinfo -display ":$n" >/dev/null 2>&1 && break; sleep 0.05; done
  export DISPLAY=":$n"
}

driver_start_program() {
  mkdir -p "$work/prog" "$work/runtime"
  chmod 700 "$work/runtime"
  cp "$exe" "$work/prog/orvell"
  printf '%s' "$1" >"$work/prog/orvell.ini"
  (cd "$work/prog" && XDG_RUNTIME_DIR=$work/runtime PULSE_SERVER=${PULSE_SERVER:-} exec ./orvell >"$work/prog.out" 2>&1) &
  prog_pid=$!
}

fail() {
  echo "$driver_name: $*" >&2
  tail -20 "$work/prog.out" >&2 || true
  cat "$work"/prog/log/* 2>/dev/null | tail -20 >&2 || true
  exit 1
}

window() {
  local id=
  for _ in $(seq $(($2 * 10))); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    kill -0 "$prog_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

click() {
  local x y
  eval "$(xdotool getwindowgeometry --shell "$1")"
  x=$((X + $2)) y=$((Y + $3))
  xdotool mousemove --sync "$x" "$y" click "${4:-1}"
}

log_count() { cat "$work"/prog/log/* 2>/dev/null | grep -c -- "$1" || true; }

ball_menu() {
  local before menu='' id
  before=$(xdotool search --onlyvisible --name '.*' 2>/dev/null | sort || true)
  eval "$(xdotool getwindowgeometry --shell "$ball")"
  click "$ball" $((WIDTH / 2)) $((HEIGHT / 2)) 3
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name '.*' 2>/dev/null || true); do
      if ! grep -qx "$id" <<<"$before"; then menu=$id; fi
    done
    [ -n "$menu" ] && break
    sleep 0.05
  done
  [ -n "$menu" ] || fail "the ball's menu does not open"
  eval "$(xdotool getwindowgeometry --shell "$menu")"
  click "$menu" $((WIDTH / 2)) $((HEIGHT * (2 * $1 + 1) / 6))
}
