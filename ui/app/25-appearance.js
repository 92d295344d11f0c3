// Appearance: the page's copy of the profile (local storage at once, the vault half a second
// later), its application to every terminal view, and the appearance pane.

const PROFILE_LOCAL_KEY = 'corvane-profile-v1';
const PROFILE_SAVE_DELAY_MS = 500;
const PREVIEW_MAX_FONT = 16;

let profile = defaultProfile();
let profileSaveTimer = null;
let profileSaving = null; // the newest vault save sent and not yet answered
let profileChanges = 0; // changes made on this page so far
// The page's profile came from the open vault and every change since is headed there; a lock ends it.
let profileIsVaults = false;

// ---- keeping the profile ----

function loadProfileLocal() {
  let text = null;
  try { text = localStorage.getItem(PROFILE_LOCAL_KEY); } catch (_) { /* no storage: defaults */ }
  const stored = text === null ? null : profileFromLocal(text);
  if (stored) profile = stored;
}

function saveProfileLocal() {
  try { localStorage.setItem(PROFILE_LOCAL_KEY, JSON.stringify(profile)); } catch (_) { /* storage full or refused */ }
}

// Each save waits for the one before it, so an older profile never lands after a newer one.
function sendProfile() {
  const before = profileSaving;
  const saving = (async () => {
    if (before) await before;
    try {
      await invoke('vault_profile_set', { profile });
    } catch (e) {
      toast(t('toast.profile_save_fail', errText(e)), true);
    }
  })();
  profileSaving = saving;
  saving.then(() => { if (profileSaving === saving) profileSaving = null; });
}

function saveProfile() {
  profileChanges += 1;
  saveProfileLocal();
  if (!vaultUnlocked) {
    profileIsVaults = false;
    return;
  }
  clearTimeout(profileSaveTimer);
  profileSaveTimer = setTimeout(() => {
    profileSaveTimer = null;
    sendProfile();
  }, PROFILE_SAVE_DELAY_MS);
}

// A save still waiting for its pause goes out at once; returns when every save is answered. Run
// before the vault's profile is read back or the vault is closed, so no change made here is lost.
async function flushProfileSave() {
  if (profileSaveTimer !== null) {
    clearTimeout(profileSaveTimer);
    profileSaveTimer = null;
    sendProfile();
  }
  while (profileSaving) await profileSaving;
}

// The vault's profile wins over changes made here while it was locked. `current` tells whether the
// caller's view of the vault still holds once the answer is in (a lock meanwhile makes it stale).
async function loadVaultProfile(current = () => true) {
  await flushProfileSave();
  const changes = profileChanges;
  let stored;
  try {
    if (!(await invoke('vault_status'))) return;
    stored = await invoke('vault_profile_get');
  } catch (_) {
    return;
  }
  if (!current()) return;
  // A change made here while the answer was on its way is newer than it and is being saved.
  if (profileIsVaults && profileChanges !== changes) return;
  profile = profileFromVault(stored);
  profileIsVaults = true;
  saveProfileLocal();
  applyTerminalStyle();
  if (settingsOpen()) fillAppearance();
}

function forgetVaultProfile() {
  profileIsVaults = false;
}

// ---- applying it ----

function appliedFontFamily() {
  return profile.terminal.font_family || DEFAULT_FONT_FAMILY;
}

function applyTerminalStyle() {
  const theme = resolveTheme(profile.terminal);
  const size = clampSize(profile.terminal.font_size);
  const family = appliedFontFamily();
  eachOpenTab((tab) => {
    tab.term.options.theme = { ...theme };
    tab.term.options.fontSize = size;
    tab.term.options.fontFamily = family;
  });
  // Only the shown view can be measured; the others are fitted when they are shown.
  requestAnimationFrame(relayout);
  const root = document.documentElement.style;
  root.setProperty('--term-bg', theme.background);
  root.setProperty('--term-fg', theme.foreground);
  renderPreview();
}

// The terminal font is the page's own web font, fetched at its first use. Start fetching it now, and
// let views built before it had arrived measure their cells again in it.
if (document.fonts) {
  document.fonts.load(`13px ${DEFAULT_FONT_FAMILY}`).then(() => {
    let any = false;
    eachOpenTab((tab) => {
      const family = tab.term.options.fontFamily;
      tab.term.options.fontFamily = 'monospace';
      tab.term.options.fontFamily = family;
      any = true;
    });
    if (any) requestAnimationFrame(relayout);
  }, () => {});
}

// ---- the pane ----

function renderPreview() {
  const box = $('#ap-preview');
  if (!box) return;
  const theme = resolveTheme(profile.terminal);
  box.style.background = theme.background;
  box.style.color = theme.foreground;
  box.style.fontFamily = appliedFontFamily();
  box.style.fontSize = Math.min(clampSize(profile.terminal.font_size), PREVIEW_MAX_FONT) + 'px';
  box.textContent = '';

  const span = (text, color) => {
    const s = document.createElement('span');
    s.textContent = text;
    if (color) s.style.color = color;
    return s;
  };
  const line = (...parts) => {
    const div = document.createElement('div');
    div.append(...parts);
    box.appendChild(div);
  };
  const chips = (keys) => keys.map((k) => {
    const chip = document.createElement('span');
    chip.className = 'ap-chip';
    chip.style.background = theme[k];
    chip.title = k;
    return chip;
  });
  const base = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'];
  const bright = base.map((k) => 'bright' + k[0].toUpperCase() + k.slice(1));
  line('user@corvane ', span('~/prod', theme.green), ' $ ssh deploy@gw01');
  line(span(t('appearance.preview_8color') + ' ', theme.brightBlack), ...chips(base));
  line(span(t('appearance.preview_bright') + ' ', theme.brightBlack), ...chips(bright));
}

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

function renderColorInputs() {
  const grid = $('#ap-colors');
  const theme = resolveTheme(profile.terminal);
  grid.textContent = '';
  for (const [key, label] of COLOR_KEYS) {
    const cell = document.createElement('label');
    cell.className = 'ap-color';
    cell.title = key;
    const name = document.createElement('span');
    name.textContent = t(label);
    const input = document.createElement('input');
    input.type = 'color';
    input.value = HEX_COLOR.test(theme[key]) ? theme[key] : '#000000';
    input.addEventListener('input', () => {
      profile.terminal.overrides[key] = input.value;
      applyTerminalStyle();
      saveProfile();
    });
    cell.append(name, input);
    grid.appendChild(cell);
  }
}

function renderSyncNote() {
  const note = $('#ap-sync-note');
  if (note) note.textContent = t(vaultUnlocked ? 'appearance.sync_note_unlocked' : 'appearance.sync_note_locked');
}

function fillAppearance() {
  const themeList = $('#ap-theme');
  themeList.textContent = '';
  for (const p of THEME_PRESETS) themeList.add(new Option(presetName(p), p.key));
  themeList.value = isPreset(profile.terminal.preset) ? profile.terminal.preset : DEFAULT_PRESET;

  const fontList = $('#ap-font');
  fontList.textContent = '';
  FONT_OPTIONS.forEach((f, i) => fontList.add(new Option(f.label ? t(f.label) : f.name, String(i))));
  const fontIndex = FONT_OPTIONS.findIndex((f) => f.value === profile.terminal.font_family);
  fontList.value = String(fontIndex < 0 ? 0 : fontIndex);

  $('#ap-size').value = String(clampSize(profile.terminal.font_size));
  renderPreview();
  renderColorInputs();
  renderSyncNote();
}

// `fromBox`: the size box is being typed in; it keeps what was typed until the value is committed.
function setFontSize(n, quiet = false, fromBox = false) {
  const size = clampSize(n);
  const box = $('#ap-size');
  if (size === profile.terminal.font_size) {
    if (!fromBox) box.value = String(size);
    return;
  }
  profile.terminal.font_size = size;
  if (!fromBox) box.value = String(size);
  applyTerminalStyle();
  saveProfile();
  if (!quiet) toast(t('toast.font_size', size));
}

$('#ap-theme').addEventListener('change', (e) => {
  const preset = THEME_PRESETS.find((p) => p.key === e.target.value);
  if (!preset) return;
  profile.terminal.preset = preset.key;
  profile.terminal.overrides = {};
  renderColorInputs();
  applyTerminalStyle();
  saveProfile();
  toast(t('toast.theme_switched', presetName(preset)));
});

$('#ap-font').addEventListener('change', (e) => {
  const option = FONT_OPTIONS[Number(e.target.value)];
  if (!option) return;
  profile.terminal.font_family = option.value;
  applyTerminalStyle();
  saveProfile();
});

$('#ap-size').addEventListener('input', (e) => setFontSize(e.target.value, true, true));
$('#ap-size').addEventListener('change', (e) => setFontSize(e.target.value, true));
$('#ap-size-down').addEventListener('click', () => setFontSize(clampSize(profile.terminal.font_size) - 1));
$('#ap-size-up').addEventListener('click', () => setFontSize(clampSize(profile.terminal.font_size) + 1));

$('#ap-reset').addEventListener('click', () => {
  profile.terminal.overrides = {};
  renderColorInputs();
  applyTerminalStyle();
  saveProfile();
  toast(t('toast.colors_reset'));
});

const TERM_FONT_DEFAULT = 13;
window.addEventListener('keydown', (e) => {
  if (!(e.ctrlKey || e.metaKey)) return;
  let delta;
  if (e.key === '=' || e.key === '+') delta = 1;
  else if (e.key === '-') delta = -1;
  else if (e.key === '0') delta = 0;
  else return;
  setFontSize(delta === 0 ? TERM_FONT_DEFAULT : clampSize(profile.terminal.font_size) + delta);
});

registerSettingsPane({ id: 'ap', fill: fillAppearance });

// The vault's profile replaces the page's once the vault is open; the server list waits for it
// (group colours come from it).
let vaultProfileLoading = Promise.resolve();

hooks.on('vaultChanged', (state, isCurrent) => {
  renderSyncNote();
  if (state !== 'open') {
    forgetVaultProfile();
    vaultProfileLoading = Promise.resolve();
  } else {
    vaultProfileLoading = loadVaultProfile(isCurrent);
  }
  return vaultProfileLoading;
});

hooks.on('vaultLocking', flushProfileSave);
