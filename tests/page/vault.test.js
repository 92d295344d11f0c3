// The vault dialog, the frozen view and the idle lock in headless Chromium against the real backend.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, artifactPath } = require('./harness');
const {
  PACKS, ZH, MASTER, withPage, until, text, hidden, frozen, toastIs, recordCalls, callsOf, startedUp,
  createVaultInDialog, addTermTab,
} = require('./vaultpage');

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { if (browser) await browser.close(); });

async function withHost(fn) {
  const host = await startHost();
  try {
    await fn(host);
  } finally {
    await host.stop();
  }
}

// Caps Lock as the key event reports it.
const capsKey = (page, sel, on) => page.$eval(sel, (el, caps) => {
  el.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', bubbles: true, modifierCapsLock: caps }));
  el.dispatchEvent(new KeyboardEvent('keyup', { key: 'a', bubbles: true, modifierCapsLock: caps }));
}, on);

test('create, lock and unlock in the dialog; the page is frozen while the vault is not open', async () => {
  await withHost(async (host) => {
    await withPage(browser, host, {}, async (page) => {
      await recordCalls(page);
      await startedUp(page);
      // First start: nothing to unlock, so no dialog, but the page counts as frozen.
      assert.equal(await text(page, '#vault-badge'), ZH['topbar.vault_not_created']);
      assert.equal(await hidden(page, '#modal-vault'), true);
      assert.equal(await frozen(page), true);

      await addTermTab(page, 1);
      await addTermTab(page, 2);
      await page.click('#btn-vault');
      await page.waitForSelector('#vault-create-form:not(.hidden)');
      assert.equal(await hidden(page, '#vault-unlock-form'), true);
      assert.equal(await hidden(page, '#vault-locked-in'), true);
      await until(page, () => document.activeElement && document.activeElement.id === 'vault-new-pass', null, 'focus');

      await capsKey(page, '#vault-new-pass', true);
      assert.equal(await hidden(page, '#vault-create-caps-hint'), false);
      assert.equal(await text(page, '#vault-create-caps-hint'), ZH['vault.caps_on']);
      await capsKey(page, '#vault-new-pass', false);
      assert.equal(await hidden(page, '#vault-create-caps-hint'), true);

      await page.fill('#vault-new-pass', '1234567');
      await page.fill('#vault-new-pass2', '1234567');
      await page.press('#vault-new-pass2', 'Enter');
      await toastIs(page, ZH['toast.password_min8'], true);
      await page.fill('#vault-new-pass', '12345678');
      await page.fill('#vault-new-pass2', '12345679');
      await page.click('#btn-vault-create');
      await toastIs(page, ZH['toast.password_mismatch'], true);
      assert.deepEqual(await callsOf(page, 'vault_create'), [], 'refused before any command');
      assert.equal(fs.existsSync(path.join(host.settingsDir, 'vault.json')), false);
      await page.click('#modal-vault .modal-close');

      await createVaultInDialog(page);
      assert.ok(fs.existsSync(path.join(host.settingsDir, 'vault.json')));
      assert.deepEqual(await callsOf(page, 'vault_create'), [{ master: MASTER, onlyIfAbsent: true }]);
      assert.equal(await hidden(page, '#modal-vault'), true);
      assert.equal(await text(page, '#vault-badge'), ZH['topbar.vault_unlocked']);
      assert.equal(await page.$eval('#vault-badge', (el) => el.className), 'badge unlocked');
      assert.equal(await text(page, '#server-empty'), ZH['sidebar.no_servers']);
      assert.equal(await hidden(page, '#server-search-wrap'), false);

      // Lock by hand with the monitor panel open and output still arriving. The stand-in monitor marks
      // its button again on the thaw, as a panel feature does through the hook.
      await page.evaluate(() => {
        window.monitor = { open: true };
        hooks.on('termLockChanged', (locked) => {
          if (!locked && window.monitor.open) document.querySelector('#btn-monitor').classList.add('on');
        });
        if (typeof blocks === 'undefined') window.blocks = {};
        blocks.open = true;
        blocks.timer = setInterval(() => {}, 1000);
        ['#btn-monitor', '#btn-sftp', '#btn-blocks'].forEach((s) => document.querySelector(s).classList.add('on'));
        ['#blocks-panel', '#blocks-resizer'].forEach((s) => document.querySelector(s).classList.remove('hidden'));
      });
      await page.click('#btn-vault');
      await page.waitForSelector('#vault-locked-in:not(.hidden)');
      await page.click('#btn-vault-lock');
      await toastIs(page, ZH['toast.vault_locked_ssh']);
      await until(page, () => document.querySelector('#vault-badge').textContent !== '' && !vaultUnlocked, null, 'locked');
      assert.equal(await text(page, '#vault-badge'), ZH['topbar.vault_lock_state']);
      assert.equal(await frozen(page), true);
      assert.equal(await hidden(page, '#modal-vault'), true);
      await page.evaluate(() => tabs.get(1).term.write('written while frozen\r\n'));

      const look = await page.evaluate(() => {
        const pane = document.querySelector('#pane-test-2');
        const r = pane.getBoundingClientRect();
        const cover = getComputedStyle(pane, '::after');
        return {
          cover: cover.content,
          coverBg: cover.backgroundColor,
          hit: document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === pane,
          views: [...document.querySelectorAll('.term-pane .xterm')].map((x) => getComputedStyle(x).display),
          servers: getComputedStyle(document.querySelector('.servers-section')).display,
          on: ['#btn-monitor', '#btn-sftp', '#btn-blocks'].filter((s) => document.querySelector(s).classList.contains('on')),
          blocks: [blocks.open, blocks.timer, document.querySelector('#blocks-panel').classList.contains('hidden')],
        };
      });
      assert.deepEqual(look, {
        cover: `"${ZH['term.locked_overlay']}"`, coverBg: 'rgb(22, 26, 35)', hit: true, views: ['none', 'none'],
        servers: 'none', on: [], blocks: [false, null, true],
      });
      // Dimmed (after its opacity transition) but still clickable.
      await until(page, () => getComputedStyle(document.querySelector('#btn-local')).opacity === '0.45', null, 'dimmed local button');

      // Actions that need the open vault refuse and offer the unlock dialog.
      for (const btn of ['#btn-add-server', '#btn-groups']) {
        await page.evaluate(() => toast(''));
        await page.$eval(btn, (el) => el.click()); // hidden with its section while frozen
        await toastIs(page, ZH['toast.vault_need_unlock'], true);
        await page.waitForSelector('#modal-vault:not(.hidden) #vault-unlock-form:not(.hidden)');
        assert.equal(await hidden(page, '#modal-server'), true);
        assert.equal(await hidden(page, '#modal-groups'), true);
        await until(page, () => document.activeElement && document.activeElement.id === 'vault-pass', null, 'focus');
        await page.click('#modal-vault .modal-close');
      }

      // Wrong password: the field keeps its text and the button works again.
      await page.click('#btn-vault');
      await page.waitForSelector('#vault-unlock-form:not(.hidden)');
      await page.fill('#vault-pass', 'not the password');
      await page.press('#vault-pass', 'Enter');
      await toastIs(page, ZH['toast.wrong_password'], true);
      assert.equal(await page.inputValue('#vault-pass'), 'not the password');
      assert.equal(await page.$eval('#btn-vault-unlock', (el) => el.disabled), false);
      assert.equal(await frozen(page), true);

      // The eye button toggles its field once per click.
      const eye = '#vault-unlock-form .pass-eye';
      const state = () => page.evaluate(() => [document.querySelector('#vault-pass').type,
        document.querySelector('#vault-unlock-form .pass-eye').textContent, document.activeElement.id]);
      await page.click(eye);
      assert.deepEqual(await state(), ['text', '🙈', 'vault-pass']);
      await page.click(eye);
      assert.deepEqual(await state(), ['password', '👁', 'vault-pass']);

      await page.fill('#vault-pass', MASTER);
      await page.click('#btn-vault-unlock');
      await toastIs(page, ZH['toast.vault_unlocked']);
      await until(page, () => vaultUnlocked && !document.body.classList.contains('term-locked'), null, 'thawed');
      assert.equal(await page.inputValue('#vault-pass'), '');
      assert.equal(await hidden(page, '#modal-vault'), true);
      assert.deepEqual(await page.evaluate(() => ['#btn-monitor', '#btn-sftp'].filter((s) => document.querySelector(s).classList.contains('on'))),
        ['#btn-monitor']);
      // Output written while frozen is on screen after the thaw.
      await page.evaluate(() => tabs.get(2).pane.classList.remove('active') || tabs.get(1).pane.classList.add('active'));
      await until(page, () => document.querySelector('#pane-test-1 .xterm-rows').textContent.includes('written while frozen'),
        null, 'output after the thaw');
    });
  });
});

// The create form was opened while there was no vault; another window on the same folder creates one
// before it is sent. The page asks again (or, when its own check was already stale, the backend refuses):
// the other window's vault stays, and the dialog offers to unlock it, said in the user's language.
test('a create form older than the vault asks again and offers unlock', async () => {
  const OTHER = 'the other window 1';
  for (const { lang, staleCheck } of [{ lang: 'zh-CN', staleCheck: false }, { lang: 'en-US', staleCheck: true }]) {
    const mine = await startHost();
    const other = await startHost({ home: mine.home });
    try {
      await withPage(browser, mine, {}, async (page) => {
        await startedUp(page);
        if (lang !== 'zh-CN') await page.evaluate((l) => setLang(l), lang);
        await page.click('#btn-vault');
        await page.waitForSelector('#vault-create-form:not(.hidden)');
        await page.fill('#vault-new-pass', MASTER);
        await page.fill('#vault-new-pass2', MASTER);

        await other.invoke('vault_create', { master: OTHER });
        await other.invoke('vault_add', {
          label: 'from-other', host: 'o.example', port: 22, username: 'u', authKind: 'password', secret: 's',
        });
        const onDisk = fs.readFileSync(path.join(mine.settingsDir, 'vault.json'), 'utf8');
        await recordCalls(page);
        if (staleCheck) {
          // The page's own question, once, answered as before the other window's creation.
          await page.evaluate(() => {
            const real = window.corvane.invoke;
            let stale = true;
            window.corvane.invoke = (cmd, args) => {
              if (cmd !== 'vault_exists' || !stale) return real(cmd, args);
              stale = false;
              return Promise.resolve(false);
            };
          });
        }
        await page.click('#btn-vault-create');
        await toastIs(page, PACKS[lang]['vault.msg_created_elsewhere'], true);
        await page.waitForSelector('#vault-unlock-form:not(.hidden)');
        assert.equal(await hidden(page, '#modal-vault'), false);
        assert.equal(await hidden(page, '#vault-create-form'), true);
        assert.equal(await page.$eval('#vault-new-pass', (el) => el.value), '');
        assert.equal(fs.readFileSync(path.join(mine.settingsDir, 'vault.json'), 'utf8'), onDisk);
        assert.deepEqual(await callsOf(page, 'vault_create'), staleCheck ? [{ master: MASTER, onlyIfAbsent: true }] : []);

        await page.fill('#vault-pass', OTHER);
        await page.click('#btn-vault-unlock');
        await toastIs(page, PACKS[lang]['toast.vault_unlocked']);
        await until(page, () => document.querySelector('#server-tree').textContent.includes('from-other'), null,
          'the other window\'s server');
      });
    } finally {
      await other.stop();
      await mine.stop();
    }
  }
});

test('a locked vault at start-up opens the dialog; the forgot link works in every language', async () => {
  await withHost(async (host) => {
    for (const [cmd, args] of [['vault_create', { master: MASTER }], ['vault_lock', {}]]) {
      const r = await fetch(`${host.url}/invoke/${cmd}`, { method: 'POST', body: JSON.stringify(args) });
      assert.equal((await r.json()).ok, true, cmd);
    }
    await withPage(browser, host, {}, async (page) => {
      await page.waitForSelector('#modal-vault:not(.hidden) #vault-unlock-form:not(.hidden)');
      await until(page, () => document.activeElement && document.activeElement.id === 'vault-pass', null, 'focus');
      for (const lang of ['zh-CN', 'en-US', 'zh-TW']) {
        const pack = PACKS[lang];
        if (lang !== 'zh-CN') {
          const line = await page.evaluate((l) => {
            setLang(l);
            return document.querySelector('#vault-forgot-line').textContent;
          }, lang);
          assert.equal(line, pack['vault.forgot_link'], 'the forgot line follows the language at once');
          await page.click('#btn-vault');
          await page.waitForSelector('#vault-unlock-form:not(.hidden)');
        }
        await until(page, (want) => document.querySelector('#vault-badge').textContent === want,
          pack['topbar.vault_lock_state'], `${lang} badge`);
        assert.equal(await text(page, '#vault-forgot-line'), pack['vault.forgot_link']);
        assert.equal(await text(page, '#vault-unlock-form h3'), pack['vault.locked_title']);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: artifactPath(`vault-unlock-${lang}.png`) });
        await page.evaluate(() => showVaultView('none'));
        await page.screenshot({ path: artifactPath(`vault-create-${lang}.png`) });
        await page.evaluate(() => showVaultView('open'));
        await page.screenshot({ path: artifactPath(`vault-unlocked-${lang}.png`) });
        await page.evaluate(() => showVaultView('locked'));
        // The link part opens the recovery wizard and navigates nowhere.
        await page.click('#btn-vault-forgot');
        assert.equal(await hidden(page, '#modal-vault'), true);
        assert.equal(await hidden(page, '#modal-recover'), false);
        assert.equal(await page.evaluate(() => window.location.hash), '');
        await page.click('#modal-recover .modal-close');
      }
    });
  });
});

test('the idle lock fires within its window, and typing in a terminal view postpones it', async () => {
  await withHost(async (host) => {
    await withPage(browser, host, { clock: true, storage: { 'corvane-auto-lock-minutes': '1' } }, async (page) => {
      await startedUp(page);
      // Frozen before the creation starts the idle timer, so the counts below are exact. The page's clock runs
      // on until the pause arrives, which on a loaded machine can be seconds after the page read it: the pause
      // goes an hour ahead, past any such delay; with no vault yet, the timers the jump fires do nothing.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 3600000));
      await createVaultInDialog(page);
      await page.clock.runFor(1000);
      await addTermTab(page, 1);
      const status = () => page.evaluate(() => invoke('vault_status'));

      await page.clock.runFor(40000);
      assert.equal(await status(), true);
      await page.evaluate(() => tabs.get(1).term.focus());
      await page.keyboard.type('ls');
      await page.clock.runFor(40000); // 81 s after the creation, 40 s after the typing
      assert.equal(await status(), true, 'typing in the terminal counted as activity');
      await page.clock.runFor(25000); // 65 s after the typing: the last check was inside the window
      await until(page, () => !vaultUnlocked, null, 'the idle lock');
      assert.equal(await status(), false);
      await toastIs(page, ZH['toast.auto_locked']);
      assert.equal(await frozen(page), true);

      // Unlocking restarts the count; choosing "off" in the settings stops it.
      await page.click('#btn-vault');
      await page.waitForSelector('#vault-unlock-form:not(.hidden)');
      await page.fill('#vault-pass', MASTER);
      await page.click('#btn-vault-unlock');
      await until(page, () => vaultUnlocked, null, 'unlocked');
      await page.clock.runFor(30000);
      assert.equal(await status(), true);
      await page.click('#btn-settings');
      await page.click('.settings-tab[data-pane="disp"]');
      assert.equal(await page.inputValue('#st-auto-lock'), '1');
      await page.selectOption('#st-auto-lock', '0');
      await toastIs(page, ZH['toast.saved']);
      assert.equal(await page.evaluate(() => localStorage.getItem('corvane-auto-lock-minutes')), '0');
      await page.clock.runFor(45 * 60000);
      assert.equal(await status(), true, 'no idle lock while it is off');
    });
  });
});
