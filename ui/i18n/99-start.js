// Runs once every pack is in.

currentLang = detectLang();
if (typeof document !== 'undefined') applyI18n();
