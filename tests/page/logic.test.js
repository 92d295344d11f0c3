// Page logic that needs no browser: text packs, lookup, language detection and frame helpers.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { uiFile, i18nScript, appFiles, loadPage } = require('./pagelib');

const LANGS = ['zh-CN', 'zh-TW', 'en-US'];

test('the three packs hold the same keys under the same prefixes', () => {
  const { I18N_PACKS } = loadPage();
  assert.deepEqual(Object.keys(I18N_PACKS), LANGS);
  const base = Object.keys(I18N_PACKS['zh-CN']).sort();
  for (const lang of LANGS.slice(1)) {
    assert.deepEqual(Object.keys(I18N_PACKS[lang]).sort(), base, `${lang} key set`);
  }
  assert.equal(base.length, 581);
  const prefixes = new Set(base.map((k) => k.split('.')[0]));
  assert.equal(prefixes.size, 30);
  for (const key of base) {
    assert.match(key, /^[a-z_]+\.[A-Za-z0-9_-]+$/, key);
    for (const lang of LANGS) {
      assert.equal(typeof I18N_PACKS[lang][key], 'string', `${lang} ${key}`);
      assert.notEqual(I18N_PACKS[lang][key], '', `${lang} ${key} is empty`);
    }
  }
});

// Texts whose wording is given: each language's pack holds exactly these.
const GIVEN_TEXTS = [
  // key, zh-CN, zh-TW, en-US
  ['settings.dl_section', '默认下载方式（SFTP 右键「下载…」）', '預設下載方式（SFTP 右鍵「下載…」）', 'Default download mode (SFTP right-click “Download…”)'],
  ['settings.dl_ask', '每次下载时询问', '每次下載時詢問', 'Ask every time'],
  ['settings.dl_ask_hint', '弹窗选择直接 / 压缩，可勾选记住', '彈窗選擇直接 / 壓縮，可勾選記住', 'Choose direct / archive in a dialog; can be remembered'],
  ['settings.dl_direct', '默认直接下载', '預設直接下載', 'Direct download by default'],
  ['settings.dl_tar', '默认压缩下载（.tar.gz）', '預設壓縮下載（.tar.gz）', 'Archive download (.tar.gz) by default'],
  ['topbar.monitor_title', '服务器监控面板（随活跃 SSH 标签联动）', '伺服器監控面板（隨活躍 SSH 分頁聯動）', 'Server monitor panel (follows active SSH tab)'],
  ['settings.display_auto_monitor', '连接成功后自动打开监控面板', '連線成功後自動開啟監控面板', 'Auto-open monitor panel after connecting'],
  ['term.local_tab', '本地', '本地', 'Local'],
  ['sftp.resizer_title', '拖动调整面板高度（双击复位）', '拖動調整面板高度（雙擊復位）', 'Drag to resize the panel (double-click to reset)'],
];

test('the given texts stand in every pack, and the markup starts with the Simplified Chinese ones', () => {
  const { I18N_PACKS } = loadPage();
  const html = uiFile('index.html');
  for (const [key, ...texts] of GIVEN_TEXTS) {
    LANGS.forEach((lang, i) => assert.equal(I18N_PACKS[lang][key], texts[i], `${lang} ${key}`));
    for (const m of html.matchAll(new RegExp(`data-i18n(-title)?="${key.replace('.', '\\.')}"[^>]*?(?:title="([^"]*)")?>([^<]*)<`, 'g'))) {
      assert.equal(m[1] ? m[2] : m[3], texts[0], `index.html ${key}`);
    }
  }
});

test('every text of a key carries the same placeholders in each language', () => {
  const { I18N_PACKS } = loadPage();
  const marks = (s) => (s.match(/\{[0-9a-z]+\}/g) || []).sort().join(' ');
  for (const key of Object.keys(I18N_PACKS['zh-CN'])) {
    const want = marks(I18N_PACKS['zh-CN'][key]);
    for (const lang of LANGS) assert.equal(marks(I18N_PACKS[lang][key]), want, `${lang} ${key}`);
  }
});

test('every key the page uses exists in the packs', () => {
  const { I18N_PACKS } = loadPage();
  const known = new Set(Object.keys(I18N_PACKS['zh-CN']));
  const used = new Map();
  const note = (key, where) => { if (!used.has(key)) used.set(key, where); };
  const attr = /data-i18n(?:-title|-placeholder|-html)?\s*=\s*["']([^"']+)["']/g;
  const call = /\bt\(\s*(['"])([^'"]+)\1/g;
  const html = uiFile('index.html');
  for (const m of html.matchAll(attr)) note(m[1], 'index.html');
  for (const { name, text } of appFiles()) {
    for (const m of text.matchAll(attr)) note(m[1], name);
    for (const m of text.matchAll(call)) note(m[2], name);
  }
  for (const m of i18nScript().matchAll(call)) note(m[2], 'i18n.js');
  assert.ok(used.size > 50, 'the scan found the page keys');
  const missing = [...used].filter(([k]) => !known.has(k)).map(([k, where]) => `${k} (${where})`);
  assert.deepEqual(missing, []);
});

test('t fills placeholders by the lookup rules', () => {
  const page = loadPage({ stored: 'zh-CN' });
  const { t, I18N_PACKS } = page;
  const cases = [
    [['sync.interval_min'], '每 {0} 分钟'],
    [['sync.interval_min', 5], '每 5 分钟'],
    [['sync.interval_min', 0], '每 0 分钟'],
    [['sync.interval_min', null], '每  分钟'],
    [['sync.msg_merge_result', 1], '合并完成：云端新增 1 条，保留本地  条，共  条'],
    [['sync.msg_merge_result', '{1}', 'x', 'y'], '合并完成：云端新增 {1} 条，保留本地 x 条，共 y 条'],
    [['no.such_key'], 'no.such_key'],
    [['no.such_key', 1], 'no.such_key'],
    [['toast.saved', 'extra'], '已保存'],
  ];
  for (const [args, want] of cases) assert.equal(t(...args), want, JSON.stringify(args));

  // A key missing from the current pack falls back to Simplified Chinese.
  const en = loadPage({ stored: 'en-US' });
  delete en.I18N_PACKS['en-US']['toast.saved'];
  assert.equal(en.t('toast.saved'), I18N_PACKS['zh-CN']['toast.saved']);
  assert.equal(en.t('sync.interval_min', 15), 'Every 15 min');
});

test('language detection follows the stored choice, then the locale', () => {
  const cases = [
    // [stored, locale, language]
    [null, 'zh-HK', 'zh-TW'],
    [null, 'zh-MO', 'zh-TW'],
    [null, 'zh-TW', 'zh-TW'],
    [null, 'zh-Hant-TW', 'zh-TW'],
    [null, 'zh-Hant-CN', 'zh-TW'],
    [null, 'zh', 'zh-CN'],
    [null, 'zh-CN', 'zh-CN'],
    [null, 'zh-SG', 'zh-CN'],
    [null, 'zh-Hans', 'zh-CN'],
    [null, 'en-US', 'en-US'],
    [null, 'en-GB', 'en-US'],
    [null, 'de-DE', 'en-US'],
    [null, 'ja-JP', 'en-US'],
    [null, 'fr', 'en-US'],
    [null, '', 'zh-CN'],
    ['en-US', 'zh-CN', 'en-US'],
    ['zh-TW', 'en-US', 'zh-TW'],
    ['zh-CN', 'ja-JP', 'zh-CN'],
    ['klingon', 'zh-HK', 'zh-TW'],
    ['en', 'zh-CN', 'zh-CN'],
  ];
  for (const [stored, locale, want] of cases) {
    assert.equal(loadPage({ stored, locale }).getLang(), want, `stored ${stored}, locale ${locale}`);
  }
});

test('the language list and the texts whose wording is fixed', () => {
  const { SUPPORTED_LANGS, I18N_PACKS } = loadPage();
  assert.deepEqual(JSON.parse(JSON.stringify(SUPPORTED_LANGS)), [
    { code: 'zh-CN', label: '中文' }, { code: 'zh-TW', label: '繁體中文' }, { code: 'en-US', label: 'English' }]);
  const fixed = {
    'settings.tab_language': ['🌐 语言', '🌐 語言', '🌐 Language'],
    'settings.lang_section': ['界面语言（即时生效）', '介面語言（即時生效）', 'Interface language (applies instantly)'],
    'term.locked_overlay': ['🔒 会话已冻结 —— 解锁 Vault 后继续操作', '🔒 工作階段已凍結 —— 解鎖 Vault 後繼續操作',
      '🔒 Session frozen — unlock Vault to continue'],
    'sync.msg_hijacked': ['⛔ 已阻止同步：{0}', '⛔ 已阻止同步：{0}', '⛔ Sync blocked: {0}'],
  };
  for (const [key, texts] of Object.entries(fixed)) {
    LANGS.forEach((lang, i) => assert.equal(I18N_PACKS[lang][key], texts[i], `${lang} ${key}`));
  }
});

test('esc, base64 and group paths', () => {
  const { esc, b64ToBytes, bytesToB64, normGroup } = loadPage();
  assert.equal(esc(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
  assert.equal(esc(null), '');
  assert.equal(esc(undefined), '');
  assert.equal(esc(0), '0');

  const all = new Uint8Array(256).map((_, i) => i);
  assert.equal(bytesToB64(all), Buffer.from(all).toString('base64'));
  assert.deepEqual(Array.from(b64ToBytes(bytesToB64(all))), Array.from(all));
  const big = new Uint8Array(200000).map((_, i) => (i * 7) & 0xff); // beyond one conversion chunk
  assert.equal(bytesToB64(big), Buffer.from(big).toString('base64'));
  assert.equal(bytesToB64(new Uint8Array(0)), '');

  const groups = [[' prod / east ', 'prod/east'], ['//a///b/', 'a/b'], ['  ', ''], [null, ''], ['生产/华东', '生产/华东']];
  for (const [raw, want] of groups) assert.equal(normGroup(raw), want, JSON.stringify(raw));
});

test('rejections turn into text and code', () => {
  const { errText, errCode } = loadPage({ stored: 'en-US' });
  const cases = [
    // [rejection, text, code]
    ['Vault 未解锁', 'Vault 未解锁', ''],
    [{ code: 'CODE_INVALID', message: '验证码错误' }, '验证码错误', 'CODE_INVALID'],
    [{ code: 'DNS_HIJACKED', message: 'bad dns' }, '⛔ Sync blocked: bad dns', 'DNS_HIJACKED'],
    [{ code: 'HOSTS_HIJACKED', message: 'hosts' }, '⛔ Sync blocked: hosts', 'HOSTS_HIJACKED'],
    [{ code: 'CLOCK_SKEW', message: '本机时钟与同步服务相差 3 天，请校准系统时间后再同步' },
      "This computer's clock is 3 days off the sync service's; please set the system time, then sync again", 'CLOCK_SKEW'],
    [{ code: 'CLOCK_SKEW', message: '本机时钟与同步服务相差 90 分钟，请校准系统时间后再同步' },
      "This computer's clock is 90 minutes off the sync service's; please set the system time, then sync again", 'CLOCK_SKEW'],
    [{ code: 'CLOCK_SKEW', message: '时钟不对' }, '时钟不对', 'CLOCK_SKEW'],
    [{ code: 'UNKNOWN', message: '' }, 'UNKNOWN', 'UNKNOWN'],
    [{ detail: 1 }, '{"detail":1}', ''],
    [{ message: 'plain object' }, 'plain object', ''],
    [null, 'null', ''],
  ];
  for (const [e, text, code] of cases) {
    assert.equal(errText(e), text, JSON.stringify(e));
    assert.equal(errCode(e), code, JSON.stringify(e));
  }
});

test('context menus and side panels stay inside the window', () => {
  const { ctxMenuPosition, clampPanelWidth } = loadPage();
  // 10 px from the right edge: moved left so that it ends 8 px before the edge.
  assert.deepEqual({ ...ctxMenuPosition(990, 100, 160, 120, 1000, 800) }, { left: 832, top: 100 });
  assert.deepEqual({ ...ctxMenuPosition(-20, 790, 160, 120, 1000, 800) }, { left: 4, top: 672 });
  assert.deepEqual({ ...ctxMenuPosition(50, 50, 2000, 2000, 1000, 800) }, { left: 4, top: 4 });

  const widths = [
    // [width, min, max, window, result]
    [900, 200, 600, 1000, 600],
    [900, 200, 600, 700, 500],
    [100, 200, 600, 1000, 200],
    [350, 240, 600, 300, 240],
    [300, 200, 600, 1280, 300],
  ];
  for (const [w, min, max, win, want] of widths) assert.equal(clampPanelWidth(w, min, max, win), want, `${w} in ${win}`);
});

test('the narrow layout is decided by width or device', () => {
  assert.equal(loadPage({ innerWidth: 769 }).isMobile(), false);
  assert.equal(loadPage({ innerWidth: 768 }).isMobile(), true);
  assert.equal(loadPage({ innerWidth: 1400, userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0)' }).isMobile(), true);
});

// The page's files share one script scope in name order; a file may call into the files before it and
// hears from later ones only through the hooks, so a feature file can be added or left out freely.
test('no page file names what a later file declares', () => {
  const files = appFiles();
  // One feature in several files: the tab strip calls its menus and keys; the file panel hands its
  // entries to its transfers and its dialogs.
  const oneFeature = new Set(['40-tabs.js>45-tabmenus.js', '60-files.js>61-transfers.js', '60-files.js>62-fileprops.js']);
  const code = (src) => src.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/\/\/[^\n]*/g, ' ')
    .replace(/`(?:\\.|[^`\\])*`|'(?:\\.|[^'\\\n])*'|"(?:\\.|[^"\\\n])*"/g, '""');
  const topLevel = /^(?:async\s+)?(?:function\s*\*?\s*|const\s+|let\s+|var\s+|class\s+)([A-Za-z_$][\w$]*)/gm;
  const declared = files.map(({ text }) => new Set([...text.matchAll(topLevel)].map((m) => m[1])));
  assert.ok(declared[0].has('hooks') && declared.some((d) => d.has('refreshVaultUi')), 'the scan sees declarations');
  const found = [];
  files.forEach(({ name, text }, i) => {
    const words = new Set(code(text).match(/[A-Za-z_$][\w$]*/g));
    for (let j = i + 1; j < files.length; j++) {
      if (oneFeature.has(`${name}>${files[j].name}`)) continue;
      for (const id of declared[j]) if (words.has(id) && !declared[i].has(id)) found.push(`${name} names ${id} (${files[j].name})`);
    }
  });
  assert.deepEqual(found, []);
});

test('hooks reach every subscriber in order, past one that fails', async () => {
  const ctx = { console: { error: (...a) => ctx.logged.push(a.join(' ')) }, logged: [] };
  vm.createContext(ctx);
  vm.runInContext(appFiles()[0].text, ctx);
  const { hooks } = vm.runInContext('({ hooks })', ctx);
  const seen = [];
  let release;
  hooks.on('x', (a, b) => { seen.push(['first', a, b]); });
  hooks.on('x', () => { throw new Error('boom'); });
  hooks.on('x', () => new Promise((resolve) => { release = resolve; }).then(() => seen.push(['slow'])));
  hooks.on('x', async () => { throw new Error('late'); });
  hooks.on('x', (a) => { seen.push(['last', a]); });
  let settled = false;
  const done = hooks.emit('x', 1, 2).then(() => { settled = true; });
  assert.deepEqual(seen, [['first', 1, 2], ['last', 1]], 'every subscriber ran at once');
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false, 'emit waits for a returned promise');
  release();
  await done;
  assert.deepEqual(seen.at(-1), ['slow']);
  assert.equal(ctx.logged.length, 2);
  assert.match(ctx.logged[0], /hook x:.*boom/);
  assert.match(ctx.logged[1], /hook x:.*late/);
  await hooks.emit('nobody', 1); // no subscriber: settles at once
});
