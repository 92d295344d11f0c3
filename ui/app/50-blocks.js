// Blocks panel: the command blocks of the active SSH tab, refreshed while the panel is open.

const BLOCKS_POLL_MS = 3000;
const BLOCKS_SEARCH_DELAY_MS = 250;
const BLOCKS_LIST_LIMIT = 50;
const BLOCKS_OUTPUT_TAIL = 200;

const blocks = { open: false, sessionId: null, timer: null, searchTimer: null, loadSeq: 0 };

function showBlocksMessage(key) {
  const p = document.createElement('p');
  p.className = 'blocks-empty';
  p.textContent = t(key);
  $('#blocks-list').replaceChildren(p);
}

function stopBlocksPoll() {
  if (blocks.timer) clearInterval(blocks.timer);
  blocks.timer = null;
}

function setBlocksOpen(open) {
  blocks.open = open;
  $('#btn-blocks').classList.toggle('on', open);
  $('#blocks-panel').classList.toggle('hidden', !open);
  $('#blocks-resizer').classList.toggle('hidden', !open);
}

function toggleBlocksPanel() {
  setBlocksOpen(!blocks.open);
  if (blocks.open) syncBlocks();
  else stopBlocksPoll();
  refitActive();
}

function closeBlocks() {
  setBlocksOpen(false);
  stopBlocksPoll();
  refitActive();
}

function syncBlocks() {
  if (!blocks.open) return;
  const tab = activeSshTab();
  if (!tab) {
    blocks.sessionId = null;
    $('#blocks-target').textContent = '';
    showBlocksMessage('blocks.no_session');
    return;
  }
  blocks.sessionId = String(tab.sessionId);
  const title = tab.tabEl.querySelector('.tab-title');
  $('#blocks-target').textContent = title ? title.textContent : '';
  loadBlocks();
  if (!blocks.timer) blocks.timer = setInterval(loadBlocks, BLOCKS_POLL_MS);
}

async function loadBlocks() {
  const sessionId = blocks.sessionId;
  if (!sessionId) return;
  const seq = ++blocks.loadSeq;
  const query = $('#blocks-search').value.trim();
  let reply;
  try {
    reply = query
      ? await invoke('block_search', { sessionId, query })
      : await invoke('block_list', { sessionId, limit: BLOCKS_LIST_LIMIT });
  } catch (_) {
    return; // e.g. the session has gone: the list keeps what it showed
  }
  // Loads overlap (the poll, the search box, a tab switch): only the newest is drawn, and none for a
  // session the panel has left meanwhile.
  if (blocks.open && blocks.sessionId === sessionId && seq === blocks.loadSeq) renderBlocks(reply);
}

function blockExitBadge(code) {
  if (code === null || code === undefined) return { cls: 'running', text: t('blocks.running') };
  if (code === 0) return { cls: 'ok', text: '✓ 0' };
  return { cls: 'err', text: '✕ ' + code };
}

function renderBlocks(list) {
  if (!Array.isArray(list) || !list.length) {
    showBlocksMessage('blocks.empty');
    return;
  }
  const items = [];
  for (const b of [...list].reverse()) {
    const code = b.exit_code;
    const item = document.createElement('div');
    item.className = 'block-item';
    if (code === null || code === undefined) item.classList.add('running');
    else if (code !== 0) item.classList.add('failed');
    item.title = t('blocks.click_to_copy');
    const badge = blockExitBadge(code);
    let html = `<div class="block-item-head"><span class="block-item-cmd">${esc(b.command || '')}</span>`
      + `<span class="block-item-exit ${badge.cls}">${esc(badge.text)}</span></div>`;
    const out = Array.isArray(b.output) ? b.output.join('') : '';
    if (out) html += `<div class="block-item-out">${esc(out.slice(-BLOCKS_OUTPUT_TAIL))}</div>`;
    if (b.started_at) html += `<div class="block-item-time">${esc(new Date(b.started_at).toLocaleTimeString())}</div>`;
    if (typeof b.cwd === 'string' && b.cwd) html += `<div class="block-item-cwd">📁 ${esc(b.cwd)}</div>`;
    item.innerHTML = html;
    const command = b.command || '';
    item.addEventListener('click', () => {
      if (!command || !navigator.clipboard || !navigator.clipboard.writeText) return;
      navigator.clipboard.writeText(command).then(() => toast(t('blocks.copied')), () => {});
    });
    items.push(item);
  }
  $('#blocks-list').replaceChildren(...items);
}

$('#btn-blocks').addEventListener('click', toggleBlocksPanel);
$('#blocks-close').addEventListener('click', closeBlocks);
$('#blocks-refresh').addEventListener('click', loadBlocks);
$('#blocks-search').addEventListener('input', () => {
  clearTimeout(blocks.searchTimer);
  blocks.searchTimer = setTimeout(loadBlocks, BLOCKS_SEARCH_DELAY_MS);
});

// A focused view takes Ctrl+H itself (backspace for its session), so this sees it only from elsewhere.
window.addEventListener('keydown', (e) => {
  if (!e.ctrlKey || (e.key !== 'h' && e.key !== 'H')) return;
  e.preventDefault();
  toggleBlocksPanel();
});

hooks.on('langChanged', () => {
  if (blocks.open) syncBlocks();
});
hooks.on('tabActivated', syncBlocks);
// The panel shows the vault's sessions' commands: it closes when the vault does.
hooks.on('vaultChanged', (state) => {
  if (state !== 'open' && blocks.open) closeBlocks();
});
