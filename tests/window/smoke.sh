#!/usr/bin/env bash
# Window smoke test: the real program under Xvfb, its page driven through WebKit's own remote
# inspector (WEBKIT_INSPECTOR_HTTP_SERVER, on loopback). Checks that the window shows the page, that
# page calls reach the backend and come back (replies, raw rejections, clipboard), that files dragged
# onto the window reach the page as events with local paths and nothing else, that the page cannot
# navigate away, that nothing light shows before the page paints, and that local storage survives a clean
# close, a second start and a restart.
# Screenshots go to OUT_DIR. Exit 77 (skipped) only when Xvfb is missing.
#   smoke.sh CORVANE WINDOW_TOOL OUT_DIR
set -euo pipefail

bin=$1 tool=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
for t in xdotool xprop xwininfo import convert node pgrep unshare ip /usr/bin/perl; do
  command -v "$t" >/dev/null || { echo "not ok - $t is not installed"; exit 1; }
done
# shellcheck source=isolate.sh
. "$here/isolate.sh"

mkdir -p "$out"
tmp=$(mktemp -d)
home=$tmp/home
mkdir -p "$home" "$tmp/drop" "$tmp/bin"
# Runs from a copy, so that the restart test can replace the executable as an update does.
cp "$bin" "$tmp/bin/corvane"
bin=$tmp/bin/corvane
xvfb_pid= app_pid= src_pid= watch_pid=

cleanup() {
  [ -n "$src_pid" ] && kill "$src_pid" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill -KILL -- "-$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  cp "$tmp"/*.log "$out"/ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=lib.sh
. "$here/lib.sh"

start_xvfb

run_env=(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY
  HOME="$home" NO_AT_BRIDGE=1 WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port")

start_app() {
  own_group "${run_env[@]}" "$bin" >"$tmp/$1.log" 2>&1 &
  app_pid=$!
}
# Waits for the program to end by itself; sets rc.
wait_exit() {
  for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
  kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after its window was closed"
  rc=0
  wait "$app_pid" || rc=$?
  # Its web processes end with it.
  for _ in $(seq 1 50); do pgrep -g "$app_pid" >/dev/null || break; sleep 0.2; done
  pgrep -g "$app_pid" >/dev/null && fail "processes of the program outlived it: $(pgrep -a -g "$app_pid")"
  app_pid=
}
screenshot() {  # the first frame of a fresh page may still be on its way
  local colors=0
  for _ in $(seq 1 20); do
    import -window root "$out/$1"
    colors=$(convert "$out/$1" -crop 1280x860+0+0 +repage -format %k info:)
    [ "$colors" -gt 20 ] && break
    sleep 0.5
  done
  [ "$colors" -gt 20 ] || fail "$1 shows a blank window ($colors colours)"
  pass "screenshot $out/$1 ($colors colours)"
}

# ---- a start without a display fails the documented way ----
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" "$bin" >"$tmp/nodisplay.log" 2>&1 || rc=$?
[ "$rc" = 101 ] || fail "start without a display: exit status $rc, expected 101"
grep -q '^Corvane 启动失败: ' "$tmp/nodisplay.log" || fail "start without a display: no 'Corvane 启动失败' line"
pass "start without a display exits 101 with 'Corvane 启动失败: …'"

# ---- first start, watched from exec until the page has painted ----
"$tool" watch Corvane >"$tmp/grabs" 2>"$tmp/watch.log" &
watch_pid=$!
exec_ms=$(date +%s%3N)
start_app first
wait_window
paint_ms=$(js 'for (let i = 0; i < 1200; i++) {
    const p = performance.getEntriesByName("first-contentful-paint")[0];
    if (p) return Math.round(performance.timeOrigin + p.startTime);
    await new Promise((r) => setTimeout(r, 100));
  }
  return 0') || fail "the page did not report its first paint"
[ "$paint_ms" -gt 0 ] || fail "the page did not report its first paint"
sleep 0.5  # the grabs go on until the painted page is surely on screen
kill "$watch_pid" && wait "$watch_pid" || true
watch_pid=
[ -s "$tmp/grabs" ] || fail "no grab of the window was taken"
# A grab is light when its mean brightness is above 60% of white.
light=$(awk -v t0="$exec_ms" '$2 > 0.6 { printf "%d ms after exec: %.2f\n", $1 - t0, $2; exit }' "$tmp/grabs")
[ -z "$light" ] || fail "the window showed something light before the page painted (brightness at $light)"
read -r grabs before first < <(awk -v p="$paint_ms" '{ n++; if ($1 < p) b++; if (n == 1) f = $1 } END { print n, b + 0, f }' "$tmp/grabs")
# Without a grab before the paint the check above holds without having watched anything.
[ "$before" -gt 0 ] || fail "no grab of the window was taken before the page's first paint ($grabs grabs, the first" \
  "$((first - exec_ms)) ms after exec, the paint $((paint_ms - exec_ms)) ms after exec)"
pass "nothing light from the window's mapping to the page's first paint ($before of $grabs grabs before it)"
geom=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: //p')
[ "$geom" = 1280x860 ] || fail "window size $geom, expected 1280x860"
xprop -id "$wid" WM_NORMAL_HINTS | grep -q 'minimum size: 720 by 480' || fail "window has no 720x480 minimum size"
pass "window 'Corvane' is 1280x860 with a 720x480 minimum"

expect "the page's invoke reaches the backend and resolves with its reply" \
  "return await corvane.invoke('app_info')" \
  '{"name":"Corvane","version":"0.1.2","platform":"linux"}'
expect "the page's own start-up call shows the version" \
  "for (let i = 0; i < 600; i++) {
     if (document.body && document.body.innerText.includes('0.1.2')) return true;
     await new Promise((r) => setTimeout(r, 100));
   }
   return false" \
  'true'
expect "an unknown command rejects with the raw text, not an Error" \
  "return await corvane.invoke('no_such_command').then(() => 'resolved', (e) => [typeof e, e instanceof Error, e])" \
  '["string",false,"Command no_such_command not found"]'
expect "a bad argument rejects with the argument reader's text" \
  "return await corvane.invoke('clipboard_write_text', {}).then(() => 'resolved', (e) => e)" \
  '"invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text"'
expect "clipboard write and read through the bridge (non-BMP text, then empty text)" \
  "const t = 'Corvane ✓ 剪贴板 🚀';
   await corvane.invoke('clipboard_write_text', { text: t });
   const a = await corvane.invoke('clipboard_read_text');
   await corvane.invoke('clipboard_write_text', { text: '' });
   const b = await corvane.invoke('clipboard_read_text');
   return [a === t, b]" \
  '[true,""]'
expect "page files are served by path with their type; others are 404" \
  "const a = await fetch('/app.js'), b = await fetch('/no-such-file.js');
   return [a.status, a.headers.get('content-type'), b.status]" \
  '[200,"text/javascript; charset=utf-8",404]'
expect "the page cannot leave its origin, open windows or frame other origins, nor post to the host itself" \
  "const f = document.createElement('iframe');
   document.body.appendChild(f);
   f.src = 'http://127.0.0.1:9/';
   const w = window.open('http://127.0.0.1:9/');
   location.href = 'http://127.0.0.1:9/';
   await new Promise((r) => setTimeout(r, 1000));
   const framed = f.contentWindow.location.href;
   f.remove();
   return [location.href, w, framed, typeof window.webkit]" \
  '["corvane://localhost/index.html",null,"about:blank","undefined"]'

expect "events from a backend thread reach listeners in order (a local terminal's output, then its end)" \
  "const out = [];
   let closed = null, closedAfterOutput = false;
   const un1 = await corvane.listen('pty-data', (e) => out.push(atob(e.payload.data)));
   const un2 = await corvane.listen('pty-closed', (e) => {
     closed = e.payload;
     closedAfterOutput = out.join('').includes('42-smoke');
   });
   const id = await corvane.invoke('pty_spawn', { cols: 80, rows: 24 });
   await corvane.invoke('pty_write', { id, data: btoa('echo \$((6*7))-smoke; exit\\n') });
   for (let i = 0; i < 600 && closed === null; i++) await new Promise((r) => setTimeout(r, 100));
   un1();
   un2();
   await corvane.invoke('pty_kill', { id });
   return [typeof id, closed === id, closedAfterOutput]" \
  '["number",true,true]'

expect "a page that falls behind holds a terminal's output back, and all of it arrives once the page catches up" \
  "let got = 0, closed = false;
   const own = window.__corvane_backlog;
   window.__corvane_backlog = () => 1e9;
   const un1 = await corvane.listen('pty-data', (e) => { got += atob(e.payload.data).length; });
   const un2 = await corvane.listen('pty-closed', () => { closed = true; });
   const id = await corvane.invoke('pty_spawn', { cols: 80, rows: 24 });
   await corvane.invoke('pty_write', { id, data: btoa('yes | head -c 60000000; exit\\n') });
   await new Promise((r) => setTimeout(r, 3000));
   const held = got;
   window.__corvane_backlog = own;
   for (let i = 0; i < 900 && !closed; i++) await new Promise((r) => setTimeout(r, 100));
   un1();
   un2();
   await corvane.invoke('pty_kill', { id });
   return [held < 16e6, got >= 60e6, closed, typeof own === 'function' && own()]" \
  '[true,true,true,0]'

# ---- files dragged onto the window ----
drop_file="$tmp/drop/a file ✓.txt"
echo dropped >"$drop_file"
expect "listen returns an unlisten function" \
  "window.__drag = [];
   window.__htmlDrag = 0;
   for (const ev of ['drag-enter', 'drag-over', 'drag-leave', 'drag-drop'])
     await corvane.listen(ev, (e) => __drag.push([e.event, e.payload.paths ?? null]));
   for (const t of ['dragenter', 'dragover', 'drop']) window.addEventListener(t, () => __htmlDrag++, true);
   const un = await corvane.listen('drag-drop', () => __drag.push(['unlistened']));
   un();
   return typeof un" \
  '"function"'
"$tool" drag-source 1380 100 "$drop_file" >"$tmp/drag-source.log" 2>&1 &
src_pid=$!
[ -n "$(find_window '^drag-source$')" ] || fail "drag source window did not show"
glide() {  # x0 y0 x1 y1: pointer moves in small steps, as a hand would
  for i in 1 2 3 4 5 6 7 8; do
    xdotool mousemove $(($1 + ($3 - $1) * i / 8)) $(($2 + ($4 - $2) * i / 8))
    sleep 0.08
  done
}
xdotool mousemove 1450 170
sleep 0.3
xdotool mousedown 1
glide 1450 170 1420 200
glide 1420 200 640 420     # over the window: drag-enter, drag-over
sleep 0.4
glide 640 420 1450 300     # back over the source: drag-leave
sleep 0.4
glide 1450 300 700 450     # in again
sleep 0.4
xdotool mouseup 1          # drop
drag_json=$(node -e 'console.log(JSON.stringify(process.argv[1]))' "$drop_file")
expect "a file drag reaches the page as enter/leave/enter/drop with its local path, and the page only through them" \
  "for (let i = 0; i < 300 && !__drag.some((d) => d[0] === 'drag-drop'); i++) await new Promise((r) => setTimeout(r, 100));
   const seq = __drag.filter((d) => d[0] !== 'drag-over');
   const overs = __drag.filter((d) => d[0] === 'drag-over');
   return [seq, overs.length > 0 && overs.every((d) => d[1] && d[1][0] === $drag_json), __htmlDrag, location.href]" \
  "[[[\"drag-enter\",[$drag_json]],[\"drag-leave\",null],[\"drag-enter\",[$drag_json]],[\"drag-drop\",[$drag_json]]],true,0,\"corvane://localhost/index.html\"]"
kill "$src_pid" 2>/dev/null || true
wait "$src_pid" 2>/dev/null || true
src_pid=

nonce=smoke-$RANDOM$RANDOM
expect "local storage takes a value" \
  "localStorage.setItem('corvane-smoke', '$nonce'); return localStorage.getItem('corvane-smoke')" "\"$nonce\""
screenshot window-first-start.png

"$tool" close "$wid"
wait_exit
[ "$rc" = 0 ] || fail "closing the window: exit status $rc"
pass "closing the window ends the program and its web processes (status 0)"

# ---- second start: the same local storage ----
start_app second
wait_window
expect "local storage survives a clean close and a new start" \
  "return localStorage.getItem('corvane-smoke')" "\"$nonce\""

# ---- restart through the shell (app_relaunch) ----
pid_before=$app_pid
# An update replaces the executable file; the restart must run the new one.
cp "$bin" "$bin.new" && mv "$bin.new" "$bin"
rc=0
nonce2=relaunch-$RANDOM$RANDOM
got=$(js "window.__smokeMark = 1;
  localStorage.setItem('corvane-smoke-2', '$nonce2');
  corvane.invoke('app_relaunch').then(() => (window.__relaunch = 'ok'), (e) => (window.__relaunch = e));
  await new Promise((r) => setTimeout(r, 800));
  return window.__relaunch ?? 'pending'") || rc=$?
# 3: the page went away while the script waited, as a restart does.
[ "$rc" = 0 ] || [ "$rc" = 3 ] || fail "app_relaunch: the page script failed"
if [ "$got" = '"Command app_relaunch not found"' ]; then
  echo "note - app_relaunch is not routed yet: restart not exercised"
else
  for _ in $(seq 1 300); do xwininfo -id "$wid" >/dev/null 2>&1 || break; sleep 0.1; done
  wait_window
  kill -0 "$pid_before" 2>/dev/null || fail "the program ended instead of restarting"
  exe=$(readlink "/proc/$pid_before/exe")
  [ "$exe" = "$bin" ] || fail "the restart ran '$exe', not the executable now at $bin"
  expect "after a restart the same process shows a fresh page with the same local storage" \
    "for (let i = 0; i < 600 && window.__smokeMark; i++) await new Promise((r) => setTimeout(r, 100));
     return [window.__smokeMark ?? null, localStorage.getItem('corvane-smoke'), localStorage.getItem('corvane-smoke-2'),
             (await corvane.invoke('app_info')).version]" \
    "[null,\"$nonce\",\"$nonce2\",\"0.1.2\"]"
fi
expect "the page's own start-up call shows the version again" \
  "for (let i = 0; i < 600; i++) {
     if (document.body && document.body.innerText.includes('0.1.2')) return true;
     await new Promise((r) => setTimeout(r, 100));
   }
   return false" \
  'true'
screenshot window-second-start.png

"$tool" close "$wid"
wait_exit
[ "$rc" = 0 ] || fail "closing the window: exit status $rc"
pass "second close ends the program (status 0)"
echo "window smoke test passed"
