// Whether the sync service answers: the floating badge at the lower right and the first line of the
// sync pane, both drawn from one `sync_health` check. The check needs no sign-in.

let cloudChecking = false;

const CLOUD_TIP_KEYS = {
  checking: 'cloud.tip_checking',
  ok: 'cloud.tip_ok',
  degraded: 'cloud.tip_degraded',
  unreachable: 'cloud.tip_unreachable',
};
const CLOUD_BADGE_KEYS = { ok: 'cloud.ok', degraded: 'cloud.degraded', unreachable: 'cloud.unreachable' };
const CLOUD_LINE_KEYS = { ok: 'cloud.panel_ok', degraded: 'cloud.panel_degraded', unreachable: 'cloud.panel_unreachable' };

const hasKey = (table, k) => Object.prototype.hasOwnProperty.call(table, k);

function cloudTip(state) {
  return hasKey(CLOUD_TIP_KEYS, state) ? t(CLOUD_TIP_KEYS[state]) : '';
}

function renderCloudStatus(state, latency) {
  const st = String(state);
  const known = (table) => (hasKey(table, st) ? table[st] : null);
  const withLatency = st === 'ok' && typeof latency === 'number' && Number.isFinite(latency);
  const badgeText = t(known(CLOUD_BADGE_KEYS) || 'cloud.checking');
  const lineText = t(known(CLOUD_LINE_KEYS) || 'cloud.panel_checking');

  const badge = $('#cloud-status');
  badge.setAttribute('data-state', st);
  badge.title = cloudTip(st) + t('cloud.tip_click');
  $('#cloud-status-text').textContent = withLatency ? `${badgeText} ${latency}ms` : badgeText;

  const line = $('#sync-server-state');
  line.setAttribute('data-state', st);
  line.replaceChildren(
    syncEl('span', { class: 'dot' }),
    syncEl('span', { text: withLatency ? `${lineText} · ${latency}ms` : lineText }),
  );
}

// A check already running is neither repeated nor queued.
async function refreshCloudStatus() {
  if (cloudChecking) return;
  cloudChecking = true;
  renderCloudStatus('checking');
  try {
    const r = await invoke('sync_health');
    renderCloudStatus(r && r.status, r ? r.latency_ms : undefined);
  } catch (_) {
    renderCloudStatus('unreachable');
  } finally {
    cloudChecking = false;
  }
}

(function buildCloudBadge() {
  const badge = $('#cloud-status');
  badge.replaceChildren(syncEl('span', { class: 'dot' }), syncEl('span', { id: 'cloud-status-text' }));
  badge.setAttribute('role', 'button');
  renderCloudStatus('checking');
  badge.title = t('cloud.title');
  badge.classList.remove('hidden');
  badge.addEventListener('click', refreshCloudStatus);
})();

// The status bar and the touch key bar leave room for the badge by its width.
new ResizeObserver(() => {
  const w = Math.ceil($('#cloud-status').getBoundingClientRect().width);
  document.documentElement.style.setProperty('--cloud-badge-w', w + 'px');
}).observe($('#cloud-status'));

setInterval(refreshCloudStatus, 60000);
hooks.on('startup', () => { refreshCloudStatus(); });
$('#btn-sync').addEventListener('click', () => { refreshCloudStatus(); });
hooks.on('langChanged', () => {
  renderCloudStatus('checking');
  refreshCloudStatus();
});
