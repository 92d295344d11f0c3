#!/usr/bin/env bash
# Window looks test: the real program under Xvfb on a system without the terminal font installed.
# Checks that the terminal draws in one monospace face with the same cell width whatever the locale
# (CJK still two cells), that the window keeps repainting after the vault dialog's fields had the focus, that a closed select is readable as drawn, and that the page's confirm and
# prompt open the program's own dialogs and keep their answers. Screenshots go to OUT_DIR.
# Exit 77 (skipped) only when Xvfb is missing.
#   looks.sh CORVANE OUT_DIR
set -euo pipefail

bin=$1 out=$2
here=$(cd "$(dirname "$0")" && pwd)

command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
for t in xdotool xprop import convert node localedef /usr/bin/perl /usr/bin/python3; do
  command -v "$t" >/dev/null || { echo "not ok - $t is not installed"; exit 1; }
done
# shellcheck source=isolate.sh
. "$here/isolate.sh"

mkdir -p "$out"
tmp=$(mktemp -d)
xvfb_pid= app_pid=
stop_app() {
  [ -n "$app_pid" ] || return 0
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
cleanup() {
  stop_app
  [ -n "$xvfb_pid" ] && { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  cp "$tmp"/*.log "$out"/ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=lib.sh
. "$here/lib.sh"

# Locales of our own, whatever the system has generated.
mkdir -p "$tmp/locale"
for l in zh_CN zh_TW; do
  localedef -i "$l" -f UTF-8 "$tmp/locale/$l.UTF-8" >"$tmp/localedef.log" 2>&1 || fail "localedef $l.UTF-8"
done
# Every installed font but the terminal's own, as on a machine that never installed it.
{
  echo '<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd"><fontconfig>'
  find /usr/share/fonts -mindepth 2 -maxdepth 2 -type d ! -name 'jetbrains*' -printf '<dir>%p</dir>\n'
  echo "<cachedir>$tmp/fc-cache</cachedir><include ignore_missing=\"yes\">/etc/fonts/conf.d</include></fontconfig>"
} >"$tmp/fonts.conf"

start_xvfb

start_app() {  # LANG
  local home=$tmp/home-$1
  mkdir -p "$home"
  own_group env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u WAYLAND_DISPLAY -u LC_ALL -u LANGUAGE \
    LANG="$1" LOCPATH="$tmp/locale" FONTCONFIG_FILE="$tmp/fonts.conf" HOME="$home" NO_AT_BRIDGE=1 \
    WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$port" "$bin" >"$tmp/app-$1.log" 2>&1 &
  app_pid=$!
  wait_window
}

# A vault made in its dialog (terminals are frozen without one), then the local terminal's cell width and columns, the
# widths of "W" and "i" in its font, and how many cells a CJK character takes.
measure='for (let i = 0; i < 1200 && typeof vaultCreate !== "function"; i++) await new Promise((r) => setTimeout(r, 100));
  openVaultModal();
  document.querySelector("#vault-new-pass").focus();
  await new Promise((r) => setTimeout(r, 500));
  document.querySelector("#vault-new-pass").value = document.querySelector("#vault-new-pass2").value = "looks-pass-1";
  await vaultCreate();
  document.querySelector("#btn-local").click();
  const open = () => activeTab !== null && tabs.get(activeTab) && tabs.get(activeTab).term;
  for (let i = 0; i < 1200 && !open(); i++) await new Promise((r) => setTimeout(r, 100));
  const term = tabs.get(activeTab).term;
  await document.fonts.ready;
  await new Promise((r) => term.write("\r\n中文字|\r\n", r));
  const buf = term.buffer.active;
  let han = null;
  for (let y = 0; y < buf.length && !han; y++) if (buf.getLine(y).translateToString(true).startsWith("中文字|")) han = buf.getLine(y);
  const cell = term._core._renderService.dimensions.css.cell.width;
  const probe = document.createElement("span");
  probe.style.font = `13px ${term.options.fontFamily}`;
  probe.style.whiteSpace = "pre";
  document.body.appendChild(probe);
  const width = (s) => { probe.textContent = s; return probe.getBoundingClientRect().width / s.length; };
  const w = width("WWWWWWWWWW"), i = width("iiiiiiiiii");
  probe.remove();
  const r2 = (v) => Math.round(v * 100) / 100;
  const mark = document.createElement("div");
  mark.style.cssText = "position: fixed; left: 0; top: 0; width: 24px; height: 24px; background: #ff00ff; z-index: 99999";
  document.body.appendChild(mark);
  await new Promise((r) => setTimeout(r, 1000));
  return [r2(cell), term.cols, r2(w), r2(i), han ? han.getCell(0).getWidth() : null]'

declare -A cells
for l in C.UTF-8 zh_CN.UTF-8 zh_TW.UTF-8; do
  start_app "$l"
  got=$(js "$measure") || fail "$l: measuring the terminal failed"
  echo "note - $l: [cell width, columns, W width, i width, CJK cells] = $got"
  read -r cell cols w i han < <(node -e 'console.log(JSON.parse(process.argv[1]).join(" "))' "$got")
  # The window still repaints once a field had the focus: the mark the page put up last gets drawn (a loaded
  # machine may take a while to show it; a window that stopped repainting never does).
  end=$((SECONDS + 60))
  while :; do
    import -window "$wid" "$out/looks-$l.png"
    mark=$(convert "$out/looks-$l.png" -format '%[hex:p{8,8}]' info:)
    [ "$mark" = FF00FF ] || [ "$SECONDS" -ge "$end" ] && break
    sleep 0.5
  done
  [ "$mark" = FF00FF ] || fail "$l: the window stopped repainting (the page's last mark is not drawn)"
  [ "$w" = "$i" ] || fail "$l: the terminal font is proportional ('W' $w px, 'i' $i px)"
  [ "$han" = 2 ] || fail "$l: a CJK character takes $han cells, expected 2"
  cells[$l]="$cell $cols"
  stop_app
done
for l in zh_CN.UTF-8 zh_TW.UTF-8; do
  [ "${cells[$l]}" = "${cells[C.UTF-8]}" ] || fail "$l: cell width and columns ${cells[$l]}, C.UTF-8 has ${cells[C.UTF-8]}"
done
pass "the terminal is monospace with the same cells under C.UTF-8, zh_CN.UTF-8 and zh_TW.UTF-8 (${cells[C.UTF-8]})"

# ---- a closed select, as drawn ----
start_app zh_CN.UTF-8
rect=$(js 'for (let i = 0; i < 1200 && typeof vaultCreate !== "function"; i++) await new Promise((r) => setTimeout(r, 100));
  const m = document.querySelector("#modal-server");
  m.classList.remove("hidden");
  await new Promise((r) => setTimeout(r, 600));
  await Promise.all(m.getAnimations({ subtree: true }).map((a) => a.finished));
  const b = document.querySelector("#srv-auth").getBoundingClientRect();
  return [b.left, b.top, b.width, b.height].map(Math.round).join(" ")') || fail "cannot open the host editor"
read -r x y w h < <(echo "${rect//\"/}")
# Measured once two shots in a row show the select alike: the dialog has been drawn in full.
crop=$((w - 4))x$((h - 4))+$((x + 2))+$((y + 2))
shot() { import -window "$wid" "$out/looks-select.png" && convert "$out/looks-select.png" -crop "$crop" +repage -depth 8 rgb:- | md5sum; }
prev=$(shot) end=$((SECONDS + 60))
while :; do
  sleep 0.3
  now=$(shot)
  [ "$now" = "$prev" ] || [ "$SECONDS" -ge "$end" ] && break
  prev=$now
done
# The select's inside, its border left out: the commonest colour is its face, the text the colour
# farthest from it in luminance.
ratio=$(convert "$out/looks-select.png" -crop "$crop" +repage -depth 8 txt:- | /usr/bin/python3 -c '
import re, sys
from collections import Counter
px = Counter(re.search(r"#([0-9A-F]{6})", l).group(1) for l in sys.stdin if not l.startswith("#"))
def lum(h):
    c = [int(h[i:i + 2], 16) / 255 for i in (0, 2, 4)]
    c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
face = lum(px.most_common(1)[0][0])
far = max((lum(h) for h in px), key=lambda v: abs(v - face))
print(round((max(face, far) + 0.05) / (min(face, far) + 0.05), 2))')
/usr/bin/python3 -c "import sys; sys.exit(0 if $ratio >= 4.5 else 1)" || fail "a closed select's text contrast is $ratio:1 as drawn"
pass "a closed select is drawn with text contrast $ratio:1"

# ---- the page's confirm and prompt: dialogs of ours ----
# The call waits until the inspector has its answer: the page stops while a dialog is open.
# Each case: the page's call, the keys typed into the dialog, the answer the page gets.
cases=(
  "confirm('删除 a.txt？')|Escape|false"
  "confirm('删除 a.txt？')|Return|true"
  "prompt('名称', 'a')|End b Return|\"ab\""
)
for c in "${cases[@]}"; do
  IFS='|' read -r call keys want <<<"$c"
  js "window.__answer = undefined; setTimeout(() => { window.__answer = $call; }, 1000); return 1" >/dev/null ||
    fail "$call: the page script failed"
  dlg= end=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$end" ]; do
    dlg=$(xdotool search --onlyvisible --name '^Corvane$' 2>/dev/null | grep -vx "$wid" | head -n1) || true
    [ -n "$dlg" ] && break
    sleep 0.1
  done
  [ -n "$dlg" ] || fail "$call: no dialog titled Corvane"
  xprop -id "$dlg" WM_TRANSIENT_FOR | grep -qi "$(printf '0x%x' "$wid")" || fail "$call: the dialog is not the window's"
  import -window "$dlg" "$out/looks-dialog.png"
  xdotool windowfocus --sync "$dlg"
  # shellcheck disable=SC2086
  xdotool key --delay 50 $keys
  expect "$call answered with $keys gives $want" \
    "for (let i = 0; i < 1200 && window.__answer === undefined; i++) await new Promise((r) => setTimeout(r, 100));
     return window.__answer" "$want"
done
echo "window looks test passed"
