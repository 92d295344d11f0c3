// The test host's own connections: like the window's scheme, it never closes one under the page, whether the
// page is slow to send its first request, leaves it idle, or sends many on it; SIGTERM still ends it at once.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startHost, WAIT_MS } = require('./harness');

// The host used to close a connection that sent nothing for 5 s, and any connection after its 5th request.
const PAST_OLD_IDLE_LIMIT_MS = 6500;

function within(promise, what) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${WAIT_MS} ms`)), WAIT_MS);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

// One raw connection, so that no client library can quietly open another in its place.
async function connect(host) {
  const socket = net.connect(Number(new URL(host.url).port), '127.0.0.1');
  await within(new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  }), 'connection');
  let buffer = Buffer.alloc(0);
  let waiting = null;
  let replies = 0;
  let gone = null;  // how the host ended the connection, once it has
  const closed = new Promise((resolve) => socket.once('close', resolve));
  const fail = (why) => {
    gone ??= new Error(`the host ${why} after ${replies} replies on this connection`);
    if (waiting) waiting.reject(gone);
    waiting = null;
  };
  // A reply is whole once its headers and Content-Length bytes of body are in.
  const take = () => {
    const end = buffer.indexOf('\r\n\r\n');
    if (!waiting || end < 0) return;
    const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(':');
      headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const length = Number(headers['content-length']);
    if (buffer.length < end + 4 + length) return;
    const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
    buffer = buffer.subarray(end + 4 + length);
    replies++;
    const w = waiting;
    waiting = null;
    w.resolve({ status: Number(lines[0].split(' ')[1]), headers, body });
  };
  socket.on('data', (d) => { buffer = Buffer.concat([buffer, d]); take(); });
  socket.on('end', () => fail('ended the connection'));
  socket.on('error', (e) => fail(`reset the connection (${e.code})`));
  socket.on('close', () => fail('closed the connection'));
  return {
    closed,
    // Sends one GET on this connection and resolves to its reply.
    ask(path) {
      if (gone) return Promise.reject(gone);
      const reply = new Promise((resolve, reject) => { waiting = { resolve, reject }; });
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n`);
      take();
      return within(reply, `reply to ${path}`);
    },
    destroy: () => socket.destroy(),
  };
}

function assertKept(reply, what) {
  assert.equal(reply.status, 200, what);
  assert.notEqual((reply.headers.connection || '').toLowerCase(), 'close', `${what}: the host closes after it`);
}

let host;
test.before(async () => { host = await startHost(); });
test.after(async () => { if (host) await host.stop(); });

test('a connection idle past the old limit, before its first request or after a reply, is still answered', async () => {
  const fresh = await connect(host);
  const used = await connect(host);
  try {
    assertKept(await used.ask('/index.html'), 'first reply');
    // The one wait of this test is its point: a client that stays silent for longer than the old limit.
    await new Promise((resolve) => setTimeout(resolve, PAST_OLD_IDLE_LIMIT_MS));
    for (const [name, conn] of [['fresh', fresh], ['used', used]]) {
      const reply = await conn.ask('/index.html');
      assertKept(reply, `${name} connection after the wait`);
      assert.match(reply.body, /window\.corvane/);
    }
  } finally {
    fresh.destroy();
    used.destroy();
  }
});

test('20 requests on one connection are all answered on it', async () => {
  const conn = await connect(host);
  try {
    for (let i = 1; i <= 20; i++) {
      const reply = await conn.ask(i % 2 ? '/index.html' : '/testhost/opened');
      assertKept(reply, `request ${i}`);
    }
  } finally {
    conn.destroy();
  }
});

test('SIGTERM ends the host at once and cleanly with kept-alive connections idle and a long poll waiting', async () => {
  const own = await startHost();
  try {
    // Accepted in this order, so the fresh one is in the host's hands once the last one has its reply.
    const fresh = await connect(own);
    const poll = await connect(own);
    const used = await connect(own);
    // Waits for an event that never comes. At shutdown it is answered or, if the host has not yet read it,
    // closed: either way it must not hold the host.
    const polled = poll.ask('/events?after=1000000000&wait=60000').catch(() => null);
    assertKept(await used.ask('/testhost/opened'), 'reply before the stop');
    // stop() kills the host if it has not ended 5 s after SIGTERM.
    assert.deepEqual(await own.stop(), { code: 0, signal: null });
    await within(Promise.all([fresh.closed, poll.closed, used.closed]), 'close of every connection');
    const reply = await polled;
    if (reply) assert.equal(reply.body, '[]');
  } finally {
    await own.stop();
  }
});
