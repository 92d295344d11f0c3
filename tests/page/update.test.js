// Updates through the real page: the first start's About pane, the manual check, the start-up offer,
// skipping a version, a download that installs and one that is refused. The test host reaches a loopback
// HTTPS manifest server with a per-run CA and a per-run minisign key.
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
let payload = NEW;
let host;
let browser;

function sh(cmd, args) { execFileSync(cmd, args, { cwd: dir, stdio: 'ignore' }); }

function sign(data) {
  fs.writeFileSync(path.join(dir, 'payload'), data);
  sh('minisign', ['-S', '-s', 'key.sec', '-m', 'payload', '-t', 'page test']);
  return fs.readFileSync(path.join(dir, 'payload.minisig'), 'utf8');
}

function offer(version, notes, sig) {
  return JSON.stringify({ version, notes, pub_date: '2025-03-01T08:05:00Z',
    platforms: { 'linux-x86_64': { url: `${base}/dl/app`, signature: sig } } });
}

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

  server = https.createServer({ key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')) }, (req, res) => {
    if (req.url === '/api/update/manifest') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(manifest);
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
  host = await startHost({ args: ['--sync-url', base, '--sync-ca', path.join(dir, 'ca.pem'),
    '--update-pubkey', path.join(dir, 'key.pub'), '--update-target', target] });
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (server) server.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));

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
  manifest = offer('0.2.0', 'notes', sign(NEW.replace('new', 'bad')));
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

    manifest = offer('0.2.0', 'notes', sign(NEW));
    await page.click('#btn-update-download');
    await page.waitForFunction(() => document.querySelector('#update-status').textContent === '安装完成，正在重启…');
    assert.equal(await page.$eval('#update-progress-bar', (b) => b.style.width), '100%');
    assert.equal(await hidden(page, '#btn-update-skip'), true);
    await page.waitForFunction(() => document.querySelector('#update-progress-text').textContent === '2.0 / 2.0 MB (100%)');
    assert.equal(fs.readFileSync(target, 'utf8'), NEW);
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});
