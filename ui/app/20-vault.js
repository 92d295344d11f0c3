// The vault on the page: badge, dialog (create, unlock, lock), the frozen view while the vault is
// not open, and the idle lock.

let vaultUnlocked = false;

// ---- frozen view ----

function termLocked() {
  return document.body.classList.contains('term-locked');
}

// While frozen the style sheet takes every view out of the layout (xterm stops painting a view
// that is not displayed and repaints it in full once shown again, so no output is lost) and lays
// the locked cover over its pane. A panel that stays open marks its button again once thawed.
function applyTermLockState(locked) {
  document.body.classList.toggle('term-locked', !!locked);
  if (locked) $$('[data-panel-toggle]').forEach((btn) => btn.classList.remove('on'));
  hooks.emit('termLockChanged', !!locked);
  if (!locked) requestAnimationFrame(relayout);
}

// ---- vault view refresh ----

function setVaultBadge(state) {
  const badge = $('#vault-badge');
  const key = { open: 'topbar.vault_unlocked', locked: 'topbar.vault_lock_state', none: 'topbar.vault_not_created' }[state];
  badge.setAttribute('data-i18n', key); // a language change relabels it at once
  badge.textContent = t(key);
  badge.classList.toggle('unlocked', state === 'open');
  badge.classList.toggle('locked', state !== 'open');
}

function showVaultView(state) {
  $('#vault-create-form').classList.toggle('hidden', state !== 'none');
  $('#vault-unlock-form').classList.toggle('hidden', state !== 'locked');
  $('#vault-locked-in').classList.toggle('hidden', state !== 'open');
}

// The forgot line's link is the part after its question mark, in every language.
function renderForgotLine() {
  const line = $('#vault-forgot-line');
  const link = $('#btn-vault-forgot');
  const text = t('vault.forgot_link');
  const cut = Math.max(text.indexOf('？'), text.indexOf('?'));
  const head = cut >= 0 ? text.slice(0, cut + 1) : '';
  const tail = cut >= 0 ? text.slice(cut + 1).trim() : text;
  link.textContent = tail;
  line.textContent = '';
  line.append(head ? head + (head.endsWith('?') ? ' ' : '') : '', link);
}

let vaultRefreshSeq = 0;
// The backend's refusal of a creation asked for only while no vault exists.
const VAULT_EXISTS_TEXT = '另一个窗口已创建 Vault，请用它的主密码解锁';

async function refreshVaultUi() {
  const seq = ++vaultRefreshSeq;
  let status;
  let exists;
  try {
    status = !!(await invoke('vault_status'));
    exists = !!(await invoke('vault_exists'));
  } catch (_) {
    return; // badge and views stay as they were
  }
  if (seq !== vaultRefreshSeq) return; // a later refresh (after a lock or unlock) has the newer answer
  vaultUnlocked = status;
  const state = status ? 'open' : (exists ? 'locked' : 'none');
  setVaultBadge(state);
  showVaultView(state);
  renderForgotLine();
  if (status) {
    $('#vault-caps-hint').classList.add('hidden');
    $('#vault-create-caps-hint').classList.add('hidden');
    $('#vault-pass').value = '';
  } else {
    applyTermLockState(true);
  }
  await hooks.emit('vaultChanged', state, () => seq === vaultRefreshSeq);
}

function openVaultModal() {
  const refreshed = refreshVaultUi();
  $('#modal-vault').classList.remove('hidden');
  setTimeout(async () => {
    await refreshed; // the view may change with the refresh; focus the one that is shown
    const unlocking = !$('#vault-unlock-form').classList.contains('hidden');
    $(unlocking ? '#vault-pass' : '#vault-new-pass').focus();
  }, 80);
}

function hideVaultModal() {
  $('#modal-vault').classList.add('hidden');
}

async function ensureUnlocked() {
  let open = false;
  try { open = !!(await invoke('vault_status')); } catch (_) { open = false; }
  if (open) return true;
  toast(t('toast.vault_need_unlock'), true);
  openVaultModal();
  return false;
}

// ---- dialog actions ----

// The create form was shown because no vault existed; another window may have made one since. The dialog
// then offers to unlock that vault instead of replacing it.
async function vaultCreatedElsewhere() {
  $('#vault-new-pass').value = '';
  $('#vault-new-pass2').value = '';
  toast(t('vault.msg_created_elsewhere'), true);
  await refreshVaultUi();
  if (!$('#vault-unlock-form').classList.contains('hidden')) $('#vault-pass').focus();
}

async function vaultCreate() {
  const pass = $('#vault-new-pass').value;
  const pass2 = $('#vault-new-pass2').value;
  if (pass.length < 8) { toast(t('toast.password_min8'), true); return; }
  if (pass !== pass2) { toast(t('toast.password_mismatch'), true); return; }
  // Asked again now, and once more by the backend as it writes: the form may be older than the vault.
  let exists = false;
  try { exists = !!(await invoke('vault_exists')); } catch (_) { exists = false; }
  if (exists) { await vaultCreatedElsewhere(); return; }
  try {
    await invoke('vault_create', { master: pass, onlyIfAbsent: true });
  } catch (e) {
    if (e === VAULT_EXISTS_TEXT) { await vaultCreatedElsewhere(); return; }
    toast(errText(e), true);
    return;
  }
  $('#vault-new-pass').value = '';
  $('#vault-new-pass2').value = '';
  toast(t('toast.vault_created'));
  hideVaultModal();
  applyTermLockState(false);
  await refreshVaultUi();
  restartAutoLockTimer();
}

async function vaultUnlock() {
  const btn = $('#btn-vault-unlock');
  if (btn.disabled) return;
  btn.disabled = true;
  try {
    await invoke('vault_unlock', { master: $('#vault-pass').value });
  } catch (_) {
    toast(t('toast.wrong_password'), true);
    btn.disabled = false;
    return;
  }
  btn.disabled = false;
  toast(t('toast.vault_unlocked'));
  hideVaultModal();
  $('#vault-pass').value = '';
  applyTermLockState(false);
  await refreshVaultUi();
  restartAutoLockTimer();
}

async function vaultLock() {
  await hooks.emit('vaultLocking'); // a change just made still reaches the vault
  try { await invoke('vault_lock'); } catch (_) { /* the command does not fail */ }
  hideVaultModal();
  toast(t('toast.vault_locked_ssh'));
  applyTermLockState(true);
  await refreshVaultUi();
}

$('#btn-vault').addEventListener('click', openVaultModal);
$('#btn-vault-create').addEventListener('click', vaultCreate);
$('#btn-vault-unlock').addEventListener('click', vaultUnlock);
$('#btn-vault-lock').addEventListener('click', vaultLock);
['#vault-new-pass', '#vault-new-pass2'].forEach((s) => $(s).addEventListener('keydown', (e) => {
  if (e.key === 'Enter') vaultCreate();
}));
$('#vault-pass').addEventListener('keydown', (e) => {
  if (e.key === 'Enter') vaultUnlock();
});

// The recovery wizard binds this link too and opens itself.
$('#btn-vault-forgot').addEventListener('click', (e) => {
  e.preventDefault();
  hideVaultModal();
});

// Caps-lock hints: a field names its hint element.
$$('input[data-caps-hint]').forEach((input) => {
  const hint = document.getElementById(input.dataset.capsHint);
  const update = (e) => {
    if (!hint || typeof e.getModifierState !== 'function') return;
    hint.classList.toggle('hidden', !e.getModifierState('CapsLock'));
  };
  input.addEventListener('keydown', update);
  input.addEventListener('keyup', update);
});

bindModal('#modal-vault');

renderForgotLine();
// Relabelled with the rest of the page, not only when the vault view is refreshed.
hooks.on('langChanged', () => {
  refreshVaultUi();
  renderForgotLine();
});

// ---- idle lock ----

const AUTO_LOCK_KEY = 'corvane-auto-lock-minutes';
const AUTO_LOCK_DEFAULT = 3;
const AUTO_LOCK_CHECK_MS = 5000;

let autoLockLastActivity = Date.now();
let autoLockArmed = false;
let autoLockTimer = null;

function parseAutoLockMinutes(text) {
  if (text === null || text === undefined) return AUTO_LOCK_DEFAULT;
  const n = parseInt(String(text), 10);
  return Number.isNaN(n) ? AUTO_LOCK_DEFAULT : n;
}

function getAutoLockMinutes() {
  return parseAutoLockMinutes(localStorage.getItem(AUTO_LOCK_KEY));
}

function restartAutoLockTimer() {
  clearInterval(autoLockTimer);
  autoLockTimer = null;
  const minutes = getAutoLockMinutes();
  autoLockLastActivity = Date.now();
  autoLockArmed = false;
  if (minutes > 0) autoLockTimer = setInterval(checkAutoLock, AUTO_LOCK_CHECK_MS);
}

async function checkAutoLock() {
  const minutes = getAutoLockMinutes();
  if (!vaultUnlocked || autoLockArmed || minutes <= 0) return;
  if (Date.now() - autoLockLastActivity < minutes * 60000) return;
  autoLockArmed = true;
  try {
    await invoke('vault_lock');
    applyTermLockState(true);
    await refreshVaultUi();
    toast(t('toast.auto_locked'));
  } catch (_) {
    // stays armed until the next restart
  }
}

function noteActivity() {
  autoLockLastActivity = Date.now();
}

['mousemove', 'keydown', 'click', 'wheel', 'touchstart'].forEach((type) => {
  window.addEventListener(type, noteActivity, { passive: true });
});
// Typing into a terminal view counts too: the view stops most key presses before they bubble
// up to the window, so keys are also noted on their way down.
window.addEventListener('keydown', noteActivity, { capture: true, passive: true });

function fillAutoLock() {
  $('#st-auto-lock').value = String(getAutoLockMinutes());
  restartAutoLockTimer();
}

registerSettingsPane({ id: 'disp', fill: fillAutoLock });

$('#st-auto-lock').addEventListener('change', (e) => {
  localStorage.setItem(AUTO_LOCK_KEY, String(parseInt(e.target.value, 10)));
  restartAutoLockTimer();
  toast(t('toast.saved'));
});
