// Vault-side page logic without a browser: group colours, the server tree, the group manager's
// moves, terminal themes and sizes, the stored profile and the idle-lock setting.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const { uiFile, i18nScript } = require('./pagelib');

function loadLib() {
  const ctx = {
    localStorage: { getItem: () => null, setItem() {}, removeItem() {} },
    navigator: { language: 'zh-CN', userAgent: 'node' },
    innerWidth: 1280,
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(i18nScript(), ctx, { filename: 'i18n.js' });
  for (const f of ['app/00-base.js', 'app/05-themes.js', 'app/06-groups.js']) {
    vm.runInContext(uiFile(f), ctx, { filename: f });
  }
  return vm.runInContext(`({ normGroup, colorOf, groupColorMap, buildTree, filterTree, definedGroupPaths, sortedChildren,
    planSubtreeMove, planGroupSave, groupManagerPaths, subtreeCount, clampSize, resolveTheme, profileFromLocal,
    profileFromVault, THEME_PRESETS, COLOR_KEYS, PRESET_COLORS, FONT_OPTIONS, DEFAULT_GROUP_COLOR })`, ctx);
}

const lib = loadLib();
const plain = (v) => JSON.parse(JSON.stringify(v));
const entry = (id, group, label = id) => ({ id, label, host: `${id}.example`, port: 22, username: 'root', group, tags: [] });

test('group paths normalise like the backend', () => {
  const cases = [
    [' prod / east ', 'prod/east'],
    ['//a///b/', 'a/b'],
    ['\uFEFFa/\u3000b\u00A0', 'a/b'], // the page's trim also drops U+FEFF
    ['\u0085a', '\u0085a'], // and keeps U+0085
    ['a / B c', 'a/B c'],
    [undefined, ''],
  ];
  for (const [raw, want] of cases) assert.equal(lib.normGroup(raw), want, JSON.stringify(raw));
});

test('a group takes its own colour, else the nearest coloured ancestor, else grey', () => {
  const map = lib.groupColorMap([
    { path: 'prod', color: '#111111' },
    { path: ' prod / east ', color: '#222222' },
    { path: 'dev', color: null },
    { path: 'lab', color: '#333333' },
    { path: 'lab', color: '#444444' }, // a later definition wins
    { path: '  ', color: '#555555' },
  ]);
  const cases = [
    ['prod', '#111111'],
    ['prod/east', '#222222'],
    ['prod/east/rack1/a', '#222222'],
    ['prod/west', '#111111'],
    [' prod /west/x', '#111111'],
    ['dev', '#7d8698'],
    ['dev/x', '#7d8698'],
    ['lab', '#444444'],
    ['', '#7d8698'],
    [null, '#7d8698'],
    ['production', '#7d8698'], // a name prefix is no ancestor
  ];
  for (const [path, want] of cases) assert.equal(lib.colorOf(path, map), want, String(path));
});

// The tree drawn as text: groups sorted by name, then their servers in stored order.
function shape(node, depth = 0) {
  const out = [];
  for (const child of lib.sortedChildren(node)) {
    out.push(`${'  '.repeat(depth)}${child.name} (${child.count})`);
    out.push(...shape(child, depth + 1));
  }
  for (const e of node.servers) out.push(`${'  '.repeat(depth)}- ${e.label}`);
  return out;
}

test('the tree holds defined groups and every entry under its group', () => {
  const groups = [{ path: 'prod/east', color: '#111111' }, { path: 'empty/leaf', color: null }, { path: 'b', color: null }];
  const entries = [
    entry('w2', 'prod/east'), entry('w1', ' prod / east '), entry('solo', null), entry('db', 'prod'),
    entry('a1', 'a'), entry('x', 'prod/west'),
  ];
  const root = lib.buildTree(entries, groups);
  const defined = lib.definedGroupPaths(groups);
  assert.deepEqual(shape(lib.filterTree(root, '', defined)), [
    'a (1)', '  - a1',
    'b (0)',
    'empty (0)', '  leaf (0)',
    'prod (4)', '  east (2)', '    - w2', '    - w1', '  west (1)', '    - x', '  - db',
    '- solo',
  ]);
  // Searching keeps only groups that still hold a match; empty defined groups go.
  assert.deepEqual(shape(lib.filterTree(root, 'w', defined)), ['prod (3)', '  east (2)', '    - w2', '    - w1', '  west (1)', '    - x']);
  // Label, host, user name and group are searched (the caller lower-cases the text).
  assert.deepEqual(shape(lib.filterTree(root, 'prod/west', defined)), ['prod (1)', '  west (1)', '    - x']);
  assert.deepEqual(shape(lib.filterTree(root, 'solo.example', defined)), ['- solo']);
  assert.deepEqual(shape(lib.filterTree(root, 'nothing', defined)), []);
  // Groups sort by the Chinese locale comparison: pinyin order, Han before Latin.
  const zh = lib.buildTree([entry('1', '生产'), entry('2', 'beta'), entry('3', '测试'), entry('4', 'Alpha')], []);
  assert.deepEqual(plain(lib.sortedChildren(zh).map((n) => n.name)), ['测试', '生产', 'Alpha', 'beta']);
});

test('a subtree move sends the group and everything under it', () => {
  const entries = [
    entry('1', 'prod'), entry('2', 'prod/east'), entry('3', ' prod / east /r1'), entry('4', 'production'),
    entry('5', null), entry('6', 'dev'),
  ];
  const cases = [
    // [old, new, moves]
    ['prod', 'live', [['1', 'live'], ['2', 'live/east'], ['3', 'live/east/r1']]],
    ['prod/east', 'east', [['2', 'east'], ['3', 'east/r1']]],
    ['prod', null, [['1', null], ['2', null], ['3', null]]],
    ['prod', '  ', [['1', null], ['2', null], ['3', null]]],
    ['nothing', 'x', []],
    ['', 'x', []],
  ];
  for (const [from, to, want] of cases) {
    assert.deepEqual(plain(lib.planSubtreeMove(entries, from, to)), want, `${from} -> ${to}`);
  }
});

test('the group manager save: renames, then deletions, judged by the entries as they stood', () => {
  const entries = [entry('1', 'prod'), entry('2', 'prod/east'), entry('3', 'old'), entry('4', 'old/sub'), entry('5', 'keep')];
  const opening = lib.groupManagerPaths([{ path: 'keep', color: '#123456' }, { path: 'prod/east', color: null }], entries);
  assert.deepEqual(plain(opening), ['keep', 'old', 'old/sub', 'prod', 'prod/east']);
  assert.equal(lib.subtreeCount(entries, 'prod'), 2);
  assert.equal(lib.subtreeCount(entries, 'old/sub'), 1);

  const cases = [
    {
      name: 'rename a parent; its subgroup row keeps what it says',
      rows: [['keep', 'keep', '#123456'], ['old', 'old', '#7d8698'], ['old/sub', 'old/sub', '#7d8698'],
        ['prod', 'live', '#111111'], ['prod/east', 'prod/east', '#222222']],
      want: { moves: [['1', 'live'], ['2', 'live/east']],
        groups: ['keep', 'old', 'old/sub', 'live', 'prod/east'] },
    },
    {
      // 'old' was only known from entries: its servers and those of its subgroups become ungrouped.
      name: 'delete a group; a renamed entry is still found under its old path',
      rows: [['keep', 'keep', '#123456'], ['old/sub', 'moved', '#7d8698'], ['prod', 'prod', '#111111'], ['prod/east', '  ', '#222222']],
      want: { moves: [['4', 'moved'], ['3', null], ['4', null], ['2', null]],
        groups: ['keep', 'moved', 'prod'] },
    },
    {
      name: 'a new row moves nothing',
      rows: [['', ' fresh / one ', '#34d399'], ['keep', 'keep', '#123456'], ['old', 'old', '#7d8698'], ['old/sub', 'old/sub', '#7d8698'],
        ['prod', 'prod', '#111111'], ['prod/east', 'prod/east', '#222222']],
      want: { moves: [], groups: ['fresh/one', 'keep', 'old', 'old/sub', 'prod', 'prod/east'] },
    },
    {
      name: 'two rows that normalise alike refuse before any move',
      rows: [['prod', 'a', '#111111'], ['old', ' a ', '#7d8698']],
      want: { dup: 'a' },
    },
  ];
  for (const c of cases) {
    const rows = c.rows.map(([orig, path, color]) => ({ orig, path, color }));
    const got = plain(lib.planGroupSave(rows, opening, entries));
    if (got.groups) got.groups = got.groups.map((g) => g.path);
    assert.deepEqual(got, c.want, c.name);
  }
});

test('terminal themes, sizes and the stored profile', () => {
  assert.deepEqual(plain(lib.THEME_PRESETS.map((p) => p.key)),
    ['corvane-dark', 'dracula', 'nord', 'one-dark', 'solarized-dark', 'solarized-light', 'high-contrast']);
  assert.equal(lib.COLOR_KEYS.length, 20);
  for (const colors of Object.values(lib.PRESET_COLORS)) {
    assert.equal(colors.length, 20);
    for (const c of colors) assert.match(c, /^#[0-9a-f]{6}$/);
  }
  assert.equal(lib.resolveTheme({ preset: 'dracula', overrides: {} }).cursor, '#ff79c6');
  assert.equal(lib.resolveTheme({ preset: 'nord', overrides: { cursor: '#abcdef' } }).cursor, '#abcdef');
  assert.equal(lib.resolveTheme({ preset: 'nord', overrides: { cursor: '#abcdef' } }).background, '#2e3440');
  assert.equal(lib.resolveTheme({ preset: 'no-such', overrides: null }).background, '#0f1116');
  assert.equal(lib.resolveTheme({ preset: 'toString' }).background, '#0f1116');

  const sizes = [[13, 13], [0, 13], ['abc', 13], ['', 13], [null, 13], [undefined, 13], [NaN, 13],
    [100, 40], [41, 40], [5, 6], [-3, 6], ['14', 14], [14.4, 14], [14.5, 15], ['15.6', 16], [6, 6], [40, 40]];
  for (const [n, want] of sizes) assert.equal(lib.clampSize(n), want, String(n));

  const def = { groups: [], terminal: { preset: 'corvane-dark', font_size: 13, font_family: '', overrides: {} } };
  const local = [
    ['not json', null],
    ['[1,2]', null],
    ['null', null],
    ['{}', def],
    ['{"groups":[{"path":"a","color":"#111111"},{"path":""},null,{"color":"#1"}],"terminal":{"preset":"nord","overrides":null}}',
      { groups: [{ path: 'a', color: '#111111' }], terminal: { ...def.terminal, preset: 'nord' } }],
    ['{"groups":"x","terminal":{"font_size":20,"extra":1}}', { groups: [], terminal: { ...def.terminal, font_size: 20, extra: 1 } }],
  ];
  for (const [text, want] of local) assert.deepEqual(plain(lib.profileFromLocal(text)), want, text);
  assert.deepEqual(plain(lib.profileFromVault(null)), def);
  assert.deepEqual(plain(lib.profileFromVault({ groups: [{ path: 'x', color: null }], terminal: { preset: 'dracula' } })),
    { groups: [{ path: 'x', color: null }], terminal: { ...def.terminal, preset: 'dracula' } });
});
