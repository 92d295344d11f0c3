// Starts the loopback fake of the sync service (tests/support/fake_sync.py) for page tests and drives it
// through its /_fake/ controls. Pass `fake.hostArgs` to startHost({ args }) so the test host talks to it.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { WAIT_MS } = require('./harness');

const SCRIPT = path.resolve(__dirname, '..', 'support', 'fake_sync.py');

// `dateShift` (seconds) dates the Date header of every reply that far off the real clock.
async function startFakeSync({ dateShift = 0 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-fakesync-'));
  const args = [SCRIPT, '--dir', dir, '--port', '0'];
  if (dateShift) args.push('--date-shift', String(dateShift));
  const child = spawn('/usr/bin/python3', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('fake sync service did not start: ' + stderr)), 2 * WAIT_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening on (\d+)/.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`fake sync service exited (${code}): ${stderr}`)); });
  });
  child.removeAllListeners('exit');
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));
  const url = `https://127.0.0.1:${port}`;
  const hostsFile = path.join(dir, 'hosts');
  fs.writeFileSync(hostsFile, '127.0.0.1 localhost\n');

  // One control call: JSON in, JSON out.
  function control(method, route, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? '' : JSON.stringify(body);
      const req = https.request(url + route, { method, ca, headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text))));
      });
      req.on('error', reject);
      req.end(data);
    });
  }

  return {
    url,
    port,
    caFile: path.join(dir, 'ca.pem'),
    hostsFile,
    hostArgs: ['--sync-url', url, '--sync-ca', path.join(dir, 'ca.pem'), '--hosts-file', hostsFile],
    control,
    log: () => control('GET', '/_fake/log'),
    script: (entry) => control('POST', '/_fake/script', entry),
    // An account with a bound device; resolves with the session token (for a seeded sync.json).
    async signIn(email, verifier, deviceKey, fingerprint = '') {
      await control('POST', '/_fake/account', { email, verifier });
      return (await control('POST', '/_fake/session', { email, device_key: deviceKey, device_name: 'page', fingerprint })).token;
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(killer);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startFakeSync };
