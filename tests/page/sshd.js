// A real OpenSSH server on a free loopback port for the page tests (tests/support/start-sshd.sh). Run as root,
// its client key logs in as the unprivileged test user (login shell /bin/sh, no start-up files); else as the
// current user.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { REPO, WAIT_MS } = require('./harness');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Waits for the server's identification line, so the probe is never a half-open connection. sshd starts a
// process for each connection before it answers: on a loaded machine that alone can take seconds.
function sshBanner(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.setTimeout(20000);
    c.once('data', (d) => { c.destroy(); resolve(d.toString().startsWith('SSH-')); });
    c.once('timeout', () => { c.destroy(); resolve(false); });
    c.once('error', () => resolve(false));
  });
}

// True when a socket listening on `port` is open in process `pid`. A port picked free a moment ago can be
// taken by another test's server before ours binds it; an answer on the port alone cannot tell them apart.
function listensIn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch (_) { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);  // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (f.length < 10 || f[3] !== '0A') continue;  // 0A: listening
      if (parseInt(f[1].slice(f[1].lastIndexOf(':') + 1), 16) === port) inodes.add(`socket:[${f[9]}]`);
    }
  }
  if (!inodes.size) return false;
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch (_) { return false; }
  return fds.some((fd) => {
    try { return inodes.has(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch (_) { return false; }
  });
}

// Starts sshd on a free port; false when it ended first (another server took the port before it bound).
async function tryStart(dir, deadline) {
  const port = await freePort();
  const out = { port, stderr: '' };
  // start-sshd.sh execs sshd, so the child is the server.
  out.child = spawn('bash', [path.join(REPO, 'tests', 'support', 'start-sshd.sh'), dir, String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  out.child.stderr.on('data', (d) => { out.stderr += d; });
  out.exited = new Promise((resolve) => out.child.on('exit', resolve));
  while (!((await sshBanner(port)) && listensIn(out.child.pid, port))) {
    if (out.child.exitCode !== null) return { ...out, ok: false };
    if (Date.now() > deadline) {
      out.child.kill('SIGKILL');
      throw new Error('sshd did not start: ' + out.stderr);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { ...out, ok: true };
}

async function startSshd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-sshd-'));
  // Its start makes keys and may set up the test user: slow on a loaded machine.
  const deadline = Date.now() + 2 * WAIT_MS;
  let started;
  for (let attempt = 0; attempt < 3 && !started?.ok; attempt++) started = await tryStart(dir, deadline);
  if (!started.ok) throw new Error('sshd did not start: ' + started.stderr);
  const { port, child, exited } = started;
  const user = fs.readFileSync(path.join(dir, 'login_user'), 'utf8').trim();
  const [uid, gid, home] = execFileSync('bash', ['-c', 'id -u "$1"; id -g "$1"; getent passwd "$1" | cut -d: -f6', '-', user],
    { encoding: 'utf8' }).trim().split('\n');
  return {
    dir,
    port,
    clientKey: path.join(dir, 'client_key'),
    user,
    uid: Number(uid), // the login's ids, for local processes the login must be able to see and signal
    gid: Number(gid),
    home, // the login folder
    // Gives a local folder tree to the login, for a test whose remote side writes there.
    handOver(p) {
      execFileSync('chown', ['-R', `${uid}:${gid}`, p]);
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startSshd };
