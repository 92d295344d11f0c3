// A real OpenSSH server on a free loopback port for the page tests (tests/support/start-sshd.sh), with a
// client key authorised for the current user, or, when run as root with `plainUser`, for the unprivileged
// test login (shell /bin/sh): root's own shell start-up files can be slow enough to skew what a test times.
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

// Waits for the server's identification line, so the probe is never a half-open connection.
function sshBanner(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.setTimeout(1000);
    c.once('data', (d) => { c.destroy(); resolve(d.toString().startsWith('SSH-')); });
    c.once('timeout', () => { c.destroy(); resolve(false); });
    c.once('error', () => resolve(false));
  });
}

async function startSshd({ plainUser = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-page-sshd-'));
  const port = await freePort();
  let stderr = '';
  const child = spawn('bash', [path.join(REPO, 'tests', 'support', 'start-sshd.sh'), dir, String(port)], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + WAIT_MS;
  while (!(await sshBanner(port))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error('sshd did not start: ' + stderr);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  let { username: user, uid, gid } = os.userInfo();
  if (plainUser && process.getuid() === 0) {
    user = execFileSync('bash', [path.join(REPO, 'tests', 'support', 'ensure-test-user.sh')], { encoding: 'utf8' }).trim();
    uid = Number(execFileSync('id', ['-u', user], { encoding: 'utf8' }));
    gid = Number(execFileSync('id', ['-g', user], { encoding: 'utf8' }));
    // sshd reads the key list as the login user, who also lists this folder in the tests.
    fs.chmodSync(dir, 0o755);
    fs.chmodSync(path.join(dir, 'authorized_keys'), 0o644);
  }
  return {
    dir,
    port,
    clientKey: path.join(dir, 'client_key'),
    user,
    uid, // the login's ids, for local processes the login must be able to see and signal
    gid,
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
