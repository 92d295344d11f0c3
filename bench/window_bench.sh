#!/usr/bin/env bash
# The real window under Xvfb. Prints figures, not pass/fail:
#   - terminal output of a local and of an SSH tab (`cat` of a file; a real sshd on loopback) into its
#     view, against writing the same bytes straight into a bare xterm.js view of the same size in the
#     same window (the page's own limit);
#   - the bridge alone: a terminal's output counted by a page listener with no view, against the pty's
#     own rate;
#   - idle CPU of the whole program (window, web and network processes) with 10 local tabs whose
#     background tabs carry the activity mark;
#   - Pss of all its processes right after start and with the 10 idle tabs;
#   - Pss after each of several rounds of "10 local tabs each showing 20 MiB, then all closed", and its peak
#     (in the test build, as the throughput; the targets are for 20 MiB, a smaller size shortens a quick run);
# Throughput and the memory rounds are measured in the window's test build (CORVANE_TEST), which runs the measuring script in its
# page itself: an attached inspector makes the engine compile every delivered batch, which the program in
# use does not do. The rest is driven through WebKit's remote inspector, as the window smoke test does.
#   window_bench.sh CORVANE CORVANE_TEST [MIB] [ROUNDS] [MEMORY_ROUNDS] [MEMORY_MIB]
#   (defaults: 8 MiB, 3 rounds, 10 memory rounds of 20 MiB a tab)
# Exit 0 with a SKIP line where Xvfb is missing.
set -euo pipefail

bin=$(realpath "$1") test_bin=$(realpath "$2") mib=${3:-8} rounds=${4:-3} mem_rounds=${5:-10} mem_mib=${6:-20}
here=$(cd "$(dirname "$0")" && pwd)
inspect=$here/../tests/window/inspect.mjs

command -v Xvfb >/dev/null || { echo "SKIP window bench: Xvfb is not installed"; exit 0; }
command -v node >/dev/null || { echo "SKIP window bench: node is not installed"; exit 0; }
# Loopback only, as the window tests: the page looks for updates at every start, and the built-in service
# must be out of reach. A session bus of its own.
bench_dir=$here
here=$bench_dir/../tests/window
# shellcheck source=../tests/window/isolate.sh
. "$here/isolate.sh"
here=$bench_dir

tmp=$(mktemp -d)
chmod 0755 "$tmp"  # the SSH tab's login (the unprivileged test user when we are root) reads big.txt here
mkdir -p "$tmp/home"
xvfb_pid= app_pid= sampler_pid= sshd_pid=
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  if [ -n "$app_pid" ]; then
    kill -KILL -- "-$app_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do pgrep -g "$app_pid" >/dev/null || break; sleep 0.1; done
  fi
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT
die() { echo "window bench failed: $*"; [ -s "$tmp/app.log" ] && tail -n 20 "$tmp/app.log"; exit 1; }

node=(node --no-warnings)
"${node[@]}" -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' 2>/dev/null || node+=(--experimental-websocket)
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
js() { "${node[@]}" "$inspect" "$port" "$1" "${2:-120}"; }

Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || die "Xvfb did not start"
export DISPLAY=:$(head -n1 "$tmp/display")

# Lines of 1023 "x" and a newline: the view's parser takes its fast path for plain text, as for logs.
big=$tmp/big.txt
node -e 'const fs = require("fs"); const line = "x".repeat(1023) + "\n";
  fs.writeFileSync(process.argv[1], line.repeat(Number(process.argv[2]) * 1024))' "$big" "$mib"
mem=$tmp/mem.txt
node -e 'const fs = require("fs"); const line = "y".repeat(1023) + "\n";
  fs.writeFileSync(process.argv[1], line.repeat(Number(process.argv[2]) * 1024))' "$mem" "$mem_mib"

# Sum over the program's processes (it, its web process, its network process: one process group).
group_pss_mb() {
  local sum=0 kb
  for p in $(pgrep -g "$app_pid"); do
    kb=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo $((sum / 1024))
}
group_pss_parts() {  # name MB for each process
  for p in $(pgrep -g "$app_pid"); do
    awk -v n="$(cat "/proc/$p/comm" 2>/dev/null)" '/^Pss:/ { printf "%s %d ", n, $2 / 1024 }' "/proc/$p/smaps_rollup" 2>/dev/null
  done
}
group_ticks() {  # one line per process: name ticks
  for p in $(pgrep -g "$app_pid"); do
    echo "$(cat "/proc/$p/comm" 2>/dev/null) $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)"
  done
}

# ---- throughput, in the test build with no inspector: local tab, SSH tab, bare view, the bridge alone ----
ssh_port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
bash "$here/../tests/support/start-sshd.sh" "$tmp/sshd" "$ssh_port" >"$tmp/sshd.log" 2>&1 &
sshd_pid=$!
ssh_ok=false
for _ in $(seq 1 300); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null; then ssh_ok=true; break; fi
  sleep 0.1
done
ssh_user=$(cat "$tmp/sshd/login_user" 2>/dev/null || id -un)
cat >"$tmp/throughput.js" <<JS
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 200 && !(typeof openLocalTerminal === 'function' && document.readyState === 'complete'); i++) await sleep(100);
localStorage.setItem('corvane-auto-lock-minutes', '0');
localStorage.setItem('st-auto-monitor', '0');
document.querySelector('#vault-new-pass').value = 'bench-pass-1';
document.querySelector('#vault-new-pass2').value = 'bench-pass-1';
await vaultCreate();
if (termLocked()) throw new Error('the vault did not open');
const total = $mib * 1024 * 1024;
const med = (a) => a.slice().sort((x, y) => x - y)[a.length >> 1];
const seen = async (tab, want) => {
  for (;;) {
    const b = tab.term.buffer.active;
    for (let i = Math.max(0, b.length - 60); i < b.length; i++)
      if (b.getLine(i).translateToString(true).includes(want)) return;
    await sleep(20);
  }
};
const bareView = $(cat "$here/bare_view.js");
const bareRate = async (tab) => total / 1048576 / (await bareView(tab, total)).secs;
const tabRates = async (tabId) => {
  const tab = tabs.get(tabId);
  sendInput(tab, "stty -echo; PS1='P> '\\n");
  await seen(tab, 'P> ');
  const view = [], bare = [];
  for (let round = 0; round < $rounds; round++) {
    tab.term.clear();
    const t0 = performance.now();
    sendInput(tab, "cat $tmp/big.txt; echo EN''D" + (1 + round) + "\\n");
    await seen(tab, 'END' + (1 + round));
    view.push(total / 1048576 / ((performance.now() - t0) / 1000));
    bare.push(await bareRate(tab));
  }
  closeTab(tabId);
  // Each round's ratio is taken against the bare view right after it: the rate of both drifts with the machine.
  return [med(view), med(bare), med(view.map((v, i) => v / bare[i]))];
};
const out = {};
[out.local, out.localBare, out.localRatio] = await tabRates(await openLocalTerminal());
if ($ssh_ok) {
  await corvane.invoke('vault_add', { label: 'bench', host: '127.0.0.1', port: $ssh_port, username: '$ssh_user',
    authKind: 'key', secret: '$tmp/sshd/client_key', tags: null });
  const entry = (await corvane.invoke('vault_list')).find((e) => e.label === 'bench');
  await openSshTab(entry);
  const tabId = activeTab;
  for (let i = 0; i < 200 && !tabs.get(tabId).sessionId; i++) await sleep(100);
  if (!tabs.get(tabId).sessionId) throw new Error('the SSH tab did not connect');
  [out.ssh, out.sshBare, out.sshRatio] = await tabRates(tabId);
}
// Short rounds, so more of them; the first warms the engine up and is not counted.
const bridge = [];
for (let round = 0; round < 8; round++) {
  // Timed from the file's first byte to the terminal's end; other terminals' events are not counted.
  let got = 0, closed = false, id = null, t0 = 0;
  const un1 = await corvane.listen('pty-data', (e) => {
    // Batches the engine runs without compiling them leave no frame of script text under the listener.
    if (out.uncompiled === undefined) out.uncompiled = !new Error().stack.includes('global code');
    if (e.payload.id !== id) return;
    const bytes = outputBytes(e.payload.data);
    if (t0) {
      got += bytes.length;
      return;
    }
    // The file's lines begin the first run of eight "x": the echoed command line has none.
    let at = -1;
    for (let i = 0, run = 0; i < bytes.length && at < 0; i++) if ((run = bytes[i] === 120 ? run + 1 : 0) === 8) at = i - 7;
    if (at < 0) return;
    t0 = performance.now();
    got += bytes.length - at;
  });
  const un2 = await corvane.listen('pty-closed', (e) => { if (e.payload === id) closed = true; });
  id = await corvane.invoke('pty_spawn', { cols: 200, rows: 50 });
  await corvane.invoke('pty_write', { id, data: btoa('stty -echo; exec cat $tmp/big.txt\\n') });
  while (!closed) await sleep(5);
  un1();
  un2();
  if (got < total) throw new Error('only ' + got + ' of ' + total + ' bytes arrived');
  if (round > 0) bridge.push(total / 1048576 / ((performance.now() - t0) / 1000));
}
out.bridge = med(bridge);
// Memory that returns: rounds of 10 local tabs each showing $mem_mib MiB, then all closed; the host samples Pss.
const shown = (tab, want) => {
  const b = tab.term.buffer.active;
  for (let i = Math.max(0, b.length - 60); i < b.length; i++)
    if (b.getLine(i).translateToString(true).includes(want)) return true;
  return false;
};
await sleep(2000);
out.roundsStart = Date.now();
out.roundEnds = [];
for (let round = 0; round < $mem_rounds; round++) {
  const ids = [];
  for (let i = 0; i < 10; i++) ids.push(await openLocalTerminal());
  for (const id of ids) sendInput(tabs.get(id), "stty -echo; PS1='P> '\\n");
  for (const id of ids) while (!shown(tabs.get(id), 'P> ')) await sleep(20);
  for (const id of ids) sendInput(tabs.get(id), "cat $mem; echo EN''D\\n");
  for (const id of ids) while (!shown(tabs.get(id), 'END')) await sleep(50);
  for (const id of ids) closeTab(id);
  await sleep(3000);
  out.roundEnds.push(Date.now());
}
for (const k of Object.keys(out)) if (typeof out[k] === 'number') out[k] = out[k].toFixed(k.endsWith('Ratio') ? 2 : 1);
return out;
JS
setsid env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY HOME="$tmp/test-home" \
  NO_AT_BRIDGE=1 "$test_bin" --page-script "$tmp/throughput.js" >"$tmp/throughput.out" 2>"$tmp/throughput.log" &
app_pid=$!
(while :; do echo "$(date +%s%3N) $(group_pss_mb) $(group_pss_parts)"; sleep 0.25; done) >"$tmp/pss_samples" 2>/dev/null &
sampler_pid=$!
for _ in $(seq 1 3600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.5; done
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=
kill -KILL -- "-$app_pid" 2>/dev/null || true
app_pid=
kill "$sshd_pid" 2>/dev/null || true
sshd_pid=
res=$(sed -n 's/^page-script: //p' "$tmp/throughput.out")
[ -n "$res" ] || { cat "$tmp/throughput.out"; tail -n 20 "$tmp/throughput.log"; die "throughput run failed"; }
field() { node -e 'const v = JSON.parse(process.argv[1])[process.argv[2]]; console.log(v === undefined ? "-" : v)' "$res" "$1"; }
# Pss at a time the page gave: the last sample taken by then.
pss_at() { awk -v t="$1" '$1 <= t { v = $2 } END { print v + 0 }' "$tmp/pss_samples"; }
pss_closed0=$(pss_at "$(field roundsStart)")
pss_rounds=()
for t in $(node -e 'console.log((JSON.parse(process.argv[1]).roundEnds || []).join(" "))' "$res"); do
  pss_rounds+=("$(pss_at "$t")")
done
[ "${#pss_rounds[@]}" -gt 0 ] || pss_rounds=(0)
pss_peak=$(awk -v t="$(field roundsStart)" '$1 >= t' "$tmp/pss_samples" | cut -d' ' -f2- | sort -n | tail -n1 |
  sed 's/ /   (/; s/ *$/)/')
[ -n "$pss_peak" ] || pss_peak=0
uncompiled=$(field uncompiled) tab_rate=$(field local) bare_rate=$(field localBare) ssh_rate=$(field ssh) ssh_bare=$(field sshBare) bridge_rate=$(field bridge)
local_ratio=$(field localRatio) ssh_ratio=$(field sshRatio)
pty_rate=$(for _ in $(seq 1 7); do
    s0=$(date +%s%N); script -qc "cat $big" /dev/null >/dev/null; s1=$(date +%s%N)
    awk -v n="$mib" -v ns=$((s1 - s0)) 'BEGIN { printf "%.1f\n", n / (ns / 1e9) }'
  done | sort -n | sed -n 4p)

setsid env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY HOME="$tmp/home" NO_AT_BRIDGE=1 \
  WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" >"$tmp/app.log" 2>&1 &
app_pid=$!
disown

ready=$(js "for (let i = 0; i < 200; i++) {
    if (typeof openLocalTerminal === 'function' && document.readyState === 'complete') return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false") || die "the page did not come up"
[ "$ready" = true ] || die "the page did not come up"
# Start-up of the page: first contentful paint, the load event, the first backend reply (ms from navigation).
startup_js="const e = performance.getEntriesByName('first-contentful-paint')[0];
  const n = performance.getEntriesByType('navigation')[0];
  const r = performance.getEntriesByName('corvane-first-reply')[0];
  const f = (x) => (x === undefined ? '-' : Math.round(x));
  return [f(e && e.startTime), f(n && n.loadEventStart), f(r && r.startTime)].join(' ')"
startup_first=$(js "$startup_js" | tr -d '"') || die "start-up timing failed"
# Terminals open only with an unlocked vault: a new one, then the page as it starts with it.
js "await corvane.invoke('vault_create', { master: 'bench-pass-1' });
  localStorage.setItem('corvane-auto-lock-minutes', '0');
  setTimeout(() => location.reload(), 100);
  return true" >/dev/null || die "vault_create failed"
sleep 1
ready=$(js "for (let i = 0; i < 200; i++) {
    if (typeof openLocalTerminal === 'function' && document.readyState === 'complete' && !termLocked()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false") || die "the page did not come up unlocked"
[ "$ready" = true ] || die "the page did not come up unlocked"
startup_again=$(js "$startup_js" | tr -d '"') || die "start-up timing failed"
sleep 2
pss_start=$(group_pss_mb) pss_start_parts=$(group_pss_parts)

# ---- 10 idle tabs, the nine in the background marked by output ----
js "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const ids = [];
  for (let i = 0; i < 10; i++) ids.push(await openLocalTerminal());
  await sleep(1000);
  for (const id of ids.slice(0, 9)) sendInput(tabs.get(id), 'echo mark\\n');
  for (let i = 0; i < 50 && document.querySelectorAll('.tab.has-activity').length < 9; i++) await sleep(100);
  return document.querySelectorAll('.tab.has-activity').length" >"$tmp/marks" || die "opening tabs failed"
marks=$(tr -d '"' <"$tmp/marks")
sleep 11  # the marks' pulses end, the cursor stops blinking
hz=$(getconf CLK_TCK)
group_ticks >"$tmp/ticks0"
sleep 5
group_ticks >"$tmp/ticks1"
idle_cpu=$(awk -v hz="$hz" '{ t[$1] += (FILENAME ~ /1$/ ? $2 : -$2) }
  END { for (n in t) { all += t[n]; parts = parts sprintf(" %s %.1f", n, t[n] * 100 / hz / 5) }
        printf "%.1f (%s )", all * 100 / hz / 5, parts }' "$tmp/ticks0" "$tmp/ticks1")
pss_tabs=$(group_pss_mb) pss_tabs_parts=$(group_pss_parts)

js "for (const id of [...tabs.keys()]) closeTab(id); return true" >/dev/null || die "closing tabs failed"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "window bench ($(basename "$bin"), $mib MiB x $rounds, medians; load $(cut -d' ' -f1 /proc/loadavg)):"
printf '  local tab: output into the view   %6s MiB/s\n' "$tab_rate"
printf '  bare xterm.js view, same window   %6s MiB/s\n' "$bare_rate"
printf '  ratio (median of the rounds)      %6s   (target >= 0.8)\n' "$local_ratio"
if [ "$ssh_rate" != - ]; then
  printf '  SSH tab: output into the view     %6s MiB/s\n' "$ssh_rate"
  printf '  bare xterm.js view, same window   %6s MiB/s\n' "$ssh_bare"
  printf '  ratio (median of the rounds)      %6s   (target >= 0.8)\n' "$ssh_ratio"
else
  echo "  SSH tab: no sshd ($(tail -n1 "$tmp/sshd.log" 2>/dev/null))"
fi
printf '  bridge alone (listener, no view)  %6s MiB/s (median of 7)\n' "$bridge_rate"
printf '  batches run without compiling     %6s\n' "$uncompiled"
printf '  the pty itself (script + cat)     %6s MiB/s (median of 7)\n' "$pty_rate"
printf '  ratio                             %6s   (target >= 0.8)\n' "$(ratio "$bridge_rate" "$pty_rate")"
printf '  idle CPU, 10 tabs, %s marked       %s %% of a core (target < 2)\n' "$marks" "$idle_cpu"
printf '  start-up, first load: FCP / load event / first backend reply  %s ms (target FCP < 400, reply < load)\n' "$startup_first"
printf '  start-up, reload:     FCP / load event / first backend reply  %s ms\n' "$startup_again"
printf '  Pss after start                   %6s MB (target < 250; %s)\n' "$pss_start" "$pss_start_parts"
printf '  Pss with 10 idle tabs             %6s MB (target < 300; %s)\n' "$pss_tabs" "$pss_tabs_parts"
printf '  Pss, before the rounds (test build) %4s MB\n' "$pss_closed0"
printf '  Pss after each round of 10 tabs x %s MiB, all closed: %s MB\n' "$mem_mib" "${pss_rounds[*]}"
printf '  last round against the first      %6s   (target <= 1.10)\n' \
  "$(awk -v a="${pss_rounds[-1]}" -v b="${pss_rounds[0]}" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
printf '  peak Pss during the rounds        %s MB (target < 600 at 20 MiB)\n' "$pss_peak"
