// The global proxy pane against the real backend: values land in proxy.json and come back.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, openPage } = require('./harness');
const { loadPage } = require('./pagelib');
const { until, recordCalls } = require('./vaultpage');

const PACKS = loadPage().I18N_PACKS;

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { if (browser) await browser.close(); });

async function withHost(opts, fn) {
  const host = await startHost(opts);
  try {
    await fn(host);
  } finally {
    await host.stop();
  }
}

async function openProxyPane(host) {
  const opened = await openPage(browser, host);
  const { page } = opened;
  await recordCalls(page);
  await page.click('#btn-settings');
  await page.click('.settings-tab[data-pane="proxy"]');
  // The pane shows the stored settings once their read is answered.
  await until(page, () => window.calls.some(([cmd]) => cmd === 'proxy_config_get') && window.callsOpen === 0,
    null, 'the stored proxy settings');
  return opened;
}

const readPane = (page) => page.evaluate(() => ({
  enabled: document.querySelector('#px-enabled').checked,
  type: document.querySelector('#px-type').value,
  port: document.querySelector('#px-port').value,
  host: document.querySelector('#px-host').value,
  username: document.querySelector('#px-username').value,
  password: document.querySelector('#px-password').value,
}));

const DEFAULT_PANE = { enabled: false, type: 'socks5', port: '1080', host: '', username: '', password: '' };

test('saving the pane writes proxy.json and the next opening reads it back', async () => {
  await withHost({}, async (host) => {
    const proxyJson = path.join(host.settingsDir, 'proxy.json');
    const first = await openProxyPane(host);
    try {
      const page = first.page;
      await page.waitForFunction(() => document.querySelector('#px-port').value === '1080');
      assert.deepEqual(await readPane(page), DEFAULT_PANE);
      assert.equal(fs.existsSync(proxyJson), false, 'no proxy.json at start-up');

      await page.check('#px-enabled');
      await page.selectOption('#px-type', 'http');
      await page.fill('#px-port', '');
      await page.fill('#px-host', '  10.1.2.3  ');
      await page.fill('#px-username', '  bob  ');
      await page.fill('#px-password', ' p w ');
      await page.click('#btn-proxy-save');
      await page.waitForFunction((want) => document.querySelector('#toast').textContent === want, PACKS['zh-CN']['proxy.saved']);
      assert.equal(await page.$eval('#toast', (el) => el.classList.contains('error')), false);

      const saved = JSON.parse(fs.readFileSync(proxyJson, 'utf8'));
      assert.deepEqual(saved, { enabled: true, proxy_type: 'http', host: '10.1.2.3', port: 1080, username: 'bob', password: ' p w ' });

      // A port out of range is refused and changes nothing.
      await page.fill('#px-port', '70000');
      await page.evaluate(() => toast(''));
      await page.click('#btn-proxy-save');
      await page.waitForFunction(() => document.querySelector('#toast').textContent !== '');
      assert.equal(await page.$eval('#toast', (el) => el.classList.contains('error')), true);
      assert.deepEqual(JSON.parse(fs.readFileSync(proxyJson, 'utf8')), saved);
    } finally {
      await first.context.close();
    }

    // Emptied user name and password are stored as null.
    const second = await openProxyPane(host);
    try {
      const page = second.page;
      await page.waitForFunction(() => document.querySelector('#px-host').value !== '');
      assert.deepEqual(await readPane(page), { enabled: true, type: 'http', port: '1080', host: '10.1.2.3', username: 'bob', password: ' p w ' });
      await page.fill('#px-username', '   ');
      await page.fill('#px-password', '');
      await page.fill('#px-port', '3128');
      await page.click('#btn-proxy-save');
      await page.waitForFunction((want) => document.querySelector('#toast').textContent === want, PACKS['zh-CN']['proxy.saved']);
      assert.deepEqual(JSON.parse(fs.readFileSync(proxyJson, 'utf8')),
        { enabled: true, proxy_type: 'http', host: '10.1.2.3', port: 3128, username: null, password: null });
      assert.deepEqual(await page.evaluate(() => invoke('proxy_config_get')),
        { enabled: true, proxy_type: 'http', host: '10.1.2.3', port: 3128, username: null, password: null });
    } finally {
      await second.context.close();
    }
  });
});

test('a stored port of 0 shows as 1080', async () => {
  const seed = { 'proxy.json': JSON.stringify({ enabled: true, proxy_type: 'socks5', host: 'h', port: 0, username: null, password: null }) };
  await withHost({ seed }, async (host) => {
    const { page, context } = await openProxyPane(host);
    try {
      await page.waitForFunction(() => document.querySelector('#px-host').value === 'h');
      assert.equal((await readPane(page)).port, '1080');
    } finally {
      await context.close();
    }
  });
});

test('the eye button shows and hides the password', async () => {
  await withHost({}, async (host) => {
    const { page, context } = await openProxyPane(host);
    try {
      await page.fill('#px-password', 'secret');
      const state = () => page.evaluate(() => [document.querySelector('#px-password').type,
        document.querySelector('#pane-proxy .pass-eye').textContent, document.activeElement.id]);
      await page.click('#pane-proxy .pass-eye');
      assert.deepEqual(await state(), ['text', '🙈', 'px-password']);
      await page.click('#pane-proxy .pass-eye');
      assert.deepEqual(await state(), ['password', '👁', 'px-password']);
    } finally {
      await context.close();
    }
  });
});
