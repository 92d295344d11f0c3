// Terminal tabs, their menus and keys and the blocks panel: the real page against the real backend,
// local terminals and a real sshd.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, openPage, artifactPath, WAIT_MS } = require('./harness');
const { loadPage } = require('./pagelib');
const { startSshd } = require('./sshd');
const { until, recordToasts } = require('./vaultpage');

const ZH = loadPage().I18N_PACKS['zh-CN'];
const MASTER = 'terminal-pass-1';
const ENTRY_LABEL = 'loop-sshd';

let host;
let sshd;
let browser;
let entryId;

const hostInvoke = (cmd, args) => host.invoke(cmd, args);

async function setClipboard(text) {
  await fetch(`${host.url}/testhost/clipboard`, { method: 'POST', body: JSON.stringify(text) });
}

test.before(async () => {
  // Local tabs run a plain POSIX shell: no prompt tricks and no bracketed paste of its own.
  process.env.SHELL = '/bin/sh';
  process.env.PS1 = '$ ';
  sshd = await startSshd();
  host = await startHost();
  browser = await launch();
  await hostInvoke('vault_create', { master: MASTER });
  entryId = await hostInvoke('vault_add', {
    label: ENTRY_LABEL, host: '127.0.0.1', port: sshd.port, username: sshd.user, authKind: 'key',
    secret: sshd.clientKey, passphrase: null, group: 'lab/loop', tags: null, proxy: null,
  });
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (sshd) await sshd.stop();
});

// The vault stays open in the backend between pages, so a new page starts unfrozen.
async function withPage(fn, opts = {}) {
  const { page, context, errors } = await openPage(browser, host, {
    storage: { 'corvane-auto-lock-minutes': '0', 'st-auto-monitor': '0' }, ...opts,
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

const screenText = (page, tabId) => page.evaluate((id) => {
  const tab = tabs.get(id === undefined ? activeTab : id);
  const b = tab.term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out.join('\n');
}, tabId);

async function waitScreen(page, text, tabId, timeout = WAIT_MS) {
  try {
    await page.waitForFunction(([want, id]) => {
      const tab = tabs.get(id === undefined ? activeTab : id);
      if (!tab) return false;
      const b = tab.term.buffer.active;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(want)) return true;
      return false;
    }, [text, tabId], { timeout, polling: 100 });
  } catch (e) {
    throw new Error(`"${text}" never showed; screen:\n${await screenText(page, tabId).catch(() => '?')}`);
  }
}

const activeId = (page) => page.evaluate(() => activeTab);
const barOrder = (page) => page.$$eval('#tabbar .tab', (els) => els.map((el) => Number(el.dataset.tabId)));
// Polls a condition on the test's own side (what the page reported through exposed functions or events).
async function nodeUntil(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!fn()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The toasts shown since the last call, oldest first (a toast fades out after 2.6 s, a slow poll could miss it).
const toastsSince = (page) => page.evaluate(() => window.__toasts.splice(0).map(([m]) => m).filter((m) => m !== ''));
const blurAll = (page) => page.evaluate(() => document.activeElement && document.activeElement.blur());

async function openLocal(page) {
  const before = await page.evaluate(() => tabs.size);
  await page.click('#btn-local');
  await page.waitForFunction((n) => tabs.size === n + 1 && tabs.get(activeTab).sessionId, before);
  await waitScreen(page, ZH['term.local_banner']);
  await waitScreen(page, '$ ');
  return activeId(page);
}

async function openSsh(page) {
  await page.click('.srv-row');
  await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh' && t.sessionId; });
  const id = await activeId(page);
  await waitScreen(page, sshPrompt(), id);
  return id;
}

// The login shell's prompt ends in "# " for root and "$ " for anyone else.
const sshPrompt = () => (sshd.user === 'root' ? '# ' : '$ ');

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('local and SSH tabs: typing, fitted sizes, the blocks panel', async () => {
  await withPage(async (page) => {
    // The shell's first prompt beats the spawn's answer here; it still reaches the tab.
    await page.evaluate(() => {
      const real = window.corvane.invoke;
      window.corvane.invoke = async (cmd, args) => {
        const r = await real(cmd, args);
        if (cmd === 'pty_spawn') {
          window.corvane.invoke = real;
          await new Promise((res) => setTimeout(res, 700));
        }
        return r;
      };
    });
    const local = await openLocal(page);
    await typeLine(page, 'echo local-$((6*7))');
    await waitScreen(page, 'local-42');
    // The shell learned the fitted size, not the 80 x 24 it was spawned with.
    const size = await page.evaluate(() => { const t = tabs.get(activeTab).term; return `${t.rows} ${t.cols}`; });
    assert.notEqual(size, '24 80');
    await typeLine(page, 'stty size');
    await waitScreen(page, size);

    const ssh = await openSsh(page);
    const dot = await page.$eval(`#tabbar .tab[data-tab-id="${ssh}"] .tab-dot`, (el) => el.style.background);
    assert.ok(dot, 'an SSH tab carries its group colour');
    assert.equal(await page.$eval(`#tabbar .tab[data-tab-id="${ssh}"] .tab-title`, (el) => el.textContent), ENTRY_LABEL);
    // The monitor's status bar under an SSH tab takes some rows: the SSH shell has its own fitted size.
    const sshSize = await page.evaluate(() => { const t = tabs.get(activeTab).term; return `${t.rows} ${t.cols}`; });
    await typeLine(page, 'stty size');
    await waitScreen(page, sshSize, ssh);
    await typeLine(page, 'echo ssh-$((6*7))');
    await waitScreen(page, 'ssh-42', ssh);
    await typeLine(page, 'false');

    await blurAll(page);
    await page.keyboard.press('Control+h');
    assert.equal(await page.$eval('#btn-blocks', (el) => el.classList.contains('on')), true);
    assert.equal(await page.textContent('#blocks-target'), ENTRY_LABEL);
    await page.waitForFunction(() => $$('#blocks-list .block-item-cmd').some((el) => el.textContent === 'echo ssh-$((6*7))'));
    const items = await page.$$eval('#blocks-list .block-item', (els) => els.map((el) => ({
      cmd: el.querySelector('.block-item-cmd').textContent,
      exit: el.querySelector('.block-item-exit').textContent,
      cls: el.className,
      out: el.querySelector('.block-item-out') ? el.querySelector('.block-item-out').textContent : '',
    })));
    // Newest first; the open block ("false" is still running until the next Enter) is not listed.
    assert.deepEqual(items.map((i) => i.cmd), ['echo ssh-$((6*7))', 'stty size']);
    assert.equal(items[0].exit, '✓ 0');
    assert.match(items[0].out, /ssh-42/);
    await page.screenshot({ path: artifactPath('terminal-ssh-blocks.png') });

    // Searching narrows the list, also when a full list asked for before is answered after it; only
    // spaces list everything again.
    await page.evaluate(() => {
      const real = window.corvane.invoke;
      window.corvane.invoke = (cmd, args) => {
        const answer = real(cmd, args);
        if (cmd !== 'block_list') return answer;
        window.corvane.invoke = real;
        return new Promise((resolve, reject) => { window.releaseList = () => answer.then(resolve, reject); });
      };
      window.heldLoad = loadBlocks();
    });
    await page.fill('#blocks-search', 'STTY');
    await page.waitForFunction(() => $$('#blocks-list .block-item').length === 1);
    await page.evaluate(() => { window.releaseList(); return window.heldLoad; });
    assert.equal(await page.$$eval('#blocks-list .block-item', (els) => els.length), 1, 'the older full list is not drawn');
    await page.fill('#blocks-search', '   ');
    await page.waitForFunction(() => $$('#blocks-list .block-item').length === 2);

    // A local tab has no blocks in the panel.
    await page.click(`#tabbar .tab[data-tab-id="${local}"] .tab-title`);
    assert.equal(await page.textContent('#blocks-list'), ZH['blocks.no_session']);
    assert.equal(await page.textContent('#blocks-target'), '');

    // Output into a background tab marks it; activating any tab clears every mark.
    await page.evaluate((id) => invoke('ssh_write', { sessionId: tabs.get(id).sessionId, data: btoa('echo bg-$((40+2))\n') }), ssh);
    await page.waitForSelector(`#tabbar .tab[data-tab-id="${ssh}"].has-activity`);
    // The output comes in pieces; once the prompt after it is on screen, no more is on its way.
    await page.waitForFunction(([id, prompt]) => {
      const b = tabs.get(id).term.buffer.active;
      const lines = [];
      for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      const at = lines.lastIndexOf('bg-42');
      return at >= 0 && lines.slice(at + 1).some((l) => l.includes(prompt));
    }, [ssh, sshPrompt()], { polling: 100 });
    await page.click(`#tabbar .tab[data-tab-id="${local}"] .tab-title`);
    assert.equal(await page.$$eval('#tabbar .tab.has-activity', (els) => els.length), 0);

    await page.click('#blocks-close');
    assert.equal(await page.$eval('#blocks-panel', (el) => el.classList.contains('hidden')), true);
  });
});

test('reconnecting keeps or clears the screen; a remote exit closes the tab with reason and code', async () => {
  await withPage(async (page) => {
    const ssh = await openSsh(page);
    await typeLine(page, 'echo before-reconnect');
    await waitScreen(page, 'before-reconnect', ssh);
    const first = await page.evaluate((id) => tabs.get(id).sessionId, ssh);
    await page.evaluate((id) => setTabTitle(tabs.get(id), 'renamed'), ssh);

    // The menu's reconnect clears the view.
    await toastsSince(page);
    await page.click(`#tabbar .tab[data-tab-id="${ssh}"]`, { button: 'right' });
    await page.click('#tab-ctx-menu [data-tab-ctx="reconnect"]');
    await page.waitForFunction(([id, old]) => tabs.get(id).sessionId && tabs.get(id).sessionId !== old, [ssh, first]);
    assert.deepEqual(await toastsSince(page), [ZH['term.reconnect_ok']]);
    assert.equal(await page.$eval(`#tabbar .tab[data-tab-id="${ssh}"] .tab-title`, (el) => el.textContent), ENTRY_LABEL);
    await waitScreen(page, ZH['term.reconnecting'].replace('{0}', sshd.user).replace('{1}', '127.0.0.1').replace('{2}', String(sshd.port)), ssh);
    assert.ok(!(await screenText(page, ssh)).includes('before-reconnect'), 'the view was reset');
    // Its close was sent before the new connect and may still be under way.
    const oldSession = await until(page, (sid) => invoke('block_list', { sessionId: sid, limit: 1 }).then(() => null, (e) => e),
      first, 'the old session closed');
    assert.equal(oldSession, 'SSH 会话不存在', 'the old session was closed');

    // keepScreen keeps the old lines.
    await waitScreen(page, sshPrompt(), ssh);
    await typeLine(page, 'echo kept-line');
    await waitScreen(page, 'kept-line', ssh);
    await page.evaluate((id) => reconnectSshTab(id, { keepScreen: true }), ssh);
    assert.ok((await screenText(page, ssh)).includes('kept-line'));

    // A connect that answers after its tab has closed gives its session straight back.
    const seen = await page.evaluate(async () => {
      const calls = [];
      const others = [];
      const real = window.corvane.invoke;
      window.corvane.invoke = async (cmd, args) => {
        if (cmd !== 'ssh_connect') {
          calls.push([cmd, args && args.sessionId]);
          const answer = real(cmd, args);
          others.push(answer.catch(() => {}));
          return answer;
        }
        const r = await real(cmd, args);
        calls.push([cmd, r]);
        return r;
      };
      const opening = openSshTab(serverEntries[0]);
      closeTab(activeTab);
      await opening;
      await Promise.all(others); // the close included
      window.corvane.invoke = real;
      return calls;
    });
    const orphan = seen.find(([cmd]) => cmd === 'ssh_connect')[1];
    assert.ok(seen.some(([cmd, sid]) => cmd === 'ssh_close' && sid === orphan), JSON.stringify(seen));

    // The remote shell ends: closing line with reason and code, the tab goes 1200 ms later. Both
    // moments are taken in the page: when the line is handed to the view and when the view goes.
    await page.click(`#tabbar .tab[data-tab-id="${ssh}"] .tab-title`);
    await waitScreen(page, sshPrompt(), ssh);
    const closedLine = ZH['term.conn_closed'].replace('{0}', '远端关闭连接').replace('{1}', '3');
    await page.evaluate(([id, line]) => {
      const term = tabs.get(id).term;
      window.closing = {};
      const write = term.write.bind(term);
      term.write = (data, done) => {
        if (typeof data === 'string' && data.includes(line) && window.closing.shown === undefined) window.closing.shown = performance.now();
        return write(data, done);
      };
      const dispose = term.dispose.bind(term);
      term.dispose = () => {
        window.closing.gone = performance.now();
        dispose();
      };
    }, [ssh, closedLine]);
    await typeLine(page, 'exit 3');
    await waitScreen(page, closedLine, ssh);
    await page.waitForFunction((id) => !tabs.has(id), ssh);
    const closing = await page.evaluate(() => window.closing);
    assert.ok(closing.gone - closing.shown >= 1150, `the tab stayed for its delay: ${JSON.stringify(closing)}`);
    assert.equal(await page.$eval('#welcome', (el) => el.classList.contains('hidden')), false);
    assert.equal(await activeId(page), null);
  });
});

test('frozen views refuse paste, close, duplicate and new tabs; output keeps arriving', async () => {
  await withPage(async (page) => {
    const local = await openLocal(page);
    await typeLine(page, 'sleep 2; echo while-fro""zen');
    await page.click('#btn-vault');
    await page.click('#btn-vault-lock');
    await page.waitForFunction(() => termLocked());
    const locked = ZH['toast.tab_locked'];
    const expectRefusal = async (what, act) => {
      await toastsSince(page);
      await act();
      assert.deepEqual(await toastsSince(page), [locked], what);
    };
    const tabSel = `#tabbar .tab[data-tab-id="${local}"]`;
    await expectRefusal('close mark', () => page.click(`${tabSel} .close`));
    await expectRefusal('middle click', () => page.click(tabSel, { button: 'middle' }));
    for (const item of ['close', 'close-others', 'close-right', 'duplicate', 'new-tab']) {
      await expectRefusal(item, async () => {
        await page.click(tabSel, { button: 'right' });
        await page.click(`#tab-ctx-menu [data-tab-ctx="${item}"]`);
      });
    }
    await expectRefusal('+ button', () => page.click('#btn-new-tab'));
    await expectRefusal('local button', () => page.click('#btn-local'));
    await setClipboard('echo pasted');
    // The view itself is out of reach under the cover; its menu still opens on a right click.
    await expectRefusal('paste', async () => {
      await page.click(`#pane-${local}`, { button: 'right' });
      await page.click('#term-ctx-menu [data-tctx="paste"]');
    });
    await toastsSince(page);
    await blurAll(page);
    await page.keyboard.press('Control+Shift+W');
    assert.deepEqual(await toastsSince(page), [], 'the close shortcut is ignored without a toast');
    await page.evaluate((id) => tabs.get(id).term.focus(), local);
    await page.keyboard.type('echo typed-while-frozen');
    assert.equal(await page.evaluate(() => tabs.size), 1);
    await page.screenshot({ path: artifactPath('terminal-frozen.png') });

    await page.click('#btn-vault');
    await page.fill('#vault-pass', MASTER);
    await page.click('#btn-vault-unlock');
    await page.waitForFunction(() => !termLocked());
    await waitScreen(page, 'while-frozen', local);
    // Keys typed now are echoed after anything typed before.
    await page.evaluate((id) => tabs.get(id).term.focus(), local);
    await typeLine(page, 'echo thawed-$((1+1))');
    await waitScreen(page, 'thawed-2', local);
    assert.ok(!(await screenText(page, local)).includes('typed-while-frozen'), 'keys typed while frozen were dropped');
  });
});

test('menus stay inside the window; shortcuts and closing follow the opening order after a drag', async () => {
  await withPage(async (page) => {
    const a = await openLocal(page);
    const b = await openLocal(page);
    const c = await openLocal(page);
    await page.dragAndDrop(`#tabbar .tab[data-tab-id="${c}"]`, `#tabbar .tab[data-tab-id="${a}"]`, { targetPosition: { x: 3, y: 5 } });
    assert.deepEqual(await barOrder(page), [c, a, b]);
    assert.equal(await page.$$eval('#tabbar .tab.dragging, #tabbar .tab.drag-over', (els) => els.length), 0);

    const press = async (keys) => { await blurAll(page); await page.keyboard.press(keys); return activeId(page); };
    assert.equal(await press('Alt+1'), a);
    assert.equal(await press('Control+Tab'), b);
    assert.equal(await press('Control+Tab'), c);
    assert.equal(await press('Control+Tab'), a);
    assert.equal(await press('Control+Shift+Tab'), c);
    assert.equal(await press('Alt+5'), c, 'Alt+5 with three tabs does nothing');
    // In a terminal view the keys stay with the session.
    await page.evaluate((id) => tabs.get(id).term.focus(), c);
    await page.keyboard.press('Control+Tab');
    assert.equal(await activeId(page), c);

    // Both menus keep 8 px from the right and bottom edges and 4 px from the left and top.
    const vp = page.viewportSize();
    const menuBox = async (sel, target, x, y) => {
      await page.$eval(target, (el, [cx, cy]) => el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: cx, clientY: cy })), [x, y]);
      return page.$eval(sel, (el) => el.getBoundingClientRect().toJSON());
    };
    for (const [sel, target] of [['#tab-ctx-menu', `#tabbar .tab[data-tab-id="${a}"]`], ['#term-ctx-menu', `#pane-${c}`]]) {
      const far = await menuBox(sel, target, vp.width - 2, vp.height - 2);
      assert.ok(far.right <= vp.width - 8 && far.bottom <= vp.height - 8, `${sel} ${JSON.stringify(far)}`);
      assert.ok(vp.width - 8 - far.right < 1 && vp.height - 8 - far.bottom < 1, `${sel} sits against the margin`);
      const near = await menuBox(sel, target, -50, -50);
      assert.equal(near.left, 4);
      assert.equal(near.top, 4);
      await page.keyboard.press('Escape');
      assert.equal(await page.$eval(sel, (el) => el.classList.contains('hidden')), true);
    }

    // Terminal menu: select-all stays open and offers copy; copy clears the selection. The web
    // clipboard refuses here, so the copy goes through the backend's clipboard.
    await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
    await page.click(`#pane-${c}`, { button: 'right' });
    assert.equal(await page.$eval('#term-ctx-menu [data-tctx="copy"]', (el) => el.classList.contains('hidden')), true);
    await page.click('#term-ctx-menu [data-tctx="select-all"]');
    assert.equal(await page.$eval('#term-ctx-menu', (el) => el.classList.contains('hidden')), false);
    await toastsSince(page);
    await page.click('#term-ctx-menu [data-tctx="copy"]');
    await page.waitForFunction(() => !tabs.get(activeTab).term.hasSelection());
    assert.match(await page.evaluate(() => invoke('clipboard_read_text')), new RegExp(ZH['term.local_banner']));
    assert.deepEqual(await toastsSince(page), [ZH['term.copied']]);

    // Closing to the right of the first-opened tab closes the later ones, wherever they stand.
    await page.click(`#tabbar .tab[data-tab-id="${a}"]`, { button: 'right' });
    assert.equal(await page.$eval('[data-tab-ctx="reconnect"]', (el) => el.classList.contains('hidden')), true);
    await page.click('#tab-ctx-menu [data-tab-ctx="close-right"]');
    assert.deepEqual(await barOrder(page), [a]);
    assert.equal(await activeId(page), a);

    // Renaming: Escape restores, a blank name keeps the old title, Enter commits.
    const title = `#tabbar .tab[data-tab-id="${a}"] .tab-title`;
    await page.dblclick(title);
    await page.keyboard.type('gone');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent(title), ZH['term.local_tab']);
    await page.dblclick(title);
    await page.keyboard.press('Control+a');
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent(title), ZH['term.local_tab']);
    await page.dblclick(title);
    await page.keyboard.type('build box');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent(title), 'build box');
  }, { viewport: { width: 1100, height: 700 } });
});

test('a multi-line paste asks first; bracketed paste and single lines do not', async () => {
  await withPage(async (page) => {
    assert.deepEqual(await page.evaluate(() => ['a', 'a\n', 'a\n\nb', 'a\r\nb\rc\n'].map(countPasteLines)), [1, 1, 2, 3]);
    const local = await openLocal(page);
    const sent = [];
    await page.exposeFunction('noteSent', (d) => sent.push(d));
    await page.evaluate((id) => tabs.get(id).term.onData((d) => noteSent(d)), local);
    const dialogs = [];
    let answer = false;
    page.on('dialog', (d) => { dialogs.push(d.message()); return answer ? d.accept() : d.dismiss(); });

    await setClipboard('echo p1\n\necho p$((1+1))\n');
    await page.keyboard.press('Control+v');
    await nodeUntil(() => dialogs.length > 0, 'the paste question');
    assert.deepEqual(dialogs, [ZH['term.paste_multi_confirm'].replace('{0}', '2')]);
    assert.deepEqual(sent, [], 'declined: nothing pasted');

    answer = true;
    await page.keyboard.press('Control+v');
    await waitScreen(page, 'p2');
    const pasted = 'echo p1\r\recho p$((1+1))\r';
    await nodeUntil(() => sent.join('').length >= pasted.length, 'the pasted text noted');
    assert.equal(sent.join(''), pasted, 'pasted once: the declined paste sent nothing');

    await setClipboard('echo s$((1))ngle\n');
    await page.keyboard.press('Shift+Insert');
    await waitScreen(page, 's1ngle');
    assert.equal(dialogs.length, 2);

    // The session switched bracketed paste on: no question, the text goes out wrapped.
    await page.evaluate((id) => new Promise((r) => tabs.get(id).term.write('\x1b[?2004h', r)), local);
    sent.length = 0;
    await setClipboard('# b1\n# b2');
    await page.keyboard.press('Control+v');
    const wrapped = '\x1b[200~# b1\r# b2\x1b[201~';
    await nodeUntil(() => sent.join('').length >= wrapped.length, 'the bracketed paste noted');
    assert.equal(dialogs.length, 2);
    assert.equal(sent.join(''), wrapped);
  });
});

test('64 MiB of fast SSH output reach the view completely while the page stays responsive', async () => {
  const big = path.join(sshd.dir, 'big.txt');
  const LINES = 65536;
  const WIDTH = 1023; // "x" characters per line, then LF: exactly 64 MiB
  fs.writeFileSync(big, ('x'.repeat(WIDTH) + '\n').repeat(LINES));
  try {
    await withPage(async (page) => {
      const ssh = await openSsh(page);
      // No echo and a prompt without "x": every "x" that reaches the view comes from the file.
      await typeLine(page, "stty -echo; PS1='P> '");
      await waitScreen(page, 'P> ', ssh);
      await page.evaluate((id) => {
        const tab = tabs.get(id);
        const stat = { x: 0, maxStallMs: 0 };
        window.bigStat = stat;
        const write = tab.term.write.bind(tab.term);
        tab.term.write = (data, done) => write(data, () => {
          if (typeof data !== 'string') for (let i = 0; i < data.length; i++) if (data[i] === 120) stat.x++;
          if (done) done();
        });
        let last = performance.now();
        window.bigLag = setInterval(() => {
          const now = performance.now();
          stat.maxStallMs = Math.max(stat.maxStallMs, now - last);
          last = now;
        }, 25);
      }, ssh);
      await typeLine(page, `cat ${big}; echo EN""D`);
      await waitScreen(page, 'END', ssh, 240000);
      const stat = await page.evaluate(() => { clearInterval(window.bigLag); return window.bigStat; });
      assert.equal(stat.x, LINES * WIDTH, 'every byte of the file was parsed by the view');
      // A frozen page would show one long stall; slices of parsing and painting keep it short.
      assert.ok(stat.maxStallMs < 5000, `longest stall ${stat.maxStallMs} ms`);
      await page.screenshot({ path: artifactPath('terminal-fast-output.png') });
    });
  } finally {
    fs.rmSync(big, { force: true });
  }
});
