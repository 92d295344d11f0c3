// What a new user runs into first, against a real sshd: keys that must reach the right place, menus and
// focus that must stay where the user is, session messages and texts that follow the language.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { openPage } = require('./harness');
const { startSshdPage, stopSshdPage } = require('./sshdpage');
const { PACKS, until, recordToasts, recordCalls } = require('./vaultpage');

const ZH = PACKS['zh-CN'];
const EN = PACKS['en-US'];
const MASTER = 'newuser-pass-1';

let lab;
let host;
let sshd;
let browser;

test.before(async () => {
  process.env.SHELL = '/bin/sh';
  process.env.PS1 = '$ ';
  lab = await startSshdPage({ label: 'newuser-sshd', master: MASTER, ai: true });
  ({ host, sshd, browser } = lab);
});

test.after(() => stopSshdPage(lab));

async function withPage(fn, storage = {}) {
  const { page, context, errors } = await openPage(browser, host, {
    storage: { 'corvane-auto-lock-minutes': '0', 'st-auto-monitor': '0', ...storage },
  });
  try {
    await recordToasts(page);
    await page.waitForSelector('.srv-row');
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

const screenLines = (page) => page.evaluate(() => {
  const b = tabs.get(activeTab).term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out;
});

const waitScreen = (page, text) => until(page, (want) => {
  const b = tabs.get(activeTab).term.buffer.active;
  for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(want)) return true;
  return false;
}, text, `"${text}" on the screen`);

async function openSsh(page) {
  await page.click('.srv-row');
  await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh' && t.sessionId; });
  await waitScreen(page, '$ ');
  return page.evaluate(() => activeTab);
}

async function openFiles(page) {
  await page.click('#btn-sftp');
  await page.waitForFunction(() => sftp.cwd !== '' && !sftp.loading);
}

const focusTerminal = (page) => page.evaluate(() => tabs.get(activeTab).term.focus());
const focusedIsTerminal = (page) => page.evaluate(() => document.activeElement === tabs.get(activeTab).term.textarea);
const written = (page) => page.evaluate(() => window.calls.filter(([c]) => c === 'ssh_write' || c === 'pty_write')
  .map(([, a]) => atob(a.data)).join(''));

test('keys reach the focused place: Ctrl+L in a terminal, page shortcuts in the editor and in fields', async () => {
  const dir = fs.mkdtempSync(path.join('/tmp', 'corvane-newuser-'));
  fs.chmodSync(dir, 0o755);
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'hello\n', { mode: 0o644 });
  try {
    await withPage(async (page) => {
      await openSsh(page);
      await openFiles(page);
      await recordCalls(page);

      // With the file panel open, Ctrl+L in a focused terminal is the session's (clear screen).
      await focusTerminal(page);
      await page.keyboard.press('Control+l');
      await until(page, () => window.calls.some(([c, a]) => c === 'ssh_write' && atob(a.data) === '\x0c'), null, 'Ctrl+L sent to the session');
      assert.equal(await focusedIsTerminal(page), true, 'the terminal keeps the focus');
      // Anywhere else it still goes to the path bar.
      await page.focus('#sftp-filter');
      await page.keyboard.press('Control+l');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'sftp-path');

      // The editor keeps every key; so does a field for the assistant's keys.
      await page.fill('#sftp-path', dir);
      await page.press('#sftp-path', 'Enter');
      await page.waitForFunction(() => sftp.entries.some((e) => e.name === 'notes.txt'));
      await page.evaluate(() => sftpEdit('notes.txt'));
      await page.waitForFunction(() => !$('#sftp-editor-text').readOnly);
      // A suggestion waiting in the palette: Tab would paste it into the terminal.
      await page.evaluate(() => {
        const tab = tabs.get(activeTab);
        aiPalette.result = { text: 'rm -rf suggestion', tab, sessionId: String(tab.sessionId) };
        setAiPaletteOpen(true);
      });
      await page.evaluate(() => { window.calls.length = 0; window.__toasts.length = 0; });
      const fields = [['#sftp-editor-text', true], ['#server-search', false]];
      for (const [sel, editor] of fields) {
        if (!editor) {
          await page.evaluate(() => sftpEditorTryClose());
          await page.waitForSelector('#modal-sftp-editor', { state: 'hidden' });
          await page.evaluate(() => $('#server-search-wrap').classList.remove('hidden'));
        }
        await page.focus(sel);
        // Tab last: its default moves the focus on.
        for (const key of ['Control+Space', 'Control+Shift+E', 'F5', 'Control+r', 'Tab']) await page.keyboard.press(key);
        const calls = await page.evaluate(() => window.calls.map(([c]) => c));
        assert.deepEqual(calls.filter((c) => /^(ai_|ssh_write|pty_write)/.test(c)), [], `${sel}: nothing for the assistant or the terminal`);
        assert.equal(await page.evaluate(() => $('#ai-explain-popup').classList.contains('hidden')), true, `${sel}: no explanation`);
        assert.equal(await page.evaluate(() => aiPalette.open), true, `${sel}: the palette neither toggled nor took the Tab`);
        const toasts = await page.evaluate(() => window.__toasts.map(([m]) => m));
        // The Part's reload refusal still speaks in a plain field; the editor keeps quiet.
        assert.deepEqual(toasts, editor ? [] : [ZH['toast.block_refresh_full'], ZH['toast.block_refresh']], `${sel}: toasts`);
        if (editor) assert.equal(await page.inputValue(sel), 'hello\n', 'nothing was pasted into the editor');
        await page.evaluate(() => { window.calls.length = 0; window.__toasts.length = 0; });
      }

      // In the terminal the assistant's keys still act.
      await page.evaluate(() => setAiPaletteOpen(false));
      await focusTerminal(page);
      await page.keyboard.press('Control+Space');
      await until(page, () => window.calls.some(([c]) => c === 'ai_complete'), null, 'ai_complete from the terminal');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => aiPalette.open), false);
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the terminal menu outlives streaming output, carries `open`, and closing a dialog gives the keys back', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    const box = await page.$eval('.term-pane.active', (el) => { const r = el.getBoundingClientRect(); return { x: r.x + 60, y: r.y + 60 }; });
    await page.mouse.click(box.x, box.y, { button: 'right' });
    await page.waitForSelector('#term-ctx-menu:not(.hidden)');
    assert.equal(await page.evaluate(() => $('#term-ctx-menu').classList.contains('open')), true, 'the menu carries `open`');
    // The keys still go to the terminal: a command that prints far more than a screen.
    const scrolled = await page.evaluate(() => tabs.get(activeTab).term.buffer.active.baseY);
    // The end mark is computed, so the echo of the command line cannot be taken for it.
    await page.keyboard.type('i=0; while [ $i -lt 400 ]; do echo line-$i; i=$((i+1)); done; echo stream-$((6*7))');
    await page.keyboard.press('Enter');
    await waitScreen(page, 'stream-42');
    assert.ok(await page.evaluate((y) => tabs.get(activeTab).term.buffer.active.baseY > y, scrolled), 'the output scrolled the view');
    assert.equal(await page.evaluate(() => !$('#term-ctx-menu').classList.contains('hidden')), true, 'the menu is still open');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => $('#term-ctx-menu').classList.contains('hidden')), true);

    // Closing a dialog, however it closes, gives the keys back to the terminal.
    const dialogs = [
      ['#btn-settings', '#modal-settings .modal-foot .modal-close'],
      ['#btn-groups', '#modal-groups .modal-close'],
      ['#btn-vault', '#modal-vault > .modal-card > .modal-close'],
    ];
    for (const [open, close] of dialogs) {
      await page.click(open);
      await page.click(close);
      await page.waitForFunction(() => $$('.modal').every((m) => m.classList.contains('hidden')));
      await until(page, () => document.activeElement === tabs.get(activeTab).term.textarea, null, `focus back after ${close}`);
    }
    await page.keyboard.type('echo typed-after-dialog');
    await page.keyboard.press('Enter');
    await waitScreen(page, 'typed-after-dialog');
  });
});

test('a changed host key reads line by line; closing an SSH tab stops its monitor first', async () => {
  const known = path.join(host.settingsDir, 'known_hosts.json');
  await withPage(async (page) => {
    await recordCalls(page);
    // The first connection pins the key; its tab closes with the monitor stopped before the session.
    const tabId = await openSsh(page);
    await page.click('#btn-monitor');
    await until(page, () => window.calls.some(([c]) => c === 'ssh_monitor_start'), null, 'sampling');
    const sid = await page.evaluate(() => tabs.get(activeTab).sessionId);
    await page.click(`#tabbar .tab[data-tab-id="${tabId}"] .close`);
    await until(page, (s) => window.calls.some(([c, a]) => c === 'ssh_close' && a.sessionId === s), sid, 'ssh_close');
    const order = await page.evaluate((s) => window.calls.map(([c, a]) => (a.sessionId === s ? c : null))
      .filter((c) => c === 'ssh_monitor_stop' || c === 'ssh_close'), sid);
    assert.deepEqual(order, ['ssh_monitor_stop', 'ssh_close']);

    const pinned = JSON.parse(fs.readFileSync(known, 'utf8'));
    const key = `127.0.0.1:${sshd.port}`;
    assert.ok(pinned.entries[key], 'the key was pinned');
    pinned.entries[key] = 'SHA256:' + 'A'.repeat(43);
    fs.writeFileSync(known, JSON.stringify(pinned));
    await page.click('.srv-row');
    await waitScreen(page, '已知:');
    const lines = await screenLines(page);
    const at = lines.findIndex((l) => l.includes('主机指纹已改变'));
    assert.ok(at >= 0, lines.join('\n'));
    assert.match(lines[at + 1], /^ {2}已知: SHA256:A{43}$/, 'the second line starts at the left edge');
    assert.match(lines[at + 2], /^ {2}当前: SHA256:/, 'so does the third');
  });
  fs.rmSync(known, { force: true });
});

test('texts follow a language switch; a download without a total shows its bytes and a moving bar', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    await openFiles(page);
    await page.click('#btn-local');
    await page.waitForFunction(() => tabs.get(activeTab).kind === 'pty' && tabs.get(activeTab).sessionId);
    const localTitle = () => page.evaluate(() => tabs.get(activeTab).tabEl.querySelector('.tab-title').textContent);
    assert.equal(await localTitle(), ZH['term.local_tab']);
    await page.evaluate(() => setLang('en-US'));
    assert.equal(await localTitle(), EN['term.local_tab']);
    assert.equal(await page.getAttribute('#sftp-resizer', 'title'), EN['sftp.resizer_title']);
    // A name the user gave stays.
    await page.evaluate(() => startRenameTab(activeTab));
    await page.keyboard.type('mine');
    await page.keyboard.press('Enter');
    await page.evaluate(() => setLang('zh-TW'));
    assert.equal(await localTitle(), 'mine');

    // Back to the SSH tab, whose panel shows the progress of a packed download.
    await page.click('#tabbar .tab:first-child');
    await page.waitForFunction(() => !$('#sftp-panel').classList.contains('hidden'));
    const sid = await page.evaluate(() => sftp.sessionId);
    const progress = (transferred, done = false) => fetch(`${host.url}/testhost/event`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ event: 'sftp-progress', payload: {
        session_id: sid, name: 'logs.tar.gz', direction: 'download', transferred, total: 0, done, error: null,
      } }),
    });
    await progress(68 * 1024 * 1024);
    await page.waitForFunction(() => $('#sftp-progress-text').textContent.includes('68.0MB'));
    assert.equal(await page.textContent('#sftp-progress-text'), '⬇ logs.tar.gz\u300068.0MB');
    assert.equal(await page.evaluate(() => $('#sftp-progress-bar').classList.contains('indeterminate')), true);
    await progress(70 * 1024 * 1024, true);
    await page.waitForFunction(() => !$('#sftp-progress-bar').classList.contains('indeterminate'));
    assert.equal(await page.evaluate(() => $('#sftp-progress-bar').style.width), '100%');
  });
});
