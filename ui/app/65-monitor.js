// Server monitor: which SSH sessions the backend samples, the latest snapshot and a short rate
// history per session, the status bar for the active SSH tab and the inspector panel.
// Every server-derived text goes in escaped; the only markup from the packs is their own.

const MONITOR_HISTORY_MAX = 60;
const MON_WARN_PCT = 75;
const MON_DANGER_PCT = 90;
const AUTO_MONITOR_STORE = 'st-auto-monitor';

const monitor = {
  open: false,
  sessionId: null,
  unsupported: false,
  last: null,
  history: [],
  view: 'overview',
  detailType: null,
  diskMount: null,
};

// The detail views (66-monitor-detail.js) put their renderer here.
const monitorViews = { detail: null };

// session id -> { last, unsupported, history }
const monitorSessions = new Map();

function monState(id) {
  let st = monitorSessions.get(id);
  if (!st) {
    st = { last: null, unsupported: false, history: [] };
    monitorSessions.set(id, st);
  }
  return st;
}

function monLevel(pct) {
  if (pct >= MON_DANGER_PCT) return 'danger';
  if (pct >= MON_WARN_PCT) return 'warn';
  return '';
}

function clampPct(v) {
  const n = Number(v);
  if (!Number.isFinite(n)) return 0;
  return Math.max(0, Math.min(100, n));
}

// ---- synchronisation ----

function setPanelShown(el, shown) {
  if (!el) return false;
  const was = !el.classList.contains('hidden');
  el.classList.toggle('hidden', !shown);
  return was !== shown;
}

function syncMonitor() {
  const locked = termLocked();
  const ids = new Set();
  for (const tab of tabs.values()) {
    if (tab.kind === 'ssh' && tab.sessionId) ids.add(tab.sessionId);
  }
  const wanted = ids.size > 0 && !locked;
  const active = activeSshTab();
  const show = monitor.open && !!active && !locked;

  setPanelShown($('#inspector'), show);
  setPanelShown($('#insp-resizer'), show);

  for (const id of [...monitorSessions.keys()]) {
    if (wanted && ids.has(id)) continue;
    invoke('ssh_monitor_stop', { sessionId: id }).catch(() => {});
    monitorSessions.delete(id);
  }

  if (!wanted) {
    monitor.sessionId = null;
    monitor.last = null;
    monitor.history = [];
    monitor.unsupported = false;
    renderStatusBar();
    return;
  }

  for (const id of ids) {
    if (monState(id).unsupported) continue;
    invoke('ssh_monitor_start', { sessionId: id }).catch((e) => console.error('ssh_monitor_start:', e));
  }

  if (active && active.sessionId !== monitor.sessionId) {
    const st = monState(active.sessionId);
    monitor.sessionId = active.sessionId;
    monitor.last = st.last;
    monitor.unsupported = st.unsupported;
    monitor.history = st.history;
  }

  if (monitor.open) renderInspector();
  renderStatusBar();
}

// ---- events ----

function onMonitorSnapshot(id, snap) {
  if (!id || !snap || typeof snap !== 'object') return;
  // A snapshot that was on its way when its session stopped being sampled makes no new entry.
  const st = monitorSessions.get(id);
  if (!st) return;
  st.last = snap;
  st.history.push({ rx: Number(snap.net_rx_bps) || 0, tx: Number(snap.net_tx_bps) || 0 });
  while (st.history.length > MONITOR_HISTORY_MAX) st.history.shift();
  if (id !== monitor.sessionId) return;
  // The first snapshot of the session in view replaces the sampling text in whichever view is open; later
  // ones redraw the overview alone, so an open detail view keeps its table.
  const first = !monitor.last;
  monitor.last = snap;
  monitor.history = st.history;
  if (monitor.open && (monitor.view === 'overview' || first)) renderInspector();
  renderStatusBar();
}

function onMonitorUnsupported(id) {
  const st = monitorSessions.get(id);
  if (!st) return;
  st.unsupported = true;
  invoke('ssh_monitor_stop', { sessionId: id }).catch(() => {});
  if (id === monitor.sessionId) {
    monitor.unsupported = true;
    if (monitor.open) renderInspector();
  }
  renderStatusBar();
}

// ---- status bar ----

function statusBadge(pct) {
  const v = clampPct(pct);
  const lv = monLevel(v);
  return `<span class="st-badge${lv ? ' ' + lv : ''}">${Math.round(v)}%</span>`;
}

function statusDot(color) {
  return `<span class="st-dot" style="background:${color}"></span>`;
}

function renderStatusBar() {
  const bar = $('#app-status');
  if (!bar) return;
  const tab = activeSshTab();
  setPanelShown(bar, !!tab);
  if (!tab) {
    bar.innerHTML = '';
    return;
  }
  const titleEl = tab.tabEl && tab.tabEl.querySelector('.tab-title');
  const title = titleEl ? titleEl.textContent : '';
  const hostTip = tab.entry && tab.entry.host ? tab.entry.host : '';
  let html = `<span class="st-item st-name" title="${esc(hostTip)}">🛰 ${esc(title)}</span>`;
  const s = monitor.last;
  if (termLocked()) {
    html += `<span class="st-item st-note">${esc(t('status.locked'))}</span>`;
  } else if (monitor.unsupported) {
    html += `<span class="st-item st-note warn">${esc(t('status.unsupported'))}</span>`;
  } else if (!s || monitor.sessionId !== tab.sessionId || s.warmup) {
    html += `<span class="st-item st-note">${esc(t('status.sampling'))}</span>`;
  } else {
    const used = (Number(s.mem_total_kb) || 0) - (Number(s.mem_available_kb) || 0);
    html += `<span class="st-item" data-st="cpu">${statusDot('#59a8ff')}CPU ${statusBadge(s.cpu_pct)}</span>`;
    html += `<span class="st-item" data-st="mem">${statusDot('#b57df0')}MEM ${statusBadge(s.mem_pct)}`
      + ` <span class="st-small">(${esc(fmtKb(Math.max(0, used)))}/${esc(fmtKb(s.mem_total_kb))})</span></span>`;
    html += `<span class="st-item" data-st="rx">${statusDot('#4cc38a')}↓${esc(fmtBps(s.net_rx_bps))}</span>`;
    html += `<span class="st-item" data-st="tx">${statusDot('#ffb454')}↑${esc(fmtBps(s.net_tx_bps))}</span>`;
    html += `<span class="st-item" data-st="rtt">⏱${esc(String(Number(s.rtt_ms) || 0))}ms</span>`;
  }
  bar.innerHTML = html;
}

// ---- inspector ----

function meterHTML(label, pct, sub, detail) {
  const v = clampPct(pct);
  const lv = monLevel(v);
  const cls = lv ? ' ' + lv : '';
  return `<div class="meter" data-detail="${esc(detail)}">`
    + `<div class="meter-head"><span>${esc(label)}</span><span class="meter-val${cls}">${v.toFixed(1)}%</span></div>`
    + `<div class="meter-bar"><div class="meter-fill${cls}" style="width:${v}%"></div></div>`
    + `<div class="meter-sub">${esc(sub)}</div></div>`;
}

function overviewHTML(s) {
  const load = (Number(s.load1) || 0).toFixed(2);
  const swapTotal = Number(s.swap_total_kb) || 0;
  const swapUsed = Number(s.swap_used_kb) || 0;
  const swapPct = swapTotal > 0 ? (swapUsed * 100) / swapTotal : 0;
  const memUsed = Math.max(0, (Number(s.mem_total_kb) || 0) - (Number(s.mem_available_kb) || 0));
  let html = meterHTML(t('inspector.cpu'), s.cpu_pct, s.warmup ? t('inspector.warmup') : 'load ' + load, 'processes');
  html += meterHTML(t('inspector.mem'), s.mem_pct, fmtKb(memUsed) + ' / ' + fmtKb(s.mem_total_kb), 'processes');
  html += meterHTML(t('inspector.swap'), swapPct,
    swapTotal > 0 ? fmtKb(swapUsed) + ' / ' + fmtKb(swapTotal) : t('inspector.swap_off'), 'processes');
  html += '<div class="insp-facts">'
    + `<div class="insp-fact"><span>${esc(t('inspector.load1'))}</span><b>${esc(load)}</b></div>`
    + `<div class="insp-fact"><span>${esc(t('inspector.uptime'))}</span><b>${esc(fmtUptime(s.uptime_secs))}</b></div>`
    + `<div class="insp-fact"><span>${esc(t('inspector.rtt'))}</span><b>${esc(String(Number(s.rtt_ms) || 0))} ms</b></div>`
    + '</div>';
  html += `<div class="insp-net" data-detail="connections" title="${esc(t('inspector.click_hint'))}">`
    + `<div class="insp-net-rates"><span class="rx">↓ ${esc(fmtBps(s.net_rx_bps))}</span>`
    + `<span class="tx">↑ ${esc(fmtBps(s.net_tx_bps))}</span></div>`
    + '<canvas id="insp-net-canvas" width="252" height="64"></canvas></div>';
  html += `<div class="insp-section">${esc(t('inspector.disks_title'))}</div>`;
  const disks = Array.isArray(s.disks) ? s.disks : [];
  if (!disks.length) html += `<div class="insp-none muted">${esc(t('inspector.no_disks'))}</div>`;
  for (const d of disks) {
    const pct = Number(d.pct) || 0;
    const lv = monLevel(pct);
    html += `<div class="insp-disk" data-mount="${esc(d.mount)}" title="${esc(t('inspector.click_hint'))}">`
      + `<div class="insp-disk-head"><span class="insp-disk-mount">${esc(d.mount)}</span>`
      + `<span class="muted">${esc(fmtKb(d.used_kb))} / ${esc(fmtKb(d.total_kb))}</span></div>`
      + `<div class="meter-bar"><div class="meter-fill${lv ? ' ' + lv : ''}" style="width:${Math.max(0, Math.min(100, pct))}%"></div></div>`
      + `<div class="meter-sub">${esc(t('inspector.disk_available'))}: ${esc(fmtKb(d.available_kb))} · ${pct.toFixed(1)}%</div>`
      + '</div>';
  }
  return html;
}

function renderInspector() {
  if (!monitor.open) return;
  const body = $('#insp-body');
  const target = $('#insp-target');
  if (!body || !target) return;
  const tab = activeSshTab();
  if (!tab) {
    target.textContent = '';
    body.innerHTML = `<div class="insp-empty muted">${t('inspector.empty')}</div>`;
    return;
  }
  const titleEl = tab.tabEl && tab.tabEl.querySelector('.tab-title');
  target.textContent = titleEl ? titleEl.textContent : '';
  if (monitor.unsupported) {
    body.innerHTML = `<div class="insp-empty warn">${t('inspector.not_supported')}</div>`;
  } else if (!monitor.last) {
    body.innerHTML = `<div class="insp-empty muted">${esc(t('inspector.sampling'))}</div>`;
  } else if (monitor.view === 'detail' && monitorViews.detail) {
    monitorViews.detail();
  } else {
    body.innerHTML = overviewHTML(monitor.last);
    drawNetChart();
  }
}

function drawNetChart() {
  const canvas = $('#insp-net-canvas');
  if (!canvas || !canvas.getContext) return;
  const ctx = canvas.getContext('2d');
  const W = 252;
  const H = 64;
  ctx.clearRect(0, 0, W, H);
  const hist = monitor.history || [];
  const n = hist.length;
  if (n < 2) return;
  let scale = 1024;
  for (const p of hist) scale = Math.max(scale, p.rx, p.tx);
  const step = W / (MONITOR_HISTORY_MAX - 1);
  const x = (i) => W - (n - 1 - i) * step;
  const y = (v) => H - 3 - (v / scale) * (H - 6);
  ctx.save();
  ctx.setLineDash([3, 3]);
  ctx.strokeStyle = 'rgba(125,134,152,0.18)';
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(0, H / 2);
  ctx.lineTo(W, H / 2);
  ctx.stroke();
  ctx.restore();
  for (const [key, color] of [['rx', '#34d399'], ['tx', '#60a5fa']]) {
    ctx.beginPath();
    hist.forEach((p, i) => (i ? ctx.lineTo(x(i), y(p[key])) : ctx.moveTo(x(i), y(p[key]))));
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.stroke();
    ctx.lineTo(x(n - 1), H);
    ctx.lineTo(x(0), H);
    ctx.closePath();
    ctx.fillStyle = color + '1f';
    ctx.fill();
  }
}

// ---- switching on and off ----

function setMonitorOpen(open) {
  monitor.open = !!open;
  $('#btn-monitor').classList.toggle('on', monitor.open && !termLocked());
  syncMonitor();
}

$('#btn-monitor').addEventListener('click', () => {
  if (termLocked()) return;
  setMonitorOpen(!monitor.open);
});

// A click in the overview opens the detail view of what was clicked.
$('#insp-body').addEventListener('click', (e) => {
  const el = e.target instanceof Element ? e.target : null;
  if (!el || !monitor.open) return;
  const typed = el.closest('[data-detail]');
  if (typed && $('#insp-body').contains(typed)) {
    monitor.view = 'detail';
    monitor.detailType = typed.getAttribute('data-detail');
    renderInspector();
    return;
  }
  const disk = el.closest('.insp-disk');
  if (disk) {
    monitor.view = 'detail';
    monitor.detailType = 'disk';
    monitor.diskMount = disk.getAttribute('data-mount');
    renderInspector();
  }
});

// ---- hooks ----

hooks.on('sshEvent', (ev) => {
  if (ev.type === 'monitor') onMonitorSnapshot(ev.id, ev.snapshot);
  else if (ev.type === 'monitor_unsupported') onMonitorUnsupported(ev.id);
});

// A new session is sampled at once, so its status bar fills without waiting for a tab switch.
hooks.on('sshConnected', () => {
  if (!monitor.open && localStorage.getItem(AUTO_MONITOR_STORE) !== '0' && !termLocked()) setMonitorOpen(true);
  else syncMonitor();
});
hooks.on('tabActivated', () => syncMonitor());
// Sampling stops before the session closes, so no sample is taken on a session on its way out.
hooks.on('tabClosing', (tab) => {
  if (!tab || tab.kind !== 'ssh' || !tab.sessionId) return;
  invoke('ssh_monitor_stop', { sessionId: tab.sessionId }).catch(() => {});
  monitorSessions.delete(tab.sessionId);
});
hooks.on('tabClosed', () => syncMonitor());
hooks.on('termLockChanged', (locked) => {
  if (!locked && monitor.open) $('#btn-monitor').classList.add('on');
  syncMonitor();
});
hooks.on('langChanged', () => {
  if (monitor.open) renderInspector();
  renderStatusBar();
});
hooks.on('layoutChanged', () => {
  if (monitor.open && monitor.view === 'overview') drawNetChart();
});
