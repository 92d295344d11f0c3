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

    const bare = await page.evaluate(async ({ width, lines }) => {
      const tab = tabs.get(activeTab);
      const box = document.createElement('div');
      const r = tab.pane.getBoundingClientRect();
      box.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:5;padding:6px 8px`;
      document.body.appendChild(box);
      const term = new Terminal(termViewOptions());
      const fit = new FitAddon.FitAddon();
      term.loadAddon(fit);
      term.open(box);
      fit.fit();
      const line = new Uint8Array(width + 1).fill(120);
      line[width] = 10;
      const perChunk = 32;
      const chunk = new Uint8Array(line.length * perChunk);
      for (let i = 0; i < perChunk; i++) chunk.set(line, i * line.length);
      const total = line.length * lines;
      const t0 = performance.now();
      await new Promise((resolve) => {
        let queued = 0;
        let inFlight = 0;
        let done = 0;
        const pump = () => {
          while (queued < total && inFlight < 512 * 1024) {
            queued += chunk.length;
            inFlight += chunk.length;
            term.write(chunk, () => {
              inFlight -= chunk.length;
              done += chunk.length;
              if (done >= total) resolve();
              else pump();
            });
          }
        };
        pump();
      });
      const secs = (performance.now() - t0) / 1000;
      const size = [term.cols, term.rows, tab.term.cols, tab.term.rows];
      term.dispose();
      box.remove();
      return { secs, size };
    }, { width: WIDTH, lines: LINES });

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
