// Minimal slide-captcha widget
window.GoCaptcha = window.GoCaptcha || {};
