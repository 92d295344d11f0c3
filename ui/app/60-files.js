// File panel: the remote files of the active SSH tab's session, in a strip under the terminals.
// Transfers (upload, download, the progress line) and the two dialogs (properties, editor) have
// their own files; this one lists, navigates, creates, renames and deletes.

const SFTP_PANEL_DEFAULT_H = 296;
const SFTP_PANEL_MIN_H = 140;
const SFTP_PANEL_HEIGHT_KEY = 'sftp-panel-height';
const SFTP_DELETE_CONFIRM_MS = 3000;
const SFTP_NEWDIR_MAX = 64;
// Errors that mean the session or its SFTP channel is gone; anything else (permission, missing
// folder) is the user's to read.
const SFTP_CONN_LOST = /会话不存在|channel|connection|连接|closed|reset|timed?\s?-?out|timeout|broken pipe|eof|unreachable|refused|shutdown/i;

const sftp = {
  open: false,
  sessionId: null,
  cwd: '',
  parent: null,
  entries: [],
  selected: null,
  confirmDel: null,
  ctxEntry: null,
  loading: false,
  uploading: false,
  cwdCache: new Map(),
  history: [],
  historyIdx: -1,
  sortCol: 'name',
  sortAsc: true,
  sortShown: false,
  filter: '',
  showHidden: false,
  fs: null,
  reconnecting: false,
};

function joinRemote(dir, name) {
  return (dir === '/' ? '' : dir) + '/' + name;
}

function fmtShortTime(secs) {
  const s = Number(secs) || 0;
  if (!s) return '—';
  const d = new Date(s * 1000);
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

function sftpTabTitle(tab) {
  const el = tab.tabEl && tab.tabEl.querySelector('.tab-title');
  return el ? el.textContent : '';
}

// ---- following the active tab ----

function syncSftp() {
  const tab = sftp.open && !termLocked() ? activeSshTab() : null;
  const panel = $('#sftp-panel');
  const wasShown = !panel.classList.contains('hidden');
  panel.classList.toggle('hidden', !tab);
  if (wasShown !== !!tab) relayout();
  if (!tab) return;
  $('#sftp-target').textContent = sftpTabTitle(tab);
  const sid = String(tab.sessionId);
  // While the panel reconnects by itself it takes the new session over on its own.
  if (sid === sftp.sessionId || sftp.reconnecting) return;
  sftp.sessionId = sid;
  sftp.selected = null;
  sftp.confirmDel = null;
  sftp.ctxEntry = null;
  sftp.filter = '';
  $('#sftp-filter').value = '';
  sftpLoad(sftp.cwdCache.get(sid) || null);
}

function setSftpOpen(open) {
  sftp.open = open;
  $('#btn-sftp').classList.toggle('on', open && !termLocked());
  syncSftp();
}

// ---- listing ----

async function sftpLoad(path, skipHistory = false, retried = false) {
  const sessionId = sftp.sessionId;
  if (!sessionId) return;
  sftp.loading = true;
  renderSftpList();
  let reply;
  try {
    reply = await invoke('sftp_list', { sessionId, path: path ? path : null });
  } catch (e) {
    const msg = errText(e);
    if (sftp.sessionId !== sessionId) return; // the panel moved on; this error is not its own
    if (!retried && SFTP_CONN_LOST.test(msg)) {
      const wanted = path || sftp.cwd || null;
      if (await reconnectSftpSession()) {
        sftp.cwdCache.set(sftp.sessionId, wanted);
        return sftpLoad(wanted, true, true);
      }
    }
    sftp.loading = false;
    sftp.entries = [];
    renderSftpCrumbs();
    renderSftpList(msg);
    return;
  }
  const tab = activeSshTab();
  if (!tab || String(tab.sessionId) !== sessionId || sftp.sessionId !== sessionId) {
    if (sftp.sessionId === sessionId) sftp.loading = false;
    return;
  }
  sftp.cwd = reply.cwd;
  sftp.parent = reply.parent === undefined ? null : reply.parent;
  sftp.entries = Array.isArray(reply.entries) ? reply.entries : [];
  sftp.fs = { avail: reply.fs_avail_bytes, total: reply.fs_total_bytes };
  sftp.selected = null;
  sftp.confirmDel = null;
  sftp.ctxEntry = null;
  sftp.loading = false;
  sftp.cwdCache.set(sessionId, reply.cwd);
  // A reload of the folder already shown is no new step back.
  const here = sftp.history[sftp.historyIdx];
  if (!skipHistory && !(here && here.sessionId === sessionId && here.cwd === reply.cwd)) {
    sftp.history.splice(sftp.historyIdx + 1);
    sftp.history.push({ sessionId, cwd: reply.cwd });
    sftp.historyIdx = sftp.history.length - 1;
  }
  $('#sftp-path').value = reply.cwd;
  updateSftpHistoryButtons();
  renderSftpFs();
  renderSftpCrumbs();
  renderSftpList();
}

// The listing found the connection gone: reconnect the tab once, keeping its screen.
async function reconnectSftpSession() {
  const tabId = activeTab;
  const tab = tabId === null ? null : tabs.get(tabId);
  if (!tab || tab.kind !== 'ssh' || !tab.entry) return false;
  toast(t('sftp.reconnecting'));
  sftp.reconnecting = true;
  try {
    await reconnectSshTab(tabId, { keepScreen: true });
  } finally {
    sftp.reconnecting = false;
  }
  if (tabs.get(tabId) !== tab || !tab.sessionId) return false;
  sftp.sessionId = String(tab.sessionId);
  sftp.selected = null;
  sftp.confirmDel = null;
  sftp.ctxEntry = null;
  syncSftp();
  return true;
}

// ---- history ----

function updateSftpHistoryButtons() {
  const h = sftp.history;
  const i = sftp.historyIdx;
  const own = (e) => e.sessionId === sftp.sessionId;
  $('#sftp-back').classList.toggle('disabled', !(i > 0 && h.slice(0, i).some(own)));
  $('#sftp-forward').classList.toggle('disabled', !(i < h.length - 1 && h.slice(i + 1).some(own)));
}

function sftpHistoryStep(step) {
  const i = sftp.historyIdx + step;
  if (i < 0 || i >= sftp.history.length) return;
  sftp.historyIdx = i;
  const entry = sftp.history[i];
  // Another session's entry is stepped over by the next click.
  if (entry.sessionId === sftp.sessionId) sftpLoad(entry.cwd, true);
}

// ---- rendering ----

function renderSftpFs() {
  const fs = sftp.fs;
  $('#sftp-fs').textContent = fs && fs.total ? t('sftp.fs_fmt', fmtBytes(fs.avail), fmtBytes(fs.total)) : '';
}

function renderSftpCrumbs() {
  const box = $('#sftp-crumbs');
  box.replaceChildren();
  const crumb = (label, target) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'sftp-crumb';
    b.textContent = label;
    b.addEventListener('click', () => sftpLoad(target));
    box.appendChild(b);
  };
  if (!sftp.cwd) return;
  crumb('/', '/');
  let acc = '';
  for (const part of sftp.cwd.split('/').filter((p) => p)) {
    acc += '/' + part;
    const sep = document.createElement('span');
    sep.className = 'sftp-crumb-sep';
    sep.textContent = '›';
    box.appendChild(sep);
    crumb(part, acc);
  }
}

function sftpVisibleEntries() {
  const f = sftp.filter.toLowerCase();
  const list = sftp.entries.filter((e) => (sftp.showHidden || !e.name.startsWith('.'))
    && (!f || e.name.toLowerCase().includes(f)));
  const col = sftp.sortCol;
  const byCol = col === 'name'
    ? (a, b) => a.name.localeCompare(b.name)
    : (a, b) => (Number(a[col]) || 0) - (Number(b[col]) || 0);
  // Array sort is stable: equal keys keep the backend's order. Folders stay first either way.
  return list.sort((a, b) => (Number(!!b.is_dir) - Number(!!a.is_dir)) || (sftp.sortAsc ? byCol(a, b) : byCol(b, a)));
}

function sftpMessage(text, warn = false) {
  const p = document.createElement('div');
  p.className = warn ? 'sftp-msg warn' : 'sftp-msg';
  p.textContent = text;
  $('#sftp-list').replaceChildren(p);
}

function sftpActionButton(act, label, titleKey) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'sftp-act';
  b.dataset.act = act;
  b.textContent = label;
  b.title = t(titleKey);
  return b;
}

function sftpRow(e) {
  const row = document.createElement('div');
  row.className = 'sftp-row' + (e.is_dir ? ' dir' : '') + (sftp.selected === e.name ? ' sel' : '');
  row.dataset.name = e.name;
  row.dataset.dir = e.is_dir ? '1' : '0';
  const cell = (cls, text) => {
    const s = document.createElement('span');
    s.className = cls;
    s.textContent = text;
    row.appendChild(s);
    return s;
  };
  cell('sftp-icon', e.is_dir ? '📁' : '📄');
  cell('sftp-name', e.name).title = e.name;
  cell('sftp-size', e.is_dir ? '—' : fmtBytes(e.size));
  cell('sftp-time', fmtShortTime(e.mtime));
  const acts = cell('sftp-acts', '');
  if (!e.is_dir) {
    acts.appendChild(sftpActionButton('edit', '👁', 'sftp.view_edit_title'));
    acts.appendChild(sftpActionButton('download', '⬇', 'sftp.download_title'));
  }
  acts.appendChild(sftpActionButton('rename', '✎', 'sftp.rename_title'));
  const del = sftpActionButton('delete', '🗑', e.is_dir ? 'sftp.delete_dir_title' : 'sftp.delete_title');
  if (sftp.confirmDel === e.name) {
    del.classList.add('confirm');
    del.textContent = t('sftp.confirm_delete');
  }
  acts.appendChild(del);
  return row;
}

function renderSftpList(error) {
  const status = $('#sftp-status-count');
  if (!activeSshTab()) {
    sftpMessage(t('sftp.empty_connect'));
    status.textContent = '';
    return;
  }
  if (error !== undefined && error !== null) sftpMessage('⚠ ' + error, true);
  else if (sftp.loading) sftpMessage(t('sftp.loading'));
  else if (!sftp.entries.length) sftpMessage(t('sftp.empty_dir'));
  else {
    const shown = sftpVisibleEntries();
    if (!shown.length) sftpMessage(t('sftp.no_match'));
    else $('#sftp-list').replaceChildren(...shown.map(sftpRow));
  }
  if (!sftp.sessionId || !sftp.cwd || sftp.loading) {
    status.textContent = '';
  } else if (!sftp.entries.length) {
    status.textContent = t('sftp.status_empty');
  } else {
    const dirs = sftp.entries.filter((e) => e.is_dir).length;
    let text = t('sftp.status_count', sftp.entries.length, dirs, sftp.entries.length - dirs);
    const shown = sftpVisibleEntries().length;
    if (shown < sftp.entries.length) text += t('sftp.status_filtered', shown);
    status.textContent = text;
  }
}

function renderSftpSortHeaders() {
  $$('.sftp-cols [data-sort]').forEach((h) => {
    const on = sftp.sortShown && h.dataset.sort === sftp.sortCol;
    h.classList.toggle('sort-active', on);
    h.classList.toggle('sort-desc', on && !sftp.sortAsc);
    h.querySelector('.sort-mark').textContent = on ? (sftp.sortAsc ? ' ▴' : ' ▾') : '';
  });
}

// ---- selection, rename, delete, new folder ----

function sftpRowOf(name) {
  return $$('#sftp-list .sftp-row').find((r) => r.dataset.name === name) || null;
}

function selectSftpRow(row) {
  const name = row.dataset.name;
  $$('#sftp-list .sftp-row.sel').forEach((r) => r.classList.remove('sel'));
  row.classList.add('sel');
  sftp.selected = name;
  if (sftp.confirmDel !== null && sftp.confirmDel !== name) {
    const waiting = sftpRowOf(sftp.confirmDel);
    sftp.confirmDel = null;
    const btn = waiting && waiting.querySelector('[data-act="delete"]');
    if (btn) {
      btn.classList.remove('confirm');
      btn.textContent = '🗑';
    }
  }
}

function startRename(row) {
  const name = row.dataset.name;
  const cell = row.querySelector('.sftp-name');
  if (!cell || cell.querySelector('input')) return;
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'sftp-inline-input';
  input.value = name;
  input.spellcheck = false;
  cell.replaceChildren(input);
  input.focus();
  input.select();
  let done = false;
  const finish = async (confirm) => {
    if (done || !input.isConnected) return;
    done = true;
    const next = input.value.trim();
    renderSftpList();
    if (!confirm || !next || next === name || !sftp.sessionId) return;
    try {
      await invoke('sftp_rename', { sessionId: sftp.sessionId, oldPath: joinRemote(sftp.cwd, name), newPath: joinRemote(sftp.cwd, next) });
      sftpLoad(sftp.cwd);
    } catch (e) {
      toast(errText(e), true);
    }
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') finish(true);
    else if (e.key === 'Escape') finish(false);
  });
  input.addEventListener('blur', () => finish(false));
}

async function sftpDelete(name, isDir) {
  const sessionId = sftp.sessionId;
  if (!sessionId) return;
  const path = joinRemote(sftp.cwd, name);
  try {
    // A folder's delete reloads when its progress ends; a second listing would blank the rows twice.
    if (isDir) await invoke('sftp_remove_dir_recursive', { sessionId, path });
    else {
      await invoke('sftp_remove', { sessionId, path, isDir: false });
      sftpLoad(sftp.cwd);
    }
  } catch (e) {
    toast(errText(e), true);
    renderSftpList();
  }
}

function sftpDeleteClick(name, isDir) {
  if (sftp.confirmDel !== name) {
    sftp.confirmDel = name;
    renderSftpList();
    if (isDir) toast(t('sftp.del_confirm', name));
    setTimeout(() => {
      if (sftp.confirmDel !== name) return;
      sftp.confirmDel = null;
      renderSftpList();
    }, SFTP_DELETE_CONFIRM_MS);
    return;
  }
  sftp.confirmDel = null;
  sftpDelete(name, isDir);
}

function sftpDeleteAsked(entry) {
  if (!entry || !sftp.sessionId) return;
  const key = entry.isDir ? 'sftp.ctx_del_dir_confirm' : 'sftp.ctx_del_confirm';
  if (window.confirm(t(key, entry.name))) sftpDelete(entry.name, entry.isDir);
}

function sftpNewFolder() {
  if (!sftp.sessionId || $('#sftp-list .sftp-newdir')) return;
  const row = document.createElement('div');
  row.className = 'sftp-row dir sftp-newdir';
  const icon = document.createElement('span');
  icon.className = 'sftp-icon';
  icon.textContent = '📁';
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'sftp-inline-input';
  input.maxLength = SFTP_NEWDIR_MAX;
  input.placeholder = t('sftp.newdir_ph');
  input.spellcheck = false;
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn tiny';
  btn.textContent = t('sftp.newdir_btn');
  row.append(icon, input, btn);
  $('#sftp-list').prepend(row);
  input.focus();
  let done = false;
  const finish = async (confirm) => {
    if (done) return;
    done = true;
    row.remove();
    const name = input.value.trim();
    if (!confirm || !name || !sftp.sessionId) return;
    try {
      await invoke('sftp_mkdir', { sessionId: sftp.sessionId, path: joinRemote(sftp.cwd, name) });
      sftpLoad(sftp.cwd);
    } catch (e) {
      toast(errText(e), true);
    }
  };
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter') finish(true);
    else if (e.key === 'Escape') finish(false);
  });
  btn.addEventListener('click', () => finish(true));
}

// ---- context menu ----

function showSftpCtxMenu(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || target.closest('input, textarea')) return;
  e.preventDefault();
  const row = target.closest('.sftp-row[data-name]');
  sftp.ctxEntry = row ? { name: row.dataset.name, isDir: row.dataset.dir === '1' } : null;
  if (row) selectSftpRow(row);
  const entry = sftp.ctxEntry;
  const items = [];
  if (entry && !entry.isDir) items.push({ label: t('sftp.ctx_edit'), action: () => sftpEdit(entry.name) }, { sep: true });
  if (entry) {
    items.push(
      { label: t('sftp.ctx_download'), action: askDownload },
      { label: t('sftp.ctx_delete'), danger: true, action: () => sftpDeleteAsked(entry) },
      { label: t('sftp.ctx_props'), action: sftpShowProps },
      { sep: true },
    );
  }
  items.push(
    { label: t('sftp.ctx_refresh'), action: () => { if (sftp.sessionId) sftpLoad(sftp.cwd || null); } },
    { label: t('sftp.ctx_mkdir'), action: sftpNewFolder },
    { sep: true },
    { label: t('sftp.ctx_upload'), action: sftpUpload },
    { label: t('sftp.ctx_upload_dir'), action: sftpUploadFolder },
  );
  showCtxMenu(e.clientX, e.clientY, items);
}

// ---- panel height ----

function sftpMaxHeight() {
  return Math.round(window.innerHeight * 0.75);
}

function clampSftpHeight(h) {
  return Math.max(SFTP_PANEL_MIN_H, Math.min(sftpMaxHeight(), h));
}

function setupSftpResizer() {
  const bar = $('#sftp-resizer');
  const panel = $('#sftp-panel');
  const stored = Number(localStorage.getItem(SFTP_PANEL_HEIGHT_KEY));
  if (stored >= SFTP_PANEL_MIN_H) panel.style.height = clampSftpHeight(stored) + 'px';
  let startY = 0;
  let startH = 0;
  let dragging = false;
  const end = () => {
    if (!dragging) return;
    dragging = false;
    bar.classList.remove('dragging');
    document.body.classList.remove('sftp-resizing');
    localStorage.setItem(SFTP_PANEL_HEIGHT_KEY, String(Math.round(panel.getBoundingClientRect().height)));
    relayout();
  };
  bar.addEventListener('pointerdown', (e) => {
    startY = e.clientY;
    startH = panel.getBoundingClientRect().height;
    dragging = true;
    try { bar.setPointerCapture(e.pointerId); } catch (_) { /* pointer already gone */ }
    bar.classList.add('dragging');
    document.body.classList.add('sftp-resizing');
    e.preventDefault();
  });
  bar.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    panel.style.height = clampSftpHeight(startH - (e.clientY - startY)) + 'px';
  });
  bar.addEventListener('pointerup', end);
  bar.addEventListener('pointercancel', end);
  bar.addEventListener('dblclick', () => {
    panel.style.height = SFTP_PANEL_DEFAULT_H + 'px';
    localStorage.removeItem(SFTP_PANEL_HEIGHT_KEY);
    relayout();
  });
}

// ---- wiring ----

const sftpTopbarButton = $('#btn-sftp');
sftpTopbarButton.addEventListener('click', () => {
  if (termLocked()) return;
  setSftpOpen(!sftp.open);
});

$('#sftp-back').addEventListener('click', (e) => { if (!e.currentTarget.classList.contains('disabled')) sftpHistoryStep(-1); });
$('#sftp-forward').addEventListener('click', (e) => { if (!e.currentTarget.classList.contains('disabled')) sftpHistoryStep(1); });
$('#sftp-up').addEventListener('click', () => sftpLoad(sftp.parent || '/'));
$('#sftp-refresh').addEventListener('click', () => sftpLoad(sftp.cwd || null));
$('#sftp-mkdir').addEventListener('click', sftpNewFolder);

$('#sftp-path').addEventListener('keydown', (e) => {
  e.stopPropagation();
  if (e.key === 'Enter') {
    const p = e.target.value.trim();
    if (p) sftpLoad(p);
  } else if (e.key === 'Escape') {
    e.target.value = sftp.cwd;
    e.target.blur();
  }
});
$('#sftp-filter').addEventListener('input', (e) => {
  sftp.filter = e.target.value.trim();
  renderSftpList();
});
$('#sftp-show-hidden').addEventListener('change', (e) => {
  sftp.showHidden = e.target.checked;
  renderSftpList();
});
$$('.sftp-cols [data-sort]').forEach((h) => {
  h.addEventListener('click', () => {
    if (sftp.sortCol === h.dataset.sort) sftp.sortAsc = !sftp.sortAsc;
    else {
      sftp.sortCol = h.dataset.sort;
      sftp.sortAsc = true;
    }
    sftp.sortShown = true;
    renderSftpSortHeaders();
    renderSftpList();
  });
});

$('#sftp-list').addEventListener('click', (e) => {
  const row = e.target.closest('.sftp-row[data-name]');
  if (!row) return;
  const name = row.dataset.name;
  const isDir = row.dataset.dir === '1';
  const btn = e.target.closest('[data-act]');
  if (!btn) {
    selectSftpRow(row);
    return;
  }
  const act = btn.dataset.act;
  if (act === 'edit') sftpEdit(name);
  else if (act === 'download') sftpDownload(name);
  else if (act === 'delete') sftpDeleteClick(name, isDir);
  else if (act === 'rename') startRename(row);
});
$('#sftp-list').addEventListener('dblclick', (e) => {
  const row = e.target.closest('.sftp-row[data-name]');
  if (!row || e.target.closest('button, input')) return;
  if (row.dataset.dir === '1') sftpLoad(joinRemote(sftp.cwd, row.dataset.name));
  else sftpDownload(row.dataset.name);
});
$('#sftp-panel').addEventListener('contextmenu', showSftpCtxMenu);

// Ctrl+L belongs to the path bar while the panel is switched on, wherever the focus is, except in a
// terminal view (where it is input for the session) and in the file editor.
window.addEventListener('keydown', (e) => {
  if (!sftp.open || !(e.ctrlKey || e.metaKey) || e.shiftKey || e.altKey) return;
  if (e.key !== 'l' && e.key !== 'L') return;
  if (e.target instanceof Element && e.target.closest('.xterm, #modal-sftp-editor')) return;
  e.preventDefault();
  e.stopPropagation();
  const bar = $('#sftp-path');
  bar.focus();
  bar.select();
}, true);

setupSftpResizer();

hooks.on('tabActivated', syncSftp);
hooks.on('tabClosed', syncSftp);
hooks.on('sshConnected', () => {
  if (!sftp.open && localStorage.getItem(AUTO_SFTP_KEY) === '1') setSftpOpen(true);
  else syncSftp();
});
hooks.on('termLockChanged', (locked) => {
  if (!locked && sftp.open) sftpTopbarButton.classList.add('on');
  syncSftp();
});
hooks.on('langChanged', () => {
  if (!sftp.open) return;
  renderSftpFs();
  renderSftpCrumbs();
  renderSftpList();
});
