// The server tree, host editor and group manager against the real backend; every step is read
// back from vault.json by a second backend.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, launch, artifactPath } = require('./harness');
const {
  PACKS, ZH, withPage, until, text, hidden, toastIs, recordCalls, callsOf, profileSaved, startedUp, createVaultInDialog,
  diskReader, MASTER,
} = require('./vaultpage');

let browser;
let host;
let disk;
test.before(async () => {
  browser = await launch();
  host = await startHost();
  disk = await diskReader();
});
test.after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (disk) await disk.stop();
});

// The drawn tree as text: heads with arrow, dot colour, name and count; rows with dot colour and label.
const treeText = (page) => page.$$eval('#server-tree .grp-head, #server-tree .srv-row', (els) => els.map((el) => {
  const depth = (() => { let d = 0; for (let p = el.parentElement; p && p.id !== 'server-tree'; p = p.parentElement) d += 1; return d; })();
  const pad = '  '.repeat(depth);
  if (el.classList.contains('grp-head')) {
    const q = (s) => el.querySelector(s);
    return `${pad}${q('.grp-arrow').textContent} ${q('.grp-name').textContent} ${q('.grp-dot').style.background} ${q('.grp-count').textContent}`;
  }
  return `${pad}- ${el.querySelector('.srv-label').textContent} ${el.querySelector('.srv-dot').style.background} ${el.querySelector('.srv-addr').textContent}`;
}));

const rowOf = (label) => `#server-tree .srv-row:has(.srv-label:text-is("${label}"))`;
const GREY = 'rgb(125, 134, 152)';
const RED = 'rgb(255, 0, 0)';
const BLUE = 'rgb(0, 0, 255)';

// `page` given: first wait until the page's profile is in the vault.
async function readDisk(page = null) {
  if (page) await profileSaved(page);
  return disk.read(host);
}
const byLabel = (list) => Object.fromEntries(list.map((e) => [e.label, e]));

test('a new user manages servers and groups from the page; vault.json follows each step', async () => {
  await withPage(browser, host, {}, async (page) => {
    await recordCalls(page);
    await startedUp(page);
    await createVaultInDialog(page);

    // ---- add a server with key auth and a custom proxy, in a new group ----
    await page.click('#btn-add-server');
    await page.waitForSelector('#modal-server:not(.hidden)');
    assert.equal(await text(page, '#srv-title'), ZH['server.new_title']);
    assert.equal(await text(page, '#btn-server-save'), ZH['server.save_new']);
    assert.equal(await page.inputValue('#srv-port'), '22');
    assert.deepEqual(await page.$$eval('#srv-group option', (os) => os.map((o) => [o.value, o.textContent])),
      [['', ZH['sidebar.ungrouped']], ['__new__', ZH['groups.add_btn']]]);
    assert.equal(await hidden(page, '#srv-new-group-row'), true);
    assert.equal(await hidden(page, '#srv-proxy-custom'), true);

    await page.click('#btn-server-save');
    await toastIs(page, ZH['toast.host_user_required'], true);
    await page.fill('#srv-host', 'gw01.example');
    await page.fill('#srv-user', 'deploy');
    await page.click('#btn-server-save');
    await toastIs(page, ZH['toast.need_secret'], true);
    assert.deepEqual(await callsOf(page, 'vault_add'), []);

    await page.fill('#srv-port', '');
    await page.selectOption('#srv-group', '__new__');
    assert.equal(await hidden(page, '#srv-new-group-row'), false);
    assert.equal(await page.inputValue('#srv-new-group-color'), '#eab308');
    await page.fill('#srv-new-group', ' 生产 / 华东 ');
    await page.fill('#srv-new-group-color', '#ff0000');
    await page.selectOption('#srv-auth', 'key');
    assert.equal(await page.$eval('#srv-secret', (el) => el.type), 'text');
    assert.equal(await page.$eval('#srv-secret + .pass-eye', (el) => el.classList.contains('hidden')), true);
    await page.fill('#srv-secret', '/home/deploy/.ssh/id_ed25519');
    await page.fill('#srv-passphrase', 'pp');
    await page.selectOption('#srv-proxy-mode', 'custom');
    await page.selectOption('#srv-px-type', 'http');
    await page.fill('#srv-px-port', '');
    await page.fill('#srv-px-host', ' 127.0.0.1 ');
    await page.fill('#srv-px-username', ' bob ');
    await page.fill('#srv-px-password', ' s3 ');
    const pxEye = () => page.evaluate(() => [document.querySelector('#srv-px-password').type,
      document.querySelector('#srv-px-password + .pass-eye').textContent]);
    await page.click('#srv-px-password + .pass-eye');
    assert.deepEqual(await pxEye(), ['text', '🙈']);
    await page.click('#srv-px-password + .pass-eye');
    assert.deepEqual(await pxEye(), ['password', '👁']);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('server-editor-zh-CN.png') });
    await page.click('#btn-server-save');
    await toastIs(page, ZH['toast.server_saved_new']);
    assert.equal(await hidden(page, '#modal-server'), true);

    const customProxy = { mode: 'custom', config: { enabled: true, proxy_type: 'http', host: '127.0.0.1', port: 1080, username: 'bob', password: ' s3 ' } };
    assert.deepEqual(await callsOf(page, 'vault_add'), [{
      label: 'gw01.example', host: 'gw01.example', port: 22, username: 'deploy', group: '生产/华东', authKind: 'key',
      secret: '/home/deploy/.ssh/id_ed25519', passphrase: 'pp', proxy: customProxy, tags: null }]);
    let d = await readDisk(page);
    assert.equal(d.file.entries.length, 1);
    assert.deepEqual(d.list.map(({ id, ...rest }) => rest), [{ label: 'gw01.example', host: 'gw01.example', port: 22,
      username: 'deploy', group: '生产/华东', tags: [], proxy: customProxy }]);
    assert.deepEqual(d.profile.groups, [{ path: '生产/华东', color: '#ff0000' }]);

    // A second server in a new subgroup, password auth, direct.
    await page.click('#btn-add-server');
    await page.fill('#srv-label', 'web');
    await page.fill('#srv-host', 'web.example');
    await page.fill('#srv-user', 'root');
    await page.selectOption('#srv-group', '__new__');
    await page.fill('#srv-new-group', '生产/华东/r1');
    await page.fill('#srv-new-group-color', '#0000ff');
    await page.fill('#srv-secret', 'pw');
    await page.selectOption('#srv-proxy-mode', 'direct');
    await page.click('#btn-server-save');
    await toastIs(page, ZH['toast.server_saved_new']);

    // ---- the tree ----
    await until(page, () => document.querySelectorAll('#server-tree .srv-row').length === 2, null, 'two rows');
    assert.deepEqual(await treeText(page), [
      `▾ 生产 ${GREY} 2`,
      `  ▾ 华东 ${RED} 2`,
      `    ▾ r1 ${BLUE} 1`,
      `      - web ${BLUE} root@web.example`,
      `    - gw01.example ${RED} deploy@gw01.example`,
    ]);
    await page.click('#server-tree .grp-head:has(.grp-name:text-is("华东"))');
    assert.deepEqual(await treeText(page), [`▾ 生产 ${GREY} 2`, `  ▸ 华东 ${RED} 2`]);
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-group-collapse-v1')), '["生产/华东"]');
    await page.fill('#server-search', 'WEB');
    assert.deepEqual(await treeText(page), [`▾ 生产 ${GREY} 1`, `  ▾ 华东 ${RED} 1`, `    ▾ r1 ${BLUE} 1`,
      `      - web ${BLUE} root@web.example`], 'searching opens every group');
    await page.click('#server-tree .grp-head:has(.grp-name:text-is("华东"))');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-group-collapse-v1')), '["生产/华东"]');
    await page.fill('#server-search', 'nothing at all');
    assert.equal(await text(page, '#server-empty'), ZH['sidebar.no_match']);
    await page.fill('#server-search', '');
    await page.click('#server-tree .grp-head:has(.grp-name:text-is("华东"))');
    assert.equal(await page.evaluate(() => localStorage.getItem('corvane-group-collapse-v1')), '[]');
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('server-tree-zh-CN.png') });

    // ---- edit without a new secret ----
    await page.hover(rowOf('gw01.example'));
    await page.click(`${rowOf('gw01.example')} .srv-edit`);
    await page.waitForSelector('#modal-server:not(.hidden)');
    assert.equal(await text(page, '#srv-title'), ZH['server.edit_title']);
    assert.equal(await text(page, '#btn-server-save'), ZH['server.save_edit']);
    assert.equal(await page.getAttribute('#srv-secret', 'placeholder'), ZH['server.secret_ph_edit']);
    assert.deepEqual(await page.evaluate(() => ['#srv-label', '#srv-port', '#srv-group', '#srv-auth', '#srv-proxy-mode',
      '#srv-px-type', '#srv-px-host', '#srv-px-port', '#srv-px-username', '#srv-px-password', '#srv-secret']
      .map((s) => document.querySelector(s).value)),
    ['gw01.example', '22', '生产/华东', 'password', 'custom', 'http', '127.0.0.1', '1080', 'bob', ' s3 ', '']);
    await page.fill('#srv-label', 'gateway');
    await page.selectOption('#srv-proxy-mode', 'direct');
    await page.click('#btn-server-save');
    await toastIs(page, ZH['toast.server_saved_edit']);
    const updates = await callsOf(page, 'vault_update');
    assert.equal(updates.length, 1);
    const { entryId, ...edited } = updates[0];
    assert.deepEqual(edited, { label: 'gateway', host: 'gw01.example', port: 22, username: 'deploy', group: '生产/华东',
      proxy: { mode: 'direct' } }, 'no credentials are sent without a new secret');
    d = await readDisk();
    assert.deepEqual(byLabel(d.list).gateway, { id: entryId, label: 'gateway', host: 'gw01.example', port: 22,
      username: 'deploy', group: '生产/华东', tags: [], proxy: { mode: 'direct' } });

    // ---- the group manager: renaming a parent moves its subtree ----
    await page.click('#btn-groups');
    await page.waitForSelector('#modal-groups:not(.hidden)');
    const rows = () => page.$$eval('#group-rows .grp-row', (rs) => rs.map((r) => [r.querySelector('.grp-path').value,
      r.querySelector('.grp-srv-count').textContent, r.querySelector('.grp-color').value]));
    assert.deepEqual(await rows(), [['生产/华东', '2 台', '#ff0000'], ['生产/华东/r1', '1 台', '#0000ff']]);
    await page.click('#btn-group-add');
    await toastIs(page, ZH['toast.need_group_path'], true);
    await page.fill('#grp-new-path', ' 生产 / 华东 ');
    await page.click('#btn-group-add');
    await toastIs(page, ZH['toast.group_exists'], true);
    await page.fill('#grp-new-path', 'staging/eu');
    await page.click('#btn-group-add');
    assert.equal(await page.inputValue('#grp-new-path'), '');
    assert.deepEqual((await rows())[2], ['staging/eu', ZH['groups.new_group'], '#34d399']);

    // Two rows with the same path refuse before anything moves.
    await page.fill('#group-rows .grp-row:nth-child(4) .grp-path', '生产/华东 ');
    await page.click('#btn-group-save');
    await toastIs(page, ZH['toast.group_dup'].replace('{0}', '生产/华东'), true);
    assert.deepEqual(await callsOf(page, 'vault_entry_move'), []);
    await page.fill('#group-rows .grp-row:nth-child(4) .grp-path', 'staging/eu');

    await page.fill('#group-rows .grp-row:nth-child(2) .grp-path', ' 华南 ');
    await page.click('#btn-group-save');
    await toastIs(page, ZH['toast.group_saved']);
    assert.equal(await hidden(page, '#modal-groups'), true);
    const ids = Object.fromEntries((await page.evaluate(() => serverEntries)).map((e) => [e.label, e.id]));
    assert.deepEqual(await callsOf(page, 'vault_entry_move'), [
      { entryId: ids.gateway, group: '华南' }, { entryId: ids.web, group: '华南/r1' }]);
    d = await readDisk(page);
    assert.deepEqual(d.list.map((e) => [e.label, e.group]), [['gateway', '华南'], ['web', '华南/r1']]);
    assert.deepEqual(d.profile.groups, [{ path: '华南', color: '#ff0000' }, { path: '生产/华东/r1', color: '#0000ff' },
      { path: 'staging/eu', color: '#34d399' }]);
    // The subgroup row kept its typed path as a definition, so it stays as an empty group.
    assert.deepEqual(await treeText(page), [
      `▾ 华南 ${RED} 2`, `  ▾ r1 ${RED} 1`, `    - web ${RED} root@web.example`, `  - gateway ${RED} deploy@gw01.example`,
      `▾ 生产 ${GREY} 0`, `  ▾ 华东 ${GREY} 0`, `    ▾ r1 ${BLUE} 0`,
      `▾ staging ${GREY} 0`, `  ▾ eu rgb(52, 211, 153) 0`,
    ]);

    // A group known only from entries opens the editor as ungrouped.
    await page.click(`${rowOf('web')} .srv-edit`);
    assert.equal(await page.inputValue('#srv-group'), '');
    await page.click('#modal-server .modal-close');

    // ---- deleting a group row sends its subtree to ungrouped ----
    await page.click('#btn-groups');
    await page.waitForSelector('#modal-groups:not(.hidden)');
    await page.click('#group-rows .grp-row:has(.grp-path[data-orig="华南"]) .grp-del');
    await page.click('#btn-group-save');
    await toastIs(page, ZH['toast.group_saved']);
    d = await readDisk(page);
    assert.deepEqual(d.list.map((e) => [e.label, e.group]), [['gateway', null], ['web', null]]);
    // Its subgroup's row stays and becomes a definition of its own.
    assert.deepEqual(d.profile.groups, [{ path: '华南/r1', color: '#7d8698' }, { path: '生产/华东/r1', color: '#0000ff' },
      { path: 'staging/eu', color: '#34d399' }]);
    assert.deepEqual((await treeText(page)).slice(-3), [`▾ ${ZH['sidebar.ungrouped']} ${GREY} 2`,
      `  - gateway ${GREY} deploy@gw01.example`, `  - web ${GREY} root@web.example`]);

    // ---- delete at once from the tree ----
    for (const [label, left] of [['gateway', 1], ['web', 0]]) {
      await page.hover(rowOf(label));
      await page.click(`${rowOf(label)} .srv-del`);
      await toastIs(page, ZH['toast.deleted']);
      await until(page, (n) => serverEntries.length === n, left, 'the list after a deletion');
      d = await readDisk();
      assert.equal(d.file.entries.length, left);
    }
    await page.click('#btn-groups');
    await page.waitForSelector('#modal-groups:not(.hidden)');
    assert.equal(await hidden(page, '#group-empty'), true);
    while (await page.$('#group-rows .grp-row')) await page.click('#group-rows .grp-row .grp-del');
    assert.equal(await hidden(page, '#group-empty'), false);
    await page.click('#btn-group-save');
    await toastIs(page, ZH['toast.group_saved']);
    assert.equal(await text(page, '#server-empty'), ZH['sidebar.no_servers']);
    assert.equal(await hidden(page, '#server-empty'), false);
    d = await readDisk(page);
    assert.deepEqual(d.profile.groups, []);
  });
});

test('the tree, the editor and the group manager in English', async () => {
  await withPage(browser, host, { storage: { 'corvane-lang': 'en-US' } }, async (page) => {
    const EN = PACKS['en-US'];
    await until(page, () => vaultUnlocked, null, 'the vault still open in the backend');
    await page.evaluate(async () => {
      await invoke('vault_add', { label: 'edge', host: 'edge.example', port: 22, username: 'ops', authKind: 'password',
        secret: 'x', group: 'prod/eu' });
      await invoke('vault_add', { label: 'loose', host: 'loose.example', port: 2222, username: 'me', authKind: 'password', secret: 'x' });
      await refreshServerList();
    });
    // the start-up refresh may still be drawing; it lists both entries too
    await page.waitForSelector('#server-tree .grp-head.ungrouped .grp-name');
    assert.equal(await page.$eval('#server-tree .grp-head.ungrouped .grp-name', (el) => el.textContent), EN['sidebar.ungrouped']);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: artifactPath('server-tree-en-US.png') });
    await page.click(`${rowOf('edge')} .srv-edit`);
    assert.equal(await text(page, '#srv-title'), EN['server.edit_title']);
    await page.screenshot({ path: artifactPath('server-editor-en-US.png') });
    await page.click('#modal-server .modal-close');
    await page.click('#btn-groups');
    await page.waitForSelector('#modal-groups:not(.hidden)');
    assert.equal(await page.$eval('#group-rows .grp-row .grp-srv-count', (el) => el.textContent), '1');
    await page.screenshot({ path: artifactPath('groups-en-US.png') });
    await page.evaluate(() => setLang('zh-TW'));
    await page.click('#modal-groups .modal-close');
    assert.equal(await page.$eval('#server-tree .grp-head.ungrouped .grp-name', (el) => el.textContent),
      PACKS['zh-TW']['sidebar.ungrouped'], 'the tree is redrawn on a change of language');
  });
});

test('a second window on the same settings folder: its saves show on focus, and only then', async () => {
  const mine = await startHost();
  const other = await startHost({ home: mine.home });
  try {
    await withPage(browser, mine, {}, async (page) => {
      await startedUp(page);
      await createVaultInDialog(page);
      await other.invoke('vault_unlock', { master: MASTER });
      await recordCalls(page);
      const focus = async () => {
        const before = await page.evaluate(() => window.calls.length);
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await until(page, (n) => window.calls.length > n && window.callsOpen === 0, before, 'the focus check');
      };

      // Nothing changed elsewhere: the focus costs one check and no list.
      await focus();
      assert.equal((await callsOf(page, 'vault_outside_changes')).length, 1);
      assert.equal((await callsOf(page, 'vault_list')).length, 0);

      await other.invoke('vault_add', {
        label: 'from-b', host: 'b.example', port: 22, username: 'u', authKind: 'password', secret: 's',
      });
      await focus();
      await page.waitForSelector(rowOf('from-b'));
      assert.equal((await callsOf(page, 'vault_list')).length, 1);

      // The vault re-made in the other window: the page says so in the user's language and writes nothing.
      await other.invoke('vault_create', { master: 'another one' });
      const onDisk = fs.readFileSync(path.join(mine.settingsDir, 'vault.json'), 'utf8');
      await page.evaluate(() => setLang('en-US'));
      await page.click('#btn-add-server');
      await page.waitForSelector('#modal-server:not(.hidden)');
      await page.fill('#srv-label', 'mine');
      await page.fill('#srv-host', 'm.example');
      await page.fill('#srv-user', 'u');
      await page.fill('#srv-secret', 's');
      await page.click('#btn-server-save');
      await toastIs(page, PACKS['en-US']['vault.msg_changed_elsewhere'], true);
      assert.equal(fs.readFileSync(path.join(mine.settingsDir, 'vault.json'), 'utf8'), onDisk);
    });
  } finally {
    await other.stop();
    await mine.stop();
  }
});
