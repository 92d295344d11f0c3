// The language engine: t, getLang, setLang, applyI18n and getSupportedLangs as globals.
// The build joins ui/i18n/*.js in name order into the i18n.js the page loads before app.js:
// this file, then one pack per language (10-*.js and on), then 99-start.js picks the language.

const I18N_PACKS = {};

const SUPPORTED_LANGS = [
  { code: 'zh-CN', label: '中文' },
  { code: 'zh-TW', label: '繁體中文' },
  { code: 'en-US', label: 'English' },
];
const I18N_LANG_KEY = 'corvane-lang';
const I18N_FALLBACK = 'zh-CN';

let currentLang = I18N_FALLBACK;

function isSupportedLang(code) {
  return SUPPORTED_LANGS.some((l) => l.code === code);
}

// Locale tag -> pack. Taiwan, Hong Kong, Macau and the Traditional script read
// Traditional Chinese; every other Chinese locale Simplified; the rest English.
function langFromLocale(locale) {
  const tag = String(locale || I18N_FALLBACK).toLowerCase();
  if (!tag.startsWith('zh')) return 'en-US';
  return /tw|hant|hk|mo/.test(tag) ? 'zh-TW' : 'zh-CN';
}

function readStoredLang() {
  try { return localStorage.getItem(I18N_LANG_KEY); } catch (_) { return null; }
}

function detectLang() {
  const stored = readStoredLang();
  if (stored && isSupportedLang(stored)) return stored;
  const locale = (typeof navigator !== 'undefined' && navigator.language) || '';
  return langFromLocale(locale || I18N_FALLBACK);
}

function fillPlaceholders(text, args) {
  return text.replace(/\{(\d+)\}/g, (_, n) => {
    const v = args[Number(n)];
    return v === undefined || v === null ? '' : String(v);
  });
}

function t(key, ...args) {
  const pack = I18N_PACKS[currentLang] || I18N_PACKS[I18N_FALLBACK];
  let text = pack[key];
  if (text === undefined) text = I18N_PACKS[I18N_FALLBACK][key];
  if (text === undefined) return key;
  return args.length ? fillPlaceholders(text, args) : text;
}

function getLang() { return currentLang; }
function getSupportedLangs() { return SUPPORTED_LANGS; }

function htmlLangOf(code) { return code === 'en-US' ? 'en' : code; }

function cssString(text) {
  return "'" + String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\a ') + "'";
}

function applyI18n() {
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    const key = el.getAttribute('data-i18n');
    const rawArgs = el.getAttribute('data-i18n-args');
    const text = rawArgs === null ? t(key) : t(key, ...rawArgs.split(',').map((s) => s.trim()));
    if (text.includes('<') || text.includes('&')) el.innerHTML = text;
    else el.textContent = text;
  });
  document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
    el.setAttribute('placeholder', t(el.getAttribute('data-i18n-placeholder')));
  });
  document.querySelectorAll('[data-i18n-title]').forEach((el) => {
    el.setAttribute('title', t(el.getAttribute('data-i18n-title')));
  });
  document.querySelectorAll('[data-i18n-html]').forEach((el) => {
    el.innerHTML = t(el.getAttribute('data-i18n-html'));
  });
  document.documentElement.setAttribute('lang', htmlLangOf(currentLang));
  document.documentElement.style.setProperty('--term-locked-text', cssString(t('term.locked_overlay')));
}

function setLang(code) {
  const lang = isSupportedLang(code) ? code : I18N_FALLBACK;
  currentLang = lang;
  try { localStorage.setItem(I18N_LANG_KEY, lang); } catch (_) { /* storage refused: switch anyway */ }
  document.documentElement.setAttribute('lang', htmlLangOf(lang));
  applyI18n();
  window.dispatchEvent(new CustomEvent('langchange', { detail: { lang } }));
}
