# Helpers of the window tests, sourced once `here` (tests/window) and `tmp` (the test's scratch folder) are set.
# The caller's cleanup trap stops what start_xvfb and the test started.

# A failure is a TAP "not ok" line, so that a run's summary names it.
fail() { echo "not ok - $*"; for f in "$tmp"/*.log; do [ -s "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done; exit 1; }
pass() { echo "ok - $*"; }

node=(node --no-warnings)
node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' || node+=(--experimental-websocket)
"${node[@]}" -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' || { echo "not ok - node has no WebSocket (needs 20.10 or later)"; exit 1; }
# The port of WebKit's inspector server in the program under test. Taken below the kernel's range for ports it
# hands out itself, so no other test's server is given it before the program binds it (a program that loses it
# serves no inspector, and this script would drive another's page); a lock keeps window tests off each other's.
pick_port() {
  local lo p
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range
  if [ "$lo" -gt 11024 ] && mkdir -p -m 1777 /tmp/corvane-window-ports; then
    for _ in $(seq 1 100); do
      p=$((10000 + RANDOM % (lo - 10000)))
      { exec {port_lock}>>"/tmp/corvane-window-ports/$p"; } 2>/dev/null || continue
      if flock -n "$port_lock" && [ -z "$(ss -ltnH "sport = :$p")" ]; then port=$p; return; fi
      exec {port_lock}>&-
    done
  fi
  port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
}
pick_port

# Runs a command, to be started with `&`, in a process group of its own within the test's session (see
# tests/support/own-group); the test ends the program with all its web processes by that group.
own_group() { exec "$here/../support/own-group" "$@"; }

# Runs BODY (an async function body) in the page; prints the JSON result.
js() { "${node[@]}" "$here/inspect.mjs" "$port" "$1" "${2:-120}"; }
expect() {
  local got
  got=$(js "$2") || fail "$1: the page script failed"
  [ "$got" = "$3" ] || fail "$1: expected $3, got $got"
  pass "$1"
}

# An X server on a free display; sets xvfb_pid and DISPLAY.
# -noreset: otherwise the server resets when the first program closes, and the next start can find no display.
start_xvfb() {
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp -noreset 5>"$tmp/display" 2>"$tmp/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 300); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  [ -s "$tmp/display" ] || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$tmp/display")
}

# Polls rather than `xdotool search --sync`, which dies on a window destroyed while it looks. The bound is
# in seconds, not rounds: on a loaded machine each search alone can take a while.
find_window() {  # title regex; prints the first visible match
  local w= end=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$end" ]; do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1) || true
    [ -n "$w" ] && break
    sleep 0.2
  done
  echo "$w"
}
# Sets wid to the program's window.
wait_window() {
  wid=$(find_window '^Corvane$')
  [ -n "$wid" ] || fail "no visible window titled Corvane"
}
