// The page frame in headless Chromium against the real backend behind the test host.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, launch, openPage, artifactPath } = require('./harness');
const { loadPage } = require('./pagelib');

const PACKS = loadPage().I18N_PACKS;

let host;
let browser;

test.before(async () => {
  host = await startHost();
  browser = await launch();
});

test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

async function withPage(opts, fn) {
  const { page, context, errors } = await openPage(browser, host, opts);
  try {
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const isHidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));

test('the frame in each language', async () => {
  const langs = [['zh-CN', 'zh-CN'], ['zh-TW', 'zh-TW'], ['en-US', 'en']];
  for (const [lang, htmlLang] of langs) {
    await withPage({ storage: { 'corvane-lang': lang } }, async (page) => {
      const pack = PACKS[lang];
      assert.equal(await page.getAttribute('html', 'lang'), htmlLang);
      assert.equal(await text(page, '#btn-settings'), pack['topbar.settings']);
      assert.equal(await text(page, '#server-empty'), pack['sidebar.empty_hint']);
      assert.equal(await page.getAttribute('#server-search', 'placeholder'), pack['sidebar.search_ph']);
      assert.equal(await page.getAttribute('#btn-groups', 'title'), pack['sidebar.group_manage_title']);
      const locked = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--term-locked-text').trim());
      assert.equal(locked, `'${pack['term.locked_overlay']}'`);
      await page.waitForFunction(() => document.querySelector('#app-info').textContent !== '');
      assert.equal(await text(page, '#app-info'), 'Corvane v0.1.2 · linux');
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: artifactPath(`frame-${lang}.png`) });
      await page.click('#btn-settings');
      await page.click('.settings-tab[data-pane="proxy"]');
      await page.waitForSelector('#pane-proxy.on');
      await page.waitForTimeout(300); // let the pane's fade-in finish
      await page.screenshot({ path: artifactPath(`settings-proxy-${lang}.png`) });
    });
  }
});

test('a stored language beats the locale; detection stores nothing', async () => {
  await withPage({ locale: 'zh-CN', storage: { 'corvane-lang': 'en-US' } }, async (page) => {
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await text(page, '#btn-local'), PACKS['en-US']['sidebar.local_terminal']);
  });
  await withPage({ locale: 'zh-HK' }, async (page) => {
    assert.equal(await page.evaluate(() => getLang()), 'zh-TW');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-lang')), null);
  });
});

test('toasts replace each other and last 2600 ms', async () => {
  await withPage({ clock: true }, async (page) => {
    // Freeze the page's clock so only runFor moves it. Its clock runs on until the pause arrives, which on a
    // loaded machine can be seconds after the page read it; the pause goes an hour ahead, past any such
    // delay. The jump fires each of the page's timers once, and none of them shows a toast.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 3600000));
    await page.evaluate(() => toast('first'));
    await page.clock.runFor(1000);
    await page.evaluate(() => toast('<b>second</b>', true));
    assert.equal(await text(page, '#toast'), '<b>second</b>');
    assert.equal(await page.$eval('#toast', (el) => el.children.length), 0);
    assert.equal(await page.$eval('#toast', (el) => el.classList.contains('error')), true);
    await page.clock.runFor(2500);
    assert.equal(await isHidden(page, '#toast'), false, 'still shown 2500 ms after the second toast');
    await page.clock.runFor(150);
    assert.equal(await isHidden(page, '#toast'), true);
    await page.evaluate(() => toast('plain'));
    assert.equal(await page.$eval('#toast', (el) => el.classList.contains('error')), false);
  });
});

test('a toast and a context menu show above an open dialog', async () => {
  await withPage({}, async (page) => {
    await page.click('#btn-settings');
    // Each is shown and hit-tested in one task of the page: on a loaded machine the toast's own 2600 ms could
    // run out between two round trips.
    await page.evaluate(() => {
      window.topmost = (sel) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      };
    });
    assert.equal(await page.evaluate(() => { toast('over the dialog'); return topmost('#toast'); }), true);
    assert.equal(await page.evaluate(() => {
      showCtxMenu(300, 300, [{ label: 'one', action() {} }]);
      return topmost('#ctx-menu');
    }), true);
  });
});

test('the shared context menu', async () => {
  await withPage({ viewport: { width: 1000, height: 700 } }, async (page) => {
    // The web view's own menu is refused outside text fields.
    const prevented = (sel) => page.$eval(sel, (el) => {
      const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
      el.dispatchEvent(ev);
      return ev.defaultPrevented;
    });
    assert.equal(await prevented('.topbar'), true);
    assert.equal(await prevented('#px-host'), false);

    await page.evaluate(() => {
      window.ran = [];
      showCtxMenu(window.innerWidth - 10, 100, [
        { label: '<i>copy</i>', action: () => window.ran.push('copy') },
        { sep: true },
        { label: 'kill', danger: true, action: () => window.ran.push('kill') },
      ]);
    });
    const box = await page.$eval('#ctx-menu', (el) => {
      const r = el.getBoundingClientRect();
      return { right: r.right, items: el.querySelectorAll('.ctx-item').length, seps: el.querySelectorAll('.ctx-sep').length,
        label: el.querySelector('.ctx-item').textContent, danger: el.querySelectorAll('.ctx-item.danger').length };
    });
    assert.deepEqual(box, { right: 1000 - 8, items: 2, seps: 1, label: '<i>copy</i>', danger: 1 });

    await page.click('#ctx-menu .ctx-item.danger');
    assert.deepEqual(await page.evaluate(() => window.ran), ['kill']);
    assert.equal(await isHidden(page, '#ctx-menu'), true);

    await page.evaluate(() => showCtxMenu(50, 50));
    assert.equal(await page.$$eval('#ctx-menu .ctx-item', (els) => els.length), 2, 'last entries shown again');
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#ctx-menu'), true);

    await page.evaluate(() => showCtxMenu(50, 50));
    await page.mouse.click(600, 400);
    assert.equal(await isHidden(page, '#ctx-menu'), true, 'a click outside hides it');
    assert.deepEqual(await page.evaluate(() => window.ran), ['kill']);

    // Only a scroll that moves what the menu was opened on closes it: not one in another part of the page.
    const afterScroll = (where) => page.evaluate((sel) => {
      const host = document.createElement('div');
      host.id = 'scroll-probe';
      host.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:200px;overflow:auto;z-index:9999';
      host.innerHTML = '<div style="height:2000px"><p id="scroll-probe-row" style="margin:0;height:40px">row</p></div>';
      const other = document.createElement('div');
      other.style.cssText = 'position:fixed;right:0;bottom:0;width:100px;height:100px;overflow:auto';
      other.innerHTML = '<div style="height:1000px"></div>';
      document.body.append(host, other);
      // "before": the list scrolls first, as a pointer click scrolls its row into view; the scroll's event
      // still arrives after the menu has opened.
      if (sel === 'before') host.scrollTop = 100;
      showCtxMenu(20, 20, [{ label: 'x' }]);
      if (sel !== 'before') (sel === 'other' ? other : host).scrollTop = 100;
      return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const hidden = $('#ctx-menu').classList.contains('hidden');
        hideCtxMenu();
        host.remove();
        other.remove();
        r(hidden);
      })));
    }, where);
    assert.equal(await afterScroll('other'), false, 'a scroll elsewhere keeps the menu');
    assert.equal(await afterScroll('own'), true, 'a scroll of its own list closes it');
    assert.equal(await afterScroll('before'), false, 'a scroll that ended before it opened keeps it');
  });
});

test('reloads are refused except Ctrl+R inside a terminal view', async () => {
  await withPage({}, async (page) => {
    await page.evaluate(() => { window.stillHere = true; });
    await page.keyboard.press('F5');
    assert.equal(await text(page, '#toast'), PACKS['zh-CN']['toast.block_refresh_full']);

    await page.evaluate(() => {
      document.querySelector('#server-search-wrap').classList.remove('hidden');
      toast('');
    });
    await page.focus('#server-search');
    await page.keyboard.press('Control+r');
    assert.equal(await text(page, '#toast'), PACKS['zh-CN']['toast.block_refresh']);

    // Inside a terminal view the key belongs to the shell.
    const reached = await page.evaluate(() => {
      toast('');
      const pane = document.createElement('div');
      pane.className = 'term-pane active';
      const area = document.createElement('textarea');
      pane.appendChild(area);
      document.querySelector('#terminals').appendChild(pane);
      area.focus();
      const ev = new KeyboardEvent('keydown', { key: 'r', ctrlKey: true, bubbles: true, cancelable: true });
      area.dispatchEvent(ev);
      return !ev.defaultPrevented;
    });
    assert.equal(reached, true);
    assert.equal(await text(page, '#toast'), '');
    assert.equal(await page.evaluate(() => window.stillHere), true, 'the page was not reloaded');
  });
});

test('font-size keys never zoom the page', async () => {
  await withPage({}, async (page) => {
    const prevented = await page.evaluate(() => ['=', '+', '-', '0'].map((key) => {
      const ev = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(ev);
      return ev.defaultPrevented;
    }));
    assert.deepEqual(prevented, [true, true, true, true]);
  });
});

test('stored panel widths are clamped to the window', async () => {
  const cases = [
    // [stored, window width, inspector style width]
    ['900', 1000, '600px'],
    ['900', 700, '500px'],
    ['0', 1280, ''],
  ];
  for (const [stored, width, want] of cases) {
    await withPage({ viewport: { width, height: 700 }, storage: { 'insp.width': stored } }, async (page) => {
      assert.equal(await page.$eval('#inspector', (el) => el.style.width), want, `${stored} in ${width}`);
    });
  }
});

test('dragging a panel handle resizes and stores; a double click resets', async () => {
  await withPage({}, async (page) => {
    // Without an open vault the page is frozen, which hides the panels; thaw it for the drag.
    await page.waitForFunction(() => document.body.classList.contains('term-locked'));
    await page.evaluate(() => document.body.classList.remove('term-locked'));
    await page.evaluate(() => ['#insp-resizer', '#inspector'].forEach((s) => document.querySelector(s).classList.remove('hidden')));
    const handle = await page.$eval('#insp-resizer', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(handle.x, handle.y);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.body.classList.contains('insp-resizing')), true);
    await page.mouse.move(handle.x - 60, handle.y, { steps: 4 });
    await page.mouse.up();
    assert.equal(await page.evaluate(() => document.body.classList.contains('insp-resizing')), false);
    assert.equal(await page.evaluate(() => localStorage.getItem('insp.width')), '344');
    await page.dblclick('#insp-resizer');
    assert.equal(await page.$eval('#inspector', (el) => el.style.width), '284px');
    assert.equal(await page.evaluate(() => localStorage.getItem('insp.width')), null);
  });
});

test('the side bar collapses and remembers it on wide windows only', async () => {
  await withPage({}, async (page) => {
    await page.click('#sidebar-divider');
    assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-collapsed')), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-collapsed')), '1');
    await page.click('#sidebar-divider');
    assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-collapsed')), '0');
  });
  await withPage({ storage: { 'sidebar-collapsed': '1' } }, async (page) => {
    assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-collapsed')), true);
    await page.setViewportSize({ width: 700, height: 700 });
    await page.waitForFunction(() => !document.body.classList.contains('sidebar-collapsed'));
    assert.equal(await page.evaluate(() => localStorage.getItem('sidebar-collapsed')), '1');
  });
  await withPage({ viewport: { width: 700, height: 700 }, storage: { 'sidebar-collapsed': '1' } }, async (page) => {
    assert.equal(await page.evaluate(() => document.body.classList.contains('sidebar-collapsed')), false);
  });
});

test('the settings centre opens on its pane and closes like a dialog', async () => {
  await withPage({}, async (page) => {
    const shownPane = () => page.$$eval('.settings-pane.on', (els) => els.map((el) => el.id));
    const markedTab = () => page.$$eval('.settings-tab.on', (els) => els.map((el) => el.dataset.pane));

    await page.click('#btn-settings');
    assert.deepEqual(await shownPane(), ['pane-ap']);
    await page.click('.settings-tab[data-pane="dl"]');
    assert.deepEqual(await shownPane(), ['pane-dl']);
    assert.deepEqual(await markedTab(), ['dl']);
    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, '#modal-settings'), false, 'Escape does not close');
    await page.click('#modal-settings .modal-foot .modal-close');
    assert.equal(await isHidden(page, '#modal-settings'), true);

    await page.click('#btn-settings');
    assert.deepEqual(await shownPane(), ['pane-ap'], 'the settings button always opens on appearance');
    await page.mouse.click(5, 5); // the backdrop
    assert.equal(await isHidden(page, '#modal-settings'), true);

    await page.click('#btn-sync');
    assert.deepEqual(await shownPane(), ['pane-sync']);
    await page.click('#modal-settings .modal-head .modal-close');
    assert.equal(await isHidden(page, '#modal-settings'), true);

    await page.evaluate(() => switchSettingsPane('nothing'));
    assert.deepEqual(await shownPane(), []);
    assert.deepEqual(await markedTab(), []);
  });
});

test('choosing a language relabels the open settings centre at once', async () => {
  await withPage({ locale: 'zh-CN' }, async (page) => {
    await page.evaluate(() => { window.langEvents = []; window.addEventListener('langchange', (e) => window.langEvents.push(e.detail.lang)); });
    await page.click('#btn-settings');
    await page.click('.settings-tab[data-pane="lang"]');
    const rows = await page.$$eval('#st-lang-list .dl-option', (els) => els.map((el) => [el.querySelector('input').value, el.querySelector('input').checked, el.textContent.trim()]));
    assert.deepEqual(rows, [['zh-CN', true, '中文'], ['zh-TW', false, '繁體中文'], ['en-US', false, 'English']]);

    await page.click('#st-lang-list input[value="en-US"]');
    assert.deepEqual(await page.evaluate(() => window.langEvents), ['en-US']);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-lang')), 'en-US');
    assert.equal(await text(page, '.settings-tab[data-pane="lang"]'), PACKS['en-US']['settings.tab_language']);
    assert.equal(await text(page, '#pane-lang .field-label'), PACKS['en-US']['settings.lang_section']);
    assert.equal(await page.$eval('#st-lang-list input[value="en-US"]', (el) => el.checked), true);
    assert.equal(await isHidden(page, '#modal-settings'), false);

    await page.evaluate(() => setLang('xx-YY'));
    assert.equal(await page.evaluate(() => [getLang(), localStorage.getItem('corvane-lang')].join()), 'zh-CN,zh-CN');
  });
});

test('display and download panes keep their choices in local storage', async () => {
  const storage = { 'st-auto-monitor': 'yes', 'st-auto-sftp': 'yes', 'sftp-dl-mode': 'tar' };
  await withPage({ storage }, async (page) => {
    await page.click('#btn-settings');
    const checked = (sel) => page.$eval(sel, (el) => el.checked);
    assert.equal(await checked('#st-auto-monitor'), true);
    assert.equal(await checked('#st-auto-sftp'), false);
    assert.equal(await checked('input[name="st-dl"][value="tar"]'), true);

    await page.click('.settings-tab[data-pane="disp"]');
    await page.click('#st-auto-monitor');
    assert.equal(await page.evaluate(() => localStorage.getItem('st-auto-monitor')), '0');
    assert.equal(await text(page, '#toast'), PACKS['zh-CN']['toast.saved']);
    await page.click('#st-auto-sftp');
    assert.equal(await page.evaluate(() => localStorage.getItem('st-auto-sftp')), '1');

    await page.click('.settings-tab[data-pane="dl"]');
    await page.click('input[name="st-dl"][value="direct"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-dl-mode')), 'direct');
    await page.click('input[name="st-dl"][value="ask"]');
    assert.equal(await page.evaluate(() => localStorage.getItem('sftp-dl-mode')), null);
  });
  await withPage({ storage: { 'sftp-dl-mode': 'zip' } }, async (page) => {
    await page.click('#btn-settings');
    assert.equal(await page.$eval('input[name="st-dl"][value="ask"]', (el) => el.checked), true);
    assert.equal(await page.$eval('#st-auto-monitor', (el) => el.checked), true);
    assert.equal(await page.$eval('#st-auto-sftp', (el) => el.checked), false);
  });
});

test('the slide-captcha widget reports the released point', async () => {
  await withPage({}, async (page) => {
    const dot = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    await page.evaluate((img) => {
      window.got = [];
      const box = document.createElement('div');
      box.id = 'gc-test';
      box.style.cssText = 'position:fixed;left:20px;top:20px;z-index:500';
      document.body.appendChild(box);
      window.w = new GoCaptcha.Slide({ width: 300, height: 220 }).mount(box);
      w.setEvents({ refresh: () => got.push('refresh'), confirm: (p, reset) => { got.push(p); reset(); } });
      w.setData({ image: img, thumb: 'javascript:alert(1)', thumbX: 10, thumbY: 37, thumbWidth: 60, thumbHeight: 60 });
    }, dot);
    assert.equal(await page.$eval('#gc-test .gc-piece', (el) => el.getAttribute('src')), '', 'only picture sources');
    const h = await page.$eval('#gc-test .gc-handle', (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(h.x, h.y);
    await page.mouse.down();
    await page.mouse.move(h.x + 50, h.y, { steps: 5 });
    await page.mouse.up();
    await page.mouse.move(h.x, h.y);
    await page.mouse.down();
    await page.mouse.move(h.x + 900, h.y, { steps: 3 });
    await page.mouse.up();
    await page.click('#gc-test .gc-refresh');
    assert.deepEqual(await page.evaluate(() => got), [{ x: 50, y: 37 }, { x: 240, y: 37 }, 'refresh']);
    assert.equal(await page.$eval('#gc-test .gc-handle', (el) => el.style.left), '0px', 'reset after confirm');
  });
});

test('the test host answers bad requests with 400 and a text, and deep bodies are refused', async () => {
  for (const q of ['after=abc', 'wait=abc', 'after=99999999999999999999999', 'after=1&wait=5x']) {
    const r = await fetch(`${host.url}/events?${q}`);
    assert.equal(r.status, 400, q);
    assert.match(await r.text(), /decimal integers/, q);
  }
  const deep = '{"a":' + '['.repeat(50000) + ']'.repeat(50000) + ',"b":1}';
  const r = await fetch(`${host.url}/invoke/app_info`, { method: 'POST', body: deep });
  assert.equal(r.status, 400);
  assert.match(await r.text(), /recursion limit exceeded/);
  const ok = await fetch(`${host.url}/invoke/app_info`, { method: 'POST', body: '{}' });
  assert.equal((await ok.json()).ok, true, 'the host still answers');
});
