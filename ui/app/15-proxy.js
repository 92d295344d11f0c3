// Global proxy pane: the default proxy of every SSH connection, kept in proxy.json.

const PROXY_DEFAULT_PORT = 1080;

function fillProxyPane(cfg) {
  $('#px-enabled').checked = !!cfg.enabled;
  $('#px-type').value = cfg.proxy_type === 'http' ? 'http' : 'socks5';
  $('#px-host').value = cfg.host || '';
  $('#px-port').value = String(cfg.port || PROXY_DEFAULT_PORT);
  $('#px-username').value = cfg.username ?? '';
  $('#px-password').value = cfg.password ?? '';
}

async function loadProxyConfig() {
  try {
    fillProxyPane(await invoke('proxy_config_get') || {});
  } catch (_) {
    // the pane keeps what it showed
  }
}

// Only the host and user name are trimmed; a password may carry blanks on purpose.
function readProxyPane() {
  const portText = $('#px-port').value.trim();
  const username = $('#px-username').value.trim();
  const password = $('#px-password').value;
  return {
    enabled: $('#px-enabled').checked,
    proxy_type: $('#px-type').value,
    host: $('#px-host').value.trim(),
    port: portText === '' ? PROXY_DEFAULT_PORT : parseInt(portText, 10),
    username: username === '' ? null : username,
    password: password === '' ? null : password,
  };
}

$('#btn-proxy-save').addEventListener('click', async () => {
  try {
    await invoke('proxy_config_set', { config: readProxyPane() });
    toast(t('proxy.saved'));
  } catch (e) {
    toast(errText(e), true);
  }
});

// The pane shows what proxy.json holds each time the dialog opens.
hooks.on('settingsOpened', loadProxyConfig);
