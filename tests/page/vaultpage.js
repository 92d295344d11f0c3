// Helpers for the vault, server-tree and appearance page tests.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, openPage, WAIT_MS } = require('./harness');
const { loadPage } = require('./pagelib');

const PACKS = loadPage().I18N_PACKS;
const ZH = PACKS['zh-CN'];
const MASTER = 'correct horse 1';

async function withPage(browser, host, opts, fn) {
  const { page, context, errors } = await openPage(browser, host, opts);
  try {
    await recordToasts(page);
    await fn(page);
    assert.deepEqual(errors.map(String), [], 'page script errors');
  } finally {
    await context.close();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls from node, so it also works while the page's own timers are faked.
async function until(page, fn, arg, what = 'condition', ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.classList.contains('hidden'));
const frozen = (page) => page.evaluate(() => document.body.classList.contains('term-locked'));

// Every toast the page shows, in order, so a toast replaced by the next one before a poll is not missed.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const real = window.toast;
    window.toast = (message, isError = false) => {
      window.__toasts.push([String(message), !!isError]);
      return real(message, isError);
    };
  });
}

// Waits for the toast `want` (consuming it and the ones before it) and checks its error flag.
async function toastIs(page, want, error) {
  const seen = await until(page, (w) => {
    const list = window.__toasts;
    if (!list) return document.querySelector('#toast').textContent === w ? [w, document.querySelector('#toast').classList.contains('error')] : null;
    const i = list.findIndex(([m]) => m === w);
    return i < 0 ? null : list.splice(0, i + 1)[i];
  }, want, `toast "${want}"`).catch(async (e) => {
    // Name what the page said instead, and which commands are still unanswered.
    const shown = await page.evaluate(() => JSON.stringify({ toasts: window.__toasts, open: window.callsOpen,
      calls: window.calls && window.calls.map(([c]) => c).slice(-8) })).catch(() => '?');
    throw new Error(`${e.message}; seen: ${shown}`);
  });
  if (error !== undefined) assert.equal(seen[1], error, `toast "${want}" error flag`);
}

// Records every command the page sends, with its arguments, and counts the ones not yet answered.
// The count drops before the caller's own continuation runs, so by the time a poll sees it at zero
// the page has also handled every answer.
async function recordCalls(page) {
  await page.evaluate(() => {
    window.calls = [];
    window.callsOpen = 0;
    const real = window.corvane.invoke;
    window.corvane.invoke = (cmd, args) => {
      window.calls.push([cmd, JSON.parse(JSON.stringify(args ?? {}))]);
      window.callsOpen += 1;
      const answer = real(cmd, args);
      const done = () => { window.callsOpen -= 1; };
      answer.then(done, done);
      return answer;
    };
  });
}
const callsOf = (page, cmd) => page.evaluate((c) => window.calls.filter(([n]) => n === c).map(([, a]) => a), cmd);

// The page's profile is in the vault: no save waits for its pause and none is on its way.
const profileSaved = (page) => until(page, () => profileSaveTimer === null && profileSaving === null,
  null, 'the profile saved to the vault');

// The start-up sequence has finished: the vault view, the vault's profile and the server list are drawn.
const startedUp = (page) => page.evaluate(() => pageStartUp);

async function createVaultInDialog(page, pass = MASTER) {
  await page.click('#btn-vault');
  await page.waitForSelector('#vault-create-form:not(.hidden)');
  await page.fill('#vault-new-pass', pass);
  await page.fill('#vault-new-pass2', pass);
  await page.click('#btn-vault-create');
  await toastIs(page, ZH['toast.vault_created']);
  // Done once the refresh that follows has drawn the server list.
  await until(page, () => vaultUnlocked && !document.body.classList.contains('term-locked')
    && !document.querySelector('#server-search-wrap').classList.contains('hidden'), null, 'the open vault');
}

// A terminal tab record in the page's tab table, with a real terminal view in its pane.
async function addTermTab(page, id) {
  await page.evaluate((tabId) => {
    if (typeof tabs === 'undefined') window.tabs = new Map();
    document.querySelectorAll('.term-pane.active').forEach((p) => p.classList.remove('active'));
    const pane = document.createElement('div');
    pane.className = 'term-pane active';
    pane.id = 'pane-test-' + tabId;
    document.querySelector('#welcome').style.display = 'none';
    document.querySelector('#terminals').appendChild(pane);
    const term = new Terminal({
      theme: resolveTheme(profile.terminal),
      fontSize: clampSize(profile.terminal.font_size),
      fontFamily: profile.terminal.font_family || DEFAULT_FONT_FAMILY,
    });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(pane);
    fit.fit();
    const rec = { kind: 'pty', sessionId: tabId, term, fit, pane, tabEl: null };
    if (tabs instanceof Map) tabs.set(tabId, rec);
    else tabs[tabId] = rec;
  }, id);
}

// A second test host that opens copies of another host's vault.json: what is on disk, read back
// by the real backend.
async function diskReader() {
  const reader = await startHost();
  const call = async (cmd, args = {}) => {
    const r = await fetch(`${reader.url}/invoke/${cmd}`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args),
    });
    const body = await r.json();
    if (!body.ok) throw new Error(`${cmd}: ${JSON.stringify(body.error)}`);
    return body.value;
  };
  return {
    async read(host, master = MASTER) {
      await call('vault_lock');
      fs.mkdirSync(reader.settingsDir, { recursive: true });
      fs.copyFileSync(path.join(host.settingsDir, 'vault.json'), path.join(reader.settingsDir, 'vault.json'));
      await call('vault_unlock', { master });
      const file = JSON.parse(fs.readFileSync(path.join(reader.settingsDir, 'vault.json'), 'utf8'));
      return { file, list: await call('vault_list'), profile: await call('vault_profile_get') };
    },
    stop: () => reader.stop(),
  };
}

module.exports = {
  PACKS, ZH, MASTER, withPage, sleep, until, text, hidden, frozen, recordToasts, toastIs, recordCalls, callsOf,
  profileSaved, startedUp, createVaultInDialog, addTermTab, diskReader,
};
