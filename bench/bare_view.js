// The page's own limit, shared by the window bench and the Chromium bench: a bare xterm.js view laid over
// the tab's pane, with the tab's options, written `total` bytes of lines of 1023 "x" and a newline as fast
// as it takes them (at most 512 KiB unparsed at a time). One expression, a function of (tab, total) run in
// the page; it resolves to the seconds taken and the view's size.
(async (tab, total) => {
  const box = document.createElement('div');
  const r = tab.pane.getBoundingClientRect();
  box.style.cssText = `position:fixed;left:${r.left}px;top:${r.top}px;width:${r.width}px;height:${r.height}px;z-index:5;padding:6px 8px`;
  document.body.appendChild(box);
  const term = new Terminal(termViewOptions());
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(box);
  fit.fit();
  const line = new Uint8Array(1024).fill(120);
  line[1023] = 10;
  const chunk = new Uint8Array(1024 * 32);
  for (let i = 0; i < 32; i++) chunk.set(line, i * 1024);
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
  const size = [term.cols, term.rows];
  term.dispose();
  box.remove();
  return { secs, size };
})
