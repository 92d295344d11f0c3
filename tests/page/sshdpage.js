// One real sshd (logged into as the unprivileged test user), a test host whose vault holds one entry for
// it, and a browser: the set-up of the page tests that work on a connected SSH tab.
'use strict';

const { startHost, launch } = require('./harness');
const { startSshd } = require('./sshd');

// `ai`: save a configured assistant, so that its buttons show and its shortcuts are live (nothing listens
// on its port: no request gets that far).
async function startSshdPage({ label, master, ai = false }) {
  const lab = {};
  try {
    lab.sshd = await startSshd({ plainUser: true });
    lab.host = await startHost();
    lab.browser = await launch();
  } catch (e) {
    await stopSshdPage(lab); // what did start goes again
    throw e;
  }
  await lab.host.invoke('vault_create', { master });
  await lab.host.invoke('vault_add', {
    label, host: '127.0.0.1', port: lab.sshd.port, username: lab.sshd.user, authKind: 'key',
    secret: lab.sshd.clientKey, passphrase: null, group: null, tags: null, proxy: null,
  });
  if (ai) {
    await lab.host.invoke('ai_config_set', {
      config: { provider_type: 'ollama', base_url: 'http://127.0.0.1:9', api_key: '', model: 'm', system_prompt: '' },
    });
  }
  return lab;
}

async function stopSshdPage(lab) {
  if (!lab) return;
  if (lab.browser) await lab.browser.close();
  if (lab.host) await lab.host.stop();
  if (lab.sshd) await lab.sshd.stop();
}

module.exports = { startSshdPage, stopSshdPage };
