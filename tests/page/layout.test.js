// The page at the window sizes it allows (down to 720 x 480) and on a phone: nothing cut off, nothing
// covered by the floating cloud badge, terminals inside their panes; the tab and menu looks.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage } = require('./harness');
const { startSshdPage, stopSshdPage } = require('./sshdpage');

let lab;
let host;
let browser;

test.before(async () => {
  process.env.SHELL = '/bin/sh';
  lab = await startSshdPage({ label: 'layout-sshd', master: 'layout-pass-1', ai: true });
  ({ host, browser } = lab);
});

test.after(() => stopSshdPage(lab));

// What is cut off or covered on the page as it stands, as a list of findings (empty when all is well).
function layoutFaults() {
  const box = (el) => el.getBoundingClientRect();
  const shown = (el) => { const r = box(el); return r.width > 0 && r.height > 0; };
  const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
  const name = (el) => el.id || el.className || el.tagName;
  const faults = [];
  if (!document.body.classList.contains('mobile')) {
    const row = $('.topbar-status');
    for (const el of [...row.children].filter(shown)) if (!inside(box(el), box(row))) faults.push('top bar cuts ' + name(el));
  }
  const panel = $('#sftp-panel');
  if (shown(panel)) {
    for (const el of $$('.sftp-head button, .sftp-bar > *').filter(shown)) {
      if (!inside(box(el), box(panel))) faults.push('file panel cuts ' + name(el));
    }
  }
  const badge = $('#cloud-status');
  if (shown(badge)) {
    const cut = (a, b) => {
      const r = { left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) };
      return r.left < r.right && r.top < r.bottom ? r : null;
    };
    // What of an element shows: its box clipped by every scrolling or clipping box around it.
    const visible = (el) => {
      let r = box(el);
      for (let p = el.parentElement; p && r; p = p.parentElement) if (getComputedStyle(p).overflow !== 'visible') r = cut(r, box(p));
      return r;
    };
    const covered = ['#sftp-status-count', '.sftp-status .muted', '#insp-body', '.touch-key', '.sftp-tools button', '.xterm-screen'];
    for (const sel of covered) {
      for (const el of $$(sel).filter(shown)) {
        const v = visible(el);
        const x = v && cut(v, box(badge));
        if (!x) continue;
        const top = document.elementFromPoint((x.left + x.right) / 2, (x.top + x.bottom) / 2);
        if (top && badge.contains(top)) faults.push('badge covers ' + sel);
      }
    }
  }
  const tab = tabs.get(activeTab);
  const onTop = (el) => { const r = box(el); return el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)); };
  if (tab && shown(tab.pane) && onTop(tab.pane)) {
    const pane = box(tab.pane);
    const screen = box(tab.pane.querySelector('.xterm-screen'));
    // The view keeps 6 by 8 px off the pane's edges and stays above the touch key bar.
    if (screen.bottom > pane.bottom - 6 + 0.5 || screen.right > pane.right - 8 + 0.5) faults.push('terminal overflows its pane');
    const bar = $('.touch-bar');
    if (bar && screen.bottom > box(bar).top + 0.5) faults.push('terminal under the touch key bar');
  }
  return faults;
}

// Two frames on: what a size change queued for the next frame has been done and drawn.
const settle = (page) => page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));

const SIZES = [
  // width, height, language
  [820, 700, 'en-US'],
  [769, 560, 'en-US'],
  [1000, 700, 'en-US'],
  [1100, 760, 'en-US'],
  [1280, 860, 'zh-CN'],
  [720, 480, 'en-US'],
  [390, 844, 'en-US'],
  [390, 844, 'zh-TW'],
];

for (const [width, height, lang] of SIZES) {
  test(`${width} x ${height} in ${lang}: nothing cut off or covered`, async () => {
    const { page, context, errors } = await openPage(browser, host, {
      viewport: { width, height },
      storage: { 'corvane-lang': lang, 'corvane-auto-lock-minutes': '0', 'st-auto-sftp': '1' },
    });
    try {
      await page.waitForSelector('.srv-row', { state: 'attached' });
      await page.evaluate(() => hooks.emit('serverOpened', serverEntries[0]));
      await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.sessionId && sftp.cwd !== '' && monitor.open; });
      // The longest sync label: signed in, with the time of the last sync.
      await page.evaluate(() => updateSyncBadge({ logged_in: true, last_sync_at: Date.now() }));
      await page.waitForFunction(() => !$('#btn-ai-complete').classList.contains('hidden'));
      await page.waitForFunction(() => { const t = tabs.get(activeTab); return t.term.rows > 1 && !t.out.queued; });
      // The monitor's first figures fill its panel, which on a narrow window sits below the terminal.
      await page.waitForFunction(() => monitor.last !== null);
      await settle(page);
      const fileView = await page.evaluate(layoutFaults);
      await page.click('#btn-sftp');
      await page.waitForFunction(() => $('#sftp-panel').classList.contains('hidden'));
      await settle(page);
      const monitorView = await page.evaluate(layoutFaults);
      assert.deepEqual({ fileView, monitorView }, { fileView: [], monitorView: [] });
      assert.deepEqual(errors.map(String), [], 'page script errors');
    } finally {
      await context.close();
    }
  });
}

test('a narrow window refits its terminal when the monitor panel below it fills in', async () => {
  const { page, context, errors } = await openPage(browser, host, {
    viewport: { width: 720, height: 480 },
    storage: { 'corvane-lang': 'en-US', 'corvane-auto-lock-minutes': '0', 'st-auto-sftp': '0' },
  });
  try {
    await page.waitForSelector('.srv-row', { state: 'attached' });
    await page.evaluate(() => hooks.emit('serverOpened', serverEntries[0]));
    await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.sessionId && monitor.open; });
    await page.waitForFunction(() => monitor.last !== null);
    await settle(page);
    assert.deepEqual(await page.evaluate(layoutFaults), []);
    const below = await page.evaluate(() => {
      const panel = $('#inspector').getBoundingClientRect();
      return panel.height > 0 && panel.top >= tabs.get(activeTab).pane.getBoundingClientRect().bottom - 0.5;
    });
    assert.ok(below, 'the monitor panel sits below the terminal');
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
});

test('tabs and menus look as given', async () => {
  const { page, context } = await openPage(browser, host, { storage: { 'corvane-auto-lock-minutes': '0', 'st-auto-monitor': '0' } });
  try {
    await page.waitForSelector('.srv-row');
    await page.click('.srv-row');
    await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.sessionId; });
    await page.click('#btn-local');
    await page.waitForFunction(() => tabs.size === 2 && tabs.get(activeTab).kind === 'pty');
    const css = (sel, props) => page.$eval(sel, (el, ps) => {
      const cs = getComputedStyle(el);
      return Object.fromEntries(ps.map((p) => [p, cs.getPropertyValue(p)]));
    }, props);
    assert.deepEqual(await css('#tabbar .tab', ['column-gap']), { 'column-gap': '8px' });
    assert.deepEqual(await css('#tabbar .tab .close', ['opacity', 'font-size']), { opacity: '0.55', 'font-size': '13px' });
    assert.deepEqual(await css('#tabbar .tab-dot', ['width', 'height', 'opacity']), { width: '7px', height: '7px', opacity: '0.85' });
    assert.deepEqual(await css('.ctx-menu', ['box-shadow']), { 'box-shadow': 'rgba(0, 0, 0, 0.38) 0px 10px 28px 0px' });
    // The tab bar takes the free width: the + button sits at the right end.
    const ends = await page.evaluate(() => [$('#btn-new-tab').getBoundingClientRect().right, $('.tabbar-wrap').getBoundingClientRect().right]);
    assert.ok(ends[1] - ends[0] < 12, `the + button at the right end: ${ends}`);
    // A background tab under the pointer takes the second panel colour.
    await page.hover('#tabbar .tab:not(.active) .tab-title');
    const panel2 = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--panel-2').trim());
    // Read once the hover's colour transition has run.
    const hoverBg = await page.$eval('#tabbar .tab:not(.active)', async (el) => {
      await Promise.all(el.getAnimations().map((a) => a.finished));
      return getComputedStyle(el).backgroundColor;
    });
    const hex = (rgb) => '#' + rgb.match(/\d+/g).slice(0, 3).map((n) => Number(n).toString(16).padStart(2, '0')).join('');
    assert.equal(hex(hoverBg), panel2);
  } finally {
    await context.close();
  }
});
