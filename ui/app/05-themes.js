// Terminal look: the colour presets, fonts and the profile record shared by the appearance
// pane, the group tree and every terminal view. Nothing here touches the page at load time.

const DEFAULT_FONT_FAMILY = '"JetBrains Mono", "Cascadia Code", Consolas, "Noto Sans Mono CJK SC", monospace';
const DEFAULT_PRESET = 'corvane-dark';
const FONT_SIZE_MIN = 6;
const FONT_SIZE_MAX = 40;
const FONT_SIZE_DEFAULT = 13;

// Theme-list order. `label` is a text key where the name is translated, else the name itself.
const THEME_PRESETS = [
  { key: 'corvane-dark', label: 'theme.corvane-dark' },
  { key: 'dracula', name: 'Dracula' },
  { key: 'nord', name: 'Nord' },
  { key: 'one-dark', name: 'One Dark' },
  { key: 'solarized-dark', name: 'Solarized Dark' },
  { key: 'solarized-light', name: 'Solarized Light' },
  { key: 'high-contrast', label: 'theme.high-contrast' },
];

// The twenty colour keys of a terminal theme in pane order, each with its name's text key.
const COLOR_KEYS = [
  ['background', 'color.background'], ['foreground', 'color.foreground'], ['cursor', 'color.cursor'],
  ['selectionBackground', 'color.selection'],
  ['black', 'color.black'], ['red', 'color.red'], ['green', 'color.green'], ['yellow', 'color.yellow'],
  ['blue', 'color.blue'], ['magenta', 'color.magenta'], ['cyan', 'color.cyan'], ['white', 'color.white'],
  ['brightBlack', 'color.brightBlack'], ['brightRed', 'color.brightRed'], ['brightGreen', 'color.brightGreen'],
  ['brightYellow', 'color.brightYellow'], ['brightBlue', 'color.brightBlue'], ['brightMagenta', 'color.brightMagenta'],
  ['brightCyan', 'color.brightCyan'], ['brightWhite', 'color.brightWhite'],
];

// Colours per preset, in COLOR_KEYS order.
const PRESET_COLORS = {
  'corvane-dark': ['#0f1116', '#e5e9f0', '#34d399', '#264f78', '#1f232d', '#f87171', '#34d399', '#fbbf24', '#60a5fa',
    '#c084fc', '#22d3ee', '#e5e9f0', '#7d8698', '#fca5a5', '#6ee7b7', '#fde68a', '#93c5fd', '#d8b4fe', '#67e8f9', '#ffffff'],
  dracula: ['#282a36', '#f8f8f2', '#ff79c6', '#44475a', '#000000', '#ff5555', '#50fa7b', '#f1fa8c', '#bd93f9',
    '#ff79c6', '#8be9fd', '#bfbfbf', '#4d4d4d', '#ff6e67', '#5af78e', '#f4f99d', '#caa9fa', '#ff92d0', '#9aedfe', '#e6e6e6'],
  nord: ['#2e3440', '#d8dee9', '#d8dee9', '#434c5e', '#3b4252', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1',
    '#b48ead', '#88c0d0', '#e5e9f0', '#4c566a', '#bf616a', '#a3be8c', '#ebcb8b', '#81a1c1', '#b48ead', '#8fbcbb', '#eceff4'],
  'one-dark': ['#282c34', '#abb2bf', '#528bff', '#3e4451', '#282c34', '#e06c75', '#98c379', '#e5c07b', '#61afef',
    '#c678dd', '#56b6c2', '#abb2bf', '#5c6370', '#e06c75', '#98c379', '#e5c07b', '#61afef', '#c678dd', '#56b6c2', '#ffffff'],
  'solarized-dark': ['#002b36', '#839496', '#93a1a1', '#073642', '#073642', '#dc322f', '#859900', '#b58900', '#268bd2',
    '#d33682', '#2aa198', '#eee8d5', '#002b36', '#cb4b16', '#586e75', '#657b83', '#839496', '#6c71c4', '#93a1a1', '#fdf6e3'],
  'solarized-light': ['#fdf6e3', '#657b83', '#586e75', '#eee8d5', '#073642', '#dc322f', '#859900', '#b58900', '#268bd2',
    '#d33682', '#2aa198', '#fdf6e3', '#002b36', '#cb4b16', '#586e75', '#657b83', '#839496', '#6c71c4', '#93a1a1', '#ffffff'],
  'high-contrast': ['#000000', '#ffffff', '#00ff66', '#3333aa', '#1a1a1a', '#ff5f5f', '#00d75f', '#ffd700', '#5fafff',
    '#ff5fd7', '#00ffd7', '#e0e0e0', '#666666', '#ff8f8f', '#5fff9f', '#ffff5f', '#8fcfff', '#ff8fe7', '#5fffff', '#ffffff'],
};

// `label` is a text key where the name is translated; `value` goes into font_family.
const FONT_OPTIONS = [
  { label: 'font.default', value: '' },
  { name: 'Cascadia Code', value: '"Cascadia Code", Consolas, "Noto Sans Mono CJK SC", monospace' },
  { name: 'Consolas', value: 'Consolas, "Noto Sans Mono CJK SC", monospace' },
  { name: 'Courier New', value: '"Courier New", "Noto Sans Mono CJK SC", monospace' },
  { label: 'font.cjk_mono', value: '"Noto Sans Mono CJK SC", "Microsoft YaHei", Consolas, monospace' },
];

function presetName(p) {
  return p.label ? t(p.label) : p.name;
}

function presetColors(key) {
  const colors = PRESET_COLORS[key] || PRESET_COLORS[DEFAULT_PRESET];
  const theme = {};
  COLOR_KEYS.forEach(([k], i) => { theme[k] = colors[i]; });
  return theme;
}

function isPreset(key) {
  return Object.prototype.hasOwnProperty.call(PRESET_COLORS, key);
}

// The preset named by the style (else the default one) with the overrides laid over it.
function resolveTheme(style) {
  const theme = presetColors(style && isPreset(style.preset) ? style.preset : DEFAULT_PRESET);
  const overrides = style && style.overrides && typeof style.overrides === 'object' ? style.overrides : {};
  for (const [k, v] of Object.entries(overrides)) theme[k] = v;
  return theme;
}

// Sizes are whole pixels from 6 to 40; a fraction is rounded (the vault stores whole numbers only),
// and anything that is not a number, or 0, gives the default.
function clampSize(n) {
  const v = typeof n === 'number' ? n : (typeof n === 'string' && n.trim() !== '' ? Number(n) : NaN);
  if (!Number.isFinite(v) || v === 0) return FONT_SIZE_DEFAULT;
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(v)));
}

function defaultTerminalStyle() {
  return { preset: DEFAULT_PRESET, font_size: FONT_SIZE_DEFAULT, font_family: '', overrides: {} };
}

function defaultProfile() {
  return { groups: [], terminal: defaultTerminalStyle() };
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// A stored or received profile on top of the defaults. `keepGroup` filters the group list
// (the local copy drops groups without a path).
function profileFrom(value, keepGroup) {
  const groups = Array.isArray(value.groups) ? value.groups.filter(keepGroup) : [];
  const terminal = Object.assign(defaultTerminalStyle(), isPlainObject(value.terminal) ? value.terminal : {});
  if (!isPlainObject(terminal.overrides)) terminal.overrides = {};
  return { groups, terminal };
}

// The local copy: unreadable text or anything but an object gives null (the caller keeps the default).
function profileFromLocal(text) {
  let value;
  try { value = JSON.parse(text); } catch (_) { return null; }
  if (!isPlainObject(value)) return null;
  return profileFrom(value, (g) => g && typeof g === 'object' && typeof g.path === 'string' && g.path !== '');
}

function profileFromVault(value) {
  return profileFrom(isPlainObject(value) ? value : {}, () => true);
}
