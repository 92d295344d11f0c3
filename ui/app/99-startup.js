// Start-up sequence. Runs after every feature file has bound its listeners;
// a failed step leaves the page usable.

async function showAppInfo() {
  try {
    const info = await invoke('app_info');
    $('#app-info').textContent = `${info.name} v${info.version} · ${info.platform}`;
  } catch (_) {
    // footer stays empty
  }
}

async function startUp() {
  await showAppInfo();
  if (typeof refreshVaultUi === 'function') await refreshVaultUi();
  if (typeof loadAiConfig === 'function') loadAiConfig();
  if (typeof refreshCloudStatus === 'function') refreshCloudStatus();
}

startUp();
