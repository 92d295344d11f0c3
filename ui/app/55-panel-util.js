// Formatters shared by the side panels (monitor, files, transfers). `activeSshTab` and
// `refitActive` live with the tabs (40-tabs.js).

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// 1536 -> "1.5KB", 200000 -> "195KB": no decimals for bytes or from 100 up.
function fmtBytes(n) {
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return (u === 0 || v >= 100 ? String(Math.round(v)) : v.toFixed(1)) + BYTE_UNITS[u];
}

function fmtKb(k) {
  return fmtBytes((Number(k) || 0) * 1024);
}

function fmtBps(b) {
  return fmtBytes(b) + '/s';
}

function fmtUptime(s) {
  const secs = Math.max(0, Math.floor(Number(s) || 0));
  const d = Math.floor(secs / 86400);
  const h = Math.floor((secs % 86400) / 3600);
  const m = Math.floor((secs % 3600) / 60);
  if (d > 0) return t('time.days', d, h);
  if (h > 0) return t('time.hours', h, m);
  return t('time.minutes', m);
}
