// AI assistant: the settings pane, the completion palette (Ctrl+Space), the explanation popup
// (Ctrl+Shift+E) and their two topbar buttons.

const aiPalette = { open: false, result: null }; // result: { text, tab, sessionId } of the last suggestion
// null until the first successful load, then whether the saved settings count as configured.
let aiConfigured = null;
// Only the newest request may fill the palette: an older answer arriving late is dropped.
let aiCompleteSeq = 0;

// ---- markup (built here, so the frame's files name nothing of the assistant) ----

function aiEl(tag, props = {}, children = []) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'i18n') {
      el.setAttribute('data-i18n', v);
      el.textContent = t(v);
    } else if (k === 'i18nPh') {
      el.setAttribute('data-i18n-placeholder', v);
      el.placeholder = t(v);
    } else if (k === 'i18nTitle') {
      el.setAttribute('data-i18n-title', v);
      el.title = t(v);
    } else if (k === 'text') {
      el.textContent = v;
    } else {
      el.setAttribute(k, v);
    }
  }
  el.append(...children);
  return el;
}

function aiField(id, labelKey, input) {
  return aiEl('div', { class: 'field grow' }, [aiEl('label', { class: 'field-label', for: id, i18n: labelKey }), input]);
}

function renderAiPane(pane) {
  const provider = aiEl('select', { id: 'ai-provider' }, [
    aiEl('option', { value: 'disabled', i18n: 'ai.provider_disabled' }),
    aiEl('option', { value: 'openai', i18n: 'ai.provider_openai' }),
    aiEl('option', { value: 'ollama', i18n: 'ai.provider_ollama' }),
  ]);
  const text = (id, ph) => aiEl('input', { id, type: 'text', autocomplete: 'off', spellcheck: 'false', i18nPh: ph });
  const key = aiEl('div', { class: 'pass-wrap' }, [
    aiEl('input', { id: 'ai-api-key', type: 'password', autocomplete: 'off', spellcheck: 'false', i18nPh: 'ai.api_key_ph' }),
    aiEl('button', { type: 'button', class: 'pass-eye', tabindex: '-1', i18nTitle: 'vault.eye_title', text: '👁' }),
  ]);
  const prompt = aiEl('textarea', { id: 'ai-system-prompt', spellcheck: 'false', i18nPh: 'ai.system_prompt_ph' });
  pane.replaceChildren(
    aiEl('label', { class: 'field-label', i18n: 'ai.settings_section' }),
    aiEl('p', { class: 'muted tiny', i18n: 'ai.settings_hint' }),
    aiField('ai-provider', 'ai.provider_label', provider),
    aiEl('div', { id: 'ai-fields' }, [
      aiEl('div', { class: 'row' }, [
        aiField('ai-base-url', 'ai.base_url_label', text('ai-base-url', 'ai.base_url_ph')),
        aiField('ai-model', 'ai.model_label', text('ai-model', 'ai.model_ph')),
      ]),
      aiField('ai-api-key', 'ai.api_key_label', key),
      aiField('ai-system-prompt', 'ai.system_prompt_label', prompt),
    ]),
    aiEl('div', { id: 'ai-status', class: 'ai-status' }),
    aiEl('button', { id: 'btn-ai-test', type: 'button', class: 'btn block', i18n: 'ai.test_btn' }),
    aiEl('button', { id: 'btn-ai-save', type: 'button', class: 'btn primary block', i18n: 'ai.save_btn' }),
  );
}

// The palette and the popup: filled into their places in the markup, or added to the body.
function aiLayer(id, cls, children) {
  let el = document.getElementById(id);
  if (!el) {
    el = aiEl('div', { id, class: cls + ' hidden' });
    document.body.append(el);
  }
  el.replaceChildren(...children);
  return el;
}

function renderAiLayers() {
  const kbd = (k) => aiEl('kbd', { text: k });
  aiLayer('ai-palette', 'ai-palette', [
    aiEl('div', { class: 'ai-head' }, [
      aiEl('span', { class: 'ai-title', i18n: 'ai.palette_title' }),
      aiEl('span', { id: 'ai-palette-status', class: 'ai-palette-status' }),
    ]),
    aiEl('div', { id: 'ai-palette-body', class: 'ai-palette-body' }),
    aiEl('div', { class: 'ai-hints' }, [
      kbd('Ctrl+Space'), aiEl('span', { i18n: 'ai.palette_hint_toggle' }),
      kbd('Esc'), aiEl('span', { i18n: 'ai.palette_hint_close' }),
      kbd('Tab'), aiEl('span', { i18n: 'ai.palette_hint_insert' }),
    ]),
  ]);
  aiLayer('ai-explain-popup', 'ai-explain-popup', [
    aiEl('div', { class: 'ai-head' }, [
      aiEl('span', { class: 'ai-title', i18n: 'ai.explain_title' }),
      aiEl('button', { id: 'ai-explain-close', type: 'button', class: 'ai-close', i18nTitle: 'ai.close_title', text: '✕' }),
    ]),
    aiEl('div', { id: 'ai-explain-body', class: 'ai-explain-body' }),
    aiEl('div', { class: 'ai-actions' }, [
      aiEl('button', { id: 'ai-explain-copy', type: 'button', class: 'btn', i18n: 'ai.explain_copy' }),
    ]),
  ]);
}

registerSettingsPane({ id: 'ai', titleKey: 'settings.tab_ai', before: 'proxy', render: renderAiPane });
if (!$('#ai-provider')) renderAiPane($('#pane-ai'));
renderAiLayers();

const aiCompleteBtn = $('#btn-ai-complete') || addTopbarButton({
  id: 'btn-ai-complete', labelKey: 'topbar.ai_complete', titleKey: 'topbar.ai_complete_title', before: 'btn-monitor',
});
const aiExplainBtn = $('#btn-ai-explain') || addTopbarButton({
  id: 'btn-ai-explain', labelKey: 'topbar.ai_explain', titleKey: 'topbar.ai_explain_title', before: 'btn-monitor',
});
aiCompleteBtn.classList.add('hidden');
aiExplainBtn.classList.add('hidden');

// ---- settings pane ----

function aiCountsAsConfigured(cfg) {
  const type = cfg.provider_type || 'disabled';
  return type !== 'disabled' && (!!cfg.api_key || type === 'ollama');
}

function syncAiButtons(cfg) {
  aiConfigured = aiCountsAsConfigured(cfg);
  aiCompleteBtn.classList.toggle('hidden', !aiConfigured);
  aiExplainBtn.classList.toggle('hidden', !aiConfigured);
}

// The fields keep their values while disabled, and a save sends them.
function updateAiFieldsVisibility() {
  const off = $('#ai-provider').value === 'disabled';
  const fields = $('#ai-fields');
  fields.style.opacity = off ? '0.4' : '1';
  fields.style.pointerEvents = off ? 'none' : '';
}

// A load answers late on a busy machine: only the newest one is shown, and what the user typed into the
// pane while it was on its way is not overwritten.
let aiLoadSeq = 0;
let aiPaneEdits = 0;
$('#pane-ai').addEventListener('input', () => { aiPaneEdits++; });

async function loadAiConfig() {
  const seq = ++aiLoadSeq;
  const edits = aiPaneEdits;
  let cfg;
  try {
    cfg = await invoke('ai_config_get');
  } catch (_) {
    return; // the pane and the buttons keep what they showed
  }
  if (!cfg || typeof cfg !== 'object' || seq !== aiLoadSeq) return;
  syncAiButtons(cfg);
  if (edits !== aiPaneEdits) return;
  $('#ai-provider').value = cfg.provider_type || 'disabled';
  $('#ai-base-url').value = cfg.base_url || '';
  $('#ai-model').value = cfg.model || '';
  $('#ai-api-key').value = cfg.api_key || '';
  $('#ai-system-prompt').value = cfg.system_prompt ?? '';
  updateAiFieldsVisibility();
}

function readAiPane() {
  return {
    provider_type: $('#ai-provider').value,
    base_url: $('#ai-base-url').value.trim(),
    api_key: $('#ai-api-key').value.trim(),
    model: $('#ai-model').value.trim(),
    system_prompt: $('#ai-system-prompt').value.trim(),
  };
}

function setAiStatus(text, cls) {
  const el = $('#ai-status');
  el.textContent = text;
  el.classList.toggle('ok', cls === 'ok');
  el.classList.toggle('err', cls === 'err');
}

$('#ai-provider').addEventListener('change', updateAiFieldsVisibility);

$('#btn-ai-save').addEventListener('click', async () => {
  try {
    await invoke('ai_config_set', { config: readAiPane() });
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  toast(t('ai.saved'));
  loadAiConfig();
});

// Tests the settings saved in memory, not the form: one real request to the service, whose failure text
// is shown as it comes.
$('#btn-ai-test').addEventListener('click', async () => {
  setAiStatus(t('ai.testing'), null);
  try {
    const s = await invoke('ai_status');
    if (!s || !s.enabled) {
      setAiStatus(t('ai.status_disabled'), 'err');
      return;
    }
    const r = await invoke('ai_test_connection');
    setAiStatus(t('ai.status_ok', r.provider, r.model || '?'), 'ok');
  } catch (e) {
    setAiStatus(errText(e), 'err');
  }
});

hooks.on('startup', () => { loadAiConfig(); });
hooks.on('settingsPaneShown', (pane) => { if (pane === 'ai') return loadAiConfig(); });

// ---- the target terminal ----

function activePtyTab() {
  const tab = activeTab === null ? null : tabs.get(activeTab);
  return tab && tab.kind === 'pty' && tab.sessionId !== null && tab.sessionId !== undefined ? tab : null;
}

function aiTarget() {
  return activeSshTab() || activePtyTab();
}

// The row the cursor is on, the prompt included, trailing blanks kept.
function getCurrentLineEdit(tab) {
  try {
    const buf = tab.term.buffer.active;
    const line = buf.getLine(buf.baseY + buf.cursorY);
    return line ? line.translateToString(false) : '';
  } catch (_) {
    return '';
  }
}

// ---- palette ----

function setAiBody(el, text, style) {
  el.textContent = text;
  el.classList.toggle('loading', style === 'loading');
  el.classList.toggle('error', style === 'error');
  el.classList.toggle('result', style === 'result');
}

function setAiPaletteOpen(open) {
  aiPalette.open = open;
  $('#ai-palette').classList.toggle('hidden', !open);
}

function toggleAiPalette() {
  setAiPaletteOpen(!aiPalette.open);
  if (aiPalette.open) requestAiComplete();
}

// A suggestion belongs to the session it was made for; a new request or a failure drops it.
async function requestAiComplete() {
  const body = $('#ai-palette-body');
  const status = $('#ai-palette-status');
  const seq = ++aiCompleteSeq;
  aiPalette.result = null;
  setAiBody(body, t('ai.loading'), 'loading');
  status.textContent = '';
  const tab = aiTarget();
  if (!tab) {
    setAiBody(body, t('ai.no_session'), 'error');
    return;
  }
  const sessionId = String(tab.sessionId);
  try {
    const text = await invoke('ai_complete', { sessionId, command: getCurrentLineEdit(tab), shellType: null });
    if (seq !== aiCompleteSeq) return;
    aiPalette.result = { text: String(text ?? ''), tab, sessionId };
    setAiBody(body, aiPalette.result.text, 'result');
    status.textContent = t('ai.ready');
  } catch (e) {
    if (seq !== aiCompleteSeq) return;
    setAiBody(body, errText(e), 'error');
    status.textContent = '';
  }
}

// Only the first line goes in, without any control character, and never a line end: a suggestion
// can neither run unreviewed nor drive the terminal with escape sequences.
function safeSuggestionLine(text) {
  const first = String(text).split(/[\r\n\u0085\u2028\u2029]/)[0];
  return first.replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim();
}

function insertAiResult() {
  const tab = aiTarget();
  const r = aiPalette.result;
  if (!tab || !r) return;
  if (r.tab !== tab || r.sessionId !== String(tab.sessionId)) return; // made for another session
  const line = safeSuggestionLine(r.text);
  if (line) tab.term.paste(line);
  setAiPaletteOpen(false);
}

// ---- explanation popup ----

async function showAiExplain() {
  const body = $('#ai-explain-body');
  $('#ai-explain-popup').classList.remove('hidden');
  setAiBody(body, t('ai.loading'), 'loading');
  const tab = aiTarget();
  if (!tab) {
    setAiBody(body, t('ai.no_session'), 'error');
    return;
  }
  try {
    const text = await invoke('ai_explain', { sessionId: String(tab.sessionId), shellType: null });
    setAiBody(body, String(text ?? ''), 'result');
  } catch (e) {
    setAiBody(body, errText(e), 'error');
  }
}

$('#ai-explain-close').addEventListener('click', () => $('#ai-explain-popup').classList.add('hidden'));
$('#ai-explain-copy').addEventListener('click', async () => {
  let ok = false;
  try { ok = await writeClipboard($('#ai-explain-body').textContent); } catch (_) { ok = false; }
  if (ok) toast(t('ai.copied'));
});

aiCompleteBtn.addEventListener('click', toggleAiPalette);
aiExplainBtn.addEventListener('click', showAiExplain);

// ---- keys: window-wide, before the terminal view sees them ----

window.addEventListener('keydown', (e) => {
  // Typing in a field (the remote file editor, a search box, a settings field) is not for the assistant.
  if (textFieldTarget(e.target)) return;
  const take = () => {
    e.preventDefault();
    e.stopPropagation();
  };
  if (e.ctrlKey && e.code === 'Space') {
    if (aiConfigured === false) return;
    take();
    toggleAiPalette();
  } else if (e.ctrlKey && e.shiftKey && (e.key === 'e' || e.key === 'E')) {
    if (aiConfigured === false) return;
    take();
    showAiExplain();
  } else if (aiPalette.open && e.key === 'Escape') {
    take();
    setAiPaletteOpen(false);
  } else if (aiPalette.open && e.key === 'Tab' && aiPalette.result) {
    take();
    insertAiResult();
  }
}, true);
