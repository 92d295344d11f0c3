// The file panel against a real sshd: browsing, folder work, transfers, the dialogs and the silent
// reconnection. The sshd runs on this machine, so the remote files are local folders (given to its login)
// the test can set up and check directly.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost, launch, openPage, artifactPath, WAIT_MS } = require('./harness');
const { loadPage } = require('./pagelib');
const { startSshd } = require('./sshd');
const { until, recordToasts } = require('./vaultpage');

const ZH = loadPage().I18N_PACKS['zh-CN'];
const MASTER = 'files-pass-1';
// Runs script if the page ever puts a name into markup.
const MARKUP_NAME = '<img src=x onerror=window.__x=1>';

let host;
let sshd;
let browser;
let work;

async function hostPost(route, body) {
  const r = await fetch(`${host.url}${route}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

async function hostInvoke(cmd, args) {
  const body = await hostPost(`/invoke/${cmd}`, args || {});
  if (!body.ok) throw new Error(`${cmd}: ${JSON.stringify(body.error)}`);
  return body.value;
}

// The file-server processes below the sshd this test started (found through /proc, killed by id). The
// server runs the in-process sftp, which serves each session from a child sshd with no children of its
// own; the login shells of terminal sessions are other children.
function sftpServersOfOurSshd() {
  const root = Number(fs.readFileSync(path.join(sshd.dir, 'sshd.pid'), 'utf8').trim());
  const procs = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      procs.set(Number(d), { ppid, comm: fs.readFileSync(`/proc/${d}/comm`, 'utf8').trim() });
    } catch (_) { /* gone meanwhile */ }
  }
  const below = (pid) => {
    for (let p = pid, n = 0; p > 1 && n < 64; p = (procs.get(p) || { ppid: 0 }).ppid, n++) if (p === root) return true;
    return false;
  };
  const parents = new Set([...procs.values()].map((v) => v.ppid));
  const isServer = (pid, v) => v.comm === 'sftp-server' || (v.comm === 'sshd' && !parents.has(pid) && pid !== root);
  return [...procs].filter(([pid, v]) => isServer(pid, v) && below(pid)).map(([pid]) => pid);
}

async function typeLine(page, text) {
  await page.evaluate(() => tabs.get(activeTab).term.focus());
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

const answerDialog = (answer) => hostPost('/testhost/dialog', answer);
const shellEvent = (event, payload) => hostPost('/testhost/event', { event, payload });

test.before(async () => {
  process.env.SHELL = '/bin/sh';
  work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-files-')));
  sshd = await startSshd();
  sshd.handOver(work);
  host = await startHost();
  browser = await launch();
  await hostInvoke('vault_create', { master: MASTER });
  await hostInvoke('vault_add', {
    label: 'files-sshd', host: '127.0.0.1', port: sshd.port, username: sshd.user, authKind: 'key',
    secret: sshd.clientKey, passphrase: null, group: null, tags: null, proxy: null,
  });
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (sshd) await sshd.stop();
  if (work) {
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// A fresh folder under the work folder, filled from { name: text | null (folder) }.
function fixture(name, files) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(dir, rel);
    if (text === null) fs.mkdirSync(p, { recursive: true });
    else {
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, text);
    }
  }
  sshd.handOver(dir);
  return dir;
}

async function withPanel(fn, storage = {}) {
  const { page, context, errors } = await openPage(browser, host, {
    storage: { 'corvane-auto-lock-minutes': '0', 'st-auto-monitor': '0', ...storage },
  });
  try {
    await recordToasts(page);
    await page.waitForSelector('.srv-row');
    await page.click('.srv-row');
    await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh' && t.sessionId; });
    await page.click('#btn-sftp');
    await page.waitForFunction(() => (sftp.cwd !== '' && !sftp.loading) || $('#sftp-list .sftp-msg.warn'));
    assert.equal(await page.$eval('#sftp-list', (el) => (el.querySelector('.sftp-msg.warn') ? el.textContent : '')), '', 'the first listing');
    await fn(page);
    assert.equal(await page.evaluate(() => window.__x), undefined, 'no name ran as markup');
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

async function gotoDir(page, dir, canonical = dir) {
  await page.fill('#sftp-path', dir);
  await page.press('#sftp-path', 'Enter');
  await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, canonical);
}

const rowNames = (page) => page.$$eval('#sftp-list .sftp-row[data-name]', (els) => els.map((el) => el.querySelector('.sftp-name').textContent));
const rowSel = (name) => `#sftp-list .sftp-row[data-name="${name.replace(/["\\]/g, '\\$&')}"]`;
const toastsSince = (page) => page.evaluate(() => window.__toasts.splice(0));

// Opens the row's menu and picks an item.
// A listing refresh that lands on the right-click (a transfer just ended) may close the menu: the user's
// second right-click is tried.
async function ctxPick(page, row, key) {
  const item = `#ctx-menu:not(.hidden) .ctx-item:text-is("${ZH[key]}")`;
  for (let tries = 1; ; tries++) {
    await page.click(row + ' .sftp-name', { button: 'right' });
    try {
      await page.click(item, { timeout: 15000 });
      return;
    } catch (e) {
      if (tries === 3) throw e;
    }
  }
}

async function nodeUntil(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function waitToast(page, want, isError) {
  const seen = await until(page, ([w]) => window.__toasts.find(([m]) => m.includes(w)), [want], `toast ${want}`);
  if (isError !== undefined) assert.equal(seen[1], isError, `error flag of "${seen[0]}"`);
  await page.evaluate(() => window.__toasts.splice(0));
  return seen[0];
}

// Every text the progress line shows, so a quick transfer's lines are not missed by a poll.
async function recordProgress(page) {
  await page.evaluate(() => {
    window.__progress = [];
    const real = window.showSftpProgress;
    window.showSftpProgress = (p) => {
      real(p);
      window.__progress.push([$('#sftp-progress-text').textContent, $('#sftp-progress-text').classList.contains('warn')]);
    };
  });
}

async function waitProgress(page, re) {
  try {
    return await until(page, ([src]) => (window.__progress || []).find(([text]) => new RegExp(src).test(text)), [re.source], `progress ${re}`);
  } catch (e) {
    const seen = await page.evaluate(() => JSON.stringify({ progress: window.__progress, toasts: window.__toasts }));
    throw new Error(`${e.message}; seen ${seen}`);
  }
}

test('browsing: login folder, path bar, crumbs, history, sort, filter, hidden files, names as text', async () => {
  const dir = fixture('browse', {
    alpha: null, 'beta/inner.txt': 'x', 'small.txt': '1', 'large.bin': 'x'.repeat(5000), 'mid.log': 'x'.repeat(300),
    '.bashrc': 'h', [MARKUP_NAME]: 'markup',
  });
  await withPanel(async (page) => {
    assert.equal(await page.evaluate(() => sftp.cwd), fs.realpathSync(sshd.home), 'starts in the login folder');
    assert.equal(await page.$eval('#sftp-target', (el) => el.textContent), 'files-sshd');
    assert.deepEqual(await page.evaluate(() => [0, 1023, 1536, 1048576, 200000, DROP_MAX_BYTES].map(fmtBytes).concat(fmtKb(102400))),
      ['0B', '1023B', '1.5KB', '1.0MB', '195KB', '16.0MB', '100MB']);

    await gotoDir(page, dir + '/.', dir); // the canonical form comes back
    assert.equal(await page.evaluate(() => sftp.cwd), dir);
    assert.equal(await page.inputValue('#sftp-path'), dir);
    assert.deepEqual(await rowNames(page), ['alpha', 'beta', MARKUP_NAME, 'large.bin', 'mid.log', 'small.txt']);
    assert.equal(await page.textContent('#sftp-status-count'), ZH['sftp.status_count'].replace('{0}', 7).replace('{1}', 2).replace('{2}', 5)
      + ZH['sftp.status_filtered'].replace('{0}', 6));
    const crumbs = await page.$$eval('#sftp-crumbs .sftp-crumb', (els) => els.map((el) => el.textContent));
    assert.deepEqual(crumbs, ['/', ...dir.split('/').filter((p) => p)]);

    await page.check('#sftp-show-hidden');
    assert.ok((await rowNames(page)).includes('.bashrc'));
    await page.uncheck('#sftp-show-hidden');

    // Sorting by size, descending: folders stay first, then the largest file.
    await page.click('.sftp-cols [data-sort="size"]');
    await page.click('.sftp-cols [data-sort="size"]');
    const bySize = await rowNames(page);
    assert.deepEqual(new Set(bySize.slice(0, 2)), new Set(['alpha', 'beta']));
    assert.deepEqual(bySize.slice(2), ['large.bin', 'mid.log', MARKUP_NAME, 'small.txt']);
    assert.equal(await page.$eval('.sftp-cols [data-sort="size"]', (el) => el.className), 'sftp-col sort-active sort-desc');
    await page.fill('#sftp-filter', 'LOG');
    assert.deepEqual(await rowNames(page), ['mid.log']);
    await page.fill('#sftp-filter', 'zzz');
    assert.equal(await page.textContent('#sftp-list'), ZH['sftp.no_match']);
    await page.fill('#sftp-filter', '');

    // Folders open on a double click; back and forward walk the history without adding to it.
    await page.dblclick(rowSel('beta') + ' .sftp-name');
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, dir + '/beta');
    assert.deepEqual(await rowNames(page), ['inner.txt']);
    await page.click('#sftp-back');
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, dir);
    assert.equal(await page.$eval('#sftp-forward', (el) => el.classList.contains('disabled')), false);
    await page.click('#sftp-forward');
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, dir + '/beta');
    await page.click('#sftp-up');
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, dir);
    assert.equal(await page.$eval('#sftp-forward', (el) => el.classList.contains('disabled')), true, 'a new visit cuts the forward side');
    await page.click(`#sftp-crumbs .sftp-crumb:nth-last-child(3)`);
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, path.dirname(dir));

    // A missing folder is shown as a warning, not retried.
    await page.fill('#sftp-path', dir + '/nope');
    await page.press('#sftp-path', 'Enter');
    await page.waitForFunction(() => !sftp.loading && document.querySelector('#sftp-list .sftp-msg.warn'));
    assert.equal(await page.textContent('#sftp-status-count'), ZH['sftp.status_empty']);
    assert.deepEqual((await toastsSince(page)).filter(([m]) => m === ZH['sftp.reconnecting']), []);

    // The markup name is text in the list, the menu, the properties and the editor.
    await gotoDir(page, dir);
    assert.equal(await page.$eval(rowSel(MARKUP_NAME) + ' .sftp-name', (el) => el.title), MARKUP_NAME);
    await page.click(rowSel(MARKUP_NAME) + ' .sftp-name', { button: 'right' });
    const items = await page.$$eval('#ctx-menu .ctx-item', (els) => els.map((el) => el.textContent));
    assert.deepEqual(items, ['sftp.ctx_edit', 'sftp.ctx_download', 'sftp.ctx_delete', 'sftp.ctx_props', 'sftp.ctx_refresh',
      'sftp.ctx_mkdir', 'sftp.ctx_upload', 'sftp.ctx_upload_dir'].map((k) => ZH[k]));
    await page.click(`#ctx-menu .ctx-item:text-is("${ZH['sftp.ctx_props']}")`);
    await page.waitForSelector('#sftp-props-body .sftp-props-val');
    assert.equal(await page.textContent('#sftp-props-name'), MARKUP_NAME);
    const props = await page.$$eval('#sftp-props-body > div', (els) => els.map((el) => el.textContent));
    assert.deepEqual(props.slice(0, 6), [ZH['sftp.props_location'], `${dir}/${MARKUP_NAME}`, ZH['sftp.props_type'], ZH['sftp.props_type_file'],
      ZH['sftp.props_size'], '6B（6 B）']);
    assert.match(props[7], /^-rw-.*（0\d{3}）$/);
    await page.click('#modal-sftp-props .modal-close');
    await page.click(rowSel(MARKUP_NAME) + ' [data-act="edit"]', { force: true });
    await page.waitForFunction(() => !$('#sftp-editor-text').readOnly);
    assert.equal(await page.inputValue('#sftp-editor-text'), 'markup');
    assert.equal(await page.textContent('#sftp-editor-path'), `${dir}/${MARKUP_NAME}（6B）`);
    await page.click('#sftp-editor-close');
    assert.equal(await page.$eval('#modal-sftp-editor', (el) => el.classList.contains('hidden')), true, 'a clean editor closes at once');
    await page.screenshot({ path: artifactPath('files-browse.png') });
  });
});

test('new folder, rename and the two-step delete', async () => {
  const dir = fixture('edit', { 'old.txt': 'o', 'tree/sub/deep.txt': 'd' });
  await withPanel(async (page) => {
    await gotoDir(page, dir);
    await page.click('#sftp-mkdir');
    await page.fill('.sftp-newdir input', 'made');
    await page.press('.sftp-newdir input', 'Enter');
    await page.waitForFunction(() => !sftp.loading && sftp.entries.some((e) => e.name === 'made'));
    assert.ok(fs.statSync(path.join(dir, 'made')).isDirectory());

    // Escape sends nothing; Enter renames.
    await page.click(rowSel('old.txt') + ' [data-act="rename"]', { force: true });
    await page.fill(rowSel('old.txt') + ' input', 'other.txt');
    await page.press(rowSel('old.txt') + ' input', 'Escape');
    assert.ok(fs.existsSync(path.join(dir, 'old.txt')));
    await page.click(rowSel('old.txt') + ' [data-act="rename"]', { force: true });
    await page.fill(rowSel('old.txt') + ' input', 'new name.txt');
    await page.press(rowSel('old.txt') + ' input', 'Enter');
    await page.waitForFunction(() => !sftp.loading && sftp.entries.some((e) => e.name === 'new name.txt'));
    assert.equal(fs.readFileSync(path.join(dir, 'new name.txt'), 'utf8'), 'o');

    // A folder's first click asks; the second deletes everything below it.
    await page.evaluate(() => {
      const real = window.corvane.invoke;
      window.__lists = 0;
      window.corvane.invoke = (cmd, args) => { if (cmd === 'sftp_list') window.__lists++; return real.call(window.corvane, cmd, args); };
    });
    // The asking lasts a few seconds: each click and what it shows are taken in one go, so a slow machine
    // cannot let it lapse in between.
    const del = rowSel('tree') + ' [data-act="delete"]';
    const asked = await page.$eval(del, (el, sel) => { el.click(); return document.querySelector(sel).textContent; }, del);
    assert.equal(asked, ZH['sftp.confirm_delete']);
    assert.ok(fs.existsSync(path.join(dir, 'tree/sub/deep.txt')), 'one click deletes nothing');
    await page.$eval(del, (el) => el.click());
    await waitToast(page, ZH['sftp.del_confirm'].replace('{0}', 'tree'), false);
    await page.waitForFunction(() => !sftp.loading && !sftp.entries.some((e) => e.name === 'tree'));
    assert.equal(fs.existsSync(path.join(dir, 'tree')), false);

    // A file through the menu, after the native confirmation.
    page.once('dialog', (d) => d.accept());
    await ctxPick(page, rowSel('new name.txt'), 'sftp.ctx_delete');
    await page.waitForFunction(() => !sftp.loading && !sftp.entries.some((e) => e.name === 'new name.txt'));
    assert.equal(fs.existsSync(path.join(dir, 'new name.txt')), false);
    assert.equal(await page.evaluate(() => window.__lists), 2, 'each delete lists the folder once');
    // The reloads after each change are no steps back.
    const steps = await page.evaluate(() => sftp.history.slice(0, sftp.historyIdx + 1).map((h) => h.cwd));
    assert.equal(steps.at(-1), dir);
    assert.notEqual(steps.at(-2), dir);
  });
});

test('uploads by dialog, native drop and page drop; downloads in each mode; a refused transfer ends in failure', async () => {
  const dir = fixture('xfer', { 'folder/a.txt': 'A', 'folder/b/c.txt': 'C', 'get.txt': 'download me', [MARKUP_NAME]: 'm' });
  const local = fixture('local', { 'up1.txt': 'one', 'drop1.txt': 'd1', 'drop2.txt': 'd2', 'drop3.txt': 'd3' });
  const saveDir = fixture('saved', {});
  await withPanel(async (page) => {
    await recordProgress(page);
    await gotoDir(page, dir);

    // Upload through the file dialog.
    await answerDialog([path.join(local, 'up1.txt')]);
    await page.click('#sftp-upload');
    await waitProgress(page, new RegExp(ZH['sftp.progress_done'].replace('{0}', 'up1.txt').replace(/[.*+?^$()]/g, '\\$&')));
    await page.waitForFunction(() => sftp.entries.some((e) => e.name === 'up1.txt'));
    assert.equal(fs.readFileSync(path.join(dir, 'up1.txt'), 'utf8'), 'one');

    // Native drag and drop: the overlay counts the paths, the drop uploads them.
    const drops = ['drop1.txt', 'drop2.txt', 'drop3.txt'].map((n) => path.join(local, n));
    await shellEvent('drag-enter', { paths: drops });
    await page.waitForFunction(() => !$('#drag-overlay').classList.contains('hidden'));
    assert.equal(await page.textContent('#drag-overlay-text'), ZH['sftp.drag_overlay'].replace('{0}', 3));
    await shellEvent('drag-drop', { paths: drops });
    await page.waitForFunction(() => ['drop1.txt', 'drop2.txt', 'drop3.txt'].every((n) => sftp.entries.some((e) => e.name === n)));
    assert.equal(await page.$eval('#drag-overlay', (el) => el.classList.contains('hidden')), true);
    assert.equal(fs.readFileSync(path.join(dir, 'drop3.txt'), 'utf8'), 'd3');

    // A page-side drop sends bytes; a file over 16 MiB is refused on the progress line.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['page bytes'], 'paged.txt'));
      dt.items.add(new File([new Uint8Array(16 * 1024 * 1024 + 1)], 'huge.bin'));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await waitProgress(page, /huge\.bin：超过 16\.0MB/);
    await page.waitForFunction(() => sftp.entries.some((e) => e.name === 'paged.txt'));
    assert.equal(fs.readFileSync(path.join(dir, 'paged.txt'), 'utf8'), 'page bytes');
    assert.equal(fs.existsSync(path.join(dir, 'huge.bin')), false);

    // Downloads: the dialog opens with "direct" and no "remember"; a file goes straight to disk.
    await ctxPick(page, rowSel('get.txt'), 'sftp.ctx_download');
    await page.waitForSelector('#modal-dl-mode:not(.hidden)');
    assert.equal(await page.textContent('#dl-mode-name'), 'get.txt');
    assert.equal(await page.$eval('input[name="dl-mode"][value="direct"]', (el) => el.checked), true);
    assert.equal(await page.$eval('#dl-mode-remember', (el) => el.checked), false);
    await answerDialog(path.join(saveDir, 'got.txt'));
    await page.click('#dl-mode-ok');
    await waitProgress(page, /✓ get\.txt/);
    assert.equal(fs.readFileSync(path.join(saveDir, 'got.txt'), 'utf8'), 'download me');

    // A folder, directly: a local folder of the same name.
    await ctxPick(page, rowSel('folder'), 'sftp.ctx_download');
    await answerDialog(saveDir);
    await page.click('#dl-mode-ok');
    // The file shows up before its bytes: the wait is for the last file complete.
    await nodeUntil(() => fs.existsSync(path.join(saveDir, 'folder/b/c.txt'))
      && fs.readFileSync(path.join(saveDir, 'folder/b/c.txt'), 'utf8') === 'C', 'the folder download');

    // Packed, remembered: the next download asks no more.
    await ctxPick(page, rowSel('folder'), 'sftp.ctx_download');
    await page.check('input[name="dl-mode"][value="tar"]');
    await page.check('#dl-mode-remember');
    await answerDialog(path.join(saveDir, 'folder.tar.gz'));
    await page.click('#dl-mode-ok');
    await waitProgress(page, /✓ folder\.tar\.gz/);
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-dl-mode')), 'tar');
    assert.ok(fs.statSync(path.join(saveDir, 'folder.tar.gz')).size > 0);
    await answerDialog(path.join(saveDir, 'markup.tar.gz'));
    await ctxPick(page, rowSel(MARKUP_NAME), 'sftp.ctx_download');
    await waitProgress(page, /✓ <img src=x onerror=window\.__x=1>\.tar\.gz/);
    assert.equal(await page.$eval('#modal-dl-mode', (el) => el.classList.contains('hidden')), true);
    assert.ok(fs.statSync(path.join(saveDir, 'markup.tar.gz')).size > 0);
    // "Ask" in the settings pane brings the dialog back.
    await page.evaluate(() => openSettings('dl'));
    assert.equal(await page.$eval('input[name="st-dl"][value="tar"]', (el) => el.checked), true);
    await page.check('input[name="st-dl"][value="ask"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-dl-mode')), null);
    await page.click('#modal-settings .modal-foot .modal-close');
    await page.waitForSelector('#modal-settings.hidden', { state: 'attached' });
    await page.waitForSelector('#ctx-menu.hidden', { state: 'attached' });
    await ctxPick(page, rowSel('get.txt'), 'sftp.ctx_download');
    await page.waitForSelector('#modal-dl-mode:not(.hidden)');
    await page.click('#modal-dl-mode .modal-close');

    // Another session's transfer leaves the line alone.
    const before = await page.textContent('#sftp-progress-text');
    await page.evaluate(() => onSftpProgress({ session_id: 'someone-else', name: 'x', direction: 'upload', transferred: 1, total: 1, done: true, error: 'boom' }));
    assert.equal(await page.textContent('#sftp-progress-text'), before);

    // Refusals: a save into a folder that does not exist, and an upload into a folder we may not write.
    await page.evaluate(() => window.__toasts.splice(0));
    await answerDialog(path.join(saveDir, 'missing', 'x.txt'));
    await page.click(rowSel('get.txt') + ' [data-act="download"]', { force: true });
    const failed = await waitProgress(page, /^✖ get\.txt：/);
    assert.equal(failed[1], true, 'the failure line is in the danger colour');
    await waitToast(page, 'get.txt', true);
    // The folder goes away behind the listing: the upload's open fails on the server.
    fs.rmSync(dir, { recursive: true, force: true });
    await answerDialog([path.join(local, 'up1.txt')]);
    await page.evaluate(() => { window.__progress = []; });
    await page.click('#sftp-upload');
    await waitProgress(page, /^✖ up1\.txt：/);
    await page.waitForFunction(() => !sftp.uploading);
    const lines = await page.evaluate(() => window.__progress.map(([text]) => text));
    assert.ok(!lines.some((l) => l.startsWith('✓')), `no success line for a refused upload: ${JSON.stringify(lines)}`);
    await waitToast(page, 'up1.txt', true);
  });
});

test('the editor saves over SFTP and guards unsaved text; a dead session reconnects once', async () => {
  const dir = fixture('editing', { 'notes.txt': 'line one\n', sub: null });
  await withPanel(async (page) => {
    await gotoDir(page, dir);
    await page.click(rowSel('notes.txt') + ' [data-act="edit"]', { force: true });
    await page.waitForFunction(() => !$('#sftp-editor-text').readOnly);
    await page.click('#sftp-editor-text');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('line two\n');
    assert.equal(await page.$eval('#sftp-editor-dirty', (el) => el.classList.contains('hidden')), false);
    // Closing with unsaved text takes two clicks.
    // The asking lapses after a few seconds: the click and what it shows are taken in one go.
    const closing = await page.$eval('#sftp-editor-close', (el) => {
      el.click();
      return [el.textContent, $('#modal-sftp-editor').classList.contains('hidden')];
    });
    assert.deepEqual(closing, [ZH['sftp_editor.dirty_close'], false]);
    await page.focus('#sftp-editor-text');
    await page.keyboard.press('Control+s');
    await waitToast(page, ZH['sftp.saved_remote'], false);
    const session = await page.evaluate(() => sftp.sessionId);
    const back = await hostInvoke('sftp_read_text', { sessionId: session, path: `${dir}/notes.txt` });
    assert.equal(back.content, 'line one\nline two\n');
    assert.equal(await page.$eval('#sftp-editor-dirty', (el) => el.classList.contains('hidden')), true);
    await page.click('#sftp-editor-close');
    assert.equal(await page.$eval('#modal-sftp-editor', (el) => el.classList.contains('hidden')), true);

    // The session's SFTP server dies under the panel: it reconnects the tab once (screen kept) and
    // lists the same folder again.
    await page.dblclick(rowSel('sub') + ' .sftp-name');
    await page.waitForFunction((d) => sftp.cwd === d && !sftp.loading, dir + '/sub');
    const historyLen = await page.evaluate(() => sftp.history.length);
    await typeLine(page, 'echo kept-$((6*7))');
    await page.waitForFunction(() => {
      const b = tabs.get(activeTab).term.buffer.active;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes('kept-42')) return true;
      return false;
    });
    const killed = sftpServersOfOurSshd();
    assert.ok(killed.length > 0, 'the session has an SFTP server');
    for (const pid of killed) process.kill(pid, 'SIGKILL');
    await page.click('#sftp-refresh');
    await waitToast(page, ZH['sftp.reconnecting'], false);
    await page.waitForFunction((old) => sftp.sessionId && sftp.sessionId !== old && !sftp.loading && sftp.cwd !== '', session);
    assert.equal(await page.evaluate(() => sftp.cwd), dir + '/sub');
    assert.equal(await page.evaluate(() => tabs.get(activeTab).sessionId), await page.evaluate(() => sftp.sessionId));
    assert.equal(await page.evaluate(() => sftp.history.length), historyLen, 'the retry adds no history');
    assert.equal(await page.$eval('#sftp-panel', (el) => el.classList.contains('hidden')), false);
    assert.match(await page.evaluate(() => {
      const b = tabs.get(activeTab).term.buffer.active;
      const out = [];
      for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
      return out.join('\n');
    }), /kept-42/, 'the terminal kept its screen');
  });
});
