// Application updates: the silent check at start-up, the update dialog (skip a version for good,
// download with progress, restart), the About pane with its manual check, and the first-start visit
// to the About pane.

const SKIP_VERSION_KEY = 'corvane.skip-version';
const ABOUT_SHOWN_KEY = 'sc-about-shown';
const MB = 1048576;

let _updateProgressUnlisten = null;

function updEl(tag, attrs = {}, children = []) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'text') node.textContent = v;
    else if (k === 'i18n') { node.setAttribute('data-i18n', v); node.textContent = t(v); }
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c);
  return node;
}

// ---- About pane ----

function renderAboutPane(pane) {
  const version = updEl('div', { class: 'about-version muted', id: 'about-version', text: '' });
  pane.append(
    updEl('div', { class: 'about-hero' }, [
      updEl('div', { class: 'about-logo', text: '🛡️' }),
      updEl('h2', { text: 'Corvane' }),
      updEl('div', { class: 'about-slogan', i18n: 'about.slogan' }),
      version,
    ]),
    updEl('h4', { i18n: 'about.features_title' }),
    updEl('ul', { class: 'about-list' }, ['f1', 'f2', 'f3', 'f4', 'f5'].map((k) => updEl('li', { i18n: 'about.' + k }))),
    updEl('h4', { i18n: 'about.security_title' }),
    updEl('ul', { class: 'about-list' }, ['s1', 's2', 's3'].map((k) => updEl('li', { i18n: 'about.' + k }))),
    updEl('div', { class: 'about-check' }, [
      updEl('button', { id: 'btn-check-update', class: 'btn', i18n: 'about.check_update' }),
      updEl('span', { id: 'check-update-status', class: 'muted' }),
    ]),
  );
  const credit = (v) => { version.textContent = `v${v} · WebKitGTK · C++`; };
  credit('0.1.2');
  appInfo().then((info) => credit(info.version)).catch(() => {});
  $('#btn-check-update').addEventListener('click', manualUpdateCheck);
}

// The markup holds the pane's empty section; the pane is built here once.
const aboutPane = registerSettingsPane({ id: 'about' });
if (!aboutPane.childElementCount) renderAboutPane(aboutPane);

async function manualUpdateCheck() {
  const btn = $('#btn-check-update');
  const status = $('#check-update-status');
  status.textContent = t('about.checking');
  btn.disabled = true;
  localStorage.removeItem(SKIP_VERSION_KEY);
  try {
    const info = await invoke('updater_check');
    btn.disabled = false;
    if (info.available) {
      status.textContent = '';
      showUpdateModal(info);
    } else {
      status.textContent = t('about.up_to_date');
    }
  } catch (e) {
    btn.disabled = false;
    status.textContent = errText(e);
  }
}

// ---- update dialog ----

function renderUpdateModal() {
  const card = $('#modal-update .modal-card');
  if (card.dataset.built) return;
  card.dataset.built = '1';
  card.append(
    updEl('div', { class: 'modal-head' }, [
      updEl('h3', { i18n: 'update.title' }),
      updEl('button', { class: 'icon-btn modal-close', 'data-update-dismiss': '', 'data-i18n-title': 'settings.close',
        title: t('settings.close'), text: '✕' }),
    ]),
    updEl('div', { class: 'update-hero' }, [
      updEl('div', { class: 'update-rocket', text: '🚀' }),
      updEl('div', {}, [updEl('span', { i18n: 'update.version_label' }), '：', updEl('b', { id: 'update-latest-version' })]),
      updEl('div', { class: 'muted' }, [updEl('span', { i18n: 'update.current_label' }), '：',
        updEl('span', { id: 'update-current-version' })]),
    ]),
    updEl('div', { id: 'update-notes', class: 'update-notes hidden' }),
    updEl('div', { id: 'update-progress-wrap', class: 'update-progress hidden' }, [
      updEl('div', { class: 'update-progress-line' }, [
        updEl('span', { id: 'update-status', i18n: 'update.downloading' }),
        updEl('span', { id: 'update-progress-text', class: 'muted' }),
      ]),
      updEl('div', { class: 'update-bar' }, [updEl('div', { id: 'update-progress-bar', class: 'update-bar-fill' })]),
    ]),
    updEl('div', { class: 'modal-foot' }, [
      updEl('button', { id: 'btn-update-later', class: 'btn modal-close', 'data-update-dismiss': '', i18n: 'update.later' }),
      updEl('button', { id: 'btn-update-skip', class: 'btn', i18n: 'update.skip' }),
      updEl('button', { id: 'btn-update-download', class: 'btn primary', i18n: 'update.download' }),
    ]),
  );
  $('#btn-update-skip').addEventListener('click', () => {
    localStorage.setItem(SKIP_VERSION_KEY, currentOffer.version || '');
    $('#modal-update').classList.add('hidden');
    toast(t('update.skipped'));
  });
  $('#btn-update-download').addEventListener('click', downloadUpdate);
}

let currentOffer = {};

function setUpdateButtons(idle) {
  const dl = $('#btn-update-download');
  dl.disabled = !idle;
  if (idle) dl.textContent = t('update.download');
  $('#btn-update-skip').classList.toggle('hidden', !idle);
  $('#btn-update-later').classList.toggle('hidden', !idle);
}

function resetUpdateProgress() {
  $('#update-progress-wrap').classList.add('hidden');
  $('#update-progress-bar').style.width = '0%';
  $('#update-progress-text').textContent = '';
}

function showUpdateModal(info) {
  renderUpdateModal();
  currentOffer = info || {};
  $('#update-latest-version').textContent = currentOffer.version || '';
  $('#update-current-version').textContent = currentOffer.current_version || '';
  const notes = $('#update-notes');
  notes.textContent = currentOffer.body || '';
  notes.classList.toggle('hidden', !currentOffer.body);
  resetUpdateProgress();
  setUpdateButtons(true);
  $('#modal-update').classList.remove('hidden');
}

// "1.5 / 3.0 MB (50%)"; "?" as the total when the download declared none.
function updateProgressView(p) {
  const total = typeof p.total === 'number' ? p.total : 0;
  const pct = total > 0 ? Math.min(100, (p.downloaded / total) * 100) : 0;
  return {
    width: pct.toFixed(1) + '%',
    text: `${(p.downloaded / MB).toFixed(1)} / ${total > 0 ? (total / MB).toFixed(1) : '?'} MB (${pct.toFixed(0)}%)`,
  };
}

async function downloadUpdate() {
  setUpdateButtons(false);
  $('#update-progress-wrap').classList.remove('hidden');
  $('#update-status').textContent = t('update.downloading');
  if (_updateProgressUnlisten) _updateProgressUnlisten();
  _updateProgressUnlisten = null;
  // Events may reach the page after the reply: once the install has answered, only the whole download
  // may still show, never a figure short of it.
  let installed = false;
  let total = null;
  const show = (p) => {
    const view = updateProgressView(p);
    $('#update-progress-bar').style.width = view.width;
    $('#update-progress-text').textContent = view.text;
  };
  try {
    const unlisten = await listen('update-progress', (ev) => {
      const p = ev && ev.payload !== undefined ? ev.payload : ev;
      if (typeof p.total === 'number') total = p.total;
      if (!installed) show(p);
      else if (total !== null && p.downloaded >= total) show({ downloaded: total, total });
    });
    _updateProgressUnlisten = typeof unlisten === 'function' ? unlisten : null;
    await invoke('updater_download_install');
    installed = true;
    if (total !== null) show({ downloaded: total, total });
    $('#update-progress-bar').style.width = '100%';
    $('#update-status').textContent = t('update.restarting');
  } catch (e) {
    setUpdateButtons(true);
    $('#update-progress-wrap').classList.add('hidden');
    if (_updateProgressUnlisten) _updateProgressUnlisten();
    _updateProgressUnlisten = null;
    toast(errText(e), true);
  }
}

// ✕, "later" (both .modal-close) and the backdrop close it; a running download goes on.
bindModal('#modal-update');

// ---- start-up ----

// Resolves once `el` is hidden.
function whenHidden(el) {
  return new Promise((resolve) => {
    if (el.classList.contains('hidden')) return resolve();
    const seen = new MutationObserver(() => {
      if (!el.classList.contains('hidden')) return;
      seen.disconnect();
      resolve();
    });
    seen.observe(el, { attributes: true, attributeFilter: ['class'] });
  });
}

// Silent: an offer skipped for good stays quiet; a failure shows nothing. The offer waits for the
// start-up's vault dialog to be done with, so it never covers the password prompt.
async function checkForUpdate() {
  try {
    const info = await invoke('updater_check');
    if (!info.available || localStorage.getItem(SKIP_VERSION_KEY) === info.version) return;
    await whenHidden($('#modal-vault'));
    showUpdateModal(info);
  } catch (_) {
    // the manual check in the About pane reports errors
  }
}

hooks.on('started', () => { checkForUpdate(); });

// The very first start opens the settings centre on the About pane.
if (!localStorage.getItem(ABOUT_SHOWN_KEY)) {
  localStorage.setItem(ABOUT_SHOWN_KEY, '1');
  openSettings('about');
}
