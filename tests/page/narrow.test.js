// The narrow-screen layout: the switch at 768 px, the drawer, the touch key bar's bytes as the local
// and remote shells receive them, the panels as overlays and sheets, and no element outside the screen.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost, launch, openPage, artifactPath, WAIT_MS } = require('./harness');
const { loadPage } = require('./pagelib');
const { startSshd } = require('./sshd');
const { recordToasts, until } = require('./vaultpage');

const PACKS = loadPage().I18N_PACKS;
const MASTER = 'narrow-pass-1';
const PORTRAIT = { width: 390, height: 844 };
const LANDSCAPE = { width: 844, height: 390 };
// A phone held sideways is wider than 768 px: its user agent decides.
const PHONE_UA = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148';

let host;
let sshd;
let browser;
let filesDir;

const hostInvoke = (cmd, args) => host.invoke(cmd, args);

test.before(async () => {
  process.env.SHELL = '/bin/sh';
  process.env.PS1 = '$ ';
  sshd = await startSshd();
  host = await startHost();
  browser = await launch();
  // A folder for the file panel, with a name long enough to need clipping.
  filesDir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-narrow-'));
  fs.mkdirSync(path.join(filesDir, 'logs'));
  fs.writeFileSync(path.join(filesDir, 'notes.txt'), 'hello\n');
  fs.writeFileSync(path.join(filesDir, 'a-rather-long-file-name-that-will-not-fit-on-a-phone-screen.tar.gz'), 'x'.repeat(123456));
  sshd.handOver(filesDir);
  await hostInvoke('vault_create', { master: MASTER });
  await hostInvoke('vault_add', {
    label: 'narrow-sshd', host: '127.0.0.1', port: sshd.port, username: sshd.user, authKind: 'key',
    secret: sshd.clientKey, passphrase: null, group: 'lab', tags: null, proxy: null,
  });
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (sshd) await sshd.stop();
  if (filesDir) fs.rmSync(filesDir, { recursive: true, force: true });
});

// The vault stays open in the backend between pages, so a new page starts unfrozen.
async function withPage(opts, fn) {
  const { storage = {}, ...rest } = opts;
  const { page, context, errors } = await openPage(browser, host, {
    ...rest, storage: { 'corvane-auto-lock-minutes': '0', ...storage },
  });
  try {
    await recordToasts(page);
    await page.waitForSelector('.srv-row', { state: 'attached' });
    await fn(page);
    await page.evaluate(() => [...tabs.keys()].forEach((k) => closeTab(k)));
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

// The active view's text with wrapped rows joined back into their lines.
const screenText = (page) => page.evaluate(() => {
  const tab = tabs.get(activeTab);
  const b = tab.term.buffer.active;
  const lines = [];
  for (let i = 0; i < b.length; i++) {
    const line = b.getLine(i);
    const text = line.translateToString(true);
    if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  return lines.join('\n');
});

async function waitScreen(page, re) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const text = await screenText(page);
    const m = re.exec(text);
    if (m) return m;
    if (Date.now() > end) throw new Error(`${re} never showed; screen:\n${text}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const state = (page) => page.evaluate(() => ({
  mobile: document.body.classList.contains('mobile'),
  hamburger: !document.querySelector('#btn-hamburger').classList.contains('hidden')
    && document.querySelector('#btn-hamburger').getBoundingClientRect().width > 0,
  brand: document.querySelector('.brand-mark').getBoundingClientRect().width > 0,
  bar: !!document.querySelector('.touch-bar'),
  drawer: document.querySelector('.sidebar').classList.contains('open'),
  overlay: !document.querySelector('#drawer-overlay').classList.contains('hidden'),
  drawerOpenClass: document.body.classList.contains('drawer-open'),
}));

// Every shown element's box lies inside the viewport, unless a scrolling or clipping box holds it
// (that box is checked itself). Terminal internals and a closed drawer are left out.
const overflowing = (page) => page.evaluate(() => {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const bad = [];
  const clipped = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') return true;
    }
    return false;
  };
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('.xterm') || el.closest('.sidebar:not(.open)') || el.closest('.hidden')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if (getComputedStyle(el).visibility === 'hidden') continue;
    if (r.left >= -0.5 && r.top >= -0.5 && r.right <= W + 0.5 && r.bottom <= H + 0.5) continue;
    if (clipped(el)) continue;
    bad.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${[...el.classList].join('.')} `
      + `[${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.right)}x${Math.round(r.bottom)}]`);
  }
  return bad;
});

// Waits until no slide or pop runs anywhere on the page (an endless animation, a blinking cursor, is left out).
const allSettled = (page) => page.waitForFunction(() => document.getAnimations()
  .every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity));

async function noOverflow(page, what) {
  // Slides and pops finish first.
  await allSettled(page);
  assert.deepEqual(await overflowing(page), [], `${what}: elements outside the ${JSON.stringify(page.viewportSize())} viewport`);
}

// Waits for the element's slides and pops to end, so its box is its resting place.
const settled = (page, sel) => page.waitForFunction((s) => {
  const el = document.querySelector(s);
  return el && el.getAnimations({ subtree: true }).every((a) => a.playState !== 'running');
}, sel);

const box = (page, sel) => page.$eval(sel, (el) => {
  const r = el.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
});

async function openSsh(page) {
  await page.evaluate(() => { document.querySelector('.srv-row').click(); });
  await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh' && t.sessionId; });
  await waitScreen(page, /[$#] $/m);
}

async function openLocal(page) {
  const before = await page.evaluate(() => tabs.size);
  await page.click('#btn-new-tab');
  await page.waitForFunction((n) => tabs.size === n + 1 && tabs.get(activeTab).sessionId, before);
  await waitScreen(page, /\$ $/m);
}

const tapKey = (page, label) => page.click(`.touch-bar .touch-key >> text="${label}"`);

test('the layout switches at 768 px; the drawer opens, closes on a tab and on widening', async () => {
  await withPage({ viewport: { width: 769, height: 800 } }, async (page) => {
    assert.deepEqual(await state(page), {
      mobile: false, hamburger: false, brand: true, bar: false, drawer: false, overlay: false, drawerOpenClass: false,
    });

    await page.setViewportSize({ width: 768, height: 800 });
    await page.waitForFunction(() => !!document.querySelector('.touch-bar'));
    assert.deepEqual(await state(page), {
      mobile: true, hamburger: true, brand: false, bar: true, drawer: false, overlay: false, drawerOpenClass: false,
    });
    await allSettled(page);
    assert.ok((await box(page, '.sidebar')).right <= 0, 'the closed drawer is out of sight');

    await page.click('#btn-hamburger');
    assert.deepEqual(await state(page), {
      mobile: true, hamburger: true, brand: false, bar: true, drawer: true, overlay: true, drawerOpenClass: true,
    });
    await allSettled(page);
    const drawer = await box(page, '.sidebar');
    assert.equal(drawer.left, 0);
    assert.equal(drawer.width, 280);
    assert.equal(drawer.top, 48);
    await page.click('#drawer-overlay', { position: { x: 700, y: 400 } });
    assert.equal((await state(page)).drawer, false);
    assert.equal((await state(page)).overlay, false);

    // Opening a server from the drawer activates its tab, which closes the drawer.
    await page.click('#btn-hamburger');
    await allSettled(page);
    await page.click('.srv-row');
    await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.kind === 'ssh'; });
    const afterTab = await state(page);
    assert.equal(afterTab.drawer, false);
    assert.equal(afterTab.overlay, false);
    assert.equal(afterTab.drawerOpenClass, false);
    // Tabs are not dragged to reorder on a touch layout.
    assert.equal(await page.$eval('#tabbar .tab', (el) => el.draggable), false);

    await page.click('#btn-hamburger');
    await page.setViewportSize({ width: 1000, height: 800 });
    await page.waitForFunction(() => !document.body.classList.contains('mobile'));
    assert.deepEqual(await state(page), {
      mobile: false, hamburger: false, brand: true, bar: false, drawer: false, overlay: false, drawerOpenClass: false,
    });
    assert.equal(await page.$eval('#tabbar .tab', (el) => el.draggable), true);
  });
});

// Reads what the shell gets byte for byte: the terminal is put in raw mode and od prints the bytes.
async function receivedBytes(page, count, press) {
  await page.evaluate(() => tabs.get(activeTab).term.focus());
  await page.keyboard.type(`stty raw -echo; echo RE""ADY; x=$(od -An -tx1 -v -N ${count}); stty sane; `
    + 'echo "GOT:$(echo $x | tr -d \' \'):END"');
  await page.keyboard.press('Enter');
  await waitScreen(page, /^READY/m);
  await press();
  const m = await waitScreen(page, /GOT:([0-9a-f]*):END/);
  return m[1];
}

// Taps, and the bytes the shell must receive for them.
const TAPS = [
  ['ESC', '1b'], ['TAB', '09'], ['↑', '1b5b41'], ['↓', '1b5b42'], ['←', '1b5b44'], ['→', '1b5b43'],
  ['/', '2f'], ['|', '7c'], ['~', '7e'], ['-', '2d'], ['⏎', '0d'],
  // CTRL turns the next single character into its control character and then lets go...
  ['CTRL', ''], ['|', '1c'],
  // ...an arrow goes out unchanged and keeps it armed...
  ['CTRL', ''], ['↑', '1b5b41'], ['~', '1e'],
  // ...and a second CTRL disarms it.
  ['CTRL', ''], ['CTRL', ''], ['-', '2d'],
];
const WANT = TAPS.map(([, hex]) => hex).join('');

test('each touch key sends its exact bytes to the active local and SSH tab', async () => {
  await withPage({ viewport: PORTRAIT }, async (page) => {
    await page.waitForSelector('.touch-bar');
    assert.deepEqual(await page.$$eval('.touch-bar .touch-key', (els) => els.map((el) => el.textContent)),
      ['ESC', 'TAB', 'CTRL', '↑', '↓', '←', '→', '/', '|', '~', '-', '⏎']);

    // With no tab nothing is sent and nothing fails; CTRL still arms and disarms.
    await page.evaluate(() => {
      window.writes = [];
      const real = window.corvane.invoke;
      window.corvane.invoke = (cmd, args) => {
        if (cmd === 'pty_write' || cmd === 'ssh_write') window.writes.push([cmd, args]);
        return real(cmd, args);
      };
    });
    for (const label of ['ESC', '⏎', '↑', '|']) await tapKey(page, label);
    await tapKey(page, 'CTRL');
    assert.equal(await page.$eval('.touch-key.modifier', (el) => el.classList.contains('armed')), true);
    await tapKey(page, 'CTRL');
    assert.equal(await page.$eval('.touch-key.modifier', (el) => el.classList.contains('armed')), false);
    assert.deepEqual(await page.evaluate(() => window.writes), []);

    const count = WANT.length / 2;
    const tapAll = async () => { for (const [label] of TAPS) await tapKey(page, label); };

    await openLocal(page);
    assert.equal(await receivedBytes(page, count, tapAll), WANT, 'local tab');
    // The keys kept the terminal's focus.
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('.term-pane')), true);

    await openSsh(page);
    assert.equal(await receivedBytes(page, count, tapAll), WANT, 'SSH tab');
    const sent = await page.evaluate(() => window.writes.map(([cmd, args]) => [cmd, Object.keys(args).sort().join(',')]));
    assert.ok(sent.some(([cmd, keys]) => cmd === 'pty_write' && keys === 'data,id'));
    assert.ok(sent.some(([cmd, keys]) => cmd === 'ssh_write' && keys === 'data,sessionId'));
  });
});

// Checks the narrow look of every region and shoots it.
async function tour(page, lang, name) {
  const W = page.viewportSize().width;
  const H = page.viewportSize().height;
  const shot = (what) => page.screenshot({ path: artifactPath(`narrow-${name}-${lang}-${what}.png`) });
  const barH = (await box(page, '.touch-bar')).height;
  assert.equal(barH, H > W ? 56 : 44, 'touch bar height');

  await openSsh(page);
  await until(page, () => monitor.last || monitor.unsupported, null, 'a snapshot');
  // The inspector sits below the terminal at full width, above the key bar.
  const insp = await box(page, '#inspector');
  const term = await box(page, '#terminals');
  assert.equal(insp.width, W);
  assert.ok(insp.top >= term.bottom - 0.5, 'the inspector is below the terminal');
  assert.ok(insp.height <= H * (H > W ? 0.38 : 0.46) + 0.5, 'the inspector is at most its share of the height');
  assert.ok(insp.bottom <= H - barH + 0.5, 'the inspector ends above the key bar');
  await noOverflow(page, 'terminal');
  await shot('terminal');

  await page.click('#btn-hamburger');
  await noOverflow(page, 'drawer');
  await shot('drawer');
  await page.click('#drawer-overlay', { position: { x: W - 10, y: H / 2 } });

  // The file panel lies between the top bar and the key bar, rows show icon, name and size.
  await page.click('#btn-sftp');
  await page.waitForFunction(() => sftp.cwd !== '' && !sftp.loading);
  await page.fill('#sftp-path', filesDir);
  await page.press('#sftp-path', 'Enter');
  await page.waitForSelector('#sftp-list .sftp-row[data-name="notes.txt"]');
  const files = await box(page, '#sftp-panel');
  assert.deepEqual([files.left, files.top, files.width, files.bottom], [0, 48, W, H - barH]);
  const cells = await page.$eval('#sftp-list .sftp-row[data-name]', (row) => [...row.children]
    .filter((c) => c.getBoundingClientRect().width > 0).map((c) => c.className));
  assert.deepEqual(cells, ['sftp-icon', 'sftp-name', 'sftp-size']);
  assert.equal(await page.$eval('.sftp-cols', (el) => el.getBoundingClientRect().height), 0);
  await noOverflow(page, 'file panel');
  await shot('files');

  // A right click (a long press on a phone) opens the menu as a bottom sheet.
  await page.click('#sftp-list .sftp-row[data-name]', { button: 'right' });
  await page.waitForSelector('#ctx-menu.open');
  await settled(page, '#ctx-menu');
  const sheet = await box(page, '#ctx-menu');
  assert.deepEqual([sheet.left, sheet.width, sheet.bottom], [0, W, H]);
  assert.ok((await box(page, '#ctx-menu .ctx-item')).height >= 44);
  await noOverflow(page, 'file menu');
  await shot('sheet');
  await page.keyboard.press('Escape');
  await page.click('#btn-sftp');

  // The terminal menu is a sheet too.
  await page.click('#terminals', { button: 'right', position: { x: 40, y: 40 } });
  await page.waitForSelector('#term-ctx-menu.open');
  await settled(page, '#term-ctx-menu');
  const termSheet = await box(page, '#term-ctx-menu');
  assert.deepEqual([termSheet.left, termSheet.width, termSheet.bottom], [0, W, H]);
  await page.mouse.click(W / 2, 60);
  await page.waitForSelector('#term-ctx-menu', { state: 'hidden' });

  // The settings centre and the vault dialog fill the screen; the key bar steps aside for them.
  await page.click('#btn-settings');
  await page.waitForSelector('#modal-settings:not(.hidden)');
  await settled(page, '#modal-settings .modal-card');
  assert.deepEqual(Object.values(await box(page, '#modal-settings .modal-card')).slice(0, 4), [0, 0, W, H]);
  assert.equal(await page.$eval('.touch-bar', (el) => getComputedStyle(el).display), 'none');
  for (const pane of await page.$$eval('.settings-tab', (els) => els.map((el) => el.dataset.pane))) {
    await page.click(`.settings-tab[data-pane="${pane}"]`);
    await noOverflow(page, `settings pane ${pane}`);
    if (pane === 'ap' || pane === 'sync') await shot(`settings-${pane}`);
  }
  await page.click('#modal-settings .modal-close');

  await page.click('#btn-vault');
  await page.waitForSelector('#modal-vault:not(.hidden)');
  await settled(page, '#modal-vault .modal-card');
  assert.deepEqual(Object.values(await box(page, '#modal-vault .modal-card')).slice(0, 4), [0, 0, W, H]);
  await noOverflow(page, 'vault dialog');
  await shot('vault');
  await page.click('#modal-vault .modal-close');

  // Other dialogs are 20 px narrower than the screen.
  await page.click('#btn-hamburger');
  await allSettled(page);
  await page.click('#btn-add-server');
  await page.waitForSelector('#modal-server:not(.hidden)');
  await settled(page, '#modal-server .modal-card');
  // The dialog is not left beneath the drawer it was opened from.
  assert.equal((await state(page)).drawer, false);
  const card = await box(page, '#modal-server .modal-card');
  assert.equal(card.width, W - 20);
  assert.ok(card.top >= 0 && card.bottom <= H);
  await noOverflow(page, 'host editor');
  await shot('editor');
  await page.click('#modal-server .modal-close');
}

for (const [name, viewport, userAgent] of [['portrait', PORTRAIT, undefined], ['landscape', LANDSCAPE, PHONE_UA]]) {
  test(`${name}: panels become overlays and sheets, nothing leaves the screen (three languages)`, async () => {
    for (const lang of ['zh-CN', 'zh-TW', 'en-US']) {
      await withPage({ viewport, userAgent, locale: lang, storage: { 'corvane-lang': lang } }, async (page) => {
        await page.waitForSelector('.touch-bar');
        assert.equal(await page.$eval('#btn-settings', (el) => el.textContent), PACKS[lang]['topbar.settings']);
        await tour(page, lang, name);
      });
    }
  });
}

test('a locked vault: the unlock dialog fills the phone screen and unlocks (three languages)', async () => {
  await hostInvoke('vault_lock', {});
  for (const [name, viewport, userAgent] of [['portrait', PORTRAIT, undefined], ['landscape', LANDSCAPE, PHONE_UA]]) {
    for (const lang of ['zh-CN', 'zh-TW', 'en-US']) {
      const { page, context, errors } = await openPage(browser, host, {
        viewport, userAgent, locale: lang, storage: { 'corvane-lang': lang, 'corvane-auto-lock-minutes': '0' },
      });
      try {
        await page.waitForSelector('#vault-unlock-form:not(.hidden)');
        await settled(page, '#modal-vault .modal-card');
        const { width: W, height: H } = viewport;
        assert.deepEqual(Object.values(await box(page, '#modal-vault .modal-card')).slice(0, 4), [0, 0, W, H]);
        await page.waitForSelector('.touch-bar', { state: 'attached' });
        assert.equal(await page.$eval('.touch-bar', (el) => getComputedStyle(el).display), 'none');
        await noOverflow(page, 'unlock dialog');
        await page.screenshot({ path: artifactPath(`narrow-${name}-${lang}-unlock.png`) });
        if (name === 'landscape' && lang === 'en-US') {
          await page.fill('#vault-pass', MASTER);
          await page.press('#vault-pass', 'Enter');
          await page.waitForSelector('#modal-vault', { state: 'hidden' });
          assert.equal(await page.$eval('.touch-bar', (el) => getComputedStyle(el).display), 'flex');
        }
        assert.deepEqual(errors.map(String), [], 'page script errors');
      } finally {
        await context.close();
      }
    }
  }
});
