// Monitor detail views inside the inspector (processes, connections, one disk) and the process
// menu (copy id, name, path; kill). Server texts go in escaped.

const DETAIL_TITLE_KEYS = {
  processes: 'inspector.proc_title',
  connections: 'inspector.conn_title',
  disk: 'inspector.disk_title',
};

function renderMonitorDetail() {
  const body = $('#insp-body');
  if (!body) return;
  let title = t(DETAIL_TITLE_KEYS[monitor.detailType] || 'inspector.proc_title');
  if (monitor.detailType === 'disk') title += ': ' + (monitor.diskMount || '');
  body.innerHTML = '<div class="md-head">'
    + `<button id="insp-back" type="button" class="btn tiny" title="${esc(t('inspector.back'))}">‹</button>`
    + `<span class="md-title">${esc(title)}</span></div>`
    + `<div id="insp-detail-body" class="md-body"><div class="md-note">${esc(t('inspector.detail_loading'))}</div></div>`;
  $('#insp-back').addEventListener('click', (e) => {
    e.stopPropagation();
    leaveDetailLoad();
    monitor.view = 'overview';
    monitor.detailType = null;
    monitor.diskMount = null;
    renderInspector();
  });
  loadMonitorDetail();
}

monitorViews.detail = renderMonitorDetail;

// ---- loading ----

// The latest load of each view. A redraw of the open view (a language change, a tab coming back) waits
// for the load it already has. Opening the view anew, or asking for fresh rows (after a kill), is a newer
// request: it starts at once, the backend stops the older run of the view on the server (as it does for
// another disk), and the older answer is dropped. An answer for a view the user has left is dropped too.
const detailLoads = new Map(); // view key -> { left }

function detailKey() {
  return [monitor.sessionId, monitor.detailType, monitor.detailType === 'disk' ? monitor.diskMount : ''].join('\n');
}

function detailViewIs(key) {
  return monitor.open && monitor.view === 'detail' && detailKey() === key;
}

// The user leaves the open view: coming back to it asks anew.
function leaveDetailLoad() {
  const running = detailLoads.get(detailKey());
  if (running) running.left = true;
}

function loadMonitorDetail(fresh) {
  if (!$('#insp-detail-body') || !monitor.sessionId) return;
  const key = detailKey();
  const running = detailLoads.get(key);
  if (running && !running.left && !fresh) return;
  const state = { left: false };
  detailLoads.set(key, state);
  runDetailLoad(key, state);
}

async function runDetailLoad(key, state) {
  const sessionId = monitor.sessionId;
  const type = monitor.detailType;
  const mount = monitor.diskMount;
  let html;
  try {
    if (type === 'connections') {
      html = connectionsHTML(await invoke('ssh_monitor_connections', { sessionId }));
    } else if (type === 'disk') {
      html = diskHTML(await invoke('ssh_monitor_disk_detail', { sessionId, mount: mount || '' }));
    } else {
      html = processesHTML(await invoke('ssh_monitor_processes', { sessionId }));
    }
  } catch (e) {
    html = `<div class="md-note md-error">${esc(t('inspector.detail_error'))}<br><span class="tiny">${esc(errText(e))}</span></div>`;
  }
  // A replaced load ended with the stop of its run, or with rows older than the newer load's.
  if (detailLoads.get(key) !== state) return;
  detailLoads.delete(key);
  if (!detailViewIs(key)) return;
  const body = $('#insp-detail-body');
  if (body) body.innerHTML = html;
}

const mdEmpty = () => `<div class="md-note">${esc(t('inspector.detail_empty'))}</div>`;

function mdTable(heads, rows) {
  return '<table class="md-table"><thead><tr>'
    + heads.map((h) => `<th>${esc(t(h))}</th>`).join('')
    + '</tr></thead><tbody>' + rows.join('') + '</tbody></table>';
}

function processesHTML(list) {
  if (!Array.isArray(list) || !list.length) return mdEmpty();
  const rows = list.map((p) => `<tr class="md-proc" data-pid="${esc(p.pid)}" data-name="${esc(p.name)}">`
    + `<td class="num">${esc(p.pid)}</td><td>${esc(p.user)}</td>`
    + `<td class="num">${(Number(p.cpu_pct) || 0).toFixed(1)}</td><td class="num">${(Number(p.mem_pct) || 0).toFixed(1)}</td>`
    + `<td class="num">${esc(fmtKb(p.rss_kb))}</td><td class="name">${esc(p.name)}</td></tr>`);
  return mdTable(['inspector.proc_pid', 'inspector.proc_user', 'inspector.proc_cpu', 'inspector.proc_mem',
    'inspector.proc_rss', 'inspector.proc_name'], rows);
}

function connectionsHTML(list) {
  if (!Array.isArray(list) || !list.length) return mdEmpty();
  const rows = list.map((c) => '<tr class="md-conn">'
    + `<td>${esc(c.proto)}</td><td>${esc(c.state)}</td>`
    + `<td class="num">${esc(c.local_addr)}:${esc(c.local_port)}</td><td class="num">${esc(c.remote_addr)}:${esc(c.remote_port)}</td>`
    + `<td class="num">${c.pid ? esc(c.pid) : '-'}</td><td class="name">${c.name ? esc(c.name) : '-'}</td></tr>`);
  return `<div class="md-summary">${esc(t('inspector.conn_count'))}: <b>${list.length}</b></div>`
    + mdTable(['inspector.conn_proto', 'inspector.conn_state', 'inspector.conn_local', 'inspector.conn_remote',
      'inspector.conn_pid', 'inspector.conn_name'], rows);
}

function diskHTML(d) {
  if (!d || typeof d !== 'object') return mdEmpty();
  const item = (key, value) => `<span>${esc(t(key))}: <b>${esc(value)}</b></span>`;
  let html = '<div class="md-summary">'
    + item('inspector.disk_total', fmtKb(d.total_kb)) + item('inspector.disk_used', fmtKb(d.used_kb))
    + item('inspector.disk_available', fmtKb(d.available_kb))
    + item('inspector.disk_usage', (Number(d.pct) || 0).toFixed(1) + '%') + '</div>';
  const dirs = Array.isArray(d.dirs) ? d.dirs : [];
  if (!dirs.length) return html + mdEmpty();
  return html + mdTable(['inspector.disk_dir', 'inspector.disk_dir_size'],
    dirs.map((r) => `<tr class="md-dir"><td class="name">${esc(r.path)}</td><td class="num">${esc(fmtKb(r.size_kb))}</td></tr>`));
}

// ---- process menu ----

async function copyToClipboard(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
    } else {
      await invoke('clipboard_write_text', { text });
    }
  } catch (_) {
    try {
      await invoke('clipboard_write_text', { text });
    } catch (_e) {
      return; // nothing to say: the copy just did not happen
    }
  }
  toast(t('inspector.copied') + ': ' + text);
}

async function copyProcessPath(pid) {
  const sessionId = monitor.sessionId;
  if (!sessionId) return;
  toast(t('inspector.path_loading'));
  try {
    const path = await invoke('ssh_process_path', { sessionId, pid });
    if (typeof path === 'string' && path !== '') await copyToClipboard(path);
    else toast(t('inspector.path_error'), true);
  } catch (e) {
    toast(t('inspector.path_error') + ': ' + errText(e), true);
  }
}

async function doKillProcess(pid, name) {
  const question = t('inspector.kill_confirm').replace('{pid}', String(pid)).replace('{name}', () => String(name));
  if (!window.confirm(question)) return;
  const sessionId = monitor.sessionId;
  if (!sessionId) return;
  const fill = (key) => t(key).replace('{pid}', String(pid));
  try {
    const code = await invoke('ssh_kill_process', { sessionId, pid });
    if (code === 0) {
      toast(fill('inspector.kill_success'));
      if (monitor.open && monitor.view === 'detail') loadMonitorDetail(true);
    } else {
      toast(fill('inspector.kill_fail'), true);
    }
  } catch (e) {
    toast(fill('inspector.kill_fail') + ': ' + errText(e), true);
  }
}

$('#insp-body').addEventListener('contextmenu', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  const row = el && el.closest('tr.md-proc');
  if (!row) return;
  e.preventDefault();
  const pid = parseInt(row.getAttribute('data-pid'), 10);
  if (!Number.isInteger(pid) || pid <= 0) return;
  const name = row.getAttribute('data-name') || '';
  showCtxMenu(e.clientX, e.clientY, [
    { label: t('inspector.ctx_copy_pid'), action: () => copyToClipboard(String(pid)) },
    { label: t('inspector.ctx_copy_name'), action: () => copyToClipboard(name) },
    { label: t('inspector.ctx_copy_path'), action: () => copyProcessPath(pid) },
    { sep: true },
    { label: t('inspector.ctx_kill'), danger: true, action: () => doKillProcess(pid, name) },
  ]);
});
