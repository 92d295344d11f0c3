// Minimal slide-captcha widget: a picture with a missing piece and a slider that moves the piece.
//
//   const w = new GoCaptcha.Slide({ width: 300, height: 220 });
//   w.mount(element);
//   w.setData({ image, thumb, thumbX, thumbY, thumbWidth, thumbHeight });  // image/thumb: data: or http(s) URLs
//   w.setEvents({ refresh() {}, confirm(point, reset) {} });               // point = { x, y } in picture pixels
//   w.reset();  w.destroy();
(function (global) {
  'use strict';

  function el(tag, cls, parent) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (parent) parent.appendChild(e);
    return e;
  }

  // Only picture data and web addresses become image sources.
  function safeSrc(src) {
    const s = String(src || '');
    if (/^data:image\/(png|jpeg|jpg|gif|webp);base64,/i.test(s) || /^https?:\/\//i.test(s)) return s;
    return '';
  }

  class Slide {
    constructor(opts) {
      opts = opts || {};
      this.width = Number(opts.width) || 300;
      this.height = Number(opts.height) || 220;
      this.events = {};
      this.data = { thumbX: 0, thumbY: 0, thumbWidth: 0, thumbHeight: 0 };
      this.offset = 0;
      this.dragging = false;

      this.root = el('div', 'gc-slide');
      this.root.style.width = this.width + 'px';
      const stage = el('div', 'gc-stage', this.root);
      stage.style.height = this.height + 'px';
      this.image = el('img', 'gc-image', stage);
      this.image.alt = '';
      this.image.draggable = false;
      this.piece = el('img', 'gc-piece', stage);
      this.piece.alt = '';
      this.piece.draggable = false;
      const refresh = el('button', 'gc-refresh', stage);
      refresh.type = 'button';
      refresh.textContent = '⟳';
      refresh.addEventListener('click', () => { if (this.events.refresh) this.events.refresh(); });
      this.track = el('div', 'gc-track', this.root);
      this.handle = el('div', 'gc-handle', this.track);
      this.handle.textContent = '→';

      this.handle.addEventListener('pointerdown', (e) => this.start(e));
      this.handle.addEventListener('pointermove', (e) => this.move(e));
      this.handle.addEventListener('pointerup', (e) => this.end(e));
      this.handle.addEventListener('pointercancel', () => this.reset());
    }

    mount(target) {
      if (target) target.appendChild(this.root);
      return this;
    }

    setEvents(events) {
      this.events = events || {};
      return this;
    }

    setData(data) {
      data = data || {};
      this.data = {
        thumbX: Number(data.thumbX) || 0,
        thumbY: Number(data.thumbY) || 0,
        thumbWidth: Number(data.thumbWidth) || 0,
        thumbHeight: Number(data.thumbHeight) || 0,
      };
      this.image.src = safeSrc(data.image);
      this.piece.src = safeSrc(data.thumb);
      this.piece.style.width = this.data.thumbWidth ? this.data.thumbWidth + 'px' : '';
      this.piece.style.height = this.data.thumbHeight ? this.data.thumbHeight + 'px' : '';
      this.piece.style.top = this.data.thumbY + 'px';
      this.reset();
      return this;
    }

    maxOffset() {
      return Math.max(0, this.width - (this.data.thumbWidth || this.handle.offsetWidth || 40));
    }

    place(offset) {
      this.offset = Math.max(0, Math.min(this.maxOffset(), offset));
      this.piece.style.left = this.offset + 'px';
      this.handle.style.left = this.offset + 'px';
    }

    start(e) {
      this.dragging = true;
      this.startX = e.clientX - this.offset;
      try { this.handle.setPointerCapture(e.pointerId); } catch (_) { /* pointer gone */ }
      e.preventDefault();
    }

    move(e) {
      if (this.dragging) this.place(e.clientX - this.startX);
    }

    end() {
      if (!this.dragging) return;
      this.dragging = false;
      const point = { x: this.offset, y: this.data.thumbY };
      if (this.events.confirm) this.events.confirm(point, () => this.reset());
    }

    reset() {
      this.dragging = false;
      this.place(0);
      return this;
    }

    destroy() {
      this.root.remove();
    }
  }

  global.GoCaptcha = { Slide };
})(window);
