// Page frame, part 2: dialogs, the shared context menu, panel widths, the side-bar
// toggle, the page-wide keyboard rules and the language and size hooks.

// ---- dialogs ----

// A dialog closes on its backdrop and on its close buttons; each feature binds its own dialogs.
function bindModal(sel) {
  const modal = $(sel);
  if (!modal) return;
  modal.addEventListener('click', (e) => {
    if (e.target === modal || e.target.closest('.modal-close')) modal.classList.add('hidden');
  });
}

// One rule for every eye button: it toggles the first input of its parent.
document.addEventListener('click', (e) => {
  const eye = e.target.closest('.pass-eye');
  if (!eye || !eye.parentElement) return;
  const input = eye.parentElement.querySelector('input');
  if (!input) return;
  const reveal = input.type === 'password';
  input.type = reveal ? 'text' : 'password';
  eye.textContent = reveal ? '🙈' : '👁';
  input.focus();
});

// ---- context menus ----

// The web view's own menu offers a reload, which would drop every terminal tab.
window.addEventListener('contextmenu', (e) => {
  const target = e.target instanceof Element ? e.target : null;
  if (target && target.closest('input, textarea')) return;
  e.preventDefault();
}, true);

// ---- menu placement ----

function placeMenuAt(menu, x, y) {
  // Rounded up: a menu of 213.06 px placed by its rounded height would end 0.06 px too low.
  const r = menu.getBoundingClientRect();
  const pos = ctxMenuPosition(x, y, Math.ceil(r.width), Math.ceil(r.height), window.innerWidth, window.innerHeight);
  menu.style.left = pos.left + 'px';
  menu.style.top = pos.top + 'px';
}

// In the narrow layout a menu is a bottom sheet: `open` slides it in and the style sheet places it.
function showMenuAt(menu, x, y) {
  menu.classList.remove('hidden');
  if (isMobile()) {
    menu.style.left = '';
    menu.style.top = '';
    menu.classList.add('open');
    return;
  }
  placeMenuAt(menu, x, y);
}

// What an open menu was opened on: only a scroll that moves it closes the menu (a terminal printing in
// another panel does not). The scroll positions around it are kept from the moment it opened: the scroll
// event of a scroll that ended just before the menu opened arrives after it and moves nothing.
const menuAnchors = new Map(); // menu -> { anchor, scroll }

const scrollPosition = (node) =>
  node instanceof Element ? node.scrollTop + ',' + node.scrollLeft : window.scrollY + ',' + window.scrollX;

function anchorMenu(menu, anchor) {
  const scroll = new Map([[document, scrollPosition(document)]]);
  for (let n = anchor; n; n = n.parentElement) scroll.set(n, scrollPosition(n));
  menuAnchors.set(menu, { anchor, scroll });
}

// Whether the scroll event `e` moved what `menu` was opened on.
function scrollMovesMenu(menu, e) {
  const { anchor, scroll } = menuAnchors.get(menu) || { anchor: null, scroll: new Map() };
  const t = e.target;
  if (t instanceof Element && anchor && !t.contains(anchor)) return false;
  return !(anchor && scroll.get(t) === scrollPosition(t));
}

function showCtxMenu(x, y, items) {
  const menu = $('#ctx-menu');
  anchorMenu(menu, document.elementFromPoint(x, y));
  if (items) {
    menu.innerHTML = '';
    for (const item of items) {
      if (item.sep) {
        const sep = document.createElement('div');
        sep.className = 'ctx-sep';
        menu.appendChild(sep);
        continue;
      }
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = item.danger ? 'ctx-item danger' : 'ctx-item';
      btn.innerHTML = esc(item.label);
      btn.addEventListener('click', () => {
        hideCtxMenu();
        if (item.action) item.action();
      });
      menu.appendChild(btn);
    }
  }
  showMenuAt(menu, x, y);
}

function hideCtxMenu() {
  const menu = $('#ctx-menu');
  menu.classList.add('hidden');
  menu.classList.remove('open');
}

document.addEventListener('mousedown', (e) => {
  const menu = $('#ctx-menu');
  if (!menu.classList.contains('hidden') && !menu.contains(e.target)) hideCtxMenu();
}, true);
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') hideCtxMenu(); });
window.addEventListener('blur', hideCtxMenu);
window.addEventListener('scroll', (e) => {
  const menu = $('#ctx-menu');
  if (!menu.classList.contains('hidden') && scrollMovesMenu(menu, e)) hideCtxMenu();
}, true);

// ---- right-hand panel widths ----

function relayout() {
  hooks.emit('layoutChanged');
}

function setupSidePanelResizer(handle, panel, key, def, min, max) {
  if (!handle || !panel) return;
  const stored = Number(localStorage.getItem(key));
  if (stored) panel.style.width = clampPanelWidth(stored, min, max, window.innerWidth) + 'px';

  let startX = 0;
  let startW = 0;
  let dragging = false;
  const end = () => {
    if (!dragging) return;
    dragging = false;
    handle.classList.remove('dragging');
    document.body.classList.remove('insp-resizing');
    localStorage.setItem(key, String(Math.round(panel.getBoundingClientRect().width)));
    relayout();
  };
  handle.addEventListener('pointerdown', (e) => {
    startX = e.clientX;
    startW = panel.getBoundingClientRect().width;
    dragging = true;
    try { handle.setPointerCapture(e.pointerId); } catch (_) { /* pointer already gone */ }
    handle.classList.add('dragging');
    document.body.classList.add('insp-resizing');
    e.preventDefault();
  });
  handle.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    panel.style.width = clampPanelWidth(startW - (e.clientX - startX), min, max, window.innerWidth) + 'px';
  });
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
  handle.addEventListener('dblclick', () => {
    panel.style.width = def + 'px';
    localStorage.removeItem(key);
    relayout();
  });
}

setupSidePanelResizer($('#insp-resizer'), $('#inspector'), 'insp.width', 284, 200, 600);
setupSidePanelResizer($('#blocks-resizer'), $('#blocks-panel'), 'blocks.width', 320, 240, 600);

// ---- desktop side-bar toggle ----

const SIDEBAR_KEY = 'sidebar-collapsed';
if (localStorage.getItem(SIDEBAR_KEY) === '1' && !isMobile()) document.body.classList.add('sidebar-collapsed');

$('#sidebar-divider').addEventListener('click', () => {
  if (isMobile()) return;
  const collapsed = document.body.classList.toggle('sidebar-collapsed');
  localStorage.setItem(SIDEBAR_KEY, collapsed ? '1' : '0');
  setTimeout(relayout, 240); // after the side bar's 0.22 s width transition
});

// ---- page-wide keys ----

// A text field the user types into. A terminal view's own input is not one: the page's terminal
// shortcuts act there.
function textFieldTarget(el) {
  if (!(el instanceof Element) || el.closest('.xterm')) return false;
  if (el.closest('textarea, select, [contenteditable="true"], [contenteditable=""]')) return true;
  if (el.tagName !== 'INPUT') return false;
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'range', 'file', 'hidden'].includes(el.type);
}

// A field marked `data-own-keys` (the remote file editor) keeps every key to itself: capture-phase
// shortcuts of the page leave it alone.
const keysOwnedBy = (el) => el instanceof Element && !!el.closest('[data-own-keys]');

// Reloading would drop every tab, so F5 and Ctrl+R are refused before the terminal sees them;
// inside a terminal Ctrl+R stays the shell's reverse search. In a field that owns its keys the
// reload is still refused, without a word.
window.addEventListener('keydown', (e) => {
  const reloadKey = e.key === 'F5' || ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R'));
  if (!reloadKey) return;
  const target = e.target instanceof Element ? e.target : null;
  if (e.key !== 'F5' && target && target.closest('.term-pane')) return;
  e.preventDefault();
  if (keysOwnedBy(target)) return;
  toast(t(e.key === 'F5' ? 'toast.block_refresh_full' : 'toast.block_refresh'));
}, true);

// Ctrl+= / Ctrl+- / Ctrl+0 never zoom the page; the terminal font size takes them (appearance).
window.addEventListener('keydown', (e) => {
  if (!(e.ctrlKey || e.metaKey)) return;
  if (e.key === '=' || e.key === '+' || e.key === '-' || e.key === '0') e.preventDefault();
});

// ---- language change and window resize ----

// setLang relabels the static texts, then signals here.
window.addEventListener('langchange', (e) => hooks.emit('langChanged', e.detail ? e.detail.lang : getLang()));

window.addEventListener('resize', () => {
  hideCtxMenu();
  if (isMobile()) document.body.classList.remove('sidebar-collapsed');
  relayout();
});

// ---- the open terminal tabs ----

// Tab id -> tab record. The tabs file opens and closes them; other files only walk them.
const tabs = new Map();

function eachOpenTab(fn) {
  for (const tab of [...tabs.values()]) {
    try { fn(tab); } catch (_) { /* a view that is already gone is skipped */ }
  }
}

// ---- topbar buttons ----

// A feature adds its topbar button from its own file; `before` is the id of the button it goes in
// front of (else it goes last). A button marked `panelToggle` loses its "on" mark while the
// terminals are frozen. Bind the click on the returned button.
function addTopbarButton({ id, labelKey, titleKey, before, panelToggle = false }) {
  const btn = document.createElement('button');
  btn.id = id;
  btn.type = 'button';
  btn.className = 'btn ghost';
  if (panelToggle) btn.setAttribute('data-panel-toggle', '');
  if (labelKey) {
    btn.setAttribute('data-i18n', labelKey);
    btn.textContent = t(labelKey);
  }
  if (titleKey) {
    btn.setAttribute('data-i18n-title', titleKey);
    btn.title = t(titleKey);
  }
  const bar = $('.topbar-status');
  bar.insertBefore(btn, before ? document.getElementById(before) : null);
  return btn;
}
