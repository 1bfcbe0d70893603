// The shell's page-side carriage: command calls over the command scheme, and drag regions.
// Runs at document start in the main frame, before the bridge script.
(function () {
  'use strict';
  var w = window;
  if (Object.prototype.hasOwnProperty.call(w, '__TOLVEN_INTERNALS__')) return;

  var BASE = 'tolvenipc://localhost/';
  var DRAG_ATTR = 'data-tolven-drag-region';
  // Taken now, so that a page wrapping fetch never sees command traffic.
  var send = w.fetch.bind(w);
  var tag = Function.prototype.call.bind(Object.prototype.toString);

  function isArrayBuffer(v) {
    return tag(v) === '[object ArrayBuffer]';
  }

  // Inside named arguments bytes travel as arrays of numbers and maps as objects.
  function replacer(key, value) {
    if (isArrayBuffer(value)) return Array.from(new Uint8Array(value));
    if (tag(value) === '[object Uint8Array]') return Array.from(value);
    if (tag(value) === '[object Map]') return Object.fromEntries(value);
    return value;
  }

  function mediaType(res) {
    var ct = res.headers.get('content-type') || '';
    return ct.split(';')[0].trim().toLowerCase();
  }

  function invoke(cmd, payload, options) {
    var init = { method: 'POST' };
    try {
      var headers = (init.headers = new Headers((options && options.headers) || undefined));
      if (payload === undefined || payload === null) {
        // no arguments: no body
      } else if (isArrayBuffer(payload)) {
        init.body = payload;
        headers.set('Content-Type', 'application/octet-stream');
      } else if (ArrayBuffer.isView(payload)) {
        // Only the viewed bytes, not the whole underlying buffer.
        init.body = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
        headers.set('Content-Type', 'application/octet-stream');
      } else {
        init.body = JSON.stringify(payload, replacer);
        headers.set('Content-Type', 'application/json');
      }
    } catch (e) {
      return Promise.reject(e);
    }
    return send(BASE + encodeURIComponent(String(cmd)), init).then(function (res) {
      if (!res.ok) {
        return res.text().then(function (text) {
          throw text;
        });
      }
      var type = mediaType(res);
      if (type === 'application/json') {
        return res.text().then(function (text) {
          return JSON.parse(text);
        });
      }
      if (type === 'text/plain') return res.text();
      return res.arrayBuffer();
    });
  }

  Object.defineProperty(w, '__TOLVEN_INTERNALS__', {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false,
    writable: false,
    configurable: false,
  });

  // Drag regions: a press moves the window, a double press toggles maximised size.
  // Only the marked element itself counts, so controls inside a drag bar stay clickable.
  w.addEventListener('mousedown', function (e) {
    var t = e.target;
    if (e.button !== 0 || !t || typeof t.hasAttribute !== 'function' || !t.hasAttribute(DRAG_ATTR)) return;
    e.preventDefault();
    var cmd = e.detail === 2 ? 'plugin:window|toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(function () {});
  }, true);
})();
