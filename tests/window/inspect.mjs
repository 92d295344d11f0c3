// Runs script in the program's page through WebKit's remote inspector (WEBKIT_INSPECTOR_HTTP_SERVER)
// and prints the result as JSON.
//   node inspect.mjs PORT BODY [WAIT_SECONDS]
// BODY is the body of an async function run in the page (use `return`). Waits up to WAIT_SECONDS
// (default 30) for the page corvane://localhost/index.html to be inspectable. Exit 1 on a thrown
// error or a timeout, 3 when the page went away while the script ran (the program restarted or ended).
const [port, body, waitArg] = process.argv.slice(2);
const deadline = Date.now() + Number(waitArg || 30) * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  console.error(`inspect: ${msg}`);
  process.exit(1);
}

async function findSocket() {
  for (;;) {
    try {
      const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      // One row per inspectable page: its URL, then the socket path of its Inspect button.
      const row = html.split('<tr>').find((r) => r.includes('corvane://localhost/index.html'));
      const m = row && row.match(/\/socket\/\d+\/\d+\/WebPage/);
      if (m) return m[0];
    } catch (_) {
      // the program is not listening yet
    }
    if (Date.now() > deadline) fail('no inspectable page');
    await sleep(200);
  }
}

function evaluate(path) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
    let target = null;
    const send = (id, method, params) =>
      ws.send(JSON.stringify({
        id,
        method: 'Target.sendMessageToTarget',
        params: { targetId: target, message: JSON.stringify({ id, method, params }) },
      }));
    let sent = false;
    ws.onerror = ws.onclose = () => { clearTimeout(quiet); resolve(sent ? { gone: true } : { retry: true }); };
    // A page still starting may accept the connection and name no target: connect again.
    const quiet = setTimeout(() => { if (!sent) ws.close(); }, 15000);
    ws.onmessage = (e) => {
      const msg = JSON.parse(e.data);
      if (msg.method === 'Target.targetCreated' && !target) {
        clearTimeout(quiet);
        target = msg.params.targetInfo.targetId;
        sent = true;
        send(1, 'Runtime.evaluate', { expression: `(async () => {\n${body}\n})()` });
        return;
      }
      if (msg.method !== 'Target.dispatchMessageFromTarget') return;
      const inner = JSON.parse(msg.params.message);
      if (inner.error) fail(JSON.stringify(inner.error));
      const r = inner.result;
      if (inner.id === 1) {
        if (r.wasThrown) fail(`thrown: ${r.result.description}`);
        send(2, 'Runtime.awaitPromise', { promiseObjectId: r.result.objectId, returnByValue: true });
      } else if (inner.id === 2) {
        ws.onclose = null;
        ws.close();
        if (r.wasThrown) resolve({ error: r.result.description || JSON.stringify(r.result.value) });
        else resolve({ value: r.result.value });
      }
    };
  });
}

for (;;) {
  const r = await evaluate(await findSocket());
  if (r.error !== undefined) fail(`rejected: ${r.error}`);
  if (r.gone) {
    console.error('inspect: the page went away');
    process.exit(3);
  }
  if (!r.retry) {
    console.log(JSON.stringify(r.value === undefined ? null : r.value));
    process.exit(0);
  }
  if (Date.now() > deadline) fail('inspector connection lost');
  await sleep(200);
}
