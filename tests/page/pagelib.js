// Loads the page's text packs and base helpers into a bare script context, without a browser.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const UI = path.resolve(__dirname, '..', '..', 'ui');

function uiFile(name) {
  return fs.readFileSync(path.join(UI, name), 'utf8');
}

// The i18n.js the build makes: ui/i18n/*.js joined in name order.
function i18nScript() {
  return fs.readdirSync(path.join(UI, 'i18n')).filter((f) => f.endsWith('.js')).sort()
    .map((f) => uiFile(path.join('i18n', f))).join('');
}

function appFiles() {
  return fs.readdirSync(path.join(UI, 'app')).filter((f) => f.endsWith('.js')).sort()
    .map((f) => ({ name: f, text: uiFile(path.join('app', f)) }));
}

// `stored` is the local storage value of "corvane-lang", `locale` the browser language.
function loadPage({ stored = null, locale = 'zh-CN', innerWidth = 1280, userAgent = 'Mozilla/5.0 (X11; Linux x86_64)' } = {}) {
  const storage = new Map(stored === null ? [] : [['corvane-lang', stored]]);
  const ctx = {
    localStorage: {
      getItem: (k) => (storage.has(k) ? storage.get(k) : null),
      setItem: (k, v) => storage.set(k, String(v)),
      removeItem: (k) => storage.delete(k),
    },
    navigator: { language: locale, userAgent },
    innerWidth,
    atob: (s) => Buffer.from(s, 'base64').toString('latin1'),
    btoa: (s) => Buffer.from(s, 'latin1').toString('base64'),
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  vm.runInContext(i18nScript(), ctx, { filename: 'i18n.js' });
  vm.runInContext(uiFile('app/00-base.js'), ctx, { filename: '00-base.js' });
  return vm.runInContext(`({ I18N_PACKS, SUPPORTED_LANGS, t, getLang, langFromLocale, detectLang,
    esc, b64ToBytes, bytesToB64, normGroup, errText, errCode, isMobile, ctxMenuPosition, clampPanelWidth })`, ctx);
}

module.exports = { UI, uiFile, i18nScript, appFiles, loadPage };
