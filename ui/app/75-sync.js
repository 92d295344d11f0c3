// Cloud sync on the page: the top-bar sync button, the sync pane (account and devices tabs), the
// one-time recovery-code dialog, the captcha that stands in front of every e-mail code request,
// and the toasts of the automatic sync. Every text from the service (errors, e-mail, device
// names) goes in as text, never as markup.

// Send-code button id -> its running countdown; one countdown per button.
const codeTimers = new Map();
// What Done of the recovery-code dialog runs next, or null.
let rcDoneCb = null;

// ---- markup helpers (the sync files share them) ----

function syncEl(tag, props = {}, children = []) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'i18n') {
      el.setAttribute('data-i18n', v);
      setI18nText(el, t(v));
    } else if (k === 'i18nArgs') {
      el.setAttribute('data-i18n-args', v);
      el.textContent = t(el.getAttribute('data-i18n'), ...v.split(','));
    } else if (k === 'i18nPh') {
      el.setAttribute('data-i18n-placeholder', v);
      el.placeholder = t(v);
    } else if (k === 'i18nTitle') {
      el.setAttribute('data-i18n-title', v);
      el.title = t(v);
    } else if (k === 'text') {
      el.textContent = v;
    } else if (v === true) {
      el.setAttribute(k, '');
    } else if (v !== false && v !== null && v !== undefined) {
      el.setAttribute(k, v);
    }
  }
  el.append(...children);
  return el;
}

// Pack texts may carry a line break or bold (our own packs, never service text); the language
// switch relabels them the same way.
function setI18nText(el, text) {
  if (text.includes('<') || text.includes('&')) el.innerHTML = text;
  else el.textContent = text;
}

function showEl(sel, shown) {
  $(sel).classList.toggle('hidden', !shown);
}

// ---- time texts ----

function fmtClock(d) {
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

function fmtMs(ms) {
  return ms ? fmtClock(new Date(ms)) : t('sync.never_synced');
}

function fmtIso(text) {
  if (!text) return '-';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text) : fmtClock(d);
}

// ---- markup ----

function renderSyncPane(pane) {
  const interval = syncEl('select', { id: 'sync-interval' }, [
    syncEl('option', { value: '0', i18n: 'sync.interval_manual' }),
    ...[5, 10, 15, 30].map((m) => syncEl('option', { value: String(m), i18n: 'sync.interval_min', i18nArgs: String(m) })),
    syncEl('option', { value: '60', i18n: 'sync.interval_hour' }),
  ]);
  const mode = (value) => syncEl('label', { class: 'sync-mode-opt' }, [
    syncEl('input', { type: 'radio', name: 'sync-mode', value, checked: value === 'merge' }),
    syncEl('span', { i18n: 'sync.sync_mode_' + value }),
  ]);
  pane.replaceChildren(
    syncEl('p', { class: 'muted tiny', i18n: 'sync.desc' }),
    syncEl('div', { class: 'sync-tabs' }, [
      syncEl('button', { type: 'button', class: 'sync-tab active', 'data-tab': 'account', i18n: 'sync.tab_account' }),
      syncEl('button', { type: 'button', class: 'sync-tab', 'data-tab': 'devices', i18n: 'sync.tab_devices' }),
    ]),
    syncEl('div', { id: 'sync-panel-account', class: 'sync-panel' }, [
      syncEl('div', { id: 'sync-server-state', class: 'sync-server-state', 'data-state': 'checking' }, [
        syncEl('span', { class: 'dot' }), syncEl('span', { i18n: 'sync.server_checking' }),
      ]),
      syncEl('div', { id: 'sync-login-area', class: 'sync-panel' }, [
        syncEl('div', { class: 'sync-endpoint', i18nTitle: 'sync.endpoint_title' }, [
          syncEl('span', { class: 'sync-endpoint-lock', text: '🔒' }),
          syncEl('span', { class: 'sync-endpoint-name', i18n: 'sync.official_cloud' }),
          syncEl('span', { class: 'sync-endpoint-tag', i18n: 'sync.builtin_endpoint' }),
        ]),
        syncEl('input', { id: 'sync-email', type: 'email', autocomplete: 'off', spellcheck: 'false', i18nPh: 'sync.email_ph' }),
        syncEl('div', { class: 'sync-code-row' }, [
          syncEl('input', { id: 'sync-email-code', type: 'text', inputmode: 'numeric', autocomplete: 'off', maxlength: '12', i18nPh: 'sync.code_ph' }),
          syncEl('button', { id: 'btn-sync-send-code', type: 'button', class: 'btn', i18nTitle: 'sync.send_code_title', text: t('sync.send_code') }),
        ]),
        syncEl('div', { class: 'pass-wrap' }, [
          syncEl('input', { id: 'sync-master-pwd', type: 'password', autocomplete: 'off', i18nPh: 'sync.master_pwd_ph' }),
          syncEl('button', { type: 'button', class: 'pass-eye', tabindex: '-1', i18nTitle: 'vault.eye_title', text: '👁' }),
        ]),
        syncEl('div', { class: 'sync-mode' }, [
          syncEl('span', { class: 'sync-mode-label', i18n: 'sync.sync_mode_label' }),
          syncEl('div', { class: 'sync-mode-opts' }, [mode('overwrite'), mode('merge'), mode('incremental')]),
          syncEl('p', { class: 'muted tiny', i18n: 'sync.sync_mode_hint' }),
        ]),
        syncEl('div', { class: 'sync-actions' }, [
          syncEl('button', { id: 'btn-sync-register', type: 'button', class: 'btn', i18n: 'sync.register' }),
          syncEl('button', { id: 'btn-sync-login', type: 'button', class: 'btn primary', text: t('sync.login') }),
        ]),
        syncEl('p', { class: 'muted tiny', i18n: 'sync.login_hint' }),
        syncEl('a', { id: 'btn-forgot-password', href: '#', class: 'sync-forgot', i18n: 'sync.forgot_link' }),
      ]),
      syncEl('div', { id: 'sync-account-area', class: 'sync-panel hidden' }, [
        syncEl('div', { id: 'sync-account-status', class: 'sync-card' }),
        syncEl('div', { class: 'sync-card sync-recovery' }, [
          syncEl('div', { class: 'sync-stat-line' }, [
            syncEl('span', { class: 'k', i18n: 'sync.recovery_code' }),
            syncEl('span', { id: 'sync-recovery-state', text: t('sync.recovery_state_checking') }),
          ]),
          syncEl('button', { id: 'btn-sync-recovery-reset', type: 'button', class: 'btn tiny danger', disabled: true, i18n: 'sync.reset_recovery' }),
        ]),
        syncEl('button', { id: 'btn-sync-logout', type: 'button', class: 'btn', i18n: 'sync.logout' }),
        syncEl('div', { class: 'sync-sep' }),
        syncEl('div', { class: 'sync-setting-row' }, [
          syncEl('label', { for: 'sync-interval', i18n: 'sync.interval_label' }), interval,
        ]),
        syncEl('div', { class: 'sync-setting-row' }, [
          syncEl('label', { for: 'sync-auto', i18n: 'sync.auto_label' }),
          syncEl('input', { id: 'sync-auto', type: 'checkbox' }),
        ]),
        syncEl('div', { class: 'sync-now-row' }, [
          syncEl('button', { id: 'btn-sync-now', type: 'button', class: 'btn primary', i18n: 'sync.sync_now' }),
          syncEl('span', { id: 'sync-last', class: 'muted tiny' }),
        ]),
      ]),
    ]),
    syncEl('div', { id: 'sync-panel-devices', class: 'sync-panel hidden' }, [
      syncEl('ul', { id: 'sync-device-list', class: 'sync-device-list' }),
      syncEl('p', { id: 'sync-devices-empty', class: 'muted tiny hidden', i18n: 'sync.devices_empty' }),
    ]),
    syncEl('div', { id: 'sync-msg', class: 'sync-msg' }),
  );
}

function renderRecoveryCodeDialog(card) {
  card.replaceChildren(
    syncEl('h3', { i18n: 'recovery_code.title' }),
    syncEl('p', { class: 'muted tiny', i18n: 'recovery_code.hint' }),
    syncEl('div', { id: 'recovery-code-box', class: 'recovery-code-box' }),
    syncEl('button', { id: 'btn-copy-recovery', type: 'button', class: 'btn block', i18n: 'recovery_code.copy' }),
    syncEl('label', { class: 'settings-switch' }, [
      syncEl('input', { id: 'rc-saved', type: 'checkbox' }),
      syncEl('span', { i18n: 'recovery_code.saved_label' }),
    ]),
    syncEl('button', { id: 'btn-recovery-done', type: 'button', class: 'btn primary block', disabled: true, i18n: 'recovery_code.done' }),
  );
}

function renderCaptchaOverlay(overlay) {
  overlay.replaceChildren(syncEl('div', { class: 'captcha-dialog', role: 'dialog' }, [
    syncEl('div', { class: 'captcha-head' }, [
      syncEl('span', { class: 'captcha-title', i18n: 'captcha.title' }),
      syncEl('button', { id: 'captcha-close', type: 'button', class: 'icon-btn', text: '✕' }),
    ]),
    syncEl('div', { id: 'captcha-container', class: 'captcha-container' }),
    syncEl('div', { class: 'captcha-hint', text: t('captcha.hint') }),
  ]));
}

renderSyncPane($('#pane-sync'));
renderRecoveryCodeDialog($('#modal-recovery-code .modal-card'));
renderCaptchaOverlay($('#captcha-overlay'));

// The button is this file's badge: its label and tooltip follow the sign-in state, not a fixed key.
$('#btn-sync').removeAttribute('data-i18n-title');

// ---- top-bar button ----

function updateSyncBadge(status) {
  const btn = $('#btn-sync');
  if (!status || !status.logged_in) {
    btn.textContent = t('sync.badge_offline');
    btn.classList.remove('on');
    btn.title = t('sync.badge_offline_tip');
    return;
  }
  btn.textContent = t('sync.badge_online', fmtMs(status.last_sync_at));
  btn.classList.add('on');
  btn.title = status.email
    ? `${status.email} · ${t('sync.last_sync', fmtMs(status.last_sync_at))}`
    : t('sync.badge_online_tip');
}

async function pollSyncBadge() {
  try {
    updateSyncBadge(await invoke('sync_settings_get'));
  } catch (_) {
    // the button keeps its last state
  }
}

updateSyncBadge(null);
pollSyncBadge();
setInterval(pollSyncBadge, 60000);

// ---- pane ----

function setSyncMsg(text) {
  $('#sync-msg').textContent = text || '';
}

function setSyncTab(name) {
  $$('#pane-sync .sync-tab').forEach((b) => b.classList.toggle('active', b.dataset.tab === name));
  $$('#pane-sync > .sync-panel').forEach((p) => p.classList.toggle('hidden', p.id !== 'sync-panel-' + name));
}

function showSignedIn(signedIn) {
  showEl('#sync-login-area', !signedIn);
  showEl('#sync-account-area', signedIn);
}

async function syncRefresh() {
  let st;
  try {
    st = await invoke('sync_settings_get');
  } catch (_) {
    return;
  }
  const email = $('#sync-email');
  if (st.email && !email.value) email.value = st.email;
  $('#sync-interval').value = String(st.interval_minutes);
  $('#sync-auto').checked = !!st.auto_sync;
  $('#sync-last').textContent = t('sync.last_sync', fmtMs(st.last_sync_at));
  updateSyncBadge(st);
  if (!st.logged_in) {
    showSignedIn(false);
    $('#sync-account-status').replaceChildren();
    $('#sync-device-list').replaceChildren();
    showEl('#sync-devices-empty', true);
    return;
  }
  showSignedIn(true);
  refreshRecoveryState();
  try {
    renderSyncAccount(await invoke('sync_account'));
  } catch (e) {
    if (errCode(e) === 'BAD_TOKEN') {
      showSignedIn(false);
      setSyncMsg(t('sync.msg_login_expired'));
    } else {
      setSyncMsg(errText(e));
    }
  }
}

function statLine(labelKey, value) {
  return syncEl('div', { class: 'sync-stat-line' }, [
    syncEl('span', { class: 'k', text: t(labelKey) }),
    syncEl('span', { class: 'v', text: String(value === null || value === undefined ? '' : value) }),
  ]);
}

function renderSyncAccount(account) {
  const a = account || {};
  const devices = Array.isArray(a.devices) ? a.devices : [];
  $('#sync-account-status').replaceChildren(
    statLine('sync.account_email', a.email),
    statLine('sync.account_devices', a.device_count),
  );
  const list = $('#sync-device-list');
  list.replaceChildren();
  showEl('#sync-devices-empty', devices.length === 0);
  for (const d of devices) {
    const name = String(d.device_name === null || d.device_name === undefined ? '' : d.device_name);
    const nameLine = syncEl('div', { class: 'sync-device-name', text: name });
    if (d.current) nameLine.append(' ', syncEl('span', { class: 'sync-device-tag', text: t('sync.device_this') }));
    const unbind = syncEl('button', { type: 'button', class: 'btn mini danger', text: t('sync.device_unbind') });
    unbind.addEventListener('click', () => unbindDevice(d.device_key, name));
    list.append(syncEl('li', { class: d.current ? 'sync-device-item current' : 'sync-device-item' }, [
      syncEl('div', { class: 'sync-device-info' }, [
        nameLine,
        syncEl('div', { class: 'sync-device-seen', text: t('sync.device_last_seen', fmtIso(d.last_seen_at)) }),
      ]),
      unbind,
    ]));
  }
}

async function unbindDevice(deviceKey, name) {
  if (!confirm(t('confirm.unbind_device', name))) return;
  try {
    await invoke('sync_remove_device', { deviceKey });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  toast(t('toast.device_unbound'));
  await syncRefresh();
  await refreshVaultUi();
}

// A sign-in, a recovery or a pulled sync may have opened or replaced the vault: the view follows.
async function refreshVaultAfterSync() {
  await refreshVaultUi();
  if (vaultUnlocked && termLocked()) {
    applyTermLockState(false);
    restartAutoLockTimer();
  }
}

async function reloadVaultLook() {
  await refreshVaultAfterSync();
  await loadVaultProfile();
  applyTerminalStyle();
}

// Notes joined into one line, empty ones left out.
function joinNotes(...notes) {
  return notes.filter((n) => n).join(' ');
}

// Where a replaced vault.json was kept, as the note the user reads after a sign-in or recovery.
function backupNote(r) {
  return r && r.backup_path ? t('sync.msg_backup_kept', r.backup_path) : '';
}

// `kept` stays in the pane's message line: the sync's own note follows it.
async function afterAuth(account, kept = '') {
  renderSyncAccount(account);
  showSignedIn(true);
  setSyncMsg(kept);
  toast(t('toast.sync_logged_in'));
  try {
    const r = await invoke('sync_now');
    setSyncMsg(joinNotes(kept, r.applied_remote > 0 ? t('sync.msg_merged', r.applied_remote) : t('sync.msg_no_update')));
    refreshVaultAfterSync();
    syncRefresh();
  } catch (e) {
    setSyncMsg(joinNotes(kept, errText(e)));
  }
}

const SIX_DIGITS = /^[0-9]{6}$/;

// E-mail and code of the form; null (after an error toast) when either is not usable.
function syncFormCredentials() {
  const email = $('#sync-email').value.trim();
  const emailCode = $('#sync-email-code').value.trim();
  if (!email) { toast(t('toast.need_email'), true); return null; }
  if (!SIX_DIGITS.test(emailCode)) { toast(t('toast.need_code_6'), true); return null; }
  return { email, emailCode };
}

async function syncRegister() {
  const btn = $('#btn-sync-register');
  const cred = syncFormCredentials();
  if (!cred || btn.disabled) return;
  btn.disabled = true;
  let r;
  try {
    r = await invoke('sync_register', cred);
  } catch (e) {
    const code = errCode(e);
    if (code === 'EMAIL_TAKEN') setSyncMsg(t('sync.msg_email_taken'));
    else if (code === 'CODE_INVALID') setSyncMsg(t('sync.msg_code_invalid'));
    else if (code === 'VAULT_LOCKED') {
      $('#modal-settings').classList.add('hidden');
      ensureUnlocked();
    } else setSyncMsg(errText(e));
    return;
  } finally {
    btn.disabled = false;
  }
  showRecoveryCode(r.recovery_code, async () => {
    await afterAuth(r.account);
    if (!r.recovery_pushed) {
      setSyncMsg(t('sync.msg_recovery_unsynced'));
      toast(t('sync.msg_upload_recovery'), true);
    }
  });
}

async function syncLogin() {
  const btn = $('#btn-sync-login');
  const cred = syncFormCredentials();
  if (!cred || btn.disabled) return;
  const masterPassword = $('#sync-master-pwd').value;
  if (!masterPassword) { toast(t('toast.need_master_pwd'), true); return; }
  const picked = $('#pane-sync input[name="sync-mode"]:checked');
  const syncMode = picked ? picked.value : 'merge';
  btn.disabled = true;
  btn.textContent = t('sync.logging_in');
  let r;
  try {
    r = await invoke('sync_login_new_device', { ...cred, masterPassword, syncMode });
  } catch (e) {
    const code = errCode(e);
    if (code === 'WRONG_PASSWORD') setSyncMsg(t('sync.msg_wrong_password'));
    else if (code === 'NO_VAULT') setSyncMsg(t('sync.msg_no_vault'));
    else if (code === 'DEVICE_LIMIT') {
      setSyncMsg(t('sync.msg_device_limit', errText(e)));
      setSyncTab('devices');
    } else setSyncMsg(errText(e));
    return;
  } finally {
    btn.textContent = t('sync.login');
    btn.disabled = false;
  }
  $('#sync-master-pwd').value = '';
  let note = '';
  if (r.skipped) note = t('sync.msg_sync_skipped');
  else if (r.merge_report && r.sync_mode_used !== 'overwrite') {
    note = t('sync.msg_merge_result', r.merge_report.applied_remote, r.merge_report.kept_local, r.merge_report.total);
  } else if (r.sync_mode_used === 'overwrite' && syncMode !== 'overwrite') note = t('sync.msg_fallback_overwrite');
  const kept = backupNote(r);
  if (note || kept) toast(joinNotes(note, kept));
  await afterAuth(r.account, kept);
}

async function syncLogout() {
  try {
    await invoke('sync_logout');
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  toast(t('toast.sync_logout'));
  await syncRefresh();
}

async function syncNow() {
  const btn = $('#btn-sync-now');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    const r = await invoke('sync_now');
    const pulled = r.applied_remote > 0 ? t('sync.msg_pull_prefix', r.applied_remote) : '';
    setSyncMsg(t('sync.msg_sync_done', pulled, r.total));
    toast(t('toast.sync_done'));
    await reloadVaultLook();
    syncRefresh();
  } catch (e) {
    setSyncMsg(errText(e));
  } finally {
    btn.disabled = false;
  }
}

async function saveSyncSettings() {
  const minutes = parseInt($('#sync-interval').value, 10);
  try {
    const st = await invoke('sync_settings_set', {
      intervalMinutes: Number.isNaN(minutes) ? 0 : minutes,
      autoSync: $('#sync-auto').checked,
    });
    $('#sync-last').textContent = t('sync.last_sync', fmtMs(st.last_sync_at));
    if (st.interval_minutes > 0 && st.auto_sync) toast(t('toast.sync_auto_interval', st.interval_minutes));
    else toast(t('toast.sync_manual'));
  } catch (e) {
    toast(errText(e), true);
  }
}

// ---- recovery card ----

async function refreshRecoveryState() {
  const state = $('#sync-recovery-state');
  const btn = $('#btn-sync-recovery-reset');
  try {
    if (!(await invoke('vault_status'))) {
      state.textContent = t('sync.recovery_locked');
      btn.disabled = true;
      return;
    }
    const has = !!(await invoke('vault_has_recovery'));
    state.textContent = t(has ? 'sync.recovery_state_has' : 'sync.recovery_state_none');
    btn.disabled = !has;
  } catch (_) {
    state.textContent = '-';
    btn.disabled = true;
  }
}

async function resetRecoveryCode() {
  const btn = $('#btn-sync-recovery-reset');
  if (btn.disabled || !confirm(t('confirm.reset_recovery'))) return;
  btn.disabled = true;
  try {
    const r = await invoke('sync_reset_recovery_code');
    showRecoveryCode(r.recovery_code, () => {
      if (r.pushed) toast(t('toast.recovery_reset'));
      else setSyncMsg(t('sync.msg_recovery_new_unsynced'));
      refreshRecoveryState();
    });
  } catch (e) {
    toast(errText(e), true);
  } finally {
    refreshRecoveryState();
  }
}

// ---- one-time recovery-code dialog ----

// The code is shown once only, so the dialog stays until the user has ticked that it is kept:
// no backdrop click or key closes it.
function showRecoveryCode(code, onDone) {
  $('#recovery-code-box').textContent = String(code || '');
  $('#rc-saved').checked = false;
  $('#btn-recovery-done').disabled = true;
  rcDoneCb = onDone || null;
  $('#modal-recovery-code').classList.remove('hidden');
}

function copyRecoveryCode() {
  const code = $('#recovery-code-box').textContent;
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
    toast(t('toast.recovery_manual'), true);
    return;
  }
  navigator.clipboard.writeText(code).then(
    () => toast(t('toast.recovery_copied')),
    () => toast(t('toast.recovery_manual'), true),
  );
}

function recoveryCodeDone() {
  if (!$('#rc-saved').checked) return;
  $('#modal-recovery-code').classList.add('hidden');
  $('#recovery-code-box').textContent = '';
  const cb = rcDoneCb;
  rcDoneCb = null;
  if (cb) cb();
}

// ---- e-mail codes ----

function startCountdown(btn, seconds) {
  if (codeTimers.has(btn.id)) clearInterval(codeTimers.get(btn.id));
  let left = seconds;
  btn.disabled = true;
  btn.textContent = left + 's';
  const timer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      btn.textContent = left + 's';
      return;
    }
    clearInterval(timer);
    codeTimers.delete(btn.id);
    btn.disabled = false;
    btn.textContent = t(btn.dataset.labelKey || 'sync.send_code');
  }, 1000);
  codeTimers.set(btn.id, timer);
}

function codeSent(btn, reply, codeInput, sentKey, msgEl) {
  startCountdown(btn, 60);
  const dev = reply && reply.dev_code;
  let text;
  if (dev) {
    codeInput.value = dev;
    text = t('toast.dev_code', dev);
  } else {
    text = t(sentKey);
  }
  toast(text);
  msgEl.textContent = text;
}

function codeRefused(btn, e, msgEl, notFoundText) {
  btn.disabled = false;
  const code = errCode(e);
  if (code === 'CAPTCHA_INVALID' || code === 'CAPTCHA_EXPIRED') {
    captchaRefused(e);
    return;
  }
  closeCaptcha();
  let text = errText(e);
  if (code === 'CODE_COOLDOWN') text = t('toast.code_cooldown');
  else if (code === 'CODE_LIMIT') text = t('toast.code_limit');
  else if (notFoundText && code === 'NOT_FOUND') text = t('toast.email_not_found');
  msgEl.textContent = text;
  toast(text, true);
}

// A code for an explicit purpose; a "recover" code goes into the recovery wizard's field.
async function sendCodeWithCooldown(btn, email, purpose, msgEl, captchaId = '', x = 0, y = 0) {
  btn.disabled = true;
  try {
    const r = await invoke('sync_send_code', { email, purpose, captchaId, x, y });
    const recover = purpose === 'recover';
    codeSent(btn, r, $(recover ? '#rec-code' : '#sync-email-code'), recover ? 'toast.code_sent_reg' : 'toast.code_sent', msgEl);
    return true;
  } catch (e) {
    codeRefused(btn, e, msgEl, true);
    return false;
  }
}

// The pane's second try: the address has an account, so it gets the code a new device signs in with.
async function sendPaneRecoverCode(btn, email, msgEl, captchaId, x, y) {
  btn.disabled = true;
  try {
    const r = await invoke('sync_send_code', { email, purpose: 'recover', captchaId, x, y });
    codeSent(btn, r, $('#sync-email-code'), 'toast.code_sent_reg', msgEl);
    return true;
  } catch (e) {
    codeRefused(btn, e, msgEl, false);
    return false;
  }
}

async function sendCodeAutoPurpose(btn, email, msgEl, captchaId = '', x = 0, y = 0) {
  btn.disabled = true;
  try {
    const r = await invoke('sync_send_code', { email, purpose: 'register', captchaId, x, y });
    codeSent(btn, r, $('#sync-email-code'), 'toast.code_sent', msgEl);
    return true;
  } catch (e) {
    if (errCode(e) !== 'EMAIL_TAKEN') {
      codeRefused(btn, e, msgEl, false);
      return false;
    }
  }
  // The same solved challenge is offered again; a service that takes each one once refuses it,
  // and the fresh challenge the user then solves goes straight to this second request.
  if (pendingSend) pendingSend.send = (id, px, py) => sendPaneRecoverCode(btn, email, msgEl, id, px, py);
  return sendPaneRecoverCode(btn, email, msgEl, captchaId, x, y);
}

// ---- captcha ----

let captchaWidget = null;
let captchaId = '';
let captchaVerified = null; // { x, y } of the last drop, or null
let pendingSend = null;     // { send(id, x, y) -> Promise<bool>, onSuccess? }
let captchaLoadSeq = 0;
let captchaSending = false;

function captchaHint(text) {
  $('#captcha-overlay .captcha-hint').textContent = text;
}

function captchaOpen() {
  return !$('#captcha-overlay').classList.contains('hidden');
}

// Every code request goes out only once the user has solved a fresh challenge.
function askCode(send, onSuccess) {
  pendingSend = { send, onSuccess };
  openCaptcha();
}

function openCaptcha() {
  $('#captcha-overlay').classList.remove('hidden');
  captchaHint(t('captcha.hint'));
  loadCaptcha();
}

async function loadCaptcha() {
  const seq = ++captchaLoadSeq;
  if (typeof GoCaptcha === 'undefined' || !GoCaptcha.Slide) {
    captchaHint(t('captcha.widget_missing'));
    return;
  }
  let c;
  try {
    c = await invoke('sync_get_captcha');
  } catch (e) {
    if (seq !== captchaLoadSeq) return;
    captchaId = '';
    captchaVerified = null;
    captchaHint(errText(e) || t('captcha.load_failed'));
    return;
  }
  if (seq !== captchaLoadSeq || !captchaOpen()) return; // closed or reloaded meanwhile
  captchaId = c.captcha_id;
  captchaVerified = null;
  if (!captchaWidget) {
    captchaWidget = new GoCaptcha.Slide({ width: 300, height: 220 });
    captchaWidget.mount($('#captcha-container'));
    captchaWidget.setEvents({
      refresh: () => loadCaptcha(),
      confirm: (point, reset) => {
        if (!point || typeof point.x !== 'number' || Number.isNaN(point.x) || captchaSending) {
          reset();
          return;
        }
        captchaVerified = { x: Math.round(point.x), y: Math.round(Number(point.y) || 0) };
        captchaHint(t('captcha.verifying'));
        doCaptchaSend();
      },
    });
  }
  captchaWidget.setData({
    image: c.master_image, thumb: c.tile_image, thumbX: c.tile_x, thumbY: c.tile_y,
    thumbWidth: c.tile_width, thumbHeight: c.tile_height,
  });
}

function closeCaptcha() {
  $('#captcha-overlay').classList.add('hidden');
  captchaLoadSeq++;
  captchaId = '';
  captchaVerified = null;
  pendingSend = null;
  if (captchaWidget) captchaWidget.reset();
}

async function doCaptchaSend() {
  if (!pendingSend || !captchaVerified || captchaSending) return;
  const pending = pendingSend;
  const { x, y } = captchaVerified;
  captchaVerified = null;
  captchaSending = true;
  let sent = false;
  try {
    sent = await pending.send(captchaId, x, y);
  } finally {
    captchaSending = false;
  }
  if (!sent) return;
  if (pending.onSuccess) pending.onSuccess();
  closeCaptcha();
}

// The service did not take the drop: a fresh challenge, the refusal in the overlay.
function captchaRefused(e) {
  if (captchaWidget) captchaWidget.reset();
  captchaHint((e && typeof e === 'object' && e.message) || t('captcha.failed'));
  loadCaptcha();
}

// ---- wiring ----

$$('#pane-sync .sync-tab').forEach((b) => b.addEventListener('click', () => setSyncTab(b.dataset.tab)));

$('#btn-sync-send-code').addEventListener('click', () => {
  const btn = $('#btn-sync-send-code');
  const email = $('#sync-email').value.trim();
  if (!email) { toast(t('toast.need_email_first'), true); return; }
  if (btn.disabled) return;
  const msg = $('#sync-msg');
  askCode((id, x, y) => sendCodeAutoPurpose(btn, email, msg, id, x, y));
});
$('#btn-sync-register').addEventListener('click', syncRegister);
$('#btn-sync-login').addEventListener('click', syncLogin);
$('#sync-master-pwd').addEventListener('keydown', (e) => { if (e.key === 'Enter') syncLogin(); });
$('#btn-sync-logout').addEventListener('click', syncLogout);
$('#btn-sync-now').addEventListener('click', syncNow);
$('#sync-interval').addEventListener('change', saveSyncSettings);
$('#sync-auto').addEventListener('change', saveSyncSettings);
$('#btn-sync-recovery-reset').addEventListener('click', resetRecoveryCode);

$('#rc-saved').addEventListener('change', () => { $('#btn-recovery-done').disabled = !$('#rc-saved').checked; });
$('#btn-copy-recovery').addEventListener('click', copyRecoveryCode);
$('#btn-recovery-done').addEventListener('click', recoveryCodeDone);
$('#recovery-code-box').addEventListener('click', () => {
  const sel = window.getSelection();
  sel.selectAllChildren($('#recovery-code-box'));
});

$('#captcha-close').addEventListener('click', closeCaptcha);

// The top-bar button opens the settings centre on this pane (the frame does that); the message
// line starts empty each time.
$('#btn-sync').addEventListener('click', () => setSyncMsg(''));
hooks.on('settingsOpened', (pane) => { if (pane === 'sync') return syncRefresh(); });
hooks.on('settingsPaneShown', (pane) => { if (pane === 'sync') return syncRefresh(); });

hooks.on('langChanged', () => {
  // Labels that change at run time carry no text key of their own.
  for (const btn of $$('#btn-sync-send-code, #btn-rec-send')) {
    if (!codeTimers.has(btn.id) && !btn.disabled) btn.textContent = t(btn.dataset.labelKey || 'sync.send_code');
  }
  const login = $('#btn-sync-login');
  if (!login.disabled) login.textContent = t('sync.login');
  if (captchaOpen()) captchaHint(t('captcha.hint'));
  return syncRefresh();
});

// ---- automatic sync ----

listen('sync-done', async (e) => {
  const n = e.payload ? e.payload.applied_remote : 0;
  if (!(n > 0)) return;
  toast(t('toast.sync_auto', n));
  await reloadVaultLook();
});
listen('sync-error', (e) => {
  const message = e.payload ? e.payload.message : '';
  toast(t('toast.sync_error', clockSkewText(message) || sharedFolderText(message) || message), true);
});
listen('sync-auth-expired', () => toast(t('toast.sync_auth_expired'), true));
