// The appearance pane and terminal themes against the real backend: every open terminal view
// follows, the profile lands in local storage at once and in the vault after a pause.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, launch, openPage, artifactPath } = require('./harness');
const {
  ZH, MASTER, withPage, until, text, toastIs, recordCalls, callsOf, profileSaved, startedUp, addTermTab, diskReader,
} = require('./vaultpage');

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
    await startedUp(page);
    assert.equal(await page.evaluate(() => vaultUnlocked), true);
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
    await profileSaved(page);
    await page.evaluate(() => { window.calls = []; });
    await page.$eval('#ap-colors .ap-color[title="cursor"] input', (input) => {
      for (const c of ['#000001', '#000002', '#000003', '#000004', '#abcdef']) {
        input.value = c;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.deepEqual((await views(page)).map((v) => v.cursor), ['#abcdef', '#abcdef']);
    await profileSaved(page);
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
    assert.deepEqual(await page.evaluate(() => window.__toasts.splice(0).map(([m]) => m).filter((m) => m !== '')), [],
      'no toast for an unchanged size');
    assert.equal(await text(page, '#toast'), '');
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
    assert.equal(await page.$eval('#ap-theme option', (o) => o.textContent), 'Corvane Dark (default)');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('appearance-en-US.png') });

    await profileSaved(page);
    const d = await disk.read(host);
    assert.deepEqual(d.profile.terminal, { preset: 'dracula', font_size: 40, font_family: CONSOLAS, overrides: {} });
    assert.deepEqual((await stored(page)).terminal, d.profile.terminal);
  });
});

// Holds back the answer to the page's next vault_profile_get and starts a vault view refresh that
// asks for it; returns once the backend has answered.
async function heldRefresh(page) {
  await page.evaluate(() => {
    const real = window.corvane.invoke;
    window.profileAnswered = false;
    window.corvane.invoke = (cmd, args) => {
      const answer = real(cmd, args);
      if (cmd !== 'vault_profile_get') return answer;
      window.corvane.invoke = real;
      answer.then(() => { window.profileAnswered = true; }, () => {});
      return new Promise((resolve, reject) => { window.releaseProfile = () => answer.then(resolve, reject); });
    };
    window.held = refreshVaultUi();
  });
  await until(page, () => window.profileAnswered, null, 'the held profile answer');
}
const releaseHeld = (page) => page.evaluate(() => { window.releaseProfile(); return window.held; });

test("changes while locked stay on this PC until the vault's profile comes back at unlock", async () => {
  const { page, context, errors, reload } = await openPage(browser, host, {});
  try {
    await recordCalls(page);
    await startedUp(page);
    assert.equal(await termBg(page), '#282a36', "the vault's profile from the last test");
    const size = () => page.evaluate(() => [profile.terminal.font_size, JSON.parse(localStorage.getItem('corvane-profile-v1')).terminal.font_size]);

    // A change still waiting for its save is not undone by reading the vault's profile back.
    await page.evaluate(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: '-', ctrlKey: true, cancelable: true }));
      return refreshVaultUi();
    });
    assert.deepEqual(await size(), [39, 39]);
    // Nor is a change made while the answer is on its way.
    await heldRefresh(page);
    await ctrlKey(page, '-');
    await releaseHeld(page);
    assert.deepEqual(await size(), [38, 38]);

    // A change made just before the lock still reaches the vault, and an answer read before the
    // lock does not replace what is changed after it.
    await heldRefresh(page);
    await page.click('#btn-vault');
    await page.waitForSelector('#vault-locked-in:not(.hidden)');
    await ctrlKey(page, '-');
    await page.click('#btn-vault-lock');
    await until(page, () => !vaultUnlocked, null, 'locked');
    const d = await disk.read(host);
    assert.deepEqual(d.profile.terminal, { preset: 'dracula', font_size: 37, font_family: CONSOLAS, overrides: {} });

    await page.evaluate(() => { window.calls = []; });
    await page.click('#btn-settings');
    assert.equal(await text(page, '#ap-sync-note'), ZH['appearance.sync_note_locked']);
    await page.selectOption('#ap-theme', 'one-dark');
    assert.equal(await page.evaluate(() => profileSaveTimer), null, 'no vault save planned');
    assert.deepEqual(await callsOf(page, 'vault_profile_set'), []);
    await releaseHeld(page);
    assert.equal(await termBg(page), '#282c34');
    assert.deepEqual((await stored(page)).terminal, { preset: 'one-dark', font_size: 37, font_family: CONSOLAS, overrides: {} });

    // Reloaded, the page styles its terminals from the local copy before the vault is open.
    await reload();
    await page.waitForSelector('#modal-vault:not(.hidden) #vault-unlock-form:not(.hidden)');
    assert.equal(await termBg(page), '#282c34');
    // A view frozen while its font changes is fitted again after the thaw.
    await addTermTab(page, 1);
    await ctrlKey(page, '-');
    assert.equal(await page.evaluate(() => tabs.get(1).term.options.fontSize), 36);
    await page.fill('#vault-pass', MASTER);
    await page.click('#btn-vault-unlock');
    await until(page, () => vaultUnlocked && getComputedStyle(document.documentElement).getPropertyValue('--term-bg') === '#282a36',
      null, "the vault's profile");
    assert.equal((await stored(page)).terminal.preset, 'dracula');
    await until(page, () => {
      const tab = tabs.get(1);
      const dims = tab.fit.proposeDimensions();
      return tab.term.options.fontSize === 37 && dims && dims.cols === tab.term.cols && dims.rows === tab.term.rows;
    }, null, 'the thawed view refitted');
    assert.deepEqual(errors.map(String), []);
  } finally {
    await context.close();
  }
});
