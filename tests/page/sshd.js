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

async function startSshd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-sshd-'));
  const port = await freePort();
  let stderr = '';
  const child = spawn('bash', [path.join(REPO, 'tests', 'support', 'start-sshd.sh'), dir, String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Its start makes keys and may set up the test user: slow on a loaded machine.
  const deadline = Date.now() + 2 * WAIT_MS;
  while (!(await sshBanner(port))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('sshd did not start: ' + stderr);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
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
