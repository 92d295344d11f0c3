// Updates through the real page: the first start's About pane, the manual check and a failed one, the
// start-up offer (never over the vault dialog), skipping a version, closing the dialog, a download that
// installs, one that is refused, one that stalls, and a test host stopped mid-download. The test host
// reaches a loopback HTTPS manifest server with a per-run CA and a per-run minisign key.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { startHost, launch, openPage } = require('./harness');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-update-page-'));
const target = path.join(dir, 'corvane');
const OLD = '#!/bin/sh\necho old\n';
const NEW = '#!/bin/sh\necho new\n' + '#'.repeat(2 << 20) + '\n';
let server;
let base;
let manifest = '{"version":"0.1.2"}';
let manifestStatus = 200;
let payload = NEW;
const stalled = [];  // open replies of /dl/stall
let host;
let browser;

function sh(cmd, args) { execFileSync(cmd, args, { cwd: dir, stdio: 'ignore' }); }

// Signed as a release is: the trusted comment names the version.
function sign(data, version) {
  fs.writeFileSync(path.join(dir, 'payload'), data);
  sh('minisign', ['-S', '-s', 'key.sec', '-m', 'payload', '-t', `timestamp:1767225600 file:corvane version:${version}`]);
  return fs.readFileSync(path.join(dir, 'payload.minisig'), 'utf8');
}

function offer(version, notes, sig, download = '/dl/app') {
  return JSON.stringify({ version, notes, pub_date: '2025-03-01T08:05:00Z',
    platforms: { 'linux-x86_64': { url: `${base}${download}`, signature: sig } } });
}

// The download idle bound stays the program's own except in the stall test: it also covers the TLS
// handshake and the first bytes, which a loaded machine can hold up for longer than a second.
const hostArgs = (more = []) => ['--sync-url', base, '--sync-ca', path.join(dir, 'ca.pem'),
  '--update-pubkey', path.join(dir, 'key.pub'), '--update-target', target, ...more];

// An update that a killed process left behind.
const STALE = '.corvane.update-Ab12Cd';

test.before(async () => {
  sh('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=corvane-page-ca', '-keyout', 'ca.key', '-out', 'ca.pem']);
  sh('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=127.0.0.1',
    '-keyout', 'server.key', '-out', 'server.csr']);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  sh('openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'ext.cnf', '-out', 'server.pem']);
  sh('minisign', ['-G', '-W', '-p', 'key.pub', '-s', 'key.sec']);
  fs.writeFileSync(target, OLD, { mode: 0o755 });
  fs.writeFileSync(path.join(dir, STALE), 'half a download');

  server = https.createServer({ key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')) }, (req, res) => {
    if (req.url === '/api/update/manifest') {
      res.writeHead(manifestStatus, { 'Content-Type': 'application/json' });
      res.end(manifest);
    } else if (req.url === '/dl/stall') {
      // Headers and a little, then nothing.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': 1 << 20 });
      res.write('#'.repeat(1000));
      stalled.push(res);
    } else if (req.url === '/dl/app') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(payload) });
      res.end(payload);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `https://127.0.0.1:${server.address().port}`;
  host = await startHost({ args: hostArgs() });
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  for (const res of stalled) res.destroy();
  if (server) server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));
const besideTarget = (d = dir) => fs.readdirSync(d).filter((n) => n.startsWith('.corvane') || n === 'corvane');

test('the test host clears what an unfinished update left beside its target at start', () => {
  assert.deepEqual(besideTarget(), ['corvane']);
});

test('the first start opens the About pane; the manual check reports an up-to-date program', async () => {
  manifest = '{"version":"0.1.2"}';
  const { page, context, errors, reload } = await openPage(browser, host, { firstStart: true });
  try {
    await page.waitForSelector('#modal-settings:not(.hidden) #pane-about.on');
    assert.equal(await page.evaluate(() => localStorage.getItem('sc-about-shown')), '1');
    assert.match(await text(page, '#pane-about'), /Corvane/);
    assert.match(await text(page, '#pane-about'), /v0\.1\.2 · /);
    await page.click('#btn-check-update');
    await page.waitForFunction(() => document.querySelector('#check-update-status').textContent === '已是最新版本');
    assert.equal(await page.$eval('#btn-check-update', (b) => b.disabled), false);

    // A check that fails says so, never "up to date".
    for (const [status, body, shown] of [
      [500, '{"version":"0.1.2"}', '检查更新失败: 获取更新清单失败: 服务器返回 500'],
      [200, '{"version":', '检查更新失败: 更新清单无效: '],
    ]) {
      manifestStatus = status;
      manifest = body;
      await page.click('#btn-check-update');
      await page.waitForFunction(() => !document.querySelector('#btn-check-update').disabled);
      assert.ok((await text(page, '#check-update-status')).startsWith(shown), await text(page, '#check-update-status'));
      assert.equal(await hidden(page, '#modal-update'), true);
    }
    manifestStatus = 200;
    manifest = '{"version":"0.1.2"}';
    await reload();
    await page.evaluate(() => pageStartUp);
    assert.equal(await hidden(page, '#modal-settings'), true, 'only the first start opens it');
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('a start-up offer can be skipped for good, and a manual check offers it again', async () => {
  manifest = offer('0.2.0', 'line one\n<b>line two</b>', 'unused');
  const { page, context, errors, reload } = await openPage(browser, host);
  try {
    await page.waitForSelector('#modal-update:not(.hidden)');
    assert.equal(await text(page, '#update-latest-version'), '0.2.0');
    assert.equal(await text(page, '#update-current-version'), '0.1.2');
    assert.equal(await text(page, '#update-notes'), 'line one\n<b>line two</b>');
    assert.equal(await hidden(page, '#update-notes'), false);
    assert.equal(await hidden(page, '#update-progress-wrap'), true);
    await page.click('#btn-update-skip');
    assert.equal(await hidden(page, '#modal-update'), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane.skip-version')), '0.2.0');

    await reload();
    await page.evaluate(() => pageStartUp);
    await page.evaluate(() => checkForUpdate());
    assert.equal(await hidden(page, '#modal-update'), true, 'a skipped version stays quiet at start-up');

    await page.evaluate(() => openSettings('about'));
    await page.click('#btn-check-update');
    await page.waitForSelector('#modal-update:not(.hidden)');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane.skip-version')), null);
    assert.equal(await text(page, '#check-update-status'), '');

    // A newer version than the skipped one is offered at start-up.
    await page.evaluate(() => localStorage.setItem('corvane.skip-version', '0.2.0'));
    manifest = offer('0.3.0', '', 'unused');
    await page.evaluate(() => document.querySelector('#modal-update').classList.add('hidden'));
    await page.evaluate(() => checkForUpdate());
    await page.waitForSelector('#modal-update:not(.hidden)');
    assert.equal(await text(page, '#update-latest-version'), '0.3.0');
    assert.equal(await hidden(page, '#update-notes'), true, 'no notes, no box');
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('a refused download restores the dialog; a good one installs and restarts', async () => {
  payload = NEW;
  manifest = offer('0.2.0', 'notes', sign(NEW.replace('new', 'bad'), '0.2.0'));
  const { page, context, errors } = await openPage(browser, host);
  try {
    await page.waitForSelector('#modal-update:not(.hidden)');
    await page.click('#btn-update-download');
    await page.waitForFunction(() => !document.querySelector('#btn-update-download').disabled);
    assert.equal(await hidden(page, '#btn-update-skip'), false);
    assert.equal(await hidden(page, '#update-progress-wrap'), true);
    await page.waitForFunction(() => /下载安装失败: 签名校验失败/.test(document.querySelector('#toast')?.textContent || ''));
    assert.equal(fs.readFileSync(target, 'utf8'), OLD);
    assert.equal(await page.evaluate(() => _updateProgressUnlisten), null);

    manifest = offer('0.2.0', 'notes', sign(NEW, '0.2.0'));
    await page.click('#btn-update-download');
    await page.waitForFunction(() => document.querySelector('#update-status').textContent === '安装完成，正在重启…');
    assert.equal(await page.$eval('#update-progress-bar', (b) => b.style.width), '100%');
    assert.equal(await hidden(page, '#btn-update-skip'), true);
    // A progress event that reaches the page after the reply (as the window may deliver it) sets nothing back.
    await page.evaluate(() => { window.__lateSeen = false; listen('update-progress', (e) => { if (e.payload.downloaded === 16384) window.__lateSeen = true; }); });
    await fetch(`${host.url}/testhost/event`, { method: 'POST', body: JSON.stringify({ event: 'update-progress', payload: { downloaded: 16384, total: NEW.length } }) });
    await page.waitForFunction(() => window.__lateSeen);
    assert.equal(await page.$eval('#update-progress-bar', (b) => b.style.width), '100%');
    await page.waitForFunction(() => document.querySelector('#update-progress-text').textContent === '2.0 / 2.0 MB (100%)');
    assert.equal(fs.readFileSync(target, 'utf8'), NEW);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('the update dialog closes by ✕, by 稍后 and by its backdrop, not by a click on its card', async () => {
  manifest = offer('0.2.0', 'notes', 'unused');
  const { page, context, errors } = await openPage(browser, host);
  try {
    const ways = [
      ['✕', () => page.click('#modal-update .modal-head .modal-close')],
      ['稍后', () => page.click('#btn-update-later')],
      ['the backdrop', () => page.mouse.click(6, 6)],
    ];
    for (const [way, close] of ways) {
      await page.evaluate(() => { document.querySelector('#modal-update').classList.add('hidden'); checkForUpdate(); });
      await page.waitForSelector('#modal-update:not(.hidden)');
      await page.click('#update-notes');
      assert.equal(await hidden(page, '#modal-update'), false, `${way}: a click on the card keeps it open`);
      await close();
      assert.equal(await hidden(page, '#modal-update'), true, way);
    }
    assert.equal(await text(page, '#btn-update-later'), '稍后');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane.skip-version')), null, 'closing skips nothing');
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('a download that stalls ends with a timeout and leaves nothing beside the target', async () => {
  const before = fs.readFileSync(target);
  manifest = offer('0.3.0', 'notes', sign(NEW, '0.3.0'), '/dl/stall');
  const quick = await startHost({ args: hostArgs(['--update-idle-ms', '1000']) });
  const { page, context, errors } = await openPage(browser, quick);
  try {
    await page.waitForSelector('#modal-update:not(.hidden)');
    await page.click('#btn-update-download');
    await page.waitForFunction(() => !document.querySelector('#btn-update-download').disabled);
    assert.equal(await text(page, '#toast'), '下载安装失败: 下载超时: 1 秒没有收到数据');
    assert.equal(await hidden(page, '#btn-update-later'), false);
    assert.ok(stalled.length > 0, 'the download was asked for');
    assert.deepEqual(fs.readFileSync(target), before);
    assert.deepEqual(besideTarget(), ['corvane']);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
    await quick.stop();
  }
});

test('at start-up the offer waits for the vault dialog instead of covering it', async () => {
  await host.invoke('vault_create', { master: 'update-page-pass-1' });
  await host.invoke('vault_lock', {});
  manifest = offer('0.4.0', 'notes', 'unused');
  const { page, context, errors } = await openPage(browser, host);
  try {
    // Any moment at which both dialogs show is recorded.
    await page.evaluate(() => {
      const both = () => ['#modal-vault', '#modal-update']
        .every((s) => !document.querySelector(s).classList.contains('hidden'));
      window.__bothShown = both();
      const watch = new MutationObserver(() => { window.__bothShown ||= both(); });
      for (const s of ['#modal-vault', '#modal-update'])
        watch.observe(document.querySelector(s), { attributes: true, attributeFilter: ['class'] });
    });
    await page.evaluate(() => pageStartUp);
    await page.waitForSelector('#modal-vault:not(.hidden)');
    await page.waitForFunction(() => performance.getEntriesByType('resource')
      .some((e) => e.name.endsWith('/invoke/updater_check')));
    assert.equal(await hidden(page, '#modal-update'), true, 'no offer while the vault dialog is up');
    await page.click('#modal-vault .modal-close');
    await page.waitForSelector('#modal-update:not(.hidden)');
    assert.equal(await text(page, '#update-latest-version'), '0.4.0');
    assert.equal(await page.evaluate(() => window.__bothShown), false);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});

test('SIGTERM during a stalled download ends the test host at once and cleanly', async () => {
  const own = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-update-stop-'));
  const ownTarget = path.join(own, 'corvane');
  fs.writeFileSync(ownTarget, OLD, { mode: 0o755 });
  fs.writeFileSync(path.join(own, STALE), 'half a download');
  const asked = stalled.length;
  manifest = offer('0.3.0', 'notes', sign(NEW, '0.3.0'), '/dl/stall');
  const second = await startHost({ args: ['--sync-url', base, '--sync-ca', path.join(dir, 'ca.pem'),
    '--update-pubkey', path.join(dir, 'key.pub'), '--update-target', ownTarget] });
  try {
    assert.deepEqual(besideTarget(own), ['corvane'], 'the stale file went at start');
    const pending = second.invoke('updater_download_install').then(() => 'installed', (e) => String(e));
    for (let i = 0; i < 600 && (stalled.length === asked || besideTarget(own).length < 2); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(besideTarget(own).length, 2, 'the download is being written beside the target');
    assert.deepEqual(await second.stop(), { code: 0, signal: null });
    assert.match(await pending, /下载安装失败: 下载失败: 已取消|fetch failed/);
    assert.equal(fs.readFileSync(ownTarget, 'utf8'), OLD);
    assert.deepEqual(besideTarget(own), ['corvane']);
  } finally {
    await second.stop();
    fs.rmSync(own, { recursive: true, force: true });
  }
});
