// The forgotten-master-password wizard: prove the account's e-mail with a code, then either keep
// every entry and set a new master password with the recovery code, or wipe the cloud copy and the
// local vault and start over. Opened from the sync pane and from the vault dialog's forgot link.

const REC_STEPS = ['#rec-step1', '#rec-step2', '#rec-step-code', '#rec-step-reset'];

function renderRecoverWizard(card) {
  const pass = (id, ph) => syncEl('div', { class: 'pass-wrap' }, [
    syncEl('input', { id, type: 'password', autocomplete: 'new-password', i18nPh: ph }),
    syncEl('button', { type: 'button', class: 'pass-eye', tabindex: '-1', i18nTitle: 'vault.eye_title', text: '👁' }),
  ]);
  card.classList.add('rec-card');
  card.replaceChildren(
    syncEl('h3', { i18n: 'recover.title' }),
    syncEl('div', { id: 'rec-step1', class: 'rec-step' }, [
      syncEl('p', { class: 'muted tiny', i18n: 'recover.step1_hint' }),
      syncEl('input', { id: 'rec-email', type: 'email', autocomplete: 'off', spellcheck: 'false', i18nPh: 'recover.email_ph' }),
      syncEl('div', { class: 'sync-code-row' }, [
        syncEl('input', { id: 'rec-code', type: 'text', inputmode: 'numeric', autocomplete: 'off', maxlength: '12', i18nPh: 'recover.code_ph' }),
        syncEl('button', { id: 'btn-rec-send', type: 'button', class: 'btn', 'data-label-key': 'recover.send_code', text: t('recover.send_code') }),
      ]),
      syncEl('button', { id: 'btn-rec-next', type: 'button', class: 'btn primary block', i18n: 'recover.next' }),
    ]),
    syncEl('div', { id: 'rec-step2', class: 'rec-step hidden' }, [
      syncEl('p', { class: 'muted tiny', i18n: 'recover.step2_hint' }),
      syncEl('button', { id: 'btn-rec-way-code', type: 'button', class: 'btn primary block', i18n: 'recover.way_code' }),
      syncEl('p', { class: 'muted tiny', i18n: 'recover.way_code_hint' }),
      syncEl('button', { id: 'btn-rec-way-reset', type: 'button', class: 'btn danger block', i18n: 'recover.way_reset' }),
      syncEl('p', { class: 'muted tiny', i18n: 'recover.way_reset_hint' }),
    ]),
    syncEl('div', { id: 'rec-step-code', class: 'rec-step hidden' }, [
      syncEl('p', { class: 'muted tiny', i18n: 'recover.code_step_hint' }),
      syncEl('input', { id: 'rec-rc', class: 'rec-rc', type: 'text', autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off', i18nPh: 'recover.recovery_code_ph' }),
      pass('rec-newpass', 'recover.new_pass_ph'),
      pass('rec-newpass2', 'recover.confirm_pass_ph'),
      syncEl('button', { id: 'btn-rec-recover', type: 'button', class: 'btn primary block', text: t('recover.recover_btn') }),
    ]),
    syncEl('div', { id: 'rec-step-reset', class: 'rec-step hidden' }, [
      syncEl('p', { class: 'warn-text', i18n: 'recover.reset_step_warn' }),
      syncEl('label', { class: 'settings-switch' }, [
        syncEl('input', { id: 'rec-reset-confirm', type: 'checkbox' }),
        syncEl('span', { i18n: 'recover.reset_confirm_label' }),
      ]),
      pass('rec-reset-pass', 'recover.new_pass_ph'),
      pass('rec-reset-pass2', 'recover.confirm_pass_ph'),
      syncEl('button', { id: 'btn-rec-reset', type: 'button', class: 'btn danger block', disabled: true, text: t('recover.reset_btn') }),
    ]),
    syncEl('div', { id: 'rec-msg', class: 'sync-msg' }),
    syncEl('div', { class: 'modal-foot' }, [
      syncEl('button', { type: 'button', class: 'btn modal-close', i18n: 'recover.cancel' }),
    ]),
  );
}

renderRecoverWizard($('#modal-recover .modal-card'));
bindModal('#modal-recover');

function recShow(step) {
  for (const sel of REC_STEPS) showEl(sel, sel === step);
  $('#rec-msg').textContent = '';
}

function openRecoverWizard() {
  const paneEmail = $('#sync-email').value.trim();
  if (paneEmail) $('#rec-email').value = paneEmail;
  for (const id of ['#rec-code', '#rec-rc', '#rec-newpass', '#rec-newpass2', '#rec-reset-pass', '#rec-reset-pass2']) $(id).value = '';
  $('#rec-reset-confirm').checked = false;
  $('#btn-rec-reset').disabled = true;
  recShow('#rec-step1');
  $('#modal-recover').classList.remove('hidden');
}

function recEmailAndCode() {
  return { email: $('#rec-email').value.trim(), emailCode: $('#rec-code').value.trim() };
}

// Both ways set a new master password of at least 8 characters, typed twice.
function newPassOk(pass, pass2) {
  if (pass.length < 8) { toast(t('toast.new_pass_min8'), true); return false; }
  if (pass !== pass2) { toast(t('toast.new_pass_mismatch'), true); return false; }
  return true;
}

function recSend() {
  const btn = $('#btn-rec-send');
  const email = $('#rec-email').value.trim();
  if (!email) { toast(t('toast.need_email_reg'), true); return; }
  if (btn.disabled) return;
  askCode((id, x, y) => sendCodeWithCooldown(btn, email, 'recover', $('#rec-msg'), id, x, y));
}

// The service judges the code only when a final action runs.
function recNext() {
  const { email, emailCode } = recEmailAndCode();
  if (!email) { toast(t('toast.need_email_reg'), true); return; }
  if (!SIX_DIGITS.test(emailCode)) { toast(t('toast.need_code_6_short'), true); return; }
  recShow('#rec-step2');
}

// A recovery code is 32 hexadecimal digits; hyphens, spaces and case do not matter.
function recoveryCodeWellFormed(code) {
  return code.replace(/[^0-9a-fA-F]/g, '').length === 32;
}

async function recRecover() {
  const btn = $('#btn-rec-recover');
  if (btn.disabled) return;
  const { email, emailCode } = recEmailAndCode();
  const recoveryCode = $('#rec-rc').value.trim();
  const newMaster = $('#rec-newpass').value;
  if (!recoveryCodeWellFormed(recoveryCode)) { toast(t('toast.recovery_format'), true); return; }
  if (!newPassOk(newMaster, $('#rec-newpass2').value)) return;
  btn.disabled = true;
  btn.textContent = t('recover.recovering');
  try {
    const r = await invoke('vault_recovery_start', { email, emailCode, recoveryCode, newMaster });
    $('#modal-recover').classList.add('hidden');
    const kept = backupNote(r);
    toast(joinNotes(t('toast.recover_success'), kept));
    await finishRecovery(!!r.logged_in, kept);
  } catch (e) {
    const known = {
      NO_VAULT: 'sync.msg_no_vault',
      NO_RECOVERY_KIT: 'sync.msg_no_recovery_kit',
      RECOVERY_CODE_INVALID: 'sync.msg_recovery_code_invalid',
      CODE_INVALID: 'sync.msg_code_invalid',
      WEAK_PASSWORD: 'sync.msg_weak_password',
    }[errCode(e)];
    $('#rec-msg').textContent = known ? t(known) : errText(e);
  } finally {
    btn.disabled = false;
    btn.textContent = t('recover.recover_btn');
  }
}

async function recReset() {
  const btn = $('#btn-rec-reset');
  if (btn.disabled || !$('#rec-reset-confirm').checked) return;
  const { email, emailCode } = recEmailAndCode();
  const newMaster = $('#rec-reset-pass').value;
  if (!newPassOk(newMaster, $('#rec-reset-pass2').value)) return;
  if (!confirm(t('confirm.reset_all_data'))) return;
  btn.disabled = true;
  btn.textContent = t('recover.resetting');
  try {
    const r = await invoke('vault_reset_start', { email, emailCode, newMaster });
    $('#modal-recover').classList.add('hidden');
    const kept = joinNotes(r.note, backupNote(r));
    toast(joinNotes(t('toast.reset_success'), kept));
    showRecoveryCode(r.recovery_code, () => finishRecovery(!!r.logged_in, kept));
  } catch (e) {
    const known = { CODE_INVALID: 'sync.msg_code_invalid', WEAK_PASSWORD: 'sync.msg_weak_password' }[errCode(e)];
    $('#rec-msg').textContent = known ? t(known) : errText(e);
  } finally {
    btn.disabled = !$('#rec-reset-confirm').checked;
    btn.textContent = t('recover.reset_btn');
  }
}

// `kept` (where the replaced vault went, and any note of the service) stays in the pane's message line.
async function finishRecovery(loggedIn, kept = '') {
  await reloadVaultLook();
  syncRefresh();
  setSyncMsg(kept);
  if (!loggedIn) {
    setSyncMsg(joinNotes(t('sync.msg_recover_success'), kept));
    toast(t('toast.recover_use_new_pass'), true);
  } else {
    toast(t('toast.recover_login_new'));
  }
}

$('#btn-rec-send').addEventListener('click', recSend);
$('#btn-rec-next').addEventListener('click', recNext);
$('#btn-rec-way-code').addEventListener('click', () => recShow('#rec-step-code'));
$('#btn-rec-way-reset').addEventListener('click', () => recShow('#rec-step-reset'));
$('#btn-rec-recover').addEventListener('click', recRecover);
$('#btn-rec-reset').addEventListener('click', recReset);
$('#rec-reset-confirm').addEventListener('change', () => { $('#btn-rec-reset').disabled = !$('#rec-reset-confirm').checked; });

$('#btn-forgot-password').addEventListener('click', (e) => {
  e.preventDefault();
  openRecoverWizard();
});
// The vault dialog hides itself on this link; the wizard takes over.
$('#btn-vault-forgot').addEventListener('click', (e) => {
  e.preventDefault();
  openRecoverWizard();
});

hooks.on('langChanged', () => {
  const recover = $('#btn-rec-recover');
  if (!recover.disabled) recover.textContent = t('recover.recover_btn');
  const reset = $('#btn-rec-reset');
  const running = reset.disabled && $('#rec-reset-confirm').checked;
  if (!running) reset.textContent = t('recover.reset_btn');
});
