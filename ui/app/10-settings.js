// Settings centre: one dialog, a tab per pane; each pane saves its own changes.

function switchSettingsPane(key) {
  $$('#modal-settings .settings-tab').forEach((tab) => tab.classList.toggle('on', tab.dataset.pane === key));
  $$('#modal-settings .settings-pane').forEach((pane) => pane.classList.toggle('on', pane.id === 'pane-' + key));
}

function fillSettingsLang() {
  const list = $('#st-lang-list');
  list.innerHTML = '';
  const current = getLang();
  for (const lang of getSupportedLangs()) {
    const row = document.createElement('label');
    row.className = 'dl-option';
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'st-lang';
    radio.value = lang.code;
    radio.checked = lang.code === current;
    radio.addEventListener('change', () => { if (radio.checked) setLang(lang.code); });
    const label = document.createElement('span');
    label.className = 'dl-option-main';
    label.textContent = lang.label;
    row.append(radio, label);
    list.appendChild(row);
  }
}

const DL_MODE_KEY = 'sftp-dl-mode';

function fillSettingsDownload() {
  const stored = localStorage.getItem(DL_MODE_KEY);
  const mode = stored === 'direct' || stored === 'tar' ? stored : 'ask';
  $$('input[name="st-dl"]').forEach((r) => { r.checked = r.value === mode; });
}

$$('input[name="st-dl"]').forEach((radio) => {
  radio.addEventListener('change', () => {
    if (!radio.checked) return;
    if (radio.value === 'ask') localStorage.removeItem(DL_MODE_KEY);
    else localStorage.setItem(DL_MODE_KEY, radio.value);
    toast(t('toast.saved'));
  });
});

const AUTO_MONITOR_KEY = 'st-auto-monitor';
const AUTO_SFTP_KEY = 'st-auto-sftp';

function fillSettingsDisplay() {
  $('#st-auto-monitor').checked = localStorage.getItem(AUTO_MONITOR_KEY) !== '0';
  $('#st-auto-sftp').checked = localStorage.getItem(AUTO_SFTP_KEY) === '1';
  if (typeof fillAutoLock === 'function') fillAutoLock();
}

[['#st-auto-monitor', AUTO_MONITOR_KEY], ['#st-auto-sftp', AUTO_SFTP_KEY]].forEach(([sel, key]) => {
  $(sel).addEventListener('change', (e) => {
    localStorage.setItem(key, e.target.checked ? '1' : '0');
    toast(t('toast.saved'));
  });
});

function fillSettingsPanes() {
  if (typeof fillAppearance === 'function') fillAppearance();
  fillSettingsLang();
  fillSettingsDownload();
  fillSettingsDisplay();
}

function showSettings(pane) {
  switchSettingsPane(pane);
  $('#modal-settings').classList.remove('hidden');
}

$$('#modal-settings .settings-tab').forEach((tab) => {
  tab.addEventListener('click', () => {
    switchSettingsPane(tab.dataset.pane);
    if (tab.dataset.pane === 'sync' && typeof syncRefresh === 'function') syncRefresh();
  });
});

$('#btn-settings').addEventListener('click', () => {
  fillSettingsPanes();
  loadProxyConfig();
  showSettings('ap');
});

$('#btn-sync').addEventListener('click', () => {
  const msg = $('#sync-msg');
  if (msg) msg.textContent = '';
  if (typeof syncRefresh === 'function') syncRefresh();
  if (typeof refreshCloudStatus === 'function') refreshCloudStatus();
  fillSettingsPanes();
  showSettings('sync');
});
