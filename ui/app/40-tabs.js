// Terminal tabs: the tab table, one xterm.js view per tab, and the local or SSH session behind it.

const TERM_COLS_START = 80;
const TERM_ROWS_START = 24;
const PTY_END_CLOSE_MS = 800;
const SSH_END_CLOSE_MS = 1200;
const SGR_GREY = '90';
const SGR_RED = '31';

// Bytes handed to a view and not yet parsed by it. xterm.js throws output away once about 50 MB wait
// in its own buffer, so the rest waits in the tab's queue until the view has caught up.
const VIEW_IN_FLIGHT_MAX = 512 * 1024;
// Each write costs the view a fixed amount besides its bytes, so adjacent output goes in one write.
const VIEW_WRITE_MAX = 512 * 1024;

// As in GTK's own text views, the cursor stops blinking a while after the last key: a blinking
// cursor repaints its view twice a second for as long as the window stays open.
const CURSOR_BLINK_MS = 10000;

let tabSeq = 0;
// `tabs` (the frame's) is a Map: its iteration is the opening order, which every ordered operation follows.
let activeTab = null;

function tabsKeyOf(tab) {
  for (const [id, rec] of tabs) if (rec === tab) return id;
  return null;
}

function termViewOptions() {
  const style = typeof profile !== 'undefined' && profile && profile.terminal ? profile.terminal : defaultTerminalStyle();
  return {
    fontFamily: style.font_family || DEFAULT_FONT_FAMILY,
    fontSize: clampSize(style.font_size),
    theme: resolveTheme(style),
    cursorBlink: true,
    allowProposedApi: true,
    rightClickSelectsWord: false,
  };
}

// ---- output: every write goes through the tab's queue, in order ----

function newOutputQueue() {
  return { items: [], head: 0, queued: 0, inFlight: 0, disposed: false, scheduled: false };
}

// The window's bridge asks how much output waits in the page and holds further output back while
// it is a lot, so that a fast program is slowed down instead of filling the page's memory.
window.__corvane_backlog = () => {
  let n = 0;
  for (const tab of tabs.values()) if (!tab.out.disposed) n += tab.out.queued + tab.out.inFlight;
  return n;
};

function pumpOutput(tab) {
  const o = tab.out;
  while (!o.disposed && o.head < o.items.length) {
    const item = o.items[o.head];
    if (typeof item === 'function') {
      if (o.inFlight > 0) return; // runs once everything before it is on screen
      o.items[o.head++] = undefined;
      item();
      continue;
    }
    if (o.inFlight >= VIEW_IN_FLIGHT_MAX) return;
    const data = takeOutput(o);
    const n = data.length;
    o.queued -= n;
    o.inFlight += n;
    tab.term.write(data, () => {
      o.inFlight -= n;
      pumpOutput(tab);
    });
  }
  if (o.head === o.items.length) {
    o.items = [];
    o.head = 0;
  } else if (o.head > 4096) {
    o.items = o.items.slice(o.head);
    o.head = 0;
  }
}

// The next item, with the byte chunks right after it when it is one: a single copy into one buffer.
function takeOutput(o) {
  const first = o.items[o.head];
  o.items[o.head++] = undefined;
  if (!(first instanceof Uint8Array)) return first;
  let end = o.head;
  let size = first.length;
  while (end < o.items.length && o.items[end] instanceof Uint8Array && size + o.items[end].length <= VIEW_WRITE_MAX) {
    size += o.items[end++].length;
  }
  if (end === o.head) return first;
  const out = new Uint8Array(size);
  out.set(first, 0);
  let at = first.length;
  for (; o.head < end; o.head++) {
    out.set(o.items[o.head], at);
    at += o.items[o.head].length;
    o.items[o.head] = undefined;
  }
  return out;
}

// Output goes to the view once the delivery that brought it is through, so that all of a batch's
// output for this tab reaches the view together.
function writeOutput(tab, data) {
  const o = tab.out;
  if (o.disposed) return;
  o.items.push(data);
  o.queued += data.length;
  if (o.scheduled) return;
  o.scheduled = true;
  queueMicrotask(() => {
    o.scheduled = false;
    pumpOutput(tab);
  });
}

// A message of several lines (a refused host key gives both fingerprints) starts each at the left edge.
function writeTermLine(tab, text, sgr) {
  writeOutput(tab, `\x1b[${sgr}m${String(text).replace(/\r?\n/g, '\r\n')}\x1b[0m\r\n`);
}

// Clears screen and scroll-back; output still waiting is dropped, as the reset would clear it anyway.
function resetView(tab) {
  const o = tab.out;
  o.items = [() => tab.term.reset()];
  o.head = 0;
  o.queued = 0;
  pumpOutput(tab);
}

function markTabActivity(tab) {
  if (tab && tab.tabEl && !tab.tabEl.classList.contains('active')) tab.tabEl.classList.add('has-activity');
}

// ---- building a tab ----

// `titleKey`: the title is that text of the packs and follows a language switch until the tab is renamed.
function makeTerminalPane(tabId, title, color, titleKey = null) {
  const pane = document.createElement('div');
  pane.className = 'term-pane';
  pane.id = 'pane-' + tabId;
  // The view is opened inside the document so that it can measure its font.
  $('#terminals').appendChild(pane);
  const term = new Terminal(termViewOptions());
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(pane);
  term.attachCustomKeyEventHandler((e) => termKeyHandler(term, e));
  pane.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    showTermCtxMenu(e.clientX, e.clientY, tabId);
  });
  $('#welcome').classList.add('hidden');

  const tabEl = document.createElement('div');
  tabEl.className = 'tab';
  tabEl.dataset.tabId = String(tabId);
  tabEl.draggable = true;
  tabEl.innerHTML = (color ? `<span class="tab-dot" style="background:${esc(color)}"></span>` : '')
    + `<span class="tab-title">${esc(title)}</span><span class="close">✕</span>`;
  if (titleKey) tabEl.querySelector('.tab-title').setAttribute('data-i18n', titleKey);
  tabEl.addEventListener('click', (e) => {
    if (e.target.closest('.close')) closeTabByUser(tabId);
    else activateTab(tabId);
  });
  tabEl.addEventListener('mousedown', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    closeTabByUser(tabId);
  });
  installTabHandles(tabEl, tabId);
  $('#tabbar').appendChild(tabEl);
  return { pane, term, fit, tabEl };
}

function closeTabByUser(tabId) {
  if (termLocked()) {
    toast(t('toast.tab_locked'), true);
    return;
  }
  closeTab(tabId);
}

function setTabTitle(tab, title) {
  const span = tab.tabEl.querySelector('.tab-title');
  if (!span) return;
  span.removeAttribute('data-i18n');
  span.textContent = title;
}

// ---- input and sizes ----

// Spawned commands may finish out of order, so each tab sends one write at a time and gathers what
// was typed meanwhile into the next one.
function sendInput(tab, text) {
  const io = tab.input;
  io.pending += text;
  if (io.busy) return;
  flushInput(tab);
}

async function flushInput(tab) {
  const io = tab.input;
  io.busy = true;
  while (io.pending) {
    const text = io.pending;
    io.pending = '';
    const data = bytesToB64(new TextEncoder().encode(text));
    try {
      if (tab.kind === 'pty') await invoke('pty_write', { id: tab.sessionId, data });
      else if (tab.sessionId) await invoke('ssh_write', { sessionId: tab.sessionId, data });
    } catch (_) {
      // refused writes are dropped
    }
  }
  io.busy = false;
}

function blinkAwhile(tab) {
  clearTimeout(tab.blinkTimer);
  if (!tab.term.options.cursorBlink) tab.term.options.cursorBlink = true;
  tab.blinkTimer = setTimeout(() => {
    if (tabs.get(tabsKeyOf(tab)) === tab) tab.term.options.cursorBlink = false;
  }, CURSOR_BLINK_MS);
}

// Whether typed input reaches the tab: not while the terminals are frozen, nor to an SSH tab between
// sessions (sent nowhere).
function takesInput(tab) {
  return !termLocked() && !(tab.kind === 'ssh' && !tab.sessionId);
}

function attachWriter(tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  tab.term.onData((text) => {
    blinkAwhile(tab);
    if (takesInput(tab)) sendInput(tab, text);
  });
  tab.term.onResize(() => sendResize(tab));
}

// Only the last size counts: one resize call per tab at a time, the newest size sent after it.
function sendResize(tab) {
  if (!tab || !tab.term || tab.sessionId === null || tab.sessionId === undefined) return;
  const rs = tab.resize;
  rs.want = { cols: tab.term.cols, rows: tab.term.rows };
  if (rs.busy) return;
  flushResize(tab);
}

async function flushResize(tab) {
  const rs = tab.resize;
  rs.busy = true;
  while (rs.want) {
    const { cols, rows } = rs.want;
    rs.want = null;
    try {
      if (tab.kind === 'pty') await invoke('pty_resize', { id: tab.sessionId, cols, rows });
      else if (tab.sessionId) await invoke('ssh_resize', { sessionId: tab.sessionId, cols, rows });
    } catch (_) {
      // ignored: a session without a connection cannot be resized
    }
  }
  rs.busy = false;
}

function fitView(tab) {
  try {
    tab.fit.fit();
  } catch (_) {
    // a view that is hidden or gone keeps its size
  }
}

function refitActive() {
  const tab = activeTab === null ? null : tabs.get(activeTab);
  if (!tab) return;
  fitView(tab);
  sendResize(tab);
  requestAnimationFrame(() => {
    if (tabs.get(tabsKeyOf(tab)) !== tab) return;
    fitView(tab);
    sendResize(tab);
  });
}

// Whatever changes the terminals' area refits the active terminal, hook or not: a panel beside or below it
// shown or hidden, or one that grows as its first content arrives. The refit waits for the next frame, so
// it cannot feed this observer, and a tab opened and closed in one turn is not fitted after it is gone.
let refitQueued = false;
new ResizeObserver(() => {
  if (refitQueued) return;
  refitQueued = true;
  requestAnimationFrame(() => {
    refitQueued = false;
    refitActive();
  });
}).observe($('#terminals'));

// ---- the side panels that follow the active tab ----

// Panels follow the tabActivated, tabClosed and sshConnected hooks and read the tab from here.
function activeSshTab() {
  const tab = activeTab === null ? null : tabs.get(activeTab);
  return tab && tab.kind === 'ssh' && tab.sessionId ? tab : null;
}

// ---- activation and closing ----

function activateTab(tabId) {
  $$('#terminals .term-pane').forEach((p) => p.classList.remove('active'));
  $$('#tabbar .tab').forEach((el) => el.classList.remove('active', 'has-activity'));
  const tab = tabs.get(tabId);
  if (!tab) return;
  tab.pane.classList.add('active');
  tab.tabEl.classList.add('active');
  tab.term.focus();
  blinkAwhile(tab);
  requestAnimationFrame(() => {
    if (tabs.get(tabId) !== tab) return;
    fitView(tab);
    sendResize(tab);
  });
  activeTab = tabId;
  hooks.emit('tabActivated', tab);
}

function endTabSession(tab) {
  hooks.emit('tabClosing', tab);
  if (tab.kind === 'pty') {
    if (tab.sessionId !== null && tab.sessionId !== undefined) invoke('pty_kill', { id: tab.sessionId }).catch(() => {});
    return;
  }
  if (!tab.sessionId) return;
  invoke('ssh_close', { sessionId: tab.sessionId }).catch(() => {});
}

function dropTabView(tabId, tab) {
  tab.out.disposed = true;
  clearTimeout(tab.blinkTimer);
  tab.connectSeq++; // a connect still under way finds its tab gone
  tab.pane.remove();
  tab.tabEl.remove();
  try { tab.term.dispose(); } catch (_) { /* already gone */ }
  tabs.delete(tabId);
}

function closeTab(tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  endTabSession(tab);
  dropTabView(tabId, tab);
  const ids = [...tabs.keys()];
  if (ids.length) {
    activateTab(ids[ids.length - 1]);
  } else {
    activeTab = null;
    $('#welcome').classList.remove('hidden');
  }
  hooks.emit('tabClosed', tab);
}

// ---- output that arrives before its session's id ----

// The shell can print its first prompt before pty_spawn or ssh_connect has answered with the id; that
// output is kept while an opening is under way and replayed once the id has a tab.
const EARLY_OUTPUT_MAX = 1024 * 1024;
const earlyOutput = { openings: 0, bytes: 0, byKey: new Map() };

function keepEarlyOutput(key, size, replay) {
  if (!earlyOutput.openings || earlyOutput.bytes + size > EARLY_OUTPUT_MAX) return;
  earlyOutput.bytes += size;
  if (!earlyOutput.byKey.has(key)) earlyOutput.byKey.set(key, []);
  earlyOutput.byKey.get(key).push(replay);
}

function beginOpening() {
  earlyOutput.openings++;
}

function endOpening(claimKey) {
  const replays = claimKey ? earlyOutput.byKey.get(claimKey) : null;
  if (claimKey) earlyOutput.byKey.delete(claimKey);
  if (--earlyOutput.openings === 0) {
    earlyOutput.byKey.clear();
    earlyOutput.bytes = 0;
  }
  if (replays) replays.forEach((fn) => fn());
}

// ---- opening ----

function newTabRecord(kind, parts, extra) {
  return {
    kind,
    sessionId: null,
    ...parts,
    out: newOutputQueue(),
    input: { pending: '', busy: false },
    resize: { want: null, busy: false },
    connectSeq: 0,
    ...extra,
  };
}

// `showRefusal`: the side bar's button shows why a spawn was refused; other openers stay quiet.
async function openLocalTerminal(showRefusal = false) {
  if (termLocked()) {
    toast(t('toast.tab_locked'), true);
    return;
  }
  const tabId = ++tabSeq;
  const parts = makeTerminalPane(tabId, t('term.local_tab'), null, 'term.local_tab');
  let id;
  beginOpening();
  try {
    id = await invoke('pty_spawn', { cols: TERM_COLS_START, rows: TERM_ROWS_START });
  } catch (e) {
    endOpening(null);
    // A tab without a terminal would be one that cannot be closed: it goes at once.
    parts.pane.remove();
    parts.tabEl.remove();
    try { parts.term.dispose(); } catch (_) { /* never opened fully */ }
    if (!tabs.size) $('#welcome').classList.remove('hidden');
    if (showRefusal) toast(errText(e), true);
    throw e;
  }
  const tab = newTabRecord('pty', parts, {});
  tab.sessionId = id;
  tabs.set(tabId, tab);
  attachWriter(tabId);
  activateTab(tabId);
  writeTermLine(tab, t('term.local_banner'), SGR_GREY);
  writeOutput(tab, '\r\n');
  endOpening('pty:' + id);
  return tabId;
}

function openSshTab(entry) {
  const tabId = ++tabSeq;
  const parts = makeTerminalPane(tabId, entry.label, colorOf(entry.group, groupColorMap(profile.groups)));
  tabs.set(tabId, newTabRecord('ssh', parts, { entry, writer: false }));
  activateTab(tabId);
  return connectSsh(tabId);
}

async function connectSsh(tabId) {
  const tab = tabs.get(tabId);
  if (!tab || tab.kind !== 'ssh' || !tab.entry) return;
  const e = tab.entry;
  writeTermLine(tab, t('term.connecting', e.username, e.host, e.port), SGR_GREY);
  const attempt = ++tab.connectSeq;
  let sessionId;
  beginOpening();
  try {
    sessionId = await invoke('ssh_connect', { entryId: e.id, cols: tab.term.cols, rows: tab.term.rows });
  } catch (err) {
    endOpening(null);
    if (tab.connectSeq !== attempt) return;
    const msg = t('term.connect_fail', errText(err));
    writeTermLine(tab, msg, SGR_RED);
    toast(msg, true);
    return;
  }
  if (tab.connectSeq !== attempt || tabs.get(tabId) !== tab) {
    // The tab was closed or reconnected meanwhile: this shell belongs to no one.
    endOpening(null);
    invoke('ssh_close', { sessionId }).catch(() => {});
    return;
  }
  tab.sessionId = sessionId;
  endOpening('ssh:' + sessionId);
  if (!tab.writer) {
    attachWriter(tabId);
    tab.writer = true;
  }
  setTabTitle(tab, e.label);
  // The connect went out with the unfitted size; the shell gets the real one now.
  sendResize(tab);
  hooks.emit('sshConnected', tab);
}

async function reconnectSshTab(tabId, options = {}) {
  const tab = tabs.get(tabId);
  if (!tab || tab.kind !== 'ssh' || !tab.entry) return;
  if (tab.sessionId) {
    invoke('ssh_close', { sessionId: tab.sessionId }).catch(() => {});
    tab.sessionId = null;
  }
  if (!options.keepScreen) resetView(tab);
  const e = tab.entry;
  writeTermLine(tab, t('term.reconnecting', e.username, e.host, e.port), SGR_GREY);
  activateTab(tabId);
  await connectSsh(tabId);
  if (tabs.get(tabId) === tab && tab.sessionId) toast(t('term.reconnect_ok'));
}

function duplicateTab(tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  if (termLocked()) {
    toast(t('toast.tab_locked'), true);
    return;
  }
  if (tab.kind === 'ssh' && tab.entry) openSshTab(tab.entry);
  else openLocalTerminal().catch(() => {});
}

// ---- events from the backend ----

// The engine's own decoder where it has one: no text in between and no loop in script.
const outputBytes = typeof Uint8Array.fromBase64 === 'function' ? (b64) => Uint8Array.fromBase64(b64) : b64ToBytes;

function onPtyData(payload) {
  if (!payload) return;
  let bytes = null;
  for (const tab of tabs.values()) {
    if (tab.kind !== 'pty' || tab.sessionId !== payload.id) continue;
    bytes = bytes || outputBytes(payload.data);
    writeOutput(tab, bytes);
    markTabActivity(tab);
  }
  if (!bytes) keepEarlyOutput('pty:' + payload.id, String(payload.data).length, () => onPtyData(payload));
}

function onPtyClosed(id) {
  if (![...tabs.values()].some((tab) => tab.kind === 'pty' && tab.sessionId === id)) {
    keepEarlyOutput('pty:' + id, 0, () => onPtyClosed(id));
    return;
  }
  for (const [tabId, tab] of tabs) {
    if (tab.kind !== 'pty' || tab.sessionId !== id) continue;
    writeOutput(tab, '\r\n');
    writeTermLine(tab, t('term.process_exit'), SGR_GREY);
    setTimeout(() => closeTab(tabId), PTY_END_CLOSE_MS);
  }
}

const SSH_TERMINAL_EVENTS = new Set(['data', 'extended', 'title', 'closed']);

function onSshEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  if (!SSH_TERMINAL_EVENTS.has(ev.type)) {
    hooks.emit('sshEvent', ev); // the monitor's snapshots and the like
    return;
  }
  let bytes = null;
  let held = false;
  for (const [tabId, tab] of tabs) {
    if (tab.kind !== 'ssh' || !tab.sessionId || tab.sessionId !== ev.id) continue;
    held = true;
    if (ev.type === 'data' || ev.type === 'extended') {
      bytes = bytes || outputBytes(ev.data);
      writeOutput(tab, bytes);
      markTabActivity(tab);
    } else if (ev.type === 'title') {
      setTabTitle(tab, ev.title);
    } else if (ev.type === 'closed') {
      const code = ev.exit_code === null || ev.exit_code === undefined ? '-' : ev.exit_code;
      writeOutput(tab, '\r\n');
      writeTermLine(tab, t('term.conn_closed', ev.reason, code), SGR_GREY);
      setTimeout(() => closeTab(tabId), SSH_END_CLOSE_MS);
    }
  }
  if (!held) keepEarlyOutput('ssh:' + ev.id, typeof ev.data === 'string' ? ev.data.length : 0, () => onSshEvent(ev));
}

listen('pty-data', (e) => onPtyData(e.payload));
listen('pty-closed', (e) => onPtyClosed(e.payload));
listen('ssh-event', (e) => onSshEvent(e.payload));

// ---- buttons ----

$('#btn-local').addEventListener('click', () => { openLocalTerminal(true).catch(() => {}); });
$('#btn-new-tab').addEventListener('click', () => { openLocalTerminal().catch(() => {}); });

// ---- the keyboard comes back to the terminal ----

// A dialog that closes takes the focus with it; typing then went nowhere. Unless another dialog is
// open or the user has put the focus somewhere else meanwhile, the active view takes it back.
function focusActiveView() {
  if ($$('.modal').some((m) => !m.classList.contains('hidden'))) return;
  const a = document.activeElement;
  if (a && a !== document.body && a.isConnected && !a.closest('.modal.hidden')) return;
  const tab = activeTab === null ? null : tabs.get(activeTab);
  if (tab) tab.term.focus();
}

const dialogCloseWatch = new MutationObserver((changes) => {
  if (changes.some((c) => c.target.classList.contains('hidden') && !String(c.oldValue).split(/\s+/).includes('hidden'))) {
    focusActiveView();
  }
});
$$('.modal').forEach((m) => dialogCloseWatch.observe(m, { attributes: true, attributeFilter: ['class'], attributeOldValue: true }));

hooks.on('layoutChanged', refitActive);
hooks.on('serverOpened', openSshTab);
