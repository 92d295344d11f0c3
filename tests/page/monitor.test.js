// The server monitor on the page: status bar, inspector, chart, detail views and the process menu,
// against the real backend sampling a real sshd.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const os = require('node:os');
const { startHost, launch, openPage, artifactPath } = require('./harness');
const { loadPage } = require('./pagelib');
const { startSshd } = require('./sshd');
const { until, recordToasts, toastIs } = require('./vaultpage');

const PACKS = loadPage().I18N_PACKS;
const ZH = PACKS['zh-CN'];
const MASTER = 'monitor-pass-1';

let host;
let sshd;
let browser;

const hostInvoke = (cmd, args) => host.invoke(cmd, args);

test.before(async () => {
  sshd = await startSshd();
  host = await startHost();
  browser = await launch();
  await hostInvoke('vault_create', { master: MASTER });
  await hostInvoke('vault_add', {
    label: 'mon-sshd', host: '127.0.0.1', port: sshd.port, username: sshd.user, authKind: 'key',
    secret: sshd.clientKey, passphrase: null, group: null, tags: null, proxy: null,
  });
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (sshd) await sshd.stop();
});

async function withPage(fn, { storage = {}, locale } = {}) {
  const { page, context, errors } = await openPage(browser, host, {
    locale, storage: { 'corvane-auto-lock-minutes': '0', ...storage },
  });
  try {
    await recordToasts(page);
    await page.waitForSelector('.srv-row');
    await fn(page);
    // Closing the tabs ends their sessions and samplers; a closed page would leave them running.
    await page.evaluate(() => [...tabs.keys()].forEach((k) => closeTab(k)));
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

async function openSsh(page) {
  await page.click('.srv-row');
  await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh' && t.sessionId; });
}

// The first snapshot only builds the baseline; the second carries rates and the CPU share.
async function waitFigures(page) {
  try {
    await page.waitForSelector('#app-status [data-st="cpu"]');
  } catch (e) {
    const why = await page.evaluate(() => JSON.stringify({ bar: document.querySelector('#app-status').textContent, monitor }));
    throw new Error(`no figures in the status bar: ${why}`);
  }
}

test('the status bar and the inspector fill from real snapshots; the toggle and the chart', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    // Auto-open is on by default.
    await page.waitForSelector('#inspector:not(.hidden)');
    assert.equal(await page.$eval('#btn-monitor', (b) => b.classList.contains('on')), true);
    await waitFigures(page);
    const bar = await page.$eval('#app-status', (el) => el.textContent);
    assert.match(bar, /CPU \d+%/);
    assert.match(bar, /MEM \d+% \([\d.]+[KMGT]?B\/[\d.]+[KMGT]?B\)/);
    assert.match(bar, /↓[\d.]+[KMGT]?B\/s/);
    assert.match(bar, /⏱\d+ms/);

    // Overview: three meters, the facts, the network block and the root file system.
    assert.equal(await page.$$eval('#insp-body .meter', (m) => m.length), 3);
    const body = await page.$eval('#insp-body', (el) => el.textContent);
    assert.ok(body.includes(ZH['inspector.uptime']) && body.includes(ZH['inspector.disks_title']), body);
    assert.ok((await page.$$eval('.insp-disk', (d) => d.map((x) => x.dataset.mount))).every((m) => m.startsWith('/')));
    // The chart draws once two points are in.
    await until(page, () => monitor.history.length >= 2, null, 'two history points');
    await until(page, () => {
      const c = document.querySelector('#insp-net-canvas');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i]) return true;
      return false;
    }, null, 'chart pixels');

    // Off hides the panel but sampling and the status bar go on.
    await page.click('#btn-monitor');
    assert.equal(await page.$eval('#inspector', (el) => el.classList.contains('hidden')), true);
    assert.equal(await page.$eval('#insp-resizer', (el) => el.classList.contains('hidden')), true);
    const n = await page.evaluate(() => monitor.history.length);
    await until(page, (k) => monitor.history.length > k, n, 'sampling while the panel is off');
    assert.equal(await page.$eval('#app-status', (el) => el.classList.contains('hidden')), false);

    // A local terminal hides the bar; the SSH session stays sampled.
    await page.click('#btn-local');
    await page.waitForFunction(() => tabs.get(activeTab).kind === 'pty');
    await page.waitForSelector('#app-status.hidden', { state: 'attached' });

    // Closing the SSH tab stops its sampler and drops its cache entry.
    const sid = await page.evaluate(() => [...tabs.values()].find((t) => t.kind === 'ssh').sessionId);
    await page.evaluate(() => closeTab([...tabs.keys()].find((k) => tabs.get(k).kind === 'ssh')));
    assert.equal(await page.evaluate((id) => monitorSessions.has(id), sid), false);
    // A snapshot that was already on its way brings no entry back.
    await page.evaluate((id) => hooks.emit('sshEvent', { type: 'monitor', id, snapshot: { uptime_secs: 1 } }), sid);
    assert.equal(await page.evaluate((id) => monitorSessions.has(id), sid), false);
  });
});

test('auto-open off: connecting leaves the panel closed but fills the status bar', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    await waitFigures(page);
    assert.equal(await page.$eval('#inspector', (el) => el.classList.contains('hidden')), true);
    assert.equal(await page.$eval('#btn-monitor', (b) => b.classList.contains('on')), false);
  }, { storage: { 'st-auto-monitor': '0' } });
});

// For a failed wait on a detail view: each command the page sent, with when it was answered, and the view now.
function detailState(page) {
  return page.evaluate(() => JSON.stringify({
    now: Date.now(), view: monitor.view, type: monitor.detailType, mount: monitor.diskMount,
    loads: [...detailLoads.entries()], shown: document.querySelector('#insp-body')?.textContent.slice(0, 300),
    calls: window.__log,
  })).catch((e) => `(no page state: ${e.message})`);
}

test('detail views list processes, connections and a disk; back returns to the overview', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    try {
      await page.waitForSelector('#insp-body .meter');

      // Loads of one view are not stacked, and the answer for a view already left is dropped.
      await page.evaluate(() => {
        window.__log = [];
        const real = window.corvane.invoke;
        window.corvane.invoke = (cmd, args) => {
          const entry = { cmd, args, at: Date.now() };
          window.__log.push(entry);
          const p = real(cmd, args);
          p.then(() => { entry.ok = Date.now(); }, (e) => { entry.failed = Date.now(); entry.error = String(e?.message ?? e); });
          return p;
        };
        document.querySelector('#insp-body .meter').click();
        loadMonitorDetail();
        loadMonitorDetail();
        window.__procRows = 0;
        document.querySelector('#insp-back').click();
        new MutationObserver(() => { window.__procRows += document.querySelectorAll('tr.md-proc').length; })
          .observe(document.querySelector('#insp-body'), { childList: true, subtree: true });
        document.querySelector('#insp-body .insp-net').click();
      });
      await page.waitForSelector('#insp-detail-body tr.md-conn');
      await until(page, () => detailLoads.size === 0, null, 'both loads done');
      const calls = await page.evaluate(() => window.__log.map((e) => e.cmd));
      assert.equal(calls.filter((c) => c === 'ssh_monitor_processes').length, 1, calls.join());
      assert.equal(await page.evaluate(() => window.__procRows), 0, 'the late process list stayed out');
      await page.click('#insp-back');

      await page.click('#insp-body .meter');
      await page.waitForSelector('#insp-detail-body table.md-table tr.md-proc');
      assert.equal(await page.$eval('#insp-body .md-title', (el) => el.textContent), ZH['inspector.proc_title']);
      const heads = await page.$$eval('#insp-detail-body th', (th) => th.map((x) => x.textContent));
      assert.deepEqual(heads, ['PID', '用户', 'CPU%', 'MEM%', '内存', '进程名']);
      // A snapshot never overwrites the detail view.
      const n = await page.evaluate(() => monitor.history.length);
      await until(page, (k) => monitor.history.length > k, n, 'a snapshot');
      assert.ok(await page.$('#insp-detail-body tr.md-proc'));

      await page.click('#insp-back');
      await page.click('#insp-body .insp-net');
      // The sshd connection of this very session is listed.
      await page.waitForSelector('#insp-detail-body tr.md-conn');
      const conn = await page.$eval('#insp-detail-body', (el) => el.textContent);
      assert.ok(conn.includes(`127.0.0.1:${sshd.port}`), conn);
      assert.match(await page.$eval('.md-summary', (el) => el.textContent), new RegExp(`${ZH['inspector.conn_count']}: \\d+`));

      await page.click('#insp-back');
      // The first disk entry, pointed at a small folder: du over a whole root file system is slow. Pointed and
      // clicked in one go, so a snapshot that redraws the overview in between cannot undo the pointing.
      await page.$eval('.insp-disk', (el, dir) => { el.dataset.mount = dir; el.click(); }, sshd.dir);
      // A failed load says why at once rather than after the wait.
      const shown = await until(page, () => document.querySelector('#insp-detail-body .md-summary') ? 'ok'
        : (document.querySelector('#insp-detail-body .md-error') || {}).textContent, null, 'the disk summary');
      assert.equal(shown, 'ok');
      assert.equal(await page.$eval('#insp-body .md-title', (el) => el.textContent), `${ZH['inspector.disk_title']}: ${sshd.dir}`);
      assert.ok((await page.$eval('#insp-detail-body .md-summary', (el) => el.textContent)).includes(ZH['inspector.disk_total']));
      await page.waitForSelector('#insp-detail-body tr.md-dir');
      assert.ok((await page.$$eval('#insp-detail-body tr.md-dir td.name', (td) => td.map((x) => x.textContent))).includes(sshd.dir));

      // A right-click outside a process row shows no menu.
      await page.click('#insp-body .md-summary', { button: 'right' });
      assert.equal(await page.$eval('#ctx-menu', (m) => m.classList.contains('hidden')), true);

      await page.click('#insp-back');
      await page.waitForSelector('#insp-body .meter');
    } catch (e) {
      e.message += '\n' + await detailState(page);
      throw e;
    }
  });
});

test('opening a detail view again while its load runs asks anew at once; the older answer is dropped', async () => {
  await withPage(async (page) => {
    await openSsh(page);
    await page.waitForSelector('#insp-body .meter');
    // The first process load hangs (a slow server) until the test ends it the way the backend ends a run
    // that a newer request of its view replaced.
    await page.evaluate(() => {
      window.__calls = 0;
      window.__endFirst = null;
      const real = window.corvane.invoke;
      window.corvane.invoke = (cmd, args) => {
        if (cmd !== 'ssh_monitor_processes') return real(cmd, args);
        if (++window.__calls > 1) return real(cmd, args);
        return new Promise((resolve, reject) => { window.__endFirst = () => reject('命令已取消'); });
      };
    });
    await page.click('#insp-body .meter');
    await until(page, () => window.__calls === 1 && !!window.__endFirst, null, 'the first load');
    await page.click('#insp-back');
    await page.click('#insp-body .meter');
    // The second request went out without waiting for the first, and its rows are shown.
    await page.waitForSelector('#insp-detail-body tr.md-proc');
    assert.equal(await page.evaluate(() => window.__calls), 2);
    await page.evaluate(async () => {
      window.__endFirst();
      await new Promise((r) => setTimeout(r, 100));
    });
    assert.equal(await page.evaluate(() => detailLoads.size), 0);
    assert.ok(await page.$('#insp-detail-body tr.md-proc'), 'the replaced load overwrote the view');
    assert.equal(await page.$('#insp-detail-body .md-error'), null);
    await page.click('#insp-back');
  });
});

test('an open detail view follows tab switches and never sticks on the sampling text', async () => {
  await withPage(async (page) => {
    const procsOf = (sid) => page.waitForFunction((id) => monitor.sessionId === id && monitor.view === 'detail'
      && !!document.querySelector('#insp-detail-body tr.md-proc'), sid);
    await openSsh(page);
    const a = await page.evaluate(() => ({ key: activeTab, sid: tabs.get(activeTab).sessionId }));
    await page.waitForSelector('#insp-body .meter');
    await page.click('#insp-body .meter');
    await procsOf(a.sid);

    // A new tab has no snapshot yet: the sampling text, then its own process list once one comes.
    await openSsh(page);
    const b = await page.evaluate(() => ({ key: activeTab, sid: tabs.get(activeTab).sessionId }));
    assert.notEqual(b.sid, a.sid);
    await procsOf(b.sid);
    for (const tab of [a, b, a]) {
      await page.evaluate((k) => activateTab(k), tab.key);
      await procsOf(tab.sid);
      assert.equal(await page.$eval('#insp-body .md-title', (el) => el.textContent), ZH['inspector.proc_title']);
    }
    await page.click('#insp-back');
    await page.waitForSelector('#insp-body .meter');
  });
});

test('the process menu copies a path and kills a real process; a name with markup stays text', async () => {
  // A busy process (so it ranks among the top CPU users) whose name is markup.
  const NAME = '<img/src=x>';
  const child = spawn('/usr/bin/python3', ['-c', `
import ctypes, time
ctypes.CDLL(None).prctl(15, b${JSON.stringify(NAME)}, 0, 0, 0)
while True:
    pass
`], { stdio: 'ignore', uid: sshd.uid, gid: sshd.gid });
  // Among CPU burners on a loaded machine it ranks first only with a higher priority (which needs root).
  if (process.getuid() === 0) os.setPriority(child.pid, -10);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal)));
  try {
    await withPage(async (page) => {
      await openSsh(page);
      await page.waitForSelector('#insp-body .meter');
      await page.click('#insp-body .meter');
      const sel = `#insp-detail-body tr.md-proc[data-pid="${child.pid}"]`;
      await until(page, (s) => {
        if (document.querySelector(s)) return true;
        loadMonitorDetail();
        return false;
      }, sel, 'the busy process in the list');
      await until(page, () => detailLoads.size === 0, null, 'the list loads to settle');
      // The list is redrawn with every sample and its rows reorder by CPU, so a pointer click (which first
      // scrolls its target into view, and that scroll closes the menu) is not used to open the menu.
      await page.$eval(sel, (el) => el.scrollIntoView({ block: 'center' }));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const openMenu = () => page.$eval(`${sel} td.name`, (td) => {
        const r = td.getBoundingClientRect();
        td.dispatchEvent(new MouseEvent('contextmenu', {
          bubbles: true, cancelable: true, button: 2, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2,
        }));
      });
      assert.equal(await page.$eval(`${sel} td.name`, (td) => td.textContent), NAME);
      assert.equal(await page.$eval(sel, (tr) => tr.dataset.name), NAME);
      assert.equal(await page.$$eval('#insp-body img', (i) => i.length), 0);

      // Copy path: the backend reads the process's executable.
      await openMenu();
      const items = await page.$$eval('#ctx-menu .ctx-item', (b) => b.map((x) => [x.textContent, x.classList.contains('danger')]));
      assert.deepEqual(items, [[ZH['inspector.ctx_copy_pid'], false], [ZH['inspector.ctx_copy_name'], false],
        [ZH['inspector.ctx_copy_path'], false], [ZH['inspector.ctx_kill'], true]]);
      await page.click(`#ctx-menu .ctx-item:nth-of-type(3)`);
      const copied = await until(page, () => window.__toasts.map(([m]) => m).find((m) => m.startsWith('已复制: ')),
        null, 'the copied toast');
      assert.match(copied, /^已复制: \/.*python/);

      // Declined: nothing happens. Accepted: the process dies and the list reloads.
      await openMenu();
      let asked = null;
      page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
      await page.click('#ctx-menu .ctx-item.danger');
      await until(page, () => true);
      assert.equal(asked, `确定终止进程 ${child.pid}（${NAME}）？`);
      assert.equal(child.exitCode, null);

      await page.$eval('#insp-detail-body table', (t) => { t.dataset.before = 'kill'; });
      await openMenu();
      page.once('dialog', (d) => d.accept());
      await page.click('#ctx-menu .ctx-item.danger');
      await toastIs(page, `进程 ${child.pid} 已终止`, false);
      assert.equal(await exited, 'SIGKILL');
      // The kill reloads the list by itself.
      await until(page, () => detailLoads.size === 0 && !document.querySelector('#insp-detail-body table[data-before]'),
        null, 'the list to reload after the kill');
      // That reload can still list the process, dying or not yet reaped by this test (its parent); a later
      // one must not.
      await until(page, (s) => {
        if (!document.querySelector(s)) return true;
        if (detailLoads.size === 0) loadMonitorDetail(true);
        return false;
      }, sel, 'the killed process to leave the list');

      // Killing it again fails with the error toast.
      await page.evaluate((pid) => { window.confirm = () => true; return doKillProcess(pid, 'gone'); }, child.pid);
      await toastIs(page, `终止进程 ${child.pid} 失败`, true);
    });
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

test('screenshots of the inspector in three languages', async () => {
  for (const lang of ['zh-CN', 'zh-TW', 'en-US']) {
    await withPage(async (page) => {
      await openSsh(page);
      // The overview draws from the first snapshot on.
      await until(page, () => monitor.last || monitor.unsupported, null, 'a snapshot');
      assert.equal(await page.evaluate(() => monitor.unsupported), false, 'the probe was reported unsupported');
      assert.equal(await page.$eval('#insp-body .meter-head span', (el) => el.textContent), PACKS[lang]['inspector.cpu']);
      assert.equal(await page.$eval('#inspector .panel-title', (el) => el.textContent), PACKS[lang]['inspector.title']);
      await page.screenshot({ path: artifactPath(`monitor-${lang}.png`) });
    }, { storage: { 'corvane-lang': lang }, locale: lang });
  }
});
