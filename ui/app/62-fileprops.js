// The file panel's two dialogs: the properties of one remote entry and the text editor.

const SFTP_EDITOR_CONFIRM_MS = 2600;

const TYPE_KEY = {
  file: 'sftp.props_type_file',
  dir: 'sftp.props_type_dir',
  symlink: 'sftp.props_type_symlink',
  other: 'sftp.props_type_other',
};
const TYPE_PREFIX = { file: '-', dir: 'd', symlink: 'l', other: '?' };

const sftpEditor = { sessionId: null, path: '', original: '', saving: false };
let sftpEditorConfirmTimer = null;

// 2024-03-05 09:07:02 in local time; null for 0 or nothing.
function fmtFullTime(secs) {
  const s = Number(secs) || 0;
  if (!s) return null;
  const d = new Date(s * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} `
    + `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

const present = (v) => v !== null && v !== undefined && v !== '';

// "root (0)", or only the name, or only the id; null when neither is known.
function ownerText(name, id) {
  const hasId = id !== null && id !== undefined;
  if (present(name)) return hasId ? `${name} (${id})` : String(name);
  return hasId ? String(id) : null;
}

// ---- properties ----

function sftpPropsPlaceholder(text, warn) {
  const p = document.createElement('div');
  p.className = warn ? 'sftp-props-msg warn' : 'sftp-props-msg';
  p.textContent = text;
  $('#sftp-props-body').replaceChildren(p);
}

function renderSftpProps(stat) {
  const type = Object.prototype.hasOwnProperty.call(TYPE_KEY, stat.file_type) ? stat.file_type : 'other';
  const rows = [];
  rows.push(['sftp.props_location', joinRemote(sftp.cwd, stat.name)]);
  rows.push(['sftp.props_type', t(TYPE_KEY[type])]);
  if (stat.file_type === 'dir' && stat.dir_count !== null && stat.dir_count !== undefined) {
    rows.push(['sftp.props_dir_count', t('sftp.props_items', stat.dir_count)]);
  }
  const size = Number(stat.size) || 0;
  rows.push(['sftp.props_size', `${fmtBytes(size)}（${size} B）`]);
  let perms = null;
  if (present(stat.permissions) || present(stat.permissions_octal)) {
    perms = (TYPE_PREFIX[stat.file_type] || '-') + (stat.permissions || '')
      + (present(stat.permissions_octal) ? `（0${stat.permissions_octal}）` : '');
  }
  rows.push(['sftp.props_perms', perms]);
  rows.push(['sftp.props_owner', ownerText(stat.user, stat.uid)]);
  rows.push(['sftp.props_group', ownerText(stat.group, stat.gid)]);
  rows.push(['sftp.props_mtime', fmtFullTime(stat.mtime)]);
  rows.push(['sftp.props_atime', fmtFullTime(stat.atime)]);
  if (stat.file_type === 'symlink') rows.push(['sftp.props_link_target', stat.symlink_target]);
  const body = $('#sftp-props-body');
  body.replaceChildren();
  for (const [key, value] of rows) {
    const k = document.createElement('div');
    k.className = 'sftp-props-key';
    k.textContent = t(key);
    const v = document.createElement('div');
    v.className = 'sftp-props-val';
    v.textContent = value === null || value === undefined ? '—' : String(value);
    body.append(k, v);
  }
}

async function sftpShowProps() {
  const entry = sftp.ctxEntry;
  if (!entry || !sftp.sessionId) return;
  $('#sftp-props-name').textContent = entry.name;
  sftpPropsPlaceholder(t('sftp.props_loading'), false);
  $('#modal-sftp-props').classList.remove('hidden');
  try {
    const stat = await invoke('sftp_stat', { sessionId: sftp.sessionId, path: joinRemote(sftp.cwd, entry.name) });
    const now = sftp.ctxEntry;
    if (!now || now.name !== entry.name || now.isDir !== entry.isDir) return;
    renderSftpProps(stat);
  } catch (e) {
    sftpPropsPlaceholder('⚠ ' + errText(e), true);
  }
}

bindModal('#modal-sftp-props');

// ---- text editor ----

const editorText = () => $('#sftp-editor-text');

function setEditorCloseConfirm(on) {
  const btn = $('#sftp-editor-close');
  clearTimeout(sftpEditorConfirmTimer);
  sftpEditorConfirmTimer = null;
  btn.classList.toggle('confirm', on);
  const key = on ? 'sftp_editor.dirty_close' : 'sftp_editor.close';
  btn.setAttribute('data-i18n', key); // a language switch relabels it in its current state
  btn.textContent = t(key);
}

function sftpEditorShown() {
  return !$('#modal-sftp-editor').classList.contains('hidden');
}

function sftpEditorDirty() {
  const ta = editorText();
  const dirty = !ta.readOnly && ta.value !== sftpEditor.original;
  $('#sftp-editor-dirty').classList.toggle('hidden', !(dirty && sftpEditorShown()));
  return dirty;
}

async function sftpEdit(name) {
  const sessionId = sftp.sessionId;
  if (!sessionId) return;
  const path = joinRemote(sftp.cwd, name);
  const ta = editorText();
  ta.value = '';
  ta.readOnly = true;
  $('#sftp-editor-path').textContent = path;
  $('#sftp-editor-dirty').classList.add('hidden');
  setEditorCloseConfirm(false);
  $('#modal-sftp-editor').classList.remove('hidden');
  let reply;
  try {
    reply = await invoke('sftp_read_text', { sessionId, path });
  } catch (e) {
    $('#modal-sftp-editor').classList.add('hidden');
    toast(errText(e), true);
    return;
  }
  sftpEditor.sessionId = sessionId;
  sftpEditor.path = reply.path;
  sftpEditor.original = reply.content;
  ta.value = reply.content;
  ta.readOnly = false;
  $('#sftp-editor-path').textContent = `${reply.path}（${fmtBytes(reply.size)}）`;
  ta.focus();
}

async function sftpEditorSave() {
  const ta = editorText();
  if (ta.readOnly || sftpEditor.saving) return;
  sftpEditor.saving = true;
  const btn = $('#sftp-editor-save');
  btn.disabled = true;
  const content = ta.value;
  try {
    await invoke('sftp_write_text', { sessionId: sftpEditor.sessionId, path: sftpEditor.path, content });
    sftpEditor.original = content; // what was typed meanwhile still counts as unsaved
    sftpEditorDirty();
    toast(t('sftp.saved_remote'));
  } catch (e) {
    toast(errText(e), true);
  } finally {
    sftpEditor.saving = false;
    btn.disabled = false;
  }
}

function sftpEditorTryClose() {
  const btn = $('#sftp-editor-close');
  if (sftpEditorDirty() && !btn.classList.contains('confirm')) {
    setEditorCloseConfirm(true);
    sftpEditorConfirmTimer = setTimeout(() => {
      if (btn.classList.contains('confirm')) setEditorCloseConfirm(false);
    }, SFTP_EDITOR_CONFIRM_MS);
    return;
  }
  $('#modal-sftp-editor').classList.add('hidden');
  setEditorCloseConfirm(false);
  sftpEditorDirty();
}

editorText().addEventListener('input', sftpEditorDirty);
// No page shortcut acts while the user types here; only Ctrl+S / Cmd+S is taken.
editorText().addEventListener('keydown', (e) => {
  e.stopPropagation();
  if ((e.ctrlKey || e.metaKey) && (e.key === 's' || e.key === 'S')) {
    e.preventDefault();
    sftpEditorSave();
  }
});
$('#sftp-editor-save').addEventListener('click', sftpEditorSave);
$('#sftp-editor-close').addEventListener('click', sftpEditorTryClose);
$('#modal-sftp-editor').addEventListener('click', (e) => {
  if (e.target === e.currentTarget) sftpEditorTryClose();
});
