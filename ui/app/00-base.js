// Page frame, part 1: the bridge and the small helpers every feature uses.
// Nothing here touches the page at load time.

// ---- hooks ----

// The frame announces what happened; each feature subscribes from its own file, so no earlier file
// names a later one. Subscribers run in the order they subscribed; one that throws or rejects is
// logged and the rest still run. emit returns a promise that settles once every subscriber's
// returned promise has settled, for the few callers that wait (the vault refresh, start-up).
//
//   langChanged(lang)          the language switched and the static texts were relabelled
//   layoutChanged()            a panel opened, closed or was resized, or the window resized:
//                              terminal views refit
//   tabActivated(tab)          `tab` became the active terminal tab
//   tabClosing(tab)            `tab` is closing: its session is about to end
//   tabClosed(tab)             `tab` was closed and its view dropped (activeTab already moved on)
//   serverOpened(entry)        the user chose a server entry to connect to
//   sshConnected(tab)          the SSH session of `tab` is up
//   sshEvent(ev)               an ssh-event the terminal itself does not handle (ev.type, ev.id, ...)
//   termLockChanged(locked)    the terminals froze (vault not open) or thawed
//   vaultLocking()             a lock by hand is about to happen; changes still pending go out now
//   vaultChanged(state, isCurrent)  after every unlock, lock or refresh of the vault view;
//                              state is 'open', 'locked' or 'none'; isCurrent() turns false once
//                              a later refresh has begun. Awaited by the refresh.
//   settingsOpened(pane)       the settings dialog opened on `pane` (its panes already filled)
//   settingsPaneShown(pane)    the user switched the open settings dialog to `pane`
//   startup()                  once, when the page is ready (vault view drawn), before the
//                              vault dialog is offered
//   started()                  once, after the start-up has offered the vault dialog (or failed)
const hooks = (() => {
  const subscribers = new Map();
  const report = (name, err) => console.error(`hook ${name}:`, err);
  return {
    on(name, fn) {
      if (!subscribers.has(name)) subscribers.set(name, []);
      subscribers.get(name).push(fn);
    },
    emit(name, ...args) {
      const waits = [];
      for (const fn of [...(subscribers.get(name) || [])]) {
        try {
          const r = fn(...args);
          if (r && typeof r.then === 'function') waits.push(Promise.resolve(r).catch((e) => report(name, e)));
        } catch (e) {
          report(name, e);
        }
      }
      return Promise.all(waits).then(() => undefined);
    },
  };
})();

// ---- bridge and DOM helpers ----

const invoke = (cmd, args) => window.corvane.invoke(cmd, args || {});
const listen = (event, handler) => window.corvane.listen(event, handler);
// The program's name, version and platform; the page's <head> has asked already.
const appInfo = () => window.startupAppInfo || invoke('app_info');

const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => Array.from(document.querySelectorAll(sel));

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

function b64ToBytes(b64) {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToB64(bytes) {
  let bin = '';
  const CHUNK = 0x8000; // keeps String.fromCharCode's argument list small
  for (let i = 0; i < bytes.length; i += CHUNK) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
  }
  return btoa(bin);
}

function normGroup(path) {
  if (path === null || path === undefined) return '';
  return String(path).split('/').map((s) => s.trim()).filter((s) => s).join('/');
}

// ---- rejections ----

// The sync refuses while this computer's clock and the service's disagree. The backend names the difference
// in its own words (also in the auto-sync's error event, which carries no code); the page says it in the
// user's language. Null for any other text.
const CLOCK_SKEW_TEXT = /^本机时钟与同步服务相差 (\d+) (分钟|小时|天)，请校准系统时间后再同步$/;
const CLOCK_SKEW_KEYS = { '分钟': 'sync.msg_clock_skew_minutes', '小时': 'sync.msg_clock_skew_hours', '天': 'sync.msg_clock_skew_days' };
function clockSkewText(message) {
  const m = CLOCK_SKEW_TEXT.exec(String(message));
  return m ? t(CLOCK_SKEW_KEYS[m[2]], m[1]) : null;
}

// Refusals that come of a second window on the same settings folder, in the backend's words (plain vault
// commands carry no code), said in the user's language.
const SHARED_FOLDER_TEXTS = {
  'Vault 已在另一个窗口中更改，请锁定后重新解锁': 'vault.msg_changed_elsewhere',
  '设置文件正被另一个 Corvane 窗口占用，请稍后重试': 'vault.msg_settings_busy',
  '无法锁定设置文件，请检查设置文件夹中 .lock 文件的权限': 'vault.msg_settings_lock_denied',
  '另一个窗口已创建 Vault，请用它的主密码解锁': 'vault.msg_created_elsewhere',
};
function sharedFolderText(message) {
  const key = SHARED_FOLDER_TEXTS[String(message)];
  return key ? t(key) : null;
}

function errText(e) {
  if (e && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') {
    if (e.code === 'HOSTS_HIJACKED' || e.code === 'DNS_HIJACKED') return t('sync.msg_hijacked', e.message);
    if (e.code === 'CLOCK_SKEW') return clockSkewText(e.message) || e.message;
    return sharedFolderText(e.message) || e.message;
  }
  // A coded rejection without a message still must not read "[object Object]".
  if (e && typeof e === 'object') return typeof e.code === 'string' && e.code ? e.code : JSON.stringify(e);
  return sharedFolderText(e) || String(e);
}

function errCode(e) {
  return e && typeof e === 'object' && typeof e.code === 'string' ? e.code : '';
}

// ---- narrow layout test (the drawer and touch bar live with the narrow layout) ----

const NARROW_MAX_WIDTH = 768;
function isMobile() {
  return window.innerWidth <= NARROW_MAX_WIDTH || /Android|iPhone|iPad|iPod|Mobile/i.test(navigator.userAgent);
}

// ---- toast ----

const TOAST_MS = 2600;
let toastTimer = null;
function toast(message, isError = false) {
  const el = $('#toast');
  el.textContent = message === null || message === undefined ? '' : String(message);
  el.classList.toggle('error', !!isError);
  // Re-adding the element's display restarts the slide-in for a replacing toast.
  el.classList.add('hidden');
  void el.offsetWidth;
  el.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.add('hidden'), TOAST_MS);
}

// ---- placement ----

function ctxMenuPosition(x, y, menuW, menuH, winW, winH) {
  return {
    left: Math.max(4, Math.min(x, winW - menuW - 8)),
    top: Math.max(4, Math.min(y, winH - menuH - 8)),
  };
}

const PANEL_ROOM_FOR_TERMINAL = 200;

function clampPanelWidth(w, min, max, winW) {
  const cap = Math.max(min, Math.min(max, winW - PANEL_ROOM_FOR_TERMINAL));
  return Math.max(min, Math.min(cap, w));
}

