// The AI pane, the completion palette and the explanation popup: the real page and backend, local
// terminals, and a loopback stand-in for an Ollama server.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startHost, launch, openPage, artifactPath, WAIT_MS } = require('./harness');
const { loadPage } = require('./pagelib');
const { until, recordToasts } = require('./vaultpage');

const ZH = loadPage().I18N_PACKS['zh-CN'];

// Answers /api/chat with whatever `chat.reply` says; keeps every request body. A model list asked for
// (GET) is empty and counted.
const chat = { bodies: [], lists: [], reply: () => ({ status: 200, content: 'ls -la' }) };
let chatServer;
let chatUrl;
let host;
let browser;

const hostInvoke = (cmd, args) => host.invoke(cmd, args);

test.before(async () => {
  process.env.SHELL = '/bin/sh';
  process.env.PS1 = '$ ';
  chatServer = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.method === 'GET') {
        chat.lists.push(req.url);
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{"models":[]}');
        return;
      }
      chat.bodies.push({ path: req.url, body: JSON.parse(body) });
      const r = chat.reply();
      res.writeHead(r.status, { 'content-type': 'application/json' });
      res.end(r.status === 200 ? JSON.stringify({ message: { role: 'assistant', content: r.content } }) : r.content);
    });
  });
  await new Promise((resolve) => chatServer.listen(0, '127.0.0.1', resolve));
  chatUrl = `http://127.0.0.1:${chatServer.address().port}`;
  host = await startHost();
  browser = await launch();
  await hostInvoke('vault_create', { master: 'ai-page-pass-1' }); // an open vault: terminals are not frozen
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (chatServer) await new Promise((resolve) => chatServer.close(resolve));
});

async function withPage(fn) {
  const { page, context, errors } = await openPage(browser, host, { storage: { 'corvane-auto-lock-minutes': '0' } });
  try {
    await recordToasts(page);
    await page.evaluate(() => pageStartUp);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

const hidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);

async function openLocal(page) {
  const before = await page.evaluate(() => tabs.size);
  await page.click('#btn-local');
  await page.waitForFunction((n) => tabs.size === n + 1 && tabs.get(activeTab).sessionId, before);
  await waitScreen(page, '$ ');
  return page.evaluate(() => activeTab);
}

async function waitScreen(page, want) {
  await page.waitForFunction((w) => {
    const tab = tabs.get(activeTab);
    const b = tab.term.buffer.active;
    for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(w)) return true;
    return false;
  }, want, { timeout: WAIT_MS, polling: 100 });
}

// Records what each tab writes to its session, decoded.
async function recordWrites(page) {
  await page.evaluate(() => {
    window.__writes = [];
    const real = window.corvane.invoke;
    window.corvane.invoke = (cmd, args) => {
      if (cmd === 'pty_write') window.__writes.push([args.id, new TextDecoder().decode(b64ToBytes(args.data))]);
      return real(cmd, args);
    };
  });
}
const writes = (page) => page.evaluate(() => window.__writes.splice(0));

async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('the pane saves and tests the settings and shows the topbar buttons', async () => {
  await withPage(async (page) => {
    assert.equal(await hidden(page, '#btn-ai-complete'), true);
    assert.equal(await hidden(page, '#btn-ai-explain'), true);
    await page.click('#btn-settings');
    await page.click('.settings-tab[data-pane="ai"]');
    await until(page, () => $('#pane-ai').classList.contains('on'), null, 'the AI pane');
    assert.equal(await page.inputValue('#ai-provider'), 'disabled');
    assert.equal(await page.$eval('#ai-fields', (el) => el.style.opacity), '0.4');

    await page.selectOption('#ai-provider', 'ollama');
    assert.equal(await page.$eval('#ai-fields', (el) => el.style.opacity), '1');
    await page.fill('#ai-base-url', `  ${chatUrl}  `);
    await page.fill('#ai-model', 'llama-test');
    // The test reports what is saved, not the form.
    await page.click('#btn-ai-test');
    await until(page, () => $('#ai-status').classList.contains('err'), null, 'the disabled status');
    assert.equal(await text(page, '#ai-status'), ZH['ai.status_disabled']);

    // The eye shows the key and hides it again.
    await page.fill('#ai-api-key', 'k-1');
    await page.click('#pane-ai .pass-eye');
    assert.equal(await page.getAttribute('#ai-api-key', 'type'), 'text');
    await page.click('#pane-ai .pass-eye');
    assert.equal(await page.getAttribute('#ai-api-key', 'type'), 'password');
    await page.fill('#ai-api-key', '');

    await page.click('#btn-ai-save');
    await until(page, () => !$('#btn-ai-complete').classList.contains('hidden'), null, 'the topbar buttons');
    assert.equal(await hidden(page, '#btn-ai-explain'), false);
    const saved = JSON.parse(fs.readFileSync(path.join(host.settingsDir, 'ai.json'), 'utf8'));
    assert.deepEqual(saved, { provider_type: 'ollama', base_url: chatUrl, api_key: '', model: 'llama-test', system_prompt: '' });
    assert.deepEqual((await page.evaluate(() => window.__toasts.splice(0))).map(([m]) => m).filter(Boolean), [ZH['ai.saved']]);

    await page.click('#btn-ai-test');
    await until(page, () => $('#ai-status').classList.contains('ok'), null, 'the ok status');
    assert.equal(await text(page, '#ai-status'), '已连接：ollama / llama-test');
    assert.deepEqual(chat.lists, ['/api/tags'], 'the test asks the service once, for its model list');
    assert.equal(chat.bodies.length, 0, 'and sends it no prompt');

    // Where nothing listens, the test says so with the failure's own text.
    const closed = await new Promise((resolve) => {
      const probe = http.createServer();
      probe.listen(0, '127.0.0.1', () => { const { port } = probe.address(); probe.close(() => resolve(port)); });
    });
    const saveAi = async () => {
      await page.click('#btn-ai-save');
      await until(page, (m) => window.__toasts.splice(0).some(([t]) => t === m), ZH['ai.saved'], 'the settings saved');
    };
    await page.evaluate(() => window.__toasts.splice(0));
    await page.fill('#ai-base-url', `http://127.0.0.1:${closed}`);
    await saveAi();
    await page.click('#btn-ai-test');
    await until(page, () => $('#ai-status').classList.contains('err'), null, 'the failed status');
    assert.match(await text(page, '#ai-status'), /^HTTP request failed: /);
    await page.fill('#ai-base-url', chatUrl);
    await saveAi();

    // OpenAI without a key counts as not configured: buttons hidden, shortcuts left alone.
    await page.selectOption('#ai-provider', 'openai');
    await page.click('#btn-ai-save');
    await until(page, () => $('#btn-ai-complete').classList.contains('hidden'), null, 'buttons hidden');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Space');
    assert.equal(await hidden(page, '#ai-palette'), true);

    // A load that answers after the user started typing leaves the typing in place.
    let held;
    await page.route('**/invoke/ai_config_get', (route) => { held = route; });
    await page.evaluate(() => {
      window.__synced = 0;
      const sync = syncAiButtons;
      syncAiButtons = (cfg) => { sync(cfg); window.__synced++; };
    });
    if (await hidden(page, '#modal-settings')) await page.click('#btn-settings');
    await page.click('.settings-tab[data-pane="ai"]');
    for (let i = 0; i < 2400 && !held; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(held, 'the pane asked for the saved settings');
    await page.fill('#ai-model', 'typed-model');
    await held.continue();
    await page.unroute('**/invoke/ai_config_get');
    await until(page, () => window.__synced > 0, null, 'the late load');
    assert.equal(await page.inputValue('#ai-model'), 'typed-model');
    assert.equal(await hidden(page, '#btn-ai-complete'), true);
    await page.screenshot({ path: artifactPath('ai-pane.png') });
  });
});

test('palette: Ctrl+Space asks about the cursor line, Tab pastes a safe first line into the tab it was made for', async () => {
  await hostInvoke('ai_config_set', { config: { provider_type: 'ollama', base_url: chatUrl, api_key: '', model: 'm', system_prompt: null } });
  await withPage(async (page) => {
    await until(page, () => !$('#btn-ai-complete').classList.contains('hidden'), null, 'configured');
    // No terminal yet.
    await page.keyboard.press('Control+Space');
    await until(page, () => $('#ai-palette-body').textContent === t('ai.no_session'), null, 'no session');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, '#ai-palette'), true);

    const first = await openLocal(page);
    await typeLine(page, 'echo first-tab');
    await waitScreen(page, 'first-tab');
    const second = await openLocal(page);
    await typeLine(page, 'echo second-$((2+3))');
    await waitScreen(page, 'second-5');
    await typeLine(page, '');
    // The empty line's own prompt, not the one before it: the cursor row is what gets asked about.
    await page.waitForFunction(() => {
      const b = tabs.get(activeTab).term.buffer.active;
      const row = (i) => b.getLine(b.baseY + i).translateToString(true).trim();
      return b.cursorY > 0 && row(b.cursorY) === '$' && row(b.cursorY - 1) === '$';
    }, null, { timeout: WAIT_MS, polling: 100 });
    await recordWrites(page);

    chat.bodies = [];
    chat.reply = () => ({ status: 200, content: '\u001b[2Jls\u0007 -la\r\nrm -rf ~\u2028x' });
    await page.keyboard.press('Control+Space'); // the terminal has the focus
    await until(page, () => $('#ai-palette-body').classList.contains('result'), null, 'a suggestion');
    assert.equal(await text(page, '#ai-palette-status'), ZH['ai.ready']);
    assert.equal(await text(page, '#ai-palette-body'), '\u001b[2Jls\u0007 -la\r\nrm -rf ~\u2028x', 'shown whole');
    assert.equal(chat.bodies.length, 1);
    const user = chat.bodies[0].body.messages[1].content;
    assert.match(user, /\nLast command: \$\n/); // the cursor row: the prompt, trimmed in the prompt text
    assert.match(user, /\nRecent history:\n {2}1\. echo second-\$\(\(2\+3\)\)\n\nRecent output:\n/);
    assert.doesNotMatch(user, /first-tab/);

    // In another tab Tab does nothing: the suggestion was made for the second tab's session.
    await page.evaluate((id) => activateTab(id), first);
    await page.keyboard.press('Tab');
    assert.equal(await hidden(page, '#ai-palette'), false);
    await page.evaluate((id) => activateTab(id), second);
    await page.keyboard.press('Tab');
    await until(page, () => $('#ai-palette').classList.contains('hidden'), null, 'palette closed');
    await until(page, () => window.__writes.length > 0, null, 'the paste');
    assert.deepEqual(await writes(page), [[await page.evaluate((id) => tabs.get(id).sessionId, second), '[2Jls -la']]);
    await waitScreen(page, '$ [2Jls -la');

    // Ctrl+Space and Esc reach nothing but the palette.
    await page.keyboard.press('Control+Space');
    await until(page, () => $('#ai-palette-body').classList.contains('result'), null, 'a second suggestion');
    await page.keyboard.press('Escape');
    assert.equal(await hidden(page, '#ai-palette'), true);
    assert.deepEqual(await writes(page), [], 'no NUL, no escape byte');

    // A failure clears the suggestion: Tab then pastes nothing of the old one and is the shell's again.
    chat.reply = () => ({ status: 500, content: 'boom' });
    await page.keyboard.press('Control+Space');
    await until(page, () => $('#ai-palette-body').classList.contains('error'), null, 'the error');
    assert.equal(await text(page, '#ai-palette-body'), 'provider returned HTTP 500: boom');
    assert.equal(await text(page, '#ai-palette-status'), '');
    await page.keyboard.press('Tab');
    await until(page, () => window.__writes.length > 0, null, 'the tab key');
    assert.deepEqual((await writes(page)).map(([, d]) => d), ['\t']);
    await page.screenshot({ path: artifactPath('ai-palette.png') });
  });
});

test('Ctrl+Shift+E explains the last command as plain text and copies it', async () => {
  await hostInvoke('ai_config_set', { config: { provider_type: 'ollama', base_url: chatUrl, api_key: '', model: 'm', system_prompt: null } });
  await withPage(async (page) => {
    await openLocal(page);
    await page.keyboard.press('Control+Shift+E');
    await until(page, () => $('#ai-explain-body').classList.contains('error'), null, 'nothing to explain');
    assert.equal(await text(page, '#ai-explain-body'), '没有可解释的命令块');

    await typeLine(page, 'ls /no-such-dir');
    await waitScreen(page, 'No such file');
    await typeLine(page, '');
    // The block is recorded by the backend's reader of the terminal; under load it can trail the screen.
    await until(page, async () => {
      const list = await invoke('block_list', { sessionId: String(tabs.get(activeTab).sessionId), limit: 5 });
      return list.some((b) => b.command === 'ls /no-such-dir' && b.ended_at);
    }, null, 'the block of the command');
    chat.bodies = [];
    chat.reply = () => ({ status: 200, content: 'The folder is missing.\n<b>mkdir</b> it first.' });
    await page.keyboard.press('Control+Shift+E');
    await until(page, () => !$('#ai-explain-body').classList.contains('loading'), null, 'the explanation');
    assert.equal(await page.$eval('#ai-explain-body', (el) => el.className + ': ' + el.textContent),
      'ai-explain-body result: The folder is missing.\n<b>mkdir</b> it first.');
    assert.equal(await text(page, '#ai-explain-body'), 'The folder is missing.\n<b>mkdir</b> it first.');
    assert.equal(await page.$$eval('#ai-explain-body b', (els) => els.length), 0);
    assert.match(chat.bodies[0].body.messages[1].content, /\nLast command: ls \/no-such-dir\n/);

    await page.evaluate(() => { navigator.clipboard.writeText = async (v) => { window.__copied = v; }; });
    await page.click('#ai-explain-copy');
    await until(page, () => window.__toasts.some(([m]) => m === t('ai.copied')), null, 'the copied toast');
    assert.equal(await page.evaluate(() => window.__copied), 'The folder is missing.\n<b>mkdir</b> it first.');
    await page.click('#ai-explain-close');
    assert.equal(await hidden(page, '#ai-explain-popup'), true);
  });
});
