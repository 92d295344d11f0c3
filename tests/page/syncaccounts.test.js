// The sync account commands through the test host against the fake service: a new user registers on one
// settings folder, other settings folders join as new devices in each mode, and the account lists them all.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, openPage } = require('./harness');
const { startFakeSync } = require('./fakesync');

// Calls a command through the page's bridge; rejections come back as values.
function invoke(page, cmd, args = {}) {
  return page.evaluate(([c, a]) => window.corvane.invoke(c, a).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })), [cmd, args]);
}
// explain: when given, adds to a refusal's message what the service saw.
async function ok(page, cmd, args, explain) {
  const r = await invoke(page, cmd, args);
  if (!r.ok) assert.fail(`${cmd}: ${JSON.stringify(r.e)}${explain ? '; ' + (await explain()) : ''}`);
  return r.v;
}

test('register, then join as a new device in each mode and see every device', async (t) => {
  const fake = await startFakeSync();
  await fake.control('POST', '/_fake/config', { cooldown_ms: 0 });
  const started = Date.now();
  const seen = async () => `now ${((Date.now() - started) / 1000).toFixed(1)} s; service: ` +
    (await fake.log()).map((r) => `${((r.at - started) / 1000).toFixed(1)} s ${r.method} ${r.path}`).join(', ');
  const browser = await launch();
  const hosts = [];
  t.after(async () => {
    await browser.close();
    for (const h of hosts) await h.stop();
    await fake.stop();
  });
  const email = 'new.user@example.com';
  const master = 'correct horse battery';
  const code = async (page, purpose) =>
    (await ok(page, 'sync_send_code', { email, purpose, captchaId: '', x: 0, y: 0 })).dev_code;
  const addHost = (page, label) => ok(page, 'vault_add', { label, host: 'h.example', port: 22, username: 'u', authKind: 'password', secret: 'pw' });
  const labels = async (page) => (await ok(page, 'vault_list')).map((e) => e.label).sort();

  const first = await startHost({ args: fake.hostArgs });
  hosts.push(first);
  const a = (await openPage(browser, first)).page;
  await ok(a, 'vault_create', { master });
  await addHost(a, 'shared');
  const reg = await ok(a, 'sync_register', { email, emailCode: await code(a, 'register') });
  assert.match(reg.recovery_code, /^[0-9a-f]{4}(-[0-9a-f]{4}){7}$/);
  assert.equal(reg.recovery_pushed, true);
  assert.equal(reg.account.device_count, 1);
  const firstVault = fs.readFileSync(path.join(first.settingsDir, 'vault.json'));

  const cases = [
    { mode: 'overwrite', local: null, used: 'overwrite', labels: ['shared'] },
    { mode: 'merge', local: 'independent', used: 'overwrite', labels: ['shared'] },  // other vault: replaced, kept aside
    { mode: 'incremental', local: 'copy', used: 'incremental', labels: ['shared'] },
  ];
  for (const c of cases) {
    const seed = c.local === 'copy' ? { 'vault.json': firstVault.toString('utf8') } : {};
    const host = await startHost({ args: fake.hostArgs, seed });
    hosts.push(host);
    const b = (await openPage(browser, host)).page;
    let before = null;
    if (c.local === 'independent') {
      await ok(b, 'vault_create', { master: 'another password' });
      await addHost(b, 'only-here');
      await ok(b, 'vault_lock');
      before = fs.readFileSync(path.join(host.settingsDir, 'vault.json'));
    }
    const r = await ok(b, 'sync_login_new_device', { email, emailCode: await code(b, 'recover'), masterPassword: master, syncMode: c.mode }, seen);
    assert.equal(r.sync_mode_used, c.used, c.mode);
    assert.deepEqual(await labels(b), c.labels);
    if (before) {
      assert.ok(r.backup_path && r.backup_path.startsWith(host.settingsDir + path.sep + 'vault.json.bak-'), r.backup_path);
      assert.deepEqual(fs.readFileSync(r.backup_path), before);
    } else {
      assert.equal(r.backup_path, null);
    }
    assert.equal((await ok(b, 'sync_settings_get')).logged_in, true);
  }

  const account = await ok(a, 'sync_account');
  assert.equal(account.device_count, 4);
  assert.equal(account.devices.length, 4);
  assert.equal(account.devices.filter((d) => d.current).length, 1);
});
