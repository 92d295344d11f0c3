// Settings centre: one dialog, a tab per pane; each pane saves its own changes.
//
// A feature adds its pane from its own file:
//   registerSettingsPane({ id, titleKey, before, render, fill })
// `id` names the pane (`#pane-<id>`, `.settings-tab[data-pane=<id>]`). A pane already in the markup is
// reused as it stands; otherwise a tab labelled by `titleKey` is added before the tab of pane
// `before` (or last) and `render(section)` builds the empty pane once. `fill()` runs whenever the
// dialog opens and when the language changes while it is open. Several registrations may share an
// id (each brings its own `fill`). Opening and switching are also announced as the
// `settingsOpened(pane)` and `settingsPaneShown(pane)` hooks.
// A button with `data-settings-pane="<id>"` anywhere on the page opens the dialog on that pane.

const settingsFills = [];

function registerSettingsPane({ id, titleKey, before, render, fill }) {
  let pane = document.getElementById('pane-' + id);
  if (!pane) {
    const tab = document.createElement('button');
    tab.className = 'settings-tab';
    tab.dataset.pane = id;
    if (titleKey) {
      tab.setAttribute('data-i18n', titleKey);
      tab.textContent = t(titleKey);
    }
    tab.addEventListener('click', () => pickSettingsPane(id));
    const next = before ? $(`#modal-settings .settings-tab[data-pane="${before}"]`) : null;
    $('#modal-settings .settings-nav').insertBefore(tab, next);
    pane = document.createElement('section');
    pane.id = 'pane-' + id;
    pane.className = 'settings-pane';
    $('#modal-settings .settings-panes').appendChild(pane);
    if (render) render(pane);
  }
  if (fill) settingsFills.push(fill);
  return pane;
}

function settingsOpen() {
  return !$('#modal-settings').classList.contains('hidden');
}

function switchSettingsPane(key) {
  $$('#modal-settings .settings-tab').forEach((tab) => tab.classList.toggle('on', tab.dataset.pane === key));
  $$('#modal-settings .settings-pane').forEach((pane) => pane.classList.toggle('on', pane.id === 'pane-' + key));
}

function pickSettingsPane(key) {
  switchSettingsPane(key);
  hooks.emit('settingsPaneShown', key);
}

function fillSettingsPanes() {
  for (const fill of settingsFills) {
    try { fill(); } catch (e) { console.error('settings pane:', e); }
  }
}

function openSettings(pane) {
  fillSettingsPanes();
  switchSettingsPane(pane);
  $('#modal-settings').classList.remove('hidden');
  hooks.emit('settingsOpened', pane);
}

bindModal('#modal-settings');

$$('#modal-settings .settings-tab').forEach((tab) => {
  tab.addEventListener('click', () => pickSettingsPane(tab.dataset.pane));
});

document.addEventListener('click', (e) => {
  const btn = e.target instanceof Element ? e.target.closest('[data-settings-pane]') : null;
  if (btn) openSettings(btn.dataset.settingsPane);
});

hooks.on('langChanged', () => { if (settingsOpen()) fillSettingsPanes(); });

// ---- language ----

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

registerSettingsPane({ id: 'lang', fill: fillSettingsLang });

// ---- display: which panels open by themselves after a connect (the idle lock adds its own row) ----

const AUTO_MONITOR_KEY = 'st-auto-monitor';
const AUTO_SFTP_KEY = 'st-auto-sftp';

function fillSettingsDisplay() {
  $('#st-auto-monitor').checked = localStorage.getItem(AUTO_MONITOR_KEY) !== '0';
  $('#st-auto-sftp').checked = localStorage.getItem(AUTO_SFTP_KEY) === '1';
}

[['#st-auto-monitor', AUTO_MONITOR_KEY], ['#st-auto-sftp', AUTO_SFTP_KEY]].forEach(([sel, key]) => {
  $(sel).addEventListener('change', (e) => {
    localStorage.setItem(key, e.target.checked ? '1' : '0');
    toast(t('toast.saved'));
  });
});

registerSettingsPane({ id: 'disp', fill: fillSettingsDisplay });
