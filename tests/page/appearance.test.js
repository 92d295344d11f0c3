// The appearance pane and terminal themes against the real backend: every open terminal view
// follows, the profile lands in local storage at once and in the vault after a pause.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, launch, openPage, artifactPath } = require('./harness');
const { ZH, MASTER, withPage, sleep, until, text, toastIs, recordCalls, callsOf, addTermTab, diskReader } = require('./vaultpage');

let browser;
let host;
let disk;
test.before(async () => {
  browser = await launch();
  host = await startHost();
  disk = await diskReader();
  for (const [cmd, args] of [['vault_create', { master: MASTER }]]) {
    const r = await fetch(`${host.url}/invoke/${cmd}`, { method: 'POST', body: JSON.stringify(args) });
    assert.equal((await r.json()).ok, true, cmd);
  }
});
test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (disk) await disk.stop();
});

const views = (page) => page.evaluate(() => [...tabs.values()].map((tab) => ({
  bg: tab.term.options.theme.background, cursor: tab.term.options.theme.cursor,
  size: tab.term.options.fontSize, family: tab.term.options.fontFamily,
})));
const termBg = (page) => page.evaluate(() => document.documentElement.style.getPropertyValue('--term-bg'));
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('corvane-profile-v1')));
const DEFAULT_FAMILY = '"JetBrains Mono", "Cascadia Code", Consolas, "Noto Sans Mono CJK SC", monospace';
const CONSOLAS = 'Consolas, "Noto Sans Mono CJK SC", monospace';

async function ctrlKey(page, key) {
  await page.evaluate(() => toast(''));
  await page.evaluate((k) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, ctrlKey: true, cancelable: true })), key);
}

test('a theme switch restyles every open view and reaches local storage and the vault', async () => {
  await withPage(browser, host, {}, async (page) => {
    await recordCalls(page);
    await until(page, () => vaultUnlocked, null, 'the open vault');
    await addTermTab(page, 1);
    await addTermTab(page, 2);
    // First start: the default look.
    assert.equal(await termBg(page), '#0f1116');
    assert.deepEqual((await views(page))[0], { bg: '#0f1116', cursor: '#34d399', size: 13, family: DEFAULT_FAMILY });

    await page.click('#btn-settings');
    assert.deepEqual(await page.$$eval('#ap-theme option', (os) => os.map((o) => o.textContent)),
      [ZH['theme.corvane-dark'], 'Dracula', 'Nord', 'One Dark', 'Solarized Dark', 'Solarized Light', ZH['theme.high-contrast']]);
    assert.equal(await page.inputValue('#ap-theme'), 'corvane-dark');
    assert.equal(await page.inputValue('#ap-size'), '13');
    assert.equal(await text(page, '#ap-sync-note'), ZH['appearance.sync_note_unlocked']);
    assert.equal(await page.$$eval('#ap-colors input[type=color]', (els) => els.length), 20);

    await page.selectOption('#ap-theme', 'nord');
    await toastIs(page, ZH['toast.theme_switched'].replace('{0}', 'Nord'));
    assert.deepEqual((await views(page)).map((v) => v.bg), ['#2e3440', '#2e3440']);
    assert.equal(await termBg(page), '#2e3440');
    assert.equal((await stored(page)).terminal.preset, 'nord');
    assert.equal(await page.$eval('#ap-preview', (el) => el.style.background), 'rgb(46, 52, 64)');

    // A burst of colour changes makes one vault save, half a second after the last.
    await sleep(700);
    await page.evaluate(() => { window.calls = []; });
    await page.$eval('#ap-colors .ap-color[title="cursor"] input', (input) => {
      for (const c of ['#000001', '#000002', '#000003', '#000004', '#abcdef']) {
        input.value = c;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.deepEqual((await views(page)).map((v) => v.cursor), ['#abcdef', '#abcdef']);
    await sleep(800);
    const saves = await callsOf(page, 'vault_profile_set');
    assert.equal(saves.length, 1);
    assert.deepEqual(saves[0].profile.terminal.overrides, { cursor: '#abcdef' });

    // A new preset starts from its own colours.
    await page.selectOption('#ap-theme', 'dracula');
    assert.deepEqual((await views(page)).map((v) => v.cursor), ['#ff79c6', '#ff79c6']);
    assert.equal(await page.inputValue('#ap-colors .ap-color[title="cursor"] input'), '#ff79c6');
    await page.selectOption('#ap-font', { label: 'Consolas' });
    assert.deepEqual((await views(page)).map((v) => v.family), [CONSOLAS, CONSOLAS]);

    // Sizes: buttons, keys and the size box, always 6..40 and whole.
    await page.click('#ap-size-up');
    await toastIs(page, ZH['toast.font_size'].replace('{0}', '14'));
    await ctrlKey(page, '0');
    await toastIs(page, ZH['toast.font_size'].replace('{0}', '13'));
    await ctrlKey(page, '0');
    await sleep(100);
    assert.equal(await text(page, '#toast'), '', 'no toast for an unchanged size');
    const typed = [['14.6', '15'], ['100', '40'], ['', '13'], ['0', '13'], ['7', '7']];
    for (const [value, want] of typed) {
      await page.fill('#ap-size', value);
      await page.$eval('#ap-size', (el) => el.dispatchEvent(new Event('change')));
      assert.equal(await page.inputValue('#ap-size'), want, `typed ${value}`);
      assert.deepEqual((await views(page)).map((v) => v.size), [Number(want), Number(want)], `typed ${value}`);
    }
    await ctrlKey(page, '-');
    await ctrlKey(page, '-');
    assert.equal(await page.inputValue('#ap-size'), '6');
    await ctrlKey(page, '-');
    assert.equal(await page.inputValue('#ap-size'), '6');
    await page.evaluate(() => setFontSize(40));
    await ctrlKey(page, '=');
    assert.deepEqual((await views(page)).map((v) => v.size), [40, 40]);

    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('appearance-zh-CN.png') });
    await page.evaluate(() => setLang('en-US'));
    await page.waitForTimeout(300);
    await page.screenshot({ path: artifactPath('appearance-en-US.png') });
    assert.equal(await page.$eval('#ap-theme option', (o) => o.textContent), 'Corvane Dark (default)');

    const d = await disk.read(host);
    assert.deepEqual(d.profile.terminal, { preset: 'dracula', font_size: 40, font_family: CONSOLAS, overrides: {} });
    assert.deepEqual((await stored(page)).terminal, d.profile.terminal);
  });
});

test("changes while locked stay on this PC until the vault's profile comes back at unlock", async () => {
  const { page, context, errors } = await openPage(browser, host, {});
  try {
    await recordCalls(page);
    await until(page, () => vaultUnlocked, null, 'the open vault');
    await page.click('#btn-vault');
    await page.click('#btn-vault-lock');
    await until(page, () => !vaultUnlocked, null, 'locked');
    await page.click('#btn-settings');
    assert.equal(await text(page, '#ap-sync-note'), ZH['appearance.sync_note_locked']);
    await page.selectOption('#ap-theme', 'one-dark');
    await sleep(700);
    assert.deepEqual(await callsOf(page, 'vault_profile_set'), []);

    // Reloaded, the page styles its terminals from the local copy before the vault is open.
    await page.reload({ waitUntil: 'domcontentloaded' });
    await page.waitForSelector('#modal-vault:not(.hidden) #vault-unlock-form:not(.hidden)');
    assert.equal(await termBg(page), '#282c34');
    // A view frozen while its font changes is fitted again after the thaw.
    await addTermTab(page, 1);
    await ctrlKey(page, '-');
    assert.equal(await page.evaluate(() => tabs.get(1).term.options.fontSize), 39);
    await page.fill('#vault-pass', MASTER);
    await page.click('#btn-vault-unlock');
    await until(page, () => vaultUnlocked && getComputedStyle(document.documentElement).getPropertyValue('--term-bg') === '#282a36',
      null, "the vault's profile");
    assert.equal((await stored(page)).terminal.preset, 'dracula');
    await until(page, () => {
      const tab = tabs.get(1);
      const dims = tab.fit.proposeDimensions();
      return tab.term.options.fontSize === 40 && dims && dims.cols === tab.term.cols && dims.rows === tab.term.rows;
    }, null, 'the thawed view refitted');
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});
