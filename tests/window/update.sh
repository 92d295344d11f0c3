#!/usr/bin/env bash
# Window update test: the window's test build under Xvfb, pointed at a loopback HTTPS update server
# (per-run CA, per-run minisign key) through its own command line. Driven through the page as a user
# would (the About pane's check, the update dialog) and through WebKit's remote inspector:
#   - what an unfinished update left beside the executable is gone once the program has started;
#   - nothing newer offered: the check says so and an install is refused with "没有可用更新"; a failed
#     check shows its reason in the About pane;
#   - a tampered download, one signed with another key, one whose trusted comment was changed, a genuine
#     older release offered as a newer one and an older version are refused, the executable byte-identical
#     and nothing left beside it;
#   - a good build signed by scripts/sign-release installs, the progress adds up to its size, and the
#     program restarts into it;
#   - SIGTERM during a download that stalls ends the program at once (status 0), nothing left beside it.
# Runs in a network namespace of its own with only loopback. Exit 77 (skipped) only when Xvfb is missing.
#   update.sh CORVANE_WINDOW_TEST WINDOW_TOOL OUT_DIR
set -euo pipefail

bin=$1 tool=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
for t in xdotool xwininfo node pgrep unshare ip minisign cmp openssl /usr/bin/perl /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "not ok - $t is not installed"; exit 1; }
done
# shellcheck source=isolate.sh
. "$here/isolate.sh"

mkdir -p "$out"
tmp=$(mktemp -d)
home=$tmp/home srv=$tmp/srv
mkdir -p "$home" "$srv/dl" "$tmp/bin" "$tmp/keys"
cp "$bin" "$tmp/bin/corvane"
bin=$tmp/bin/corvane
cp "$bin" "$tmp/original"
xvfb_pid= app_pid= srv_pid=

cleanup() {
  [ -n "$app_pid" ] && kill -KILL -- "-$app_pid" 2>/dev/null || true
  [ -n "$srv_pid" ] && { kill "$srv_pid" 2>/dev/null; wait "$srv_pid" 2>/dev/null; } || true
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  cp "$tmp"/*.log "$srv/requests.log" "$out"/ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=lib.sh
. "$here/lib.sh"

# ---- the update server, the keys and the builds it offers ----
/usr/bin/python3 "$here/update_server.py" --dir "$srv" >"$tmp/server.out" 2>"$tmp/server.log" &
srv_pid=$!
for _ in $(seq 1 600); do grep -q '^listening on' "$tmp/server.out" 2>/dev/null && break; sleep 0.1; done
read -r _ _ srv_port _ ca < <(grep '^listening on' "$tmp/server.out") || fail "the update server did not start"
base=https://127.0.0.1:$srv_port

keys=$tmp/keys
minisign -G -W -p "$keys/key.pub" -s "$keys/key.sec" >/dev/null 2>&1 || fail "minisign -G failed"
minisign -G -W -p "$keys/other.pub" -s "$keys/other.sec" >/dev/null 2>&1 || fail "minisign -G failed"

# The new build: this executable with bytes appended (it still runs), offered as 0.1.3.
cp "$bin" "$srv/dl/good"
head -c 1000000 /dev/urandom >>"$srv/dl/good"
size=$(stat -c %s "$srv/dl/good")
sign() {  # FILE KEY VERSION SIGFILE: as a release is signed
  CORVANE_RELEASE_KEY="$keys/$2.sec" CORVANE_RELEASE_PUB="$keys/$2.pub" "$here/../../scripts/sign-release" "$1" "$3" \
    >/dev/null 2>&1 || fail "sign-release failed"
  mv "$1.minisig" "$4"
}
sign "$srv/dl/good" key 0.1.3 "$keys/good.minisig"
sign "$srv/dl/good" other 0.1.3 "$keys/other.minisig"
sign "$srv/dl/good" key 0.1.1 "$keys/old-release.minisig"
sign "$srv/dl/good" key 0.1.4 "$keys/stall.minisig"
grep -q '^trusted comment: timestamp:[0-9]* file:corvane version:0\.1\.3$' "$keys/good.minisig" ||
  fail "sign-release wrote another trusted comment: $(sed -n 3p "$keys/good.minisig")"
sed 's/^\(trusted comment: .*\)file:corvane/\1file:other/' "$keys/good.minisig" >"$keys/comment.minisig"
cmp -s "$keys/good.minisig" "$keys/comment.minisig" && fail "the trusted comment was not changed"
# One byte changed in the appended part: the build still runs, only the signature can tell.
cp "$srv/dl/good" "$srv/dl/tampered"
printf 'X' | dd of="$srv/dl/tampered" bs=1 seek=$((size - 100)) conv=notrunc status=none
cmp -s "$srv/dl/good" "$srv/dl/tampered" && printf 'Y' | dd of="$srv/dl/tampered" bs=1 seek=$((size - 100)) conv=notrunc status=none

manifest() {  # VERSION PATH SIGFILE (PATH on the server, e.g. dl/good)
  node -e '
    const fs = require("fs");
    const [out, version, url, sig] = process.argv.slice(1);
    fs.writeFileSync(out + ".new", JSON.stringify({ version, notes: "修复若干问题\n第二行", pub_date: "2026-03-01T08:05:00Z",
      platforms: { "linux-x86_64": { url, signature: fs.readFileSync(sig, "utf8") } } }));
    fs.renameSync(out + ".new", out);' "$srv/manifest.json" "$1" "$base/$2" "$3"
}
unchanged() {  # the executable is the one that was installed, and nothing is left beside it
  cmp -s "$bin" "$tmp/original" || fail "$1: the executable changed"
  [ "$(ls -A "$tmp/bin")" = corvane ] || fail "$1: files left beside the executable: $(ls -A "$tmp/bin")"
}

# ---- X server and the program ----
start_xvfb

start_app() {
  own_group env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY HOME="$home" NO_AT_BRIDGE=1 \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" \
    "$bin" --sync-url "$base" --sync-ca "$ca" --update-pubkey "$keys/key.pub" >>"$tmp/app.log" 2>&1 &
  app_pid=$!
  wait_window
}

manifest 0.1.2 dl/good "$keys/good.minisig"
printf 'half a download' >"$tmp/bin/.corvane.update-Ab12Cd"
start_app
for _ in $(seq 1 50); do [ "$(ls -A "$tmp/bin")" = corvane ] && break; sleep 0.1; done
[ "$(ls -A "$tmp/bin")" = corvane ] || fail "the unfinished update is still beside the executable: $(ls -A "$tmp/bin")"
pass "what an unfinished update left beside the executable went at start"

# Clicks the About pane's check and waits for its outcome: the dialog's offer or the status line.
check_js="const checkNow = async () => {
  document.querySelector('#modal-update').classList.add('hidden');
  const btn = document.querySelector('#btn-check-update');
  btn.click();
  for (let i = 0; i < 300 && btn.disabled; i++) await new Promise((r) => setTimeout(r, 100));
  const open = !document.querySelector('#modal-update').classList.contains('hidden');
  return open ? ['offer', document.querySelector('#update-latest-version').textContent,
                 document.querySelector('#update-current-version').textContent]
              : ['status', document.querySelector('#check-update-status').textContent.replace(t('about.up_to_date'), 'up to date')];
  };"

# The page is inspectable as soon as it is listed, which can be before its scripts have run.
expect "the first start shows the About pane; its check finds nothing newer than 0.1.2" \
  "for (let i = 0; i < 300 && document.readyState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 100));
   for (let i = 0; i < 600 && document.querySelector('#modal-settings').classList.contains('hidden'); i++)
     await new Promise((r) => setTimeout(r, 100));
   const shown = !document.querySelector('#modal-settings').classList.contains('hidden') &&
     document.querySelector('#pane-about').offsetParent !== null;
   $check_js
   return [shown, ...(await checkNow())]" \
  '[true,"status","up to date"]'
grep -qx /api/update/manifest "$srv/requests.log" || fail "the program did not ask the test server for the manifest"
pass "the manifest came from the server named on the command line"
expect "an install with nothing newer offered is refused" \
  "return await corvane.invoke('updater_download_install').then(() => 'resolved', (e) => e)" \
  '"没有可用更新"'
unchanged "nothing offered"
mv "$srv/manifest.json" "$srv/manifest.away"
expect "a check that fails shows why in the About pane" "$check_js return await checkNow()" \
  '["status","检查更新失败: 获取更新清单失败: 服务器返回 404"]'
mv "$srv/manifest.away" "$srv/manifest.json"

# ---- refusals ----
manifest 0.1.3 dl/tampered "$keys/good.minisig"
expect "the About pane's check offers 0.1.3 in the update dialog" "$check_js return await checkNow()" '["offer","0.1.3","0.1.2"]'
expect "a tampered download is refused through the dialog, which returns to its open state" \
  "document.querySelector('#btn-update-download').click();
   await new Promise((r) => setTimeout(r, 200));
   const dl = document.querySelector('#btn-update-download');
   for (let i = 0; i < 600 && dl.disabled; i++) await new Promise((r) => setTimeout(r, 100));
   const toast = document.querySelector('#toast');
   return [dl.disabled, document.querySelector('#update-progress-wrap').classList.contains('hidden'),
           toast.classList.contains('error'), toast.textContent]" \
  '[false,true,true,"下载安装失败: 签名校验失败"]'
unchanged "tampered download"

refuse() {  # NAME VERSION PATH SIGFILE EXPECTED-PREFIX
  manifest "$2" "$3" "$4"
  local got
  got=$(js "return await corvane.invoke('updater_download_install').then(() => 'resolved', (e) => e)") ||
    fail "$1: the page script failed"
  [[ "$got" == "\"$5"* ]] || fail "$1: expected a refusal starting with $5, got $got"
  pass "$1 is refused: $got"
  unchanged "$1"
}
refuse "a build signed with another key" 0.1.3 dl/good "$keys/other.minisig" "下载安装失败: "
refuse "a build whose trusted comment was changed" 0.1.3 dl/good "$keys/comment.minisig" "下载安装失败: "
refuse "a genuine older release offered as a newer one" 0.1.3 dl/good "$keys/old-release.minisig" \
  "下载安装失败: 签名的版本 0.1.1 与更新版本 0.1.3 不符，拒绝安装"
refuse "an older version" 0.1.1 dl/good "$keys/good.minisig" "没有可用更新"
grep -qx /dl/tampered "$srv/requests.log" || fail "the tampered build was never downloaded"
kill -0 "$app_pid" 2>/dev/null || fail "the program ended after the refusals"

# ---- a good update ----
manifest 0.1.3 dl/good "$keys/good.minisig"
expect "the check offers the signed 0.1.3" "$check_js return await checkNow()" '["offer","0.1.3","0.1.2"]'
pid_before=$app_pid
rc=0
got=$(js "localStorage.setItem('update-test', JSON.stringify({ n: 0, last: 0, total: null, rising: true }));
  await corvane.listen('update-progress', (e) => {
    const s = JSON.parse(localStorage.getItem('update-test'));
    s.rising = s.rising && e.payload.downloaded > s.last && (s.n === 0 || e.payload.total === s.total);
    s.n++;
    s.last = e.payload.downloaded;
    s.total = e.payload.total;
    localStorage.setItem('update-test', JSON.stringify(s));
  });
  document.querySelector('#btn-update-download').click();
  for (let i = 0; i < 1200; i++) {
    if (document.querySelector('#update-status').textContent === t('update.restarting')) return 'restarting';
    if (!document.querySelector('#btn-update-download').disabled) return document.querySelector('#toast').textContent;
    await new Promise((r) => setTimeout(r, 100));
  }
  return 'pending'" 150) || rc=$?
# 3: the page went away while the script waited, as a restart does.
[ "$rc" = 0 ] || [ "$rc" = 3 ] || fail "install: the page script failed"
[ "$rc" = 3 ] || [ "$got" = '"restarting"' ] || fail "install: $got"
for _ in $(seq 1 300); do xwininfo -id "$wid" >/dev/null 2>&1 || break; sleep 0.1; done
wait_window
kill -0 "$pid_before" 2>/dev/null || fail "the program ended instead of restarting"
cmp -s "$bin" "$srv/dl/good" || fail "the executable is not the downloaded build"
[ "$(ls -A "$tmp/bin")" = corvane ] || fail "files left beside the executable: $(ls -A "$tmp/bin")"
[ "$(readlink "/proc/$pid_before/exe")" = "$bin" ] || fail "the restart ran '$(readlink "/proc/$pid_before/exe")'"
cmp -s "/proc/$pid_before/exe" "$srv/dl/good" || fail "the restarted process does not run the downloaded build"
pass "the executable is now the signed build ($size bytes) and the same process restarted into it"
expect "after the restart the page is back; the progress events rose to the build's size, each with it as the total" \
  "for (let i = 0; i < 300 && document.readyState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 100));
   const s = JSON.parse(localStorage.getItem('update-test'));
   return [s.n > 1, s.rising, s.last, s.total, (await corvane.invoke('app_info')).version]" \
  "[true,true,$size,$size,\"0.1.2\"]"
expect "the restarted program keeps its command line: its start-up check reaches the same server" \
  "for (let i = 0; i < 600 && document.querySelector('#modal-update').classList.contains('hidden'); i++)
     await new Promise((r) => setTimeout(r, 100));
   return document.querySelector('#update-latest-version')?.textContent ?? null" \
  '"0.1.3"'

"$tool" close "$wid"
for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.2; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end after its window was closed"
rc=0
wait "$app_pid" || rc=$?
[ "$rc" = 0 ] || fail "closing the window: exit status $rc"
app_pid=
pass "closing the window ends the program (status 0)"

# ---- stopped mid-download ----
manifest 0.1.4 stall/good "$keys/stall.minisig"
start_app
js "for (let i = 0; i < 300 && document.readyState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 100));
    corvane.invoke('updater_download_install').catch(() => {});
    return true" >/dev/null || fail "stall: the page script failed"
for _ in $(seq 1 300); do
  grep -qx /stall/good "$srv/requests.log" && [ "$(ls -A "$tmp/bin" | wc -l)" = 2 ] && break
  sleep 0.1
done
[ "$(ls -A "$tmp/bin" | wc -l)" = 2 ] || fail "stall: no download was being written: $(ls -A "$tmp/bin")"
kill -TERM "$app_pid"
for _ in $(seq 1 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "SIGTERM did not end the program within 10 s of a stalled download"
rc=0
wait "$app_pid" || rc=$?
app_pid=
[ "$rc" = 0 ] || fail "SIGTERM during a stalled download: exit status $rc"
[ "$(ls -A "$tmp/bin")" = corvane ] || fail "SIGTERM during a stalled download left $(ls -A "$tmp/bin")"
cmp -s "$bin" "$srv/dl/good" || fail "SIGTERM during a stalled download changed the executable"
pass "SIGTERM during a stalled download ends the program (status 0) and leaves nothing beside it"
echo "window update test passed"
