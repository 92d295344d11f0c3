// Handles on the tabs and views: tab menu, renaming, dragging, terminal menu, clipboard, and the
// copy/paste keys of a view and the tab shortcuts of the window.

function hideMenu(menu) {
  menu.classList.add('hidden');
  menu.classList.remove('open');
  menu.style.left = '';
  menu.style.top = '';
}

// ---- tab menu ----

const tabMenu = { tabId: null };

function showTabCtxMenu(x, y, tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  hideTermCtxMenu();
  tabMenu.tabId = tabId;
  const menu = $('#tab-ctx-menu');
  menu.querySelector('[data-tab-ctx="reconnect"]').classList.toggle('hidden', tab.kind !== 'ssh');
  showMenuAt(menu, x, y);
}

function hideTabCtxMenu() {
  hideMenu($('#tab-ctx-menu'));
  tabMenu.tabId = null;
}

function refuseWhileFrozen() {
  if (!termLocked()) return false;
  toast(t('toast.tab_locked'), true);
  return true;
}

function runTabMenuItem(action, tabId) {
  switch (action) {
    case 'rename':
      startRenameTab(tabId);
      break;
    case 'reconnect':
      if (!refuseWhileFrozen()) reconnectSshTab(tabId);
      break;
    case 'duplicate':
      duplicateTab(tabId);
      break;
    case 'new-tab':
      openLocalTerminal().catch(() => {});
      break;
    case 'close':
      if (!refuseWhileFrozen()) closeTab(tabId);
      break;
    case 'close-others':
      if (!refuseWhileFrozen()) closeOtherTabs(tabId);
      break;
    case 'close-right':
      if (!refuseWhileFrozen()) closeRightTabs(tabId);
      break;
    default:
      break;
  }
}

$('#tab-ctx-menu').addEventListener('click', (e) => {
  const item = e.target.closest('[data-tab-ctx]');
  if (!item) return;
  const tabId = tabMenu.tabId;
  hideTabCtxMenu();
  if (tabId === null || !tabs.has(tabId)) return;
  runTabMenuItem(item.dataset.tabCtx, tabId);
});

// ---- closing several tabs ----

function closeTabQuietly(tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  endTabSession(tab);
  dropTabView(tabId, tab);
  hooks.emit('tabClosed', tab);
}

function closeOtherTabs(keepId) {
  if (!tabs.has(keepId)) return;
  activateTab(keepId);
  for (const id of [...tabs.keys()]) if (id !== keepId) closeTabQuietly(id);
}

function closeRightTabs(fromId) {
  if (!tabs.has(fromId)) return;
  activateTab(fromId);
  const ids = [...tabs.keys()];
  const later = ids.slice(ids.indexOf(fromId) + 1);
  for (const id of later.reverse()) closeTabQuietly(id);
}

// ---- renaming in place ----

// `styled`: the rename item and a double click on the title make a `tab-ren-input` field that keeps
// its keys to itself; a double click elsewhere on the tab makes a plain field styled in place.
function startRenameTab(tabId, styled = true) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  const span = tab.tabEl.querySelector('.tab-title');
  if (!span) return; // already being renamed
  const oldTitle = span.textContent;
  const titleKey = span.getAttribute('data-i18n'); // kept while the old title stays
  const input = document.createElement('input');
  input.type = 'text';
  input.value = oldTitle;
  input.spellcheck = false;
  input.autocomplete = 'off';
  if (styled) {
    input.className = 'tab-ren-input';
    input.placeholder = t('tabs.rename_ph');
  } else {
    Object.assign(input.style, {
      background: 'var(--panel-2)', border: '1px solid var(--accent)', borderRadius: '4px',
      padding: '2px 6px', fontSize: '12px', color: 'var(--text)', width: '120px',
    });
  }
  let done = false;
  const finish = (title) => {
    if (done) return;
    done = true;
    const next = document.createElement('span');
    next.className = 'tab-title';
    next.textContent = title;
    if (titleKey && title === oldTitle) next.setAttribute('data-i18n', titleKey);
    if (input.isConnected) input.replaceWith(next);
  };
  const commit = () => finish(input.value.trim() || oldTitle);
  input.addEventListener('keydown', (e) => {
    if (styled) e.stopPropagation();
    if (e.key === 'Enter') {
      e.preventDefault();
      if (styled) commit();
      else input.blur();
    } else if (e.key === 'Escape') {
      if (styled) {
        finish(oldTitle);
      } else {
        input.value = oldTitle;
        input.blur();
      }
    }
  });
  input.addEventListener('blur', commit);
  // Clicks inside the field place the caret; they must not activate the tab (which takes the focus).
  for (const type of ['click', 'dblclick', 'mousedown']) input.addEventListener(type, (e) => e.stopPropagation());
  span.replaceWith(input);
  input.focus();
  input.select();
}

// ---- dragging to reorder (only the tab bar's order changes, never the opening order) ----

let dragTabId = null;

function tabIdOfEl(el) {
  return el ? Number(el.dataset.tabId) : null;
}

function onTabDragStart(e) {
  const el = e.currentTarget;
  dragTabId = tabIdOfEl(el);
  e.dataTransfer.effectAllowed = 'move';
  e.dataTransfer.setData('text/plain', String(dragTabId));
  el.classList.add('dragging');
}

function onTabDragOver(e) {
  e.preventDefault();
  e.dataTransfer.dropEffect = 'move';
  const el = e.currentTarget;
  if (dragTabId !== null && tabIdOfEl(el) !== dragTabId) el.classList.add('drag-over');
}

function onTabDrop(e) {
  e.preventDefault();
  const target = e.currentTarget;
  if (dragTabId !== null && tabIdOfEl(target) !== dragTabId) {
    const dragged = $$('#tabbar .tab').find((el) => tabIdOfEl(el) === dragTabId);
    if (dragged) {
      const r = target.getBoundingClientRect();
      if (e.clientX > r.left + r.width / 2) target.after(dragged);
      else target.before(dragged);
    }
  }
  clearTabDragState();
}

function clearTabDragState() {
  $$('#tabbar .tab').forEach((el) => el.classList.remove('dragging', 'drag-over'));
  dragTabId = null;
}

function installTabHandles(tabEl, tabId) {
  tabEl.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    showTabCtxMenu(e.clientX, e.clientY, tabId);
  });
  tabEl.addEventListener('dblclick', (e) => {
    if (e.target.closest('.close') || e.target.closest('input')) return;
    startRenameTab(tabId, !!e.target.closest('.tab-title'));
  });
  tabEl.addEventListener('dragstart', onTabDragStart);
  tabEl.addEventListener('dragover', onTabDragOver);
  tabEl.addEventListener('drop', onTabDrop);
  tabEl.addEventListener('dragend', clearTabDragState);
}

// ---- clipboard ----

async function writeClipboard(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) {
    // no permission: the backend's clipboard below
  }
  try {
    await invoke('clipboard_write_text', { text });
    return true;
  } catch (e) {
    toast(t('term.clipboard_fail') + ': ' + errText(e), true);
    return false;
  }
}

async function readClipboard() {
  try {
    const text = await invoke('clipboard_read_text');
    if (typeof text === 'string') return text;
  } catch (_) {
    // fall through to the web clipboard
  }
  try {
    if (navigator.clipboard && navigator.clipboard.readText) return await navigator.clipboard.readText();
  } catch (_) {
    // permission refused
  }
  return null;
}

function copySelection(term) {
  const text = term.getSelection();
  if (!text) {
    toast(t('term.select_hint'), true);
    return false;
  }
  writeClipboard(text).then((ok) => {
    if (!ok) return;
    toast(t('term.copied'));
    term.clearSelection(); // so that the next Ctrl+C interrupts again
  });
  return true;
}

function countPasteLines(text) {
  return text.split(/\r\n|\r|\n/).filter((s) => s !== '').length;
}

async function pasteIntoTerminal(term) {
  if (termLocked()) {
    toast(t('toast.tab_locked'), true);
    return;
  }
  const text = await readClipboard();
  if (text === null) {
    toast(t('term.clipboard_fail'), true);
    return;
  }
  if (text === '') {
    toast(t('term.clipboard_empty'), true);
    return;
  }
  const lines = countPasteLines(text);
  if (lines > 1 && !term.modes.bracketedPasteMode && !window.confirm(t('term.paste_multi_confirm', lines))) return;
  term.paste(text);
}

// ---- terminal menu ----

const termMenu = { tabId: null };

function syncTermCtxMenuItems(term) {
  const has = term.hasSelection();
  const menu = $('#term-ctx-menu');
  menu.querySelector('[data-tctx="copy"]').classList.toggle('hidden', !has);
  menu.querySelector('[data-tctx="clear-sel"]').classList.toggle('hidden', !has);
}

function showTermCtxMenu(x, y, tabId) {
  const tab = tabs.get(tabId);
  if (!tab) return;
  hideTabCtxMenu();
  termMenu.tabId = tabId;
  syncTermCtxMenuItems(tab.term);
  const menu = $('#term-ctx-menu');
  anchorMenu(menu, tab.pane);
  showMenuAt(menu, x, y);
  menu.classList.add('open');
}

function hideTermCtxMenu() {
  hideMenu($('#term-ctx-menu'));
  termMenu.tabId = null;
}

$('#term-ctx-menu').addEventListener('click', (e) => {
  const item = e.target.closest('[data-tctx]');
  if (!item) return;
  const tab = termMenu.tabId === null ? null : tabs.get(termMenu.tabId);
  if (!tab) {
    hideTermCtxMenu();
    return;
  }
  const action = item.dataset.tctx;
  if (action === 'select-all') {
    tab.term.selectAll();
    syncTermCtxMenuItems(tab.term); // stays open so that copy can follow
    return;
  }
  hideTermCtxMenu();
  tab.term.focus();
  if (action === 'copy') copySelection(tab.term);
  else if (action === 'paste') pasteIntoTerminal(tab.term);
  else if (action === 'clear-sel') tab.term.clearSelection();
});

// ---- hiding the menus ----

const menuShown = (sel) => !$(sel).classList.contains('hidden');

window.addEventListener('click', (e) => {
  if (menuShown('#tab-ctx-menu') && !$('#tab-ctx-menu').contains(e.target)) hideTabCtxMenu();
}, true);
document.addEventListener('mousedown', (e) => {
  if (menuShown('#term-ctx-menu') && !$('#term-ctx-menu').contains(e.target)) hideTermCtxMenu();
}, true);
window.addEventListener('contextmenu', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (!menuShown('#term-ctx-menu') || !target) return;
  if (!target.closest('.term-pane') && !target.closest('#term-ctx-menu')) hideTermCtxMenu();
}, true);
window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || keysOwnedBy(e.target)) return;
  if (menuShown('#tab-ctx-menu')) hideTabCtxMenu();
  if (menuShown('#term-ctx-menu')) hideTermCtxMenu();
}, true);
window.addEventListener('blur', () => { hideTabCtxMenu(); hideTermCtxMenu(); });
window.addEventListener('resize', () => { hideTabCtxMenu(); hideTermCtxMenu(); });
// Output scrolling the view it was opened on leaves it open; a scroll that moves the pane closes it.
window.addEventListener('scroll', (e) => {
  if (menuShown('#term-ctx-menu') && scrollMovesMenu($('#term-ctx-menu'), e)) hideTermCtxMenu();
}, true);

// ---- keys ----

// A view's own keys; anything not taken here is input for the session.
function termKeyHandler(term, e) {
  if (e.type !== 'keydown') return true;
  const ctrl = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  let act = null;
  if (ctrl && !e.altKey && (key === 'c' || key === 'Insert') && term.hasSelection()) act = () => copySelection(term);
  else if (ctrl && !e.altKey && key === 'v') act = () => pasteIntoTerminal(term);
  else if (e.shiftKey && !ctrl && !e.altKey && key === 'Insert') act = () => pasteIntoTerminal(term);
  if (!act) return true;
  // Without this the browser would paste a second time through the view's text area.
  e.preventDefault();
  e.stopPropagation();
  act();
  return false;
}

// The tab shortcuts count a terminal view's input as a text area too: its keys stay with the session.
function typingInField(el) {
  return textFieldTarget(el) || (el instanceof Element && !!el.closest('.xterm'));
}

function activateByOpeningOrder(step) {
  const ids = [...tabs.keys()];
  if (ids.length < 2) return;
  const at = ids.indexOf(activeTab);
  activateTab(ids[(at + step + ids.length) % ids.length]);
}

const DIGIT_CODES = /^Digit([1-9])$/;

window.addEventListener('keydown', (e) => {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (typingInField(document.activeElement)) return;
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && key === 't') {
    e.preventDefault();
    openLocalTerminal().catch(() => {});
  } else if (ctrl && e.shiftKey && key === 'w') {
    e.preventDefault();
    if (activeTab !== null && tabs.has(activeTab) && !termLocked()) closeTab(activeTab);
  } else if (e.ctrlKey && key === 'Tab') {
    e.preventDefault();
    activateByOpeningOrder(e.shiftKey ? -1 : 1);
  } else if (e.altKey && !e.ctrlKey && !e.metaKey) {
    const m = DIGIT_CODES.exec(e.code || '');
    const n = m ? Number(m[1]) : (/^[1-9]$/.test(e.key) ? Number(e.key) : 0);
    if (!n) return;
    const ids = [...tabs.keys()];
    if (ids.length < n) return;
    e.preventDefault();
    activateTab(ids[n - 1]);
  }
});
