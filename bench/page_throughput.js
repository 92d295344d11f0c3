// End-to-end terminal throughput in headless Chromium, run by hand:
//   CORVANE_TESTHOST=build/corvane-testhost node bench/page_throughput.js [MiB]
// Bytes per second from a remote `cat` (real sshd -> backend -> test host -> page -> xterm.js view of an
// SSH tab) against writing the same bytes straight into a bare xterm.js view of the same size in the
// same browser, which is the page's own limit. Prints both rates and their ratio.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, openPage } = require('../tests/page/harness');
const { startSshd } = require('../tests/page/sshd');

const MIB = Number(process.argv[2] || 64);
const WIDTH = 1023; // "x" per line, then LF
const LINES = (MIB * 1024 * 1024) / (WIDTH + 1);

async function main() {
  const sshd = await startSshd();
  const host = await startHost();
  const browser = await launch();
  const big = path.join(sshd.dir, 'big.txt');
  fs.writeFileSync(big, ('x'.repeat(WIDTH) + '\n').repeat(LINES));
  try {
    const invoke = async (cmd, args) => {
      const r = await fetch(`${host.url}/invoke/${cmd}`, { method: 'POST', body: JSON.stringify(args) });
      const body = await r.json();
      if (!body.ok) throw new Error(JSON.stringify(body.error));
      return body.value;
    };
    await invoke('vault_create', { master: 'bench-pass-1' });
    await invoke('vault_add', {
      label: 'bench', host: '127.0.0.1', port: sshd.port, username: sshd.user, authKind: 'key', secret: sshd.clientKey,
    });
    const { page } = await openPage(browser, host, { storage: { 'corvane-auto-lock-minutes': '0', 'st-auto-monitor': '0' } });
    await page.waitForSelector('.srv-row');
    await page.click('.srv-row');
    await page.waitForFunction(() => { const t = tabs.get(activeTab); return t && t.sessionId; }, null, { timeout: 20000 });
    const seen = (text) => page.waitForFunction((want) => {
      const b = tabs.get(activeTab).term.buffer.active;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(want)) return true;
      return false;
    }, text, { timeout: 600000, polling: 50 });
    await seen(sshd.user === 'root' ? '# ' : '$ ');
    await page.keyboard.type("stty -echo; PS1='P> '\n");
    await seen('P> ');

    const t0 = Date.now();
    await page.keyboard.type(`cat ${big}; echo EN""D\n`);
    await seen('END');
    const tabSecs = (Date.now() - t0) / 1000;

    const bareView = fs.readFileSync(path.join(__dirname, 'bare_view.js'), 'utf8');
    const bare = await page.evaluate(`(async () => {
      const tab = tabs.get(activeTab);
      const r = await (${bareView})(tab, ${MIB * 1024 * 1024});
      return { secs: r.secs, size: [...r.size, tab.term.cols, tab.term.rows] };
    })()`);

    const bytes = MIB * 1024 * 1024;
    const tabRate = bytes / tabSecs / 1048576;
    const bareRate = bytes / bare.secs / 1048576;
    console.log(`view ${bare.size[2]}x${bare.size[3]} (bare view ${bare.size[0]}x${bare.size[1]}), ${MIB} MiB`);
    console.log(`SSH tab (remote cat -> view): ${tabRate.toFixed(1)} MiB/s (${tabSecs.toFixed(2)} s)`);
    console.log(`bare xterm.js view:          ${bareRate.toFixed(1)} MiB/s (${bare.secs.toFixed(2)} s)`);
    console.log(`ratio: ${(tabRate / bareRate).toFixed(2)}`);
  } finally {
    await browser.close();
    await host.stop();
    await sshd.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
