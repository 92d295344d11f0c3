// Transfers of the file panel: upload and download, the progress line, the download-mode dialog
// and its settings pane, and files dropped onto the window (local paths from the shell, or file
// contents handed to the page).

const DL_MODE_KEY = 'sftp-dl-mode';
const DROP_MAX_BYTES = 16 * 1024 * 1024;
const SFTP_PROGRESS_HIDE_MS = 2200;

let dlTarget = null;

// ---- progress line ----

function showSftpProgress(p) {
  $('#sftp-progress').classList.remove('hidden');
  const total = Number(p.total) || 0;
  const done = Number(p.transferred) || 0;
  const pct = total === 0 ? 0 : Math.min(100, Math.round((done / total) * 100));
  const icon = p.direction === 'upload' ? '⬆' : p.direction === 'delete' ? '🗑' : '⬇';
  const failed = p.error !== null && p.error !== undefined;
  // Without a total (a packed download: the server does not say how big the archive gets) there is no
  // share to show: the bytes so far, and a bar that only says work is going on.
  const unknown = total === 0 && p.direction !== 'delete' && !p.done && !failed;
  let measure;
  if (p.direction === 'delete') measure = t('sftp.progress_items', done, total);
  else if (total !== 0) measure = `${fmtBytes(done)} / ${fmtBytes(total)}`;
  else measure = fmtBytes(done);
  let text;
  if (failed) text = `✖ ${p.name}：${p.error}`;
  else if (p.done) text = t(p.direction === 'delete' ? 'sftp.progress_deleted' : 'sftp.progress_done', p.name);
  else if (unknown) text = `${icon} ${p.name}\u3000${measure}`;
  else text = `${icon} ${p.name}\u3000${measure}（${pct}%）`;
  const el = $('#sftp-progress-text');
  el.textContent = text;
  el.classList.toggle('warn', failed);
  const bar = $('#sftp-progress-bar');
  bar.classList.toggle('danger', failed);
  bar.classList.toggle('indeterminate', unknown);
  bar.style.width = unknown ? '' : (failed || (p.done && total === 0) ? 100 : pct) + '%';
}

function hideSftpProgress() {
  $('#sftp-progress').classList.add('hidden');
}

function onSftpProgress(p) {
  if (!p || p.session_id !== sftp.sessionId) return;
  showSftpProgress(p);
  if (!p.done) return;
  const failed = p.error !== null && p.error !== undefined;
  // A failed recursive delete is reported by its command's rejection.
  if (failed && p.direction !== 'delete') toast(`${p.name}：${p.error}`, true);
  if (!failed && (p.direction === 'upload' || p.direction === 'delete')) sftpLoad(sftp.cwd);
  setTimeout(hideSftpProgress, SFTP_PROGRESS_HIDE_MS);
}

listen('sftp-progress', (e) => onSftpProgress(e.payload));

// ---- uploads from the panel ----

async function runSftpUpload(cmd) {
  if (!sftp.sessionId || sftp.uploading) return;
  sftp.uploading = true;
  try {
    const n = await invoke(cmd, { sessionId: sftp.sessionId, remoteDir: sftp.cwd });
    if (!n) hideSftpProgress();
  } catch (e) {
    toast(errText(e), true);
    hideSftpProgress();
  } finally {
    sftp.uploading = false;
  }
}

function sftpUpload() { return runSftpUpload('sftp_upload'); }
function sftpUploadFolder() { return runSftpUpload('sftp_upload_folder'); }

$('#sftp-upload').addEventListener('click', sftpUpload);
$('#sftp-upload-dir').addEventListener('click', sftpUploadFolder);

// ---- downloads ----

async function sftpDownload(name) {
  if (!sftp.sessionId) return;
  try {
    await invoke('sftp_download', { sessionId: sftp.sessionId, remotePath: joinRemote(sftp.cwd, name), fileName: name });
  } catch (e) {
    toast(errText(e), true);
  }
}

function storedDlMode() {
  const v = localStorage.getItem(DL_MODE_KEY);
  return v === 'direct' || v === 'tar' ? v : null;
}

function askDownload() {
  if (!sftp.sessionId) return;
  if (sftp.selected === null) {
    toast(t('sftp.dl_need_select'), true);
    return;
  }
  const entry = sftp.entries.find((e) => e.name === sftp.selected);
  if (!entry) return;
  dlTarget = entry;
  const mode = storedDlMode();
  if (mode) {
    runDownload(mode);
    return;
  }
  $('#dl-mode-name').textContent = entry.name;
  $$('input[name="dl-mode"]').forEach((r) => { r.checked = r.value === 'direct'; });
  $('#dl-mode-remember').checked = false;
  $('#modal-dl-mode').classList.remove('hidden');
}

async function runDownload(mode) {
  const entry = dlTarget;
  const sessionId = sftp.sessionId;
  if (!entry || !sessionId) return;
  const remotePath = joinRemote(sftp.cwd, entry.name);
  try {
    if (mode === 'tar') {
      await invoke('sftp_download_tar', { sessionId, remotePath, name: entry.name });
    } else if (entry.is_dir) {
      const n = await invoke('sftp_download_dir', { sessionId, remotePath, dirName: entry.name });
      if (!n) hideSftpProgress();
    } else {
      await invoke('sftp_download', { sessionId, remotePath, fileName: entry.name });
    }
  } catch (e) {
    toast(errText(e), true);
    hideSftpProgress();
  }
}

bindModal('#modal-dl-mode');
$('#dl-mode-ok').addEventListener('click', () => {
  const picked = $$('input[name="dl-mode"]').find((r) => r.checked);
  const mode = picked ? picked.value : 'direct';
  if ($('#dl-mode-remember').checked) localStorage.setItem(DL_MODE_KEY, mode);
  else localStorage.removeItem(DL_MODE_KEY);
  $('#modal-dl-mode').classList.add('hidden');
  runDownload(mode);
});

// ---- download pane of the settings ----

function fillSettingsDownload() {
  const mode = storedDlMode() || 'ask';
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

registerSettingsPane({ id: 'dl', fill: fillSettingsDownload });

// ---- the drop target ----

// Answers the tab a drop goes to, or null after telling the user why there is none.
function dropTargetTab() {
  const tab = activeSshTab();
  if (!tab) {
    toast(t('sftp.drag_no_conn'), true);
    return null;
  }
  if (termLocked()) {
    toast(t('sftp.drag_locked'), true);
    return null;
  }
  return tab;
}

// Opens the panel on `tab`'s session and waits for its folder; answers whether one is loaded.
async function alignSftpToTab(tab) {
  if (!sftp.open) {
    sftp.open = true;
    $('#btn-sftp').classList.add('on');
  }
  const sid = String(tab.sessionId);
  if (sftp.sessionId !== sid) {
    sftp.sessionId = sid;
    sftp.selected = null;
    sftp.confirmDel = null;
    sftp.cwd = '';
    sftp.parent = null;
    await sftpLoad(sftp.cwdCache.get(sid) || null);
  }
  syncSftp();
  return sftp.cwd !== '';
}

// ---- native drops: local paths from the shell ----

async function nativeDrop(paths) {
  const tab = dropTargetTab();
  if (!tab) return;
  if (!(await alignSftpToTab(tab))) return;
  if (sftp.uploading) return;
  await invoke('sftp_upload_paths', { sessionId: sftp.sessionId, remoteDir: sftp.cwd, localPaths: paths });
}

const dropPaths = (e) => (e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : []);

listen('drag-enter', (e) => {
  const paths = dropPaths(e);
  if (!paths.length) return;
  $('#drag-overlay-text').textContent = t('sftp.drag_overlay', paths.length);
  $('#drag-overlay').classList.remove('hidden');
});
listen('drag-over', () => {});
listen('drag-leave', () => $('#drag-overlay').classList.add('hidden'));
listen('drag-drop', (e) => {
  $('#drag-overlay').classList.add('hidden');
  const paths = dropPaths(e);
  if (!paths.length) return;
  nativeDrop(paths).catch((err) => toast(errText(err), true));
});

// ---- page-side drops: file contents read by the page ----

function dragHasFiles(e) {
  const types = e.dataTransfer ? Array.from(e.dataTransfer.types || []) : [];
  return types.includes('Files');
}

function fileToB64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(bytesToB64(new Uint8Array(reader.result)));
    reader.onerror = () => reject(reader.error || new Error(t('toast.file_read_fail')));
    reader.readAsArrayBuffer(file);
  });
}

const entryFile = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
const readBatch = (reader) => new Promise((resolve, reject) => reader.readEntries(resolve, reject));

async function walkEntries(entries, rel, files, folders) {
  for (const entry of entries) {
    const path = rel ? rel + '/' + entry.name : entry.name;
    if (entry.isFile) {
      files.push([await entryFile(entry), path]);
    } else if (entry.isDirectory) {
      folders.push(path);
      const reader = entry.createReader();
      for (;;) {
        const batch = await readBatch(reader);
        if (!batch.length) break;
        await walkEntries(batch, path, files, folders); // at most 100 a batch
      }
    }
  }
}

async function onHtmlDrop(dt) {
  // The drop's data is gone once the event returns: take the entries now.
  const entries = [];
  for (const item of Array.from(dt.items || [])) {
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
  }
  const flat = Array.from(dt.files || []);
  const files = [];
  const folders = [];
  if (!entries.length) {
    if (!flat.length) return;
    for (const f of flat) files.push([f, f.name]);
  } else {
    await walkEntries(entries, '', files, folders);
  }
  await uploadDroppedFiles(files, folders);
}

async function uploadDroppedFiles(files, folders) {
  const tab = dropTargetTab();
  if (!tab) return;
  if (!files.length && !folders.length) return;
  if (!(await alignSftpToTab(tab))) return;
  if (sftp.uploading) return;
  sftp.uploading = true;
  try {
    const sessionId = sftp.sessionId;
    const remoteDir = sftp.cwd;
    for (const rel of folders) {
      await invoke('sftp_mkdir', { sessionId, path: joinRemote(remoteDir, rel) }).catch(() => {});
    }
    let ok = 0;
    for (let i = 0; i < files.length; i++) {
      const [file, rel] = files[i];
      const name = files.length > 1 || rel.includes('/') ? `[${i + 1}/${files.length}] ${rel}` : rel;
      if (file.size > DROP_MAX_BYTES) {
        showSftpProgress({ name, direction: 'upload', transferred: 0, total: 0, done: true,
          error: t('sftp.file_too_large', fmtBytes(DROP_MAX_BYTES)) });
        continue;
      }
      try {
        const b64 = await fileToB64(file);
        await invoke('sftp_upload_bytes', { sessionId, remoteDir, relPath: rel, b64 });
        ok++;
      } catch (e) {
        showSftpProgress({ name, direction: 'upload', transferred: 0, total: 0, done: true, error: errText(e) });
      }
    }
    if (ok > 0 || folders.length) sftpLoad(sftp.cwd);
    setTimeout(hideSftpProgress, SFTP_PROGRESS_HIDE_MS);
  } finally {
    sftp.uploading = false;
  }
}

['dragenter', 'dragover'].forEach((type) => {
  window.addEventListener(type, (e) => { if (dragHasFiles(e)) e.preventDefault(); }, true);
});
window.addEventListener('drop', (e) => {
  if (!dragHasFiles(e)) return;
  e.preventDefault();
  e.stopPropagation();
  onHtmlDrop(e.dataTransfer).catch((err) => toast(errText(err), true));
}, true);
