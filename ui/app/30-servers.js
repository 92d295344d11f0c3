// The servers section: the group tree with search and collapse state, the host editor and the
// group manager.

const LS_GRP_COLLAPSE = 'corvane-group-collapse-v1';
const NEW_GROUP_OPT = '__new__';
const NEW_GROUP_COLOR = '#eab308';
const GROUP_MANAGER_NEW_COLOR = '#34d399';
const SRV_DEFAULT_PORT = 22;

let serverEntries = [];

// ---- collapse state ----

function loadCollapsed() {
  try {
    const list = JSON.parse(localStorage.getItem(LS_GRP_COLLAPSE));
    return new Set(Array.isArray(list) ? list.filter((p) => typeof p === 'string') : []);
  } catch (_) {
    return new Set();
  }
}

function storeCollapsed(set) {
  try { localStorage.setItem(LS_GRP_COLLAPSE, JSON.stringify([...set])); } catch (_) { /* refused: not kept */ }
}

// ---- the list ----

// Calls can overlap (start-up, unlock, edits); only the newest answer is drawn,
// so a slow older list never replaces a newer one.
let serverListSeq = 0;

// How many saves of other windows on the same settings folder the drawn list had taken in.
let outsideChangesDrawn = null;

// Another window may have changed the catalogue while this one was in the background: on focus a cheap
// check (no list) decides whether to draw it again.
window.addEventListener('focus', async () => {
  if (!vaultUnlocked) return;
  let now;
  try { now = await invoke('vault_outside_changes'); } catch (_) { return; }
  if (now !== outsideChangesDrawn) refreshServerList();
});

async function refreshServerList() {
  const seq = ++serverListSeq;
  if (!vaultUnlocked) {
    serverEntries = [];
    renderServerTree();
    return;
  }
  let list;
  try {
    // Read before the list: a save another window makes in between is then drawn now or at the next focus.
    outsideChangesDrawn = await invoke('vault_outside_changes').catch(() => outsideChangesDrawn);
    list = await invoke('vault_list');
  } catch (e) {
    if (seq !== serverListSeq) return;
    const empty = $('#server-empty');
    empty.textContent = errText(e);
    empty.classList.remove('hidden');
    return;
  }
  if (seq !== serverListSeq) return;
  serverEntries = Array.isArray(list) ? list : [];
  renderServerTree();
}

function srvEl(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function serverRow(entry, color) {
  const row = srvEl('div', 'srv-row');
  row.dataset.id = entry.id;
  const one = srvEl('div', 'srv-line1');
  const dot = srvEl('span', 'srv-dot');
  dot.style.background = color;
  one.append(dot, srvEl('span', 'srv-label', entry.label));
  const two = srvEl('div', 'srv-line2');
  const actions = srvEl('span', 'srv-actions');
  const edit = srvEl('span', 'srv-edit', '✎');
  edit.title = t('server.edit_title');
  const del = srvEl('span', 'srv-del', '🗑');
  del.title = t('toast.deleted');
  actions.append(edit, del);
  two.append(srvEl('span', 'srv-addr', `${entry.username}@${entry.host}`), actions);
  row.append(one, two);

  edit.addEventListener('click', (e) => {
    e.stopPropagation();
    openServerModal(entry);
  });
  del.addEventListener('click', async (e) => {
    e.stopPropagation();
    try {
      await invoke('vault_remove', { entryId: entry.id });
    } catch (err) {
      toast(errText(err), true);
      return;
    }
    toast(t('toast.deleted'));
    await refreshServerList();
  });
  row.addEventListener('click', () => {
    hooks.emit('serverOpened', entry);
  });
  return row;
}

function groupHead(node, { color, collapsed, ungrouped, onToggle }) {
  const head = srvEl('div', ungrouped ? 'grp-head ungrouped' : 'grp-head');
  head.title = ungrouped ? '' : node.path;
  const dot = srvEl('span', 'grp-dot');
  dot.style.background = color;
  head.append(srvEl('span', 'grp-arrow', collapsed ? '▸' : '▾'), dot,
    srvEl('span', 'grp-name', ungrouped ? t('sidebar.ungrouped') : node.name), srvEl('span', 'grp-count', String(node.count)));
  if (onToggle) head.addEventListener('click', onToggle);
  return head;
}

function renderServerTree() {
  const tree = $('#server-tree');
  const empty = $('#server-empty');
  const searchWrap = $('#server-search-wrap');
  tree.textContent = '';
  if (!vaultUnlocked) {
    searchWrap.classList.add('hidden');
    empty.textContent = t('sidebar.empty_hint');
    empty.classList.remove('hidden');
    return;
  }
  searchWrap.classList.remove('hidden');
  empty.classList.add('hidden');

  const q = $('#server-search').value.trim().toLowerCase();
  const colors = groupColorMap(profile.groups);
  const root = filterTree(buildTree(serverEntries, profile.groups), q, definedGroupPaths(profile.groups));
  if (root.count === 0 && root.children.size === 0) {
    empty.textContent = t(serverEntries.length === 0 ? 'sidebar.no_servers' : 'sidebar.no_match');
    empty.classList.remove('hidden');
    return;
  }

  const collapsed = loadCollapsed();
  const drawGroup = (node, into) => {
    const color = colorOf(node.path, colors);
    const isCollapsed = !q && collapsed.has(node.path);
    into.appendChild(groupHead(node, {
      color,
      collapsed: isCollapsed,
      onToggle: () => {
        if ($('#server-search').value.trim()) return; // searching shows every group open
        const set = loadCollapsed();
        if (set.has(node.path)) set.delete(node.path);
        else set.add(node.path);
        storeCollapsed(set);
        renderServerTree();
      },
    }));
    if (isCollapsed) return;
    const body = srvEl('div', 'grp-body');
    for (const child of sortedChildren(node)) drawGroup(child, body);
    for (const entry of node.servers) body.appendChild(serverRow(entry, color));
    into.appendChild(body);
  };

  const groups = sortedChildren(root);
  for (const child of groups) drawGroup(child, tree);
  if (root.servers.length === 0) return;
  if (groups.length === 0) {
    for (const entry of root.servers) tree.appendChild(serverRow(entry, DEFAULT_GROUP_COLOR));
    return;
  }
  tree.appendChild(groupHead({ count: root.servers.length }, { color: DEFAULT_GROUP_COLOR, collapsed: false, ungrouped: true }));
  const body = srvEl('div', 'grp-body');
  for (const entry of root.servers) body.appendChild(serverRow(entry, DEFAULT_GROUP_COLOR));
  tree.appendChild(body);
}

$('#server-search').addEventListener('input', renderServerTree);

// ---- host editor ----

function fillGroupSelect(current) {
  const select = $('#srv-group');
  select.textContent = '';
  select.add(new Option(t('sidebar.ungrouped'), ''));
  const defined = sortGroupPaths(definedGroupPaths(profile.groups));
  for (const p of defined) select.add(new Option('📁 ' + p, p));
  select.add(new Option(t('groups.add_btn'), NEW_GROUP_OPT));
  const g = normGroup(current);
  select.value = defined.includes(g) ? g : '';
  syncNewGroupRow();
}

function syncNewGroupRow() {
  $('#srv-new-group-row').classList.toggle('hidden', $('#srv-group').value !== NEW_GROUP_OPT);
}

function syncAuthKind() {
  const secret = $('#srv-secret');
  const eye = secret.parentElement.querySelector('.pass-eye');
  const key = $('#srv-auth').value === 'key';
  secret.type = key ? 'text' : 'password';
  eye.classList.toggle('hidden', key);
  eye.textContent = '👁';
}

function syncProxyMode() {
  $('#srv-proxy-custom').classList.toggle('hidden', $('#srv-proxy-mode').value !== 'custom');
}

function openServerModal(entry) {
  const editing = !!entry;
  $('#srv-id').value = editing ? entry.id : '';
  $('#srv-title').textContent = t(editing ? 'server.edit_title' : 'server.new_title');
  $('#srv-label').value = editing ? entry.label : '';
  $('#srv-host').value = editing ? entry.host : '';
  $('#srv-port').value = String(editing ? entry.port : SRV_DEFAULT_PORT);
  $('#srv-user').value = editing ? entry.username : '';
  fillGroupSelect(editing ? entry.group : '');
  $('#srv-new-group').value = '';
  $('#srv-new-group-color').value = NEW_GROUP_COLOR;

  $('#srv-auth').value = 'password';
  $('#srv-secret').value = '';
  $('#srv-passphrase').value = '';
  $('#srv-passphrase').type = 'password';
  $('#srv-passphrase').parentElement.querySelector('.pass-eye').textContent = '👁';
  syncAuthKind();
  $('#srv-secret').placeholder = t(editing ? 'server.secret_ph_edit' : 'server.secret_ph_new');

  const proxy = editing ? entry.proxy : null;
  if (proxy && proxy.mode === 'direct') {
    $('#srv-proxy-mode').value = 'direct';
  } else if (proxy && proxy.mode === 'custom' && proxy.config) {
    const c = proxy.config;
    $('#srv-proxy-mode').value = 'custom';
    $('#srv-px-type').value = c.proxy_type === 'http' ? 'http' : 'socks5';
    $('#srv-px-host').value = c.host || '';
    $('#srv-px-port').value = String(c.port || PROXY_DEFAULT_PORT);
    $('#srv-px-username').value = c.username ?? '';
    $('#srv-px-password').value = c.password ?? '';
  } else {
    $('#srv-proxy-mode').value = 'global';
  }
  syncProxyMode();

  $('#btn-server-save').textContent = t(editing ? 'server.save_edit' : 'server.save_new');
  $('#modal-server').classList.remove('hidden');
  $('#srv-label').focus();
}

function collectSrvProxy() {
  const mode = $('#srv-proxy-mode').value;
  if (mode === 'direct') return { mode: 'direct' };
  if (mode !== 'custom') return { mode: 'global' };
  const portText = $('#srv-px-port').value.trim();
  const username = $('#srv-px-username').value.trim();
  const password = $('#srv-px-password').value;
  return {
    mode: 'custom',
    config: {
      enabled: true,
      proxy_type: $('#srv-px-type').value,
      host: $('#srv-px-host').value.trim(),
      port: portText === '' ? PROXY_DEFAULT_PORT : parseInt(portText, 10),
      username: username === '' ? null : username,
      password: password === '' ? null : password,
    },
  };
}

async function saveServer() {
  let group = $('#srv-group').value;
  if (group === NEW_GROUP_OPT) {
    const path = normGroup($('#srv-new-group').value);
    if (!path) { toast(t('toast.need_group_name'), true); return; }
    if (!definedGroupPaths(profile.groups).has(path)) {
      profile.groups.push({ path, color: $('#srv-new-group-color').value });
      saveProfile();
    }
    group = path;
  }
  group = normGroup(group) || null;

  const host = $('#srv-host').value;
  const username = $('#srv-user').value;
  const portText = $('#srv-port').value.trim();
  const args = {
    label: $('#srv-label').value || host,
    host,
    port: portText === '' ? SRV_DEFAULT_PORT : parseInt(portText, 10),
    username,
    group,
  };
  if (!host || !username) { toast(t('toast.host_user_required'), true); return; }
  const secret = $('#srv-secret').value;
  if (secret) {
    const passphrase = $('#srv-passphrase').value;
    args.authKind = $('#srv-auth').value;
    args.secret = secret;
    args.passphrase = passphrase === '' ? null : passphrase;
  }
  args.proxy = collectSrvProxy();

  const id = $('#srv-id').value;
  try {
    if (id) {
      await invoke('vault_update', { entryId: id, ...args });
      toast(t('toast.server_saved_edit'));
    } else {
      if (!secret) { toast(t('toast.need_secret'), true); return; }
      await invoke('vault_add', { ...args, tags: null });
      toast(t('toast.server_saved_new'));
    }
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  $('#modal-server').classList.add('hidden');
  $('#srv-secret').value = '';
  $('#srv-passphrase').value = '';
  await refreshServerList();
}

$('#srv-group').addEventListener('change', syncNewGroupRow);
$('#srv-auth').addEventListener('change', syncAuthKind);
$('#srv-proxy-mode').addEventListener('change', syncProxyMode);
$('#btn-server-save').addEventListener('click', saveServer);
$('#btn-add-server').addEventListener('click', async () => {
  if (await ensureUnlocked()) openServerModal();
});

// ---- group manager ----

let groupManagerOpening = [];

function syncGroupEmpty() {
  $('#group-empty').classList.toggle('hidden', $$('#group-rows .grp-row').length > 0);
}

function groupRow(orig, color, countText, countTitle, delTitle) {
  const row = srvEl('div', 'grp-row');
  const path = srvEl('input', 'grp-path');
  path.type = 'text';
  path.value = orig;
  path.dataset.orig = orig;
  path.spellcheck = false;
  path.autocomplete = 'off';
  const count = srvEl('span', 'grp-srv-count', countText);
  if (countTitle) count.title = countTitle;
  const colorBox = srvEl('input', 'grp-color');
  colorBox.type = 'color';
  colorBox.value = HEX_COLOR.test(color) ? color : DEFAULT_GROUP_COLOR;
  const del = srvEl('button', 'btn mini grp-del', '✕');
  del.type = 'button';
  del.title = delTitle;
  del.addEventListener('click', () => {
    row.remove();
    syncGroupEmpty();
  });
  row.append(path, count, colorBox, del);
  return row;
}

function renderGroupRows() {
  const rows = $('#group-rows');
  rows.querySelectorAll('.grp-row').forEach((r) => r.remove());
  const own = groupColorMap(profile.groups);
  groupManagerOpening = groupManagerPaths(profile.groups, serverEntries);
  for (const p of groupManagerOpening) {
    rows.appendChild(groupRow(p, own.get(p) || DEFAULT_GROUP_COLOR,
      t('groups.srv_count', subtreeCount(serverEntries, p)), t('groups.srv_count_title'), t('groups.del_title')));
  }
  syncGroupEmpty();
}

function openGroupsModal() {
  renderGroupRows();
  $('#grp-new-path').value = '';
  $('#grp-new-color').value = GROUP_MANAGER_NEW_COLOR;
  $('#modal-groups').classList.remove('hidden');
}

function readGroupRows() {
  return $$('#group-rows .grp-row').map((row) => ({
    orig: row.querySelector('.grp-path').dataset.orig || '',
    path: row.querySelector('.grp-path').value,
    color: row.querySelector('.grp-color').value,
  }));
}

function addGroupRow() {
  const path = normGroup($('#grp-new-path').value);
  if (!path) { toast(t('toast.need_group_path'), true); return; }
  if (readGroupRows().some((r) => normGroup(r.path) === path)) { toast(t('toast.group_exists'), true); return; }
  const row = groupRow('', $('#grp-new-color').value, t('groups.new_group'), '', t('groups.remove_title'));
  row.querySelector('.grp-path').value = path;
  $('#group-rows').appendChild(row);
  syncGroupEmpty();
  $('#grp-new-path').value = '';
}

async function moveEntries(moves) {
  for (const [entryId, group] of moves) {
    await invoke('vault_entry_move', { entryId, group });
  }
}

// Moves one group subtree (to another path, or to ungrouped with null) for every listed server.
async function moveSubtree(oldPath, newPath, entries = serverEntries) {
  await moveEntries(planSubtreeMove(entries, oldPath, newPath));
}

async function saveGroups() {
  const plan = planGroupSave(readGroupRows(), groupManagerOpening, serverEntries.slice());
  if (plan.dup) { toast(t('toast.group_dup', plan.dup), true); return; }
  try {
    await moveEntries(plan.moves);
  } catch (e) {
    toast(errText(e), true);
    return;
  }
  profile.groups = plan.groups;
  saveProfile();
  await refreshServerList();
  $('#modal-groups').classList.add('hidden');
  toast(t('toast.group_saved'));
}

$('#btn-group-add').addEventListener('click', addGroupRow);
$('#btn-group-save').addEventListener('click', saveGroups);
$('#btn-groups').addEventListener('click', async () => {
  if (await ensureUnlocked()) openGroupsModal();
});

bindModal('#modal-server');
bindModal('#modal-groups');

hooks.on('vaultChanged', async () => {
  await vaultProfileLoading;
  await refreshServerList();
});
hooks.on('langChanged', renderServerTree);
