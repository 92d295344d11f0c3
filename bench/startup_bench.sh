#!/usr/bin/env bash
# Start-up of the window against a bare WebKitGTK window showing the same embedded page
# (corvane-bare-window): from exec to the page's first contentful paint, warm (each program has started
# once before), the two started in turns (ABBA), under Xvfb in a loopback-only network namespace.
# Prints the medians and where the time goes: exec -> navigation start (process, GTK and WebKit set-up,
# web process launch), navigation start -> DOMContentLoaded (page files and scripts), -> first paint.
#   startup_bench.sh CORVANE BARE_WINDOW [ROUNDS]   (default 6 rounds of each)
# Exit 0 with a SKIP line where Xvfb or a network namespace is missing.
set -euo pipefail

ours=$(realpath "$1") bare=$(realpath "$2") rounds=${3:-6}
bench=$(cd "$(dirname "$0")" && pwd)
here=$bench/../tests/window
command -v Xvfb >/dev/null || { echo "SKIP start-up bench: Xvfb is not installed"; exit 0; }
# shellcheck source=../tests/window/isolate.sh
. "$here/isolate.sh" || exit 0

tmp=$(mktemp -d)
xvfb_pid= app_pid=
stop_app() {
  [ -n "$app_pid" ] || return 0
  kill -TERM -- "-$app_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do pgrep -g "$app_pid" >/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
cleanup() {
  stop_app
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# shellcheck source=../tests/window/lib.sh
. "$here/lib.sh"
start_xvfb
mkdir -p "$tmp/home-ours" "$tmp/home-bare"

# The page's own clock: navigation start (epoch ms), DOMContentLoaded and first contentful paint after it.
timing='for (let i = 0; i < 300; i++) {
    const p = performance.getEntriesByName("first-contentful-paint")[0];
    const n = performance.getEntriesByType("navigation")[0];
    if (p && n && n.domContentLoadedEventStart > 0)
      return [performance.timeOrigin, n.domContentLoadedEventStart, p.startTime].map(Math.round).join(" ");
    await new Promise((r) => setTimeout(r, 100));
  }
  return "none"'

run() {  # NAME: prints exec->navigation, navigation->DOMContentLoaded, navigation->FCP, exec->FCP (ms)
  local bin=$ours
  [ "$1" = bare ] && bin=$bare
  local t0
  t0=$(date +%s%3N)
  setsid env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY HOME="$tmp/home-$1" \
    NO_AT_BRIDGE=1 WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" >"$tmp/$1.log" 2>&1 &
  app_pid=$!
  # The page keeps its own times; asked once it has surely painted, the inspector costs the start nothing.
  sleep 4
  local got
  got=$(js "$timing" 60 | tr -d '"') || got=none
  stop_app
  [ "$got" != none ] || { echo "start-up bench: no first paint from $1" >&2; tail -n 5 "$tmp/$1.log" >&2; return 1; }
  read -r origin dcl fcp <<<"$got"
  echo "$((origin - t0)) $dcl $fcp $((origin - t0 + fcp))"
}

run ours >/dev/null
run bare >/dev/null
: >"$tmp/ours" && : >"$tmp/bare"
for i in $(seq 1 "$rounds"); do
  if [ $((i % 2)) = 1 ]; then order="ours bare"; else order="bare ours"; fi
  for p in $order; do run "$p" >>"$tmp/$p"; done
done

med() {  # FILE COLUMN
  cut -d' ' -f"$2" "$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
echo "start-up bench ($rounds rounds each, alternating, medians in ms; load $(cut -d' ' -f1 /proc/loadavg)):"
printf '  %-42s %8s %8s\n' "" corvane bare
printf '  %-42s %8s %8s\n' "exec -> navigation start" "$(med "$tmp/ours" 1)" "$(med "$tmp/bare" 1)"
printf '  %-42s %8s %8s\n' "navigation start -> DOMContentLoaded" "$(med "$tmp/ours" 2)" "$(med "$tmp/bare" 2)"
printf '  %-42s %8s %8s\n' "navigation start -> first contentful paint" "$(med "$tmp/ours" 3)" "$(med "$tmp/bare" 3)"
printf '  %-42s %8s %8s\n' "exec -> first contentful paint" "$(med "$tmp/ours" 4)" "$(med "$tmp/bare" 4)"
printf '  ratio exec -> first paint, corvane / bare  %8s   (target <= 1.2)\n' \
  "$(awk -v a="$(med "$tmp/ours" 4)" -v b="$(med "$tmp/bare" 4)" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
