// Drives the real page: starts the loopback test host against a throw-away HOME and opens it in
// headless Chromium through playwright-core.
'use strict';

const childProcess = require('node:child_process');
const { spawn } = childProcess;
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const CHROMIUM = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.CORVANE_PAGE_ARTIFACTS || path.join(__dirname, 'artifacts');
// How long any wait for a condition may take. Generous: on a loaded machine one vault unlock (its key
// derivation) or one page load alone can take most of a minute; a passing wait returns as soon as it holds.
const WAIT_MS = 120000;

function testhostPath() {
  const p = process.env.CORVANE_TESTHOST;
  if (!p) throw new Error('CORVANE_TESTHOST must name the corvane-testhost binary');
  return p;
}

// Starts corvane-testhost on a port of its own choosing with HOME set to a fresh temp folder.
// `seed` maps settings-file names to contents written before the host starts; `args` are extra test host
// options (e.g. the fake sync service's `hostArgs`, see fakesync.js); `home`, another host's HOME, makes this
// host a second window on that settings folder (the folder stays until its own host stops).
async function startHost({ seed = {}, args = [], home: shared = null } = {}) {
  const home = shared || fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-'));
  const settingsDir = path.join(home, '.tarnel-gui');
  if (Object.keys(seed).length) {
    fs.mkdirSync(settingsDir, { recursive: true, mode: 0o700 });
    for (const [name, text] of Object.entries(seed)) fs.writeFileSync(path.join(settingsDir, name), text, { mode: 0o600 });
  }
  const child = spawn(testhostPath(), ['--port', '0', ...args], {
    env: { ...process.env, HOME: home, TMPDIR: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('test host did not start: ' + stderr)), WAIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`test host exited (${code}): ${stderr}`)); });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = `http://127.0.0.1:${port}`;
  return {
    home,
    url,
    settingsDir,
    // Runs a backend command directly (as the page's invoke does) and returns its value; a rejection throws.
    async invoke(cmd, args) {
      const r = await fetch(`${url}/invoke/${cmd}`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(args || {}),
      });
      const body = await r.json();
      if (!body.ok) throw new Error(`${cmd}: ${JSON.stringify(body.error)}`);
      return body.value;
    },
    // Resolves to how the host ended: { code, signal }.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(killer);
      }
      if (!shared) fs.rmSync(home, { recursive: true, force: true });
      return exited;
    },
  };
}

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// playwright-core starts Chromium detached, in a session of its own; own-group keeps it in the test's
// session with a process group of its own, which is what playwright-core signals to end the browser.
const spawnDetached = childProcess.spawn;
childProcess.spawn = (command, args, options) => {
  if (command !== CHROMIUM || !options?.detached) return spawnDetached(command, args, options);
  return spawnDetached(path.join(REPO, 'tests', 'support', 'own-group'), [command, ...(args || [])], { ...options, detached: false });
};

// playwright-core starts Chromium with a fresh temporary --user-data-dir of its own and removes it on close.
async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

// Opens the page in a fresh context. `storage` is put into local storage before the page's
// scripts run; `clock` installs fake timers; `userAgent` stands in for the browser's own (a phone's, say).
// `reload` reloads the page the same way.
// The first start's visit to the About pane is marked as done unless `firstStart` is set.
async function openPage(browser, host, {
  locale = 'zh-CN', storage = {}, viewport, clock = false, firstStart = false, userAgent,
} = {}) {
  storage = firstStart ? storage : { 'sc-about-shown': '1', ...storage };
  const context = await browser.newContext({
    locale, viewport: viewport || { width: 1280, height: 860 }, ...(userAgent ? { userAgent } : {}),
  });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // Requests the test host did not answer; the event stream's are cut on every close or reload.
  const failed = [];
  page.on('requestfailed', (r) => {
    if (new URL(r.url()).pathname !== '/events') failed.push(`${r.url()}: ${r.failure() && r.failure().errorText}`);
  });
  if (Object.keys(storage).length) {
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem('__seeded')) return;
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      sessionStorage.setItem('__seeded', '1');
    }, storage);
  }
  if (clock) await page.clock.install();
  // The scripts sit at the end of the body, so the page is wired once the DOM is loaded;
  // waiting for the full load would only wait for fonts.
  await loaded(() => page.goto(host.url + '/index.html', { waitUntil: 'domcontentloaded' }), page, failed, errors);
  const reload = () => loaded(() => page.reload({ waitUntil: 'domcontentloaded' }), page, failed, errors);
  return { page, context, errors, reload };
}

// An interface coming or going anywhere on the machine (another program's network namespace, say) makes
// Chromium abort the loads in flight with ERR_NETWORK_CHANGED; such a load is made again.
async function loaded(load, page, failed, errors) {
  const changed = (text) => /ERR_NETWORK_CHANGED/.test(text);
  for (let attempt = 1; ; attempt++) {
    failed.length = 0;
    try {
      await load();
      await scriptsRan(page, failed, errors);
      return;
    } catch (e) {
      const onlyChanged = failed.length ? failed.every(changed) : changed(String(e));
      if (attempt >= 3 || !onlyChanged) throw e;
    }
  }
}

// A script the host failed to deliver would otherwise show up much later as an unrelated error.
async function scriptsRan(page, failed, errors) {
  const ran = await page.evaluate(() => typeof Terminal === 'function' && typeof FitAddon === 'object'
    && typeof t === 'function' && typeof pageStartUp === 'object');
  if (!ran) {
    throw new Error(`the page's scripts did not all run; failed requests: ${JSON.stringify(failed)}; `
      + `errors: ${JSON.stringify(errors.map(String))}`);
  }
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

module.exports = { REPO, WAIT_MS, startHost, launch, openPage, artifactPath };
