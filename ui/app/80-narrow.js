// Narrow-screen layout: the body class `mobile` the narrow style rules key on, the side bar as a
// drawer, and the touch key bar that types the keys a phone keyboard lacks into the active terminal.

// ---- layout state ----

function updateMobileUI() {
  const narrow = isMobile();
  const was = document.body.classList.contains('mobile');
  $('#btn-hamburger').classList.toggle('hidden', !narrow);
  document.body.classList.toggle('mobile', narrow);
  if (narrow) document.body.classList.remove('sidebar-collapsed');
  else setDrawer(false);
  // Reordering by drag fights with sideways scrolling of the tab bar on a touch screen.
  $$('#tabbar .tab').forEach((el) => { el.draggable = !narrow; });
  return was !== narrow;
}

// ---- drawer ----

function drawerIsOpen() {
  return $('.sidebar').classList.contains('open');
}

function setDrawer(open) {
  $('.sidebar').classList.toggle('open', open);
  $('#drawer-overlay').classList.toggle('hidden', !open);
  document.body.classList.toggle('drawer-open', open);
}

function toggleDrawer() {
  setDrawer(!drawerIsOpen());
}

$('#btn-hamburger').addEventListener('click', toggleDrawer);
$('#drawer-overlay').addEventListener('click', () => setDrawer(false));

// A dialog opened from the drawer (host editor, group manager) would open beneath it.
const drawerDialogWatch = new MutationObserver(() => {
  if (drawerIsOpen() && $$('.modal').some((m) => !m.classList.contains('hidden'))) setDrawer(false);
});
$$('.modal').forEach((m) => drawerDialogWatch.observe(m, { attributes: true, attributeFilter: ['class'] }));

hooks.on('tabActivated', () => {
  if (isMobile()) {
    setDrawer(false);
    $$('#tabbar .tab').forEach((el) => { el.draggable = false; });
  }
});

// ---- touch key bar ----

const TOUCH_KEYS = [
  { label: 'ESC', send: '\x1b' },
  { label: 'TAB', send: '\t' },
  { label: 'CTRL', modifier: true },
  { label: '↑', send: '\x1b[A' },
  { label: '↓', send: '\x1b[B' },
  { label: '←', send: '\x1b[D' },
  { label: '→', send: '\x1b[C' },
  { label: '/', send: '/' },
  { label: '|', send: '|' },
  { label: '~', send: '~' },
  { label: '-', send: '-' },
  { label: '⏎', send: '\r' },
];

// Armed until a single-character key goes out or CTRL is pressed again, across tab switches.
let touchCtrlArmed = false;

// Letters and `@[\]^_{|}~ map to their control characters the way a keyboard's Ctrl does; "/" gives
// 0x1F as it does in xterm. Keys with no control form (TAB, Enter, ESC, "-") go out unchanged.
function touchControlChar(ch) {
  const code = ch.charCodeAt(0);
  if (code >= 0x40 && code <= 0x7f) return String.fromCharCode(code & 0x1f);
  if (ch === '/') return '\x1f';
  return ch;
}

function markTouchCtrl() {
  const btn = $('.touch-bar .touch-key.modifier');
  if (btn) btn.classList.toggle('armed', touchCtrlArmed);
}

function handleTouchKey(key) {
  if (key.modifier) {
    touchCtrlArmed = !touchCtrlArmed;
    markTouchCtrl();
    return;
  }
  const tab = activeTab === null ? null : tabs.get(activeTab);
  if (!tab || !takesInput(tab)) return;
  let text = key.send;
  if (touchCtrlArmed && text.length === 1) {
    text = touchControlChar(text);
    touchCtrlArmed = false;
    markTouchCtrl();
  }
  sendInput(tab, text);
}

function ensureTouchBar() {
  if ($('.touch-bar')) return;
  const bar = document.createElement('div');
  bar.className = 'touch-bar';
  for (const key of TOUCH_KEYS) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.tabIndex = -1;
    btn.className = key.modifier ? 'touch-key modifier' : 'touch-key';
    btn.textContent = key.label;
    // Acting on pointer down and refusing the default keeps the focus (and the soft keyboard)
    // in the terminal.
    btn.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      handleTouchKey(key);
    });
    btn.addEventListener('mousedown', (e) => e.preventDefault());
    bar.appendChild(btn);
  }
  document.body.appendChild(bar);
  markTouchCtrl();
}

function updateTouchBar() {
  if (isMobile()) {
    ensureTouchBar();
    return;
  }
  const bar = $('.touch-bar');
  if (bar) bar.remove();
}

// ---- start and resize ----

updateMobileUI();
setTimeout(updateTouchBar, 100);

// The frame refits the terminals on resize before this runs; a switch of layout moves them again.
window.addEventListener('resize', () => {
  const switched = updateMobileUI();
  updateTouchBar();
  if (switched) relayout();
});
