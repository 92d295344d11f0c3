// Start-up sequence. Runs after every feature file has bound its listeners;
// a failed step leaves the page usable.

async function showAppInfo() {
  try {
    const info = await appInfo();
    $('#app-info').textContent = `${info.name} v${info.version} · ${info.platform}`;
  } catch (_) {
    // footer stays empty
  }
}

// A locked vault asks for its password at once; an open one starts the idle lock.
async function offerVaultAtStart() {
  try {
    const exists = await invoke('vault_exists');
    const open = await invoke('vault_status');
    if (exists && !open) openVaultModal();
    else if (open) restartAutoLockTimer();
  } catch (_) {
    // the vault button still opens the dialog
  }
}

async function startUp() {
  // The terminals look right before the vault is open.
  loadProfileLocal();
  applyTerminalStyle();
  await showAppInfo();
  await refreshVaultUi();
  hooks.emit('startup'); // features load their own state; the vault dialog need not wait for them
  await offerVaultAtStart();
}

// Awaitable: once it settles, the vault view, the vault's profile and the server list are drawn.
const pageStartUp = startUp();
pageStartUp.catch(() => {}).then(() => hooks.emit('started'));
