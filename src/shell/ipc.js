// The shell's page-side carriage of command calls, and drag regions. The web process extension
// runs this function in every document of the main web view before any page script, handing it
// `send`, its native hand-over of one call; page code never sees `send` itself.
(function (send) {
  'use strict';
  var w = window;
  if (Object.prototype.hasOwnProperty.call(w, '__TOLVEN_INTERNALS__')) return;

  var DRAG_ATTR = 'data-tolven-drag-region';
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

  // Names in lower case, repeated names joined, as the native side expects them.
  function headerList(headers) {
    var out = [];
    headers.forEach(function (value, name) {
      out.push([name, value]);
    });
    return JSON.stringify(out);
  }

  function invoke(cmd, payload, options) {
    return new Promise(function (resolve, reject) {
      var headers = new Headers((options && options.headers) || undefined);
      var body;
      if (payload === undefined || payload === null) {
        // no arguments: no body
      } else if (isArrayBuffer(payload)) {
        body = new Uint8Array(payload);
        headers.set('Content-Type', 'application/octet-stream');
      } else if (ArrayBuffer.isView(payload)) {
        // Only the viewed bytes, not the whole underlying buffer.
        body = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
        headers.set('Content-Type', 'application/octet-stream');
      } else {
        body = JSON.stringify(payload, replacer);
        if (body === undefined) body = '';
        headers.set('Content-Type', 'application/json');
      }
      // The answer comes as its form ("json", "text" or "bytes") and its value.
      send(String(cmd), headerList(headers), body, function (form, value) {
        try {
          resolve(form === 'json' ? JSON.parse(value) : value);
        } catch (e) {
          reject(e);
        }
      }, reject);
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
})
