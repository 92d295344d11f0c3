// The sync pane, the captcha in front of every e-mail code, the one-time recovery-code dialog, the
// forgotten-password wizard and the cloud status badge, driven on the real page through the test
// host against the loopback fake of the sync service.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { startHost, launch, openPage, artifactPath } = require('./harness');
const fs = require('node:fs');
const path = require('node:path');
const { startFakeSync } = require('./fakesync');
const { PACKS, ZH, MASTER, until, text, hidden, recordToasts, toastIs, recordCalls, createVaultInDialog } = require('./vaultpage');

const EMAIL = 'new.user@example.com';

// The copies of vault.json kept in a host's settings folder, as full paths.
function backups(host) {
  return fs.readdirSync(host.settingsDir).filter((f) => f.startsWith('vault.json.bak-')).map((f) => path.join(host.settingsDir, f));
}
const keptNote = (file) => ZH['sync.msg_backup_kept'].replace('{0}', file);
const NEW_MASTER = 'brand new master 2';

// Calls a command through the page's bridge; rejections come back as values.
function invoke(page, cmd, args = {}) {
  return page.evaluate(([c, a]) => window.corvane.invoke(c, a).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })), [cmd, args]);
}
async function ok(page, cmd, args) {
  const r = await invoke(page, cmd, args);
  assert.ok(r.ok, `${cmd}: ${JSON.stringify(r.e)}`);
  return r.v;
}

async function withFake(t, fn) {
  const fake = await startFakeSync();
  await fake.control('POST', '/_fake/config', { cooldown_ms: 0 });
  const browser = await launch();
  const hosts = [];
  t.after(async () => {
    await browser.close();
    for (const h of hosts) await h.stop();
    await fake.stop();
  });
  const newHost = async () => {
    const h = await startHost({ args: fake.hostArgs });
    hosts.push(h);
    return h;
  };
  await fn({ fake, browser, newHost });
}

async function open(browser, host, opts = {}) {
  const r = await openPage(browser, host, opts);
  await recordToasts(r.page);
  await r.page.evaluate(() => pageStartUp);
  return r;
}

// Drags the captcha's piece to the challenge's own position, or `offBy` pixels away from it. Waits for a
// challenge other than `previous`; returns the challenge's id.
async function solveCaptcha(page, { offBy = 0, previous = '' } = {}) {
  await page.waitForSelector('#captcha-overlay:not(.hidden) .gc-handle');
  const id = await until(page, (prev) => (captchaId && captchaId !== prev && captchaWidget && !captchaSending ? captchaId : null),
    previous, 'a fresh captcha');
  // A miss goes the way the track has room: one clamped at its end could land on the gap.
  const [x, max] = await page.evaluate(() => [captchaWidget.data.thumbX, captchaWidget.maxOffset()]);
  const dx = x + (x + offBy > max ? -offBy : offBy);
  const box = await page.locator('#captcha-overlay .gc-handle').boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + dx, y, { steps: 6 });
  await page.mouse.up();
  return id;
}

// The e-mail code requests the fake has seen, newest last.
async function codeRequests(fake) {
  return (await fake.log()).filter((e) => e.path === '/api/auth/code/send').map((e) => e.body);
}

// A registered account whose vault holds one server entry; resolves with the recovery code.
async function registeredAccount(page, email = EMAIL) {
  await ok(page, 'vault_create', { master: MASTER });
  await ok(page, 'vault_add', { label: 'kept', host: 'h.example', port: 22, username: 'u', authKind: 'password', secret: 'pw' });
  const code = (await ok(page, 'sync_send_code', { email, purpose: 'register', captchaId: '', x: 0, y: 0 })).dev_code;
  return (await ok(page, 'sync_register', { email, emailCode: code })).recovery_code;
}

async function openSyncPane(page) {
  await page.click('#btn-sync');
  await page.waitForSelector('#pane-sync.on');
}

test('a new user registers through the captcha, keeps the recovery code, syncs and manages devices', async (t) => {
  await withFake(t, async ({ fake, browser, newHost }) => {
    const host = await newHost();
    await fake.control('POST', '/_fake/config', { captcha_required: true });
    const { page, errors, context } = await open(browser, host);
    await createVaultInDialog(page);
    await ok(page, 'vault_add', { label: 'web', host: 'w.example', port: 22, username: 'u', authKind: 'password', secret: 'pw' });
    assert.equal(await text(page, '#btn-sync'), ZH['sync.badge_offline']);

    await openSyncPane(page);
    await until(page, () => /^云端服务器：正常 · \d+ms$/.test(document.querySelector('#sync-server-state').textContent), null, 'the pane status line');
    assert.ok(!(await hidden(page, '#sync-login-area')));
    assert.ok(await hidden(page, '#sync-account-area'));

    // No e-mail: nothing opens.
    await page.click('#btn-sync-send-code');
    await toastIs(page, ZH['toast.need_email_first'], true);
    assert.ok(await hidden(page, '#captcha-overlay'));

    await page.fill('#sync-email', EMAIL);
    await page.click('#btn-sync-send-code');
    assert.ok(!(await hidden(page, '#captcha-overlay')));
    assert.equal(await text(page, '#captcha-overlay .captcha-hint'), ZH['captcha.hint']);
    // A drop beside the gap is refused by the service: a fresh challenge, the refusal in the overlay,
    // the pane's message line untouched.
    const missed = await solveCaptcha(page, { offBy: 70 });
    await until(page, (id) => captchaId && captchaId !== id, missed, 'a new challenge after the miss');
    assert.equal(await text(page, '#captcha-overlay .captcha-hint'), '滑块验证失败');
    assert.ok(!(await hidden(page, '#captcha-overlay')));
    assert.equal(await text(page, '#sync-msg'), '');
    assert.equal(await page.$eval('#btn-sync-send-code', (b) => b.disabled), false);

    const solved = await solveCaptcha(page, { previous: missed });
    await until(page, () => document.querySelector('#captcha-overlay').classList.contains('hidden'), null, 'the overlay closed');
    const sent = (await codeRequests(fake)).at(-1);
    assert.equal(sent.captcha_id, solved);
    assert.equal(sent.purpose, 'register');
    const code = await page.inputValue('#sync-email-code');
    assert.match(code, /^\d{6}$/);
    await toastIs(page, ZH['toast.dev_code'].replace('{0}', code), false);
    assert.equal(await text(page, '#sync-msg'), ZH['toast.dev_code'].replace('{0}', code));
    assert.match(await text(page, '#btn-sync-send-code'), /^\d+s$/);
    assert.equal(await page.$eval('#btn-sync-send-code', (b) => b.disabled), true);

    // The form checks come before any command.
    await page.fill('#sync-email-code', '１２３４５６');
    await page.click('#btn-sync-register');
    await toastIs(page, ZH['toast.need_code_6'], true);
    await page.fill('#sync-email-code', `  ${code} `);
    await page.click('#btn-sync-register');

    // The one-time code: kept until the user ticks that it is saved.
    await page.waitForSelector('#modal-recovery-code:not(.hidden)');
    const recovery = await text(page, '#recovery-code-box');
    assert.match(recovery, /^[0-9a-f]{4}(-[0-9a-f]{4}){7}$/);
    assert.equal(await page.$eval('#btn-recovery-done', (b) => b.disabled), true);
    await page.mouse.click(5, 5); // the backdrop
    assert.ok(!(await hidden(page, '#modal-recovery-code')));
    assert.ok(await hidden(page, '#sync-account-area'), 'the account follows Done only');
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.click('#btn-copy-recovery');
    await toastIs(page, ZH['toast.recovery_copied'], false);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), recovery);
    await page.check('#rc-saved');
    await page.click('#btn-recovery-done');
    assert.ok(await hidden(page, '#modal-recovery-code'));
    await toastIs(page, ZH['toast.sync_logged_in'], false);
    await until(page, () => document.querySelector('#sync-msg').textContent !== '', null, 'the first sync');
    assert.ok([ZH['sync.msg_no_update']].includes(await text(page, '#sync-msg')), await text(page, '#sync-msg'));
    assert.ok(!(await hidden(page, '#sync-account-area')));
    assert.ok(await hidden(page, '#sync-login-area'));
    await until(page, () => document.querySelector('#sync-recovery-state').textContent === '已设置（可重置）', null, 'the recovery card');
    assert.match(await text(page, '#sync-account-status'), new RegExp(`账号${EMAIL.replace(/\./g, '\\.')}同步设备1`));
    await until(page, () => /^☁ 已同步 \d\d-\d\d \d\d:\d\d$/.test(document.querySelector('#btn-sync').textContent), null, 'the signed-in badge');
    assert.ok(await page.$eval('#btn-sync', (b) => b.classList.contains('on')));

    // Sync now.
    await page.click('#btn-sync-now');
    await toastIs(page, ZH['toast.sync_done'], false);
    assert.match(await text(page, '#sync-msg'), /^同步完成：共 1 条，已上传$/);
    await until(page, () => !document.querySelector('#btn-sync-now').disabled, null, 'sync now enabled again');
    await until(page, () => /^上次同步 \d\d-\d\d \d\d:\d\d$/.test(document.querySelector('#sync-last').textContent), null, 'the last sync time');

    // Another device whose name is markup; the list shows it as text.
    const evil = '<img src=x onerror="window.__pwned=1"><b>laptop</b>';
    await fake.control('POST', '/_fake/session', { email: EMAIL, device_key: 'other-key', device_name: evil, fingerprint: '' });
    await page.click('#pane-sync .sync-tab[data-tab="devices"]');
    await page.click('#modal-settings .settings-tab[data-pane="ap"]');
    await page.click('#modal-settings .settings-tab[data-pane="sync"]');
    await until(page, () => document.querySelectorAll('#sync-device-list .sync-device-item').length === 2, null, 'two devices');
    assert.ok(!(await hidden(page, '#sync-panel-devices')), 'the devices tab stays chosen');
    const names = await page.$$eval('#sync-device-list .sync-device-name', (els) => els.map((e) => e.firstChild.textContent));
    assert.ok(names.includes(evil), JSON.stringify(names));
    assert.equal(await page.$$eval('#sync-device-list img, #sync-device-list b', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#sync-device-list .sync-device-item.current .sync-device-tag', (els) => els.map((e) => e.textContent).join()), '本机');
    await page.screenshot({ path: artifactPath('sync-devices-zh-CN.png') });

    // Unbind it: declined first, then accepted.
    const other = page.locator('#sync-device-list .sync-device-item:not(.current) button');
    page.once('dialog', (d) => { assert.equal(d.message(), `解绑设备「${evil}」？解绑本机将退出登录。`); d.dismiss(); });
    await other.click();
    page.once('dialog', (d) => d.accept());
    await other.click();
    await toastIs(page, ZH['toast.device_unbound'], false);
    await until(page, () => document.querySelectorAll('#sync-device-list .sync-device-item').length === 1, null, 'one device left');
    assert.deepEqual(Object.keys((await fake.control('GET', '/_fake/state'))[EMAIL].devices).length, 1);

    // The sync period.
    await page.click('#pane-sync .sync-tab[data-tab="account"]');
    await page.selectOption('#sync-interval', '15');
    const st1 = await ok(page, 'sync_settings_get');
    await toastIs(page, st1.auto_sync ? ZH['toast.sync_auto_interval'].replace('{0}', '15') : ZH['toast.sync_manual'], false);
    if (!st1.auto_sync) {
      await page.check('#sync-auto');
      await toastIs(page, ZH['toast.sync_auto_interval'].replace('{0}', '15'), false);
    }
    const st2 = await ok(page, 'sync_settings_get');
    assert.equal(st2.interval_minutes, 15);
    assert.equal(st2.auto_sync, true);
    // A stored period the list does not offer leaves it without a choice; the next change saves 0.
    await ok(page, 'sync_settings_set', { intervalMinutes: 20, autoSync: true });
    await page.click('#modal-settings .settings-tab[data-pane="ap"]');
    await page.click('#modal-settings .settings-tab[data-pane="sync"]');
    await until(page, () => document.querySelector('#sync-interval').selectedIndex === -1, null, 'no period chosen');
    await page.uncheck('#sync-auto');
    await toastIs(page, ZH['toast.sync_manual'], false);
    assert.equal((await ok(page, 'sync_settings_get')).interval_minutes, 0);
    await page.screenshot({ path: artifactPath('sync-account-zh-CN.png') });
    // The texts drawn at run time follow a language switch too.
    for (const lang of ['en-US', 'zh-TW', 'zh-CN']) {
      const P = PACKS[lang];
      await page.evaluate((l) => setLang(l), lang);
      const last = P['sync.last_sync'].replace('{0}', '');
      await until(page, (w) => document.querySelector('#sync-last').textContent.startsWith(w), last, `${lang} last sync`);
      await until(page, (w) => document.querySelector('#btn-sync').textContent.startsWith(w), P['sync.badge_online'].replace('{0}', ''), `${lang} badge`);
      await until(page, (w) => document.querySelector('#sync-account-status').textContent.startsWith(w), P['sync.account_email'], `${lang} account card`);
      await page.screenshot({ path: artifactPath(`sync-account-${lang}.png`) });
    }

    // Sign-out returns to the form.
    await page.click('#btn-sync-logout');
    await toastIs(page, ZH['toast.sync_logout'], false);
    await until(page, () => !document.querySelector('#sync-login-area').classList.contains('hidden'), null, 'the sign-in form');
    assert.equal(await text(page, '#btn-sync'), ZH['sync.badge_offline']);
    assert.deepEqual(errors.map(String), []);
  });
});

test('a second device signs in with the code the captcha got after the address proved taken', async (t) => {
  await withFake(t, async ({ fake, browser, newHost }) => {
    const first = await open(browser, await newHost());
    await registeredAccount(first.page);
    const { page, errors } = await open(browser, await newHost());
    await openSyncPane(page);
    await page.fill('#sync-email', EMAIL);
    // Asked too soon: the page's own text, the button free at once, no countdown.
    await fake.script({ method: 'POST', path: '/api/auth/code/send', status: 429, body: { error: 'CODE_COOLDOWN', message: 'too soon' } });
    await page.click('#btn-sync-send-code');
    const early = await solveCaptcha(page);
    await toastIs(page, ZH['toast.code_cooldown'], true);
    assert.equal(await text(page, '#sync-msg'), ZH['toast.code_cooldown']);
    assert.ok(await hidden(page, '#captcha-overlay'));
    assert.equal(await page.$eval('#btn-sync-send-code', (b) => b.disabled), false);
    assert.equal(await text(page, '#btn-sync-send-code'), ZH['sync.send_code']);

    await page.click('#btn-sync-send-code');
    const solved = await solveCaptcha(page, { previous: early });
    // The service took the challenge with the "register" try, so the "recover" try needs a fresh one.
    const second = await solveCaptcha(page, { previous: solved });
    await until(page, () => document.querySelector('#captcha-overlay').classList.contains('hidden'), null, 'the overlay closed');
    const sends = await codeRequests(fake);
    assert.deepEqual(sends.slice(-3).map((b) => [b.purpose, b.captcha_id]), [['register', solved], ['recover', solved], ['recover', second]]);
    const code = await page.inputValue('#sync-email-code');
    assert.match(code, /^\d{6}$/);

    // Wrong master password first, then the right one with no mode chosen: "merge" goes out.
    await page.fill('#sync-master-pwd', 'not the password');
    await page.click('#btn-sync-login');
    await until(page, () => document.querySelector('#sync-msg').textContent !== '' && !document.querySelector('#btn-sync-login').disabled, null, 'the refusal');
    assert.equal(await text(page, '#btn-sync-login'), ZH['sync.login']);
    assert.notEqual(await text(page, '#sync-msg'), '');
    await page.evaluate(() => document.querySelectorAll('#pane-sync input[name="sync-mode"]').forEach((r) => { r.checked = false; }));
    assert.equal(await page.$eval('#btn-sync-send-code', (b) => b.disabled), true, 'still counting down');
    const fresh = (await ok(page, 'sync_send_code', { email: EMAIL, purpose: 'recover', captchaId: '', x: 0, y: 0 })).dev_code;
    await page.fill('#sync-email-code', fresh);
    await page.fill('#sync-master-pwd', MASTER);
    await page.click('#btn-sync-login');
    await toastIs(page, ZH['toast.sync_logged_in'], false);
    await until(page, () => !document.querySelector('#sync-account-area').classList.contains('hidden'), null, 'the account');
    assert.equal(await page.inputValue('#sync-master-pwd'), '');
    const list = await ok(page, 'vault_list');
    assert.deepEqual(list.map((e) => e.label), ['kept']);
    await until(page, () => document.querySelectorAll('#sync-device-list .sync-device-item').length === 2, null, 'both devices');
    assert.deepEqual(errors.map(String), []);
  });
});

test('a forgotten master password is recovered with the recovery code from the vault dialog', async (t) => {
  await withFake(t, async ({ fake, browser, newHost }) => {
    const host = await newHost();
    const { page, errors } = await open(browser, host);
    const recovery = await registeredAccount(page);
    await ok(page, 'vault_lock');
    await page.evaluate(() => refreshVaultUi());

    await page.click('#btn-vault');
    await page.waitForSelector('#vault-unlock-form:not(.hidden)');
    await page.click('#btn-vault-forgot');
    assert.ok(await hidden(page, '#modal-vault'));
    assert.ok(!(await hidden(page, '#modal-recover')));
    assert.ok(!(await hidden(page, '#rec-step1')));

    // An address without an account.
    await page.fill('#rec-email', 'nobody@example.com');
    await page.click('#btn-rec-send');
    await solveCaptcha(page);
    await toastIs(page, ZH['toast.email_not_found'], true);
    assert.equal(await text(page, '#rec-msg'), ZH['toast.email_not_found']);
    assert.ok(await hidden(page, '#captcha-overlay'));

    await page.fill('#rec-email', EMAIL);
    await page.click('#btn-rec-send');
    const solved = await solveCaptcha(page);
    await until(page, () => document.querySelector('#rec-code').value !== '', null, 'the code filled in');
    const sent = (await codeRequests(fake)).at(-1);
    assert.deepEqual([sent.purpose, sent.captcha_id], ['recover', solved]);
    await toastIs(page, ZH['toast.dev_code'].replace('{0}', await page.inputValue('#rec-code')), false);

    const code = await page.inputValue('#rec-code');
    await page.fill('#rec-code', '12345');
    await page.click('#btn-rec-next');
    await toastIs(page, ZH['toast.need_code_6_short'], true);
    await page.fill('#rec-code', code);
    await page.click('#btn-rec-next');
    assert.ok(!(await hidden(page, '#rec-step2')));
    await page.click('#btn-rec-way-code');
    assert.ok(!(await hidden(page, '#rec-step-code')));

    const hex = recovery.replace(/-/g, '');
    const cases = [
      { rc: hex.slice(0, 31), pass: NEW_MASTER, pass2: NEW_MASTER, toast: 'toast.recovery_format' },
      { rc: recovery, pass: '1234567', pass2: '1234567', toast: 'toast.new_pass_min8' },
      { rc: recovery, pass: NEW_MASTER, pass2: NEW_MASTER + 'x', toast: 'toast.new_pass_mismatch' },
    ];
    for (const c of cases) {
      await page.fill('#rec-rc', c.rc);
      await page.fill('#rec-newpass', c.pass);
      await page.fill('#rec-newpass2', c.pass2);
      await page.click('#btn-rec-recover');
      await toastIs(page, ZH[c.toast], true);
    }
    assert.equal((await fake.log()).filter((e) => e.path === '/api/auth/recover/verify').length, 0, 'nothing sent');

    // Capitals without hyphens pass the form check and reach the service as typed.
    await page.fill('#rec-rc', hex.toUpperCase());
    await page.fill('#rec-newpass', NEW_MASTER);
    await page.fill('#rec-newpass2', NEW_MASTER);
    const before = fs.readFileSync(path.join(host.settingsDir, 'vault.json'));
    await page.click('#btn-rec-recover');
    await until(page, () => document.querySelector('#modal-recover').classList.contains('hidden'), null, 'the wizard closed');
    // The replaced vault was kept, and the page says where.
    const kept = backups(host);
    assert.equal(kept.length, 1);
    assert.deepEqual(fs.readFileSync(kept[0]), before);
    await toastIs(page, `${ZH['toast.recover_success']} ${keptNote(kept[0])}`, false);
    await until(page, (w) => document.querySelector('#sync-msg').textContent.includes(w), keptNote(kept[0]), 'the note in the pane');
    await until(page, () => vaultUnlocked && !document.body.classList.contains('term-locked'), null, 'the open vault');
    assert.deepEqual((await ok(page, 'vault_list')).map((e) => e.label), ['kept']);
    await ok(page, 'vault_lock');
    assert.equal((await invoke(page, 'vault_unlock', { master: MASTER })).ok, false);
    await ok(page, 'vault_unlock', { master: NEW_MASTER });
    assert.deepEqual(errors.map(String), []);
  });
});

test('without a recovery code the wizard wipes and starts over after two confirmations', async (t) => {
  await withFake(t, async ({ fake, browser, newHost }) => {
    const host = await newHost();
    const { page, errors } = await open(browser, host);
    await registeredAccount(page);
    const cloudBefore = await fake.control('GET', '/_fake/vault?email=' + encodeURIComponent(EMAIL));
    assert.ok(cloudBefore && cloudBefore.vault_blob);
    await ok(page, 'sync_logout');
    await openSyncPane(page);
    await until(page, () => !document.querySelector('#sync-login-area').classList.contains('hidden'), null, 'the sign-in form');
    await page.fill('#sync-email', EMAIL);
    await page.evaluate(() => { document.querySelector('#rec-email').value = 'old@example.com'; });
    await page.click('#btn-forgot-password');
    assert.equal(await page.inputValue('#rec-email'), EMAIL, 'the pane e-mail is taken over');

    await page.click('#btn-rec-send');
    await solveCaptcha(page);
    await until(page, () => document.querySelector('#rec-code').value !== '', null, 'the code filled in');
    await page.click('#btn-rec-next');
    await page.click('#btn-rec-way-reset');
    assert.ok(!(await hidden(page, '#rec-step-reset')));
    assert.equal(await page.$eval('#btn-rec-reset', (b) => b.disabled), true);
    await page.check('#rec-reset-confirm');
    assert.equal(await page.$eval('#btn-rec-reset', (b) => b.disabled), false);
    await page.fill('#rec-reset-pass', NEW_MASTER);
    await page.fill('#rec-reset-pass2', NEW_MASTER);

    page.once('dialog', (d) => { assert.equal(d.message(), ZH['confirm.reset_all_data']); d.dismiss(); });
    await page.click('#btn-rec-reset');
    assert.ok(!(await hidden(page, '#modal-recover')));

    page.once('dialog', (d) => d.accept());
    await page.click('#btn-rec-reset');
    await until(page, () => document.querySelector('#modal-recover').classList.contains('hidden'), null, 'the wizard closed');
    // Whatever the declined reset had sent would be in the log before the accepted one's.
    assert.equal((await fake.log()).filter((e) => e.path === '/api/auth/recover/verify').length, 1, 'declined: nothing sent');
    const kept = backups(host);
    assert.equal(kept.length, 1);
    await toastIs(page, `${ZH['toast.reset_success']} ${keptNote(kept[0])}`, false);
    await page.waitForSelector('#modal-recovery-code:not(.hidden)');
    assert.match(await text(page, '#recovery-code-box'), /^[0-9a-f]{4}(-[0-9a-f]{4}){7}$/);
    await page.check('#rc-saved');
    await page.click('#btn-recovery-done');
    await until(page, () => window.__toasts.some(([m]) => m === '已用新主密码自动登录云同步' || m === '请用新主密码登录云同步'), null, 'the ending toast');
    await until(page, () => vaultUnlocked && !document.body.classList.contains('term-locked'), null, 'the new vault open');
    assert.deepEqual(await ok(page, 'vault_list'), []);
    const cloudAfter = await fake.control('GET', '/_fake/vault?email=' + encodeURIComponent(EMAIL));
    assert.notEqual(cloudAfter.vault_blob, cloudBefore.vault_blob, 'the cloud copy was replaced');
    await ok(page, 'vault_lock');
    await ok(page, 'vault_unlock', { master: NEW_MASTER });
    assert.deepEqual(errors.map(String), []);
  });
});

test('the cloud badge shows the round trip, an unknown state and the stopped service', async (t) => {
  await withFake(t, async ({ fake, browser, newHost }) => {
    const { page, errors } = await open(browser, await newHost());
    await until(page, () => /^云端 · 正常 \d+ms$/.test(document.querySelector('#cloud-status-text').textContent), null, 'the first check');
    assert.equal(await page.$eval('#cloud-status', (b) => b.dataset.state), 'ok');
    assert.equal(await page.$eval('#cloud-status', (b) => b.title), ZH['cloud.tip_ok'] + ZH['cloud.tip_click']);

    // Two quick clicks: one check. Both go in one turn of the page while no check runs, so the page's own
    // check every minute cannot start one between them.
    await recordCalls(page);
    const started = await until(page, () => {
      if (cloudChecking) return null;
      const sent = () => calls.filter(([cmd]) => cmd === 'sync_health').length;
      const before = sent();
      document.querySelector('#cloud-status').click();
      document.querySelector('#cloud-status').click();
      return [sent() - before];
    }, null, 'a moment with no check under way');
    assert.deepEqual(started, [1]);
    await until(page, () => !cloudChecking, null, 'the check done');

    await fake.script({ method: 'GET', path: '/api/health', body: { status: 'maintenance' } });
    await page.click('#cloud-status');
    await until(page, () => !cloudChecking && document.querySelector('#cloud-status').dataset.state !== 'ok', null, 'the unknown state');
    assert.equal(await page.$eval('#cloud-status', (b) => b.dataset.state), 'maintenance');
    assert.equal(await text(page, '#cloud-status-text'), ZH['cloud.checking']);
    assert.equal(await page.$eval('#cloud-status', (b) => b.title), ZH['cloud.tip_click']);
    assert.equal(await text(page, '#sync-server-state'), ZH['cloud.panel_checking']);

    // A language switch redraws the badge in the new language at once, then checks again.
    await page.evaluate(() => setLang('en-US'));
    await until(page, () => /^Cloud · OK \d+ms$/.test(document.querySelector('#cloud-status-text').textContent), null, 'the English badge');
    await page.evaluate(() => setLang('zh-CN'));
    await until(page, () => /^云端 · 正常 \d+ms$/.test(document.querySelector('#cloud-status-text').textContent), null, 'the badge again');

    await fake.stop();
    await page.click('#cloud-status');
    await until(page, () => document.querySelector('#cloud-status').dataset.state === 'unreachable', null, 'the offline state');
    assert.equal(await text(page, '#cloud-status-text'), ZH['cloud.unreachable']);
    await openSyncPane(page);
    await until(page, () => document.querySelector('#sync-server-state').textContent === '云端服务器：不可达', null, 'the pane line');
    assert.equal(await page.$eval('#sync-server-state', (b) => b.dataset.state), 'unreachable');
    // The send-code captcha cannot load either: the overlay says so and closes by its button.
    await page.fill('#sync-email', EMAIL);
    await page.click('#btn-sync-send-code');
    await until(page, () => { const h = document.querySelector('.captcha-hint').textContent; return h !== '请拖动滑块完成验证' && h; }, null, 'the load failure');
    await page.click('#captcha-close');
    assert.ok(await hidden(page, '#captcha-overlay'));
    assert.deepEqual(errors.map(String), []);
  });
});

test('the pane, the captcha, the wizard and the recovery-code dialog in three languages', async (t) => {
  await withFake(t, async ({ browser, newHost }) => {
    const host = await newHost();
    for (const lang of ['zh-CN', 'zh-TW', 'en-US']) {
      const P = PACKS[lang];
      const { page, errors, context } = await open(browser, host, { storage: { 'corvane-lang': lang } });
      await openSyncPane(page);
      await until(page, (want) => document.querySelector('#sync-server-state').textContent.startsWith(want), P['cloud.panel_ok'], 'the status line');
      assert.equal(await text(page, '#btn-sync-register'), P['sync.register']);
      assert.equal(await text(page, '#btn-sync'), P['sync.badge_offline']);
      await page.screenshot({ path: artifactPath(`sync-pane-${lang}.png`) });

      await page.fill('#sync-email', `${lang.toLowerCase()}@example.com`);
      await page.click('#btn-sync-send-code');
      await until(page, () => captchaId !== '', null, 'the challenge');
      assert.equal(await text(page, '#captcha-overlay .captcha-title'), P['captcha.title']);
      await page.screenshot({ path: artifactPath(`sync-captcha-${lang}.png`) });
      await page.click('#captcha-close');

      await page.click('#btn-forgot-password');
      await page.fill('#rec-email', 'someone@example.com');
      await page.fill('#rec-code', '123456');
      await page.click('#btn-rec-next');
      await page.screenshot({ path: artifactPath(`recover-way-${lang}.png`) });
      await page.click('#btn-rec-way-reset');
      assert.equal(await text(page, '#rec-step-reset .warn-text'), P['recover.reset_step_warn']);
      await page.screenshot({ path: artifactPath(`recover-reset-${lang}.png`) });
      await page.click('#modal-recover .modal-close');

      await page.evaluate(() => showRecoveryCode('a1b2-c3d4-e5f6-a7b8-c9d0-e1f2-a3b4-c5d6'));
      await page.screenshot({ path: artifactPath(`recovery-code-${lang}.png`) });
      assert.equal(await text(page, '#btn-recovery-done'), P['recovery_code.done']);
      assert.deepEqual(errors.map(String), []);
      await context.close();
    }
  });
});

// With the computer's clock 3 days off the service's, the sync stops and says so where sync errors show, in
// the page's language: in the pane after "sync now", and in the toast of the automatic sync.
test('a clock days off stops the sync and says so in each language', async (t) => {
  const fake = await startFakeSync({ dateShift: 3 * 24 * 3600 });
  const browser = await launch();
  let host = null;
  t.after(async () => {
    await browser.close();
    if (host) await host.stop();
    await fake.stop();
  });
  const token = await fake.signIn(EMAIL, 'verifier', 'dev-page');
  const settings = { server: fake.url, email: EMAIL, token, device_key: 'dev-page', device_name: 'page', fingerprint: '',
    interval_minutes: 15, auto_sync: true, last_sync_at: 0 };
  host = await startHost({ seed: { 'sync.json': JSON.stringify(settings) }, args: fake.hostArgs });
  const started = Date.now();
  // On a timeout: what the page showed and what reached the service, and when.
  const explained = async (page, wait) => {
    try {
      return await wait();
    } catch (e) {
      const shown = await page.evaluate(() => ({ toasts: window.__toasts, msg: document.querySelector('#sync-msg').textContent }));
      const calls = (await fake.log()).map((r) => `${((r.at - started) / 1000).toFixed(1)} s ${r.method} ${r.path}`);
      throw new Error(`${e.message}; page: ${JSON.stringify(shown)}; service: ${calls.join(', ')}`);
    }
  };
  for (const lang of ['zh-TW', 'en-US', 'zh-CN']) {
    const P = PACKS[lang];
    const skew = P['sync.msg_clock_skew_days'].replace('{0}', '3');
    const { page, errors, context } = await open(browser, host, { storage: { 'corvane-lang': lang } });
    if (lang === 'zh-TW') {
      // The automatic sync runs only with the vault open; its first cycle comes 30 s after start-up.
      await page.click('#btn-vault');
      await page.waitForSelector('#vault-create-form:not(.hidden)');
      await page.fill('#vault-new-pass', MASTER);
      await page.fill('#vault-new-pass2', MASTER);
      await page.click('#btn-vault-create');
      await explained(page, () => toastIs(page, P['toast.sync_error'].replace('{0}', skew), true));
    }
    await openSyncPane(page);
    await until(page, () => !document.querySelector('#sync-account-area').classList.contains('hidden'), null, 'the signed-in pane');
    await page.click('#btn-sync-now');
    await explained(page, () => until(page, (want) => document.querySelector('#sync-msg').textContent === want, skew, `${lang} clock message`));
    await page.screenshot({ path: artifactPath(`sync-clock-skew-${lang}.png`) });
    assert.deepEqual(errors.map(String), []);
    await context.close();
  }
  assert.equal((await fake.log()).filter((e) => e.method === 'PUT').length, 0);
  assert.equal(JSON.parse(fs.readFileSync(path.join(host.settingsDir, 'sync.json'), 'utf8')).last_sync_at, 0);
});
