// The shell's page-side carriage of command calls, and drag regions. The web process extension
// runs this function in every document of the main web view before any page script, handing it
// `send`, its native hand-over of one call; page code never sees `send` itself, nor the pieces
// of a body on their way.
(function (send) {
  'use strict';
  var w = window;
  if (Object.prototype.hasOwnProperty.call(w, '__TOLVEN_INTERNALS__')) return;

  var DRAG_ATTR = 'data-tolven-drag-region';
  var call = Function.prototype.call;
  var tag = call.bind(Object.prototype.toString);
  var charCodeAt = call.bind(String.prototype.charCodeAt);
  var slice = call.bind(String.prototype.slice);
  var indexOf = call.bind(String.prototype.indexOf);
  var isWellFormed = call.bind(String.prototype.isWellFormed);

  // Bounds the native side holds calls to, checked here before anything is copied.
  var NAME_LIMIT = 128; // bytes of UTF-8
  var QUOTED_NAME = 32; // bytes of a long name that a refusal quotes
  var HEADERS_LIMIT = 65536; // bytes of the headers' list

  // How many code units from the start of s fit in `limit` bytes of UTF-8.
  function unitsWithin(s, limit) {
    var bytes = 0;
    var i = 0;
    while (i < s.length) {
      var c = charCodeAt(s, i);
      var pair = (c & 0xfc00) === 0xd800 && i + 1 < s.length && (charCodeAt(s, i + 1) & 0xfc00) === 0xdc00;
      var width = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      if (bytes + width > limit) break;
      bytes += width;
      i += pair ? 2 : 1;
    }
    return i;
  }

  // A name no command can have: too long, or not text the native side can read whole.
  function malformedName(name) {
    if (name.length > NAME_LIMIT || unitsWithin(name, NAME_LIMIT) < name.length) return true;
    return indexOf(name, '\0') >= 0 || !isWellFormed(name);
  }

  function quotedName(name) {
    if (name.length <= NAME_LIMIT && unitsWithin(name, NAME_LIMIT) === name.length) return name;
    return slice(name, 0, unitsWithin(name, QUOTED_NAME)) + '\u2026';
  }

  // The body's bytes, a piece at a time, in a buffer of the carriage's own: the native side reads
  // only that buffer, so the page's own stays its to transfer or detach.
  var U8 = Uint8Array;
  var typed = Object.getPrototypeOf(U8.prototype);
  var setBytes = call.bind(typed.set);
  var bufferOf = call.bind(Object.getOwnPropertyDescriptor(typed, 'buffer').get);
  var offsetOf = call.bind(Object.getOwnPropertyDescriptor(typed, 'byteOffset').get);
  var staging = null;
  var stagingSize = 0;
  function copyPiece(view, from, length) {
    if (stagingSize < length) {
      staging = new U8(length);
      stagingSize = length;
    }
    setBytes(staging, new U8(bufferOf(view), offsetOf(view) + from, length));
    return staging;
  }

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
      var name = String(cmd);
      if (malformedName(name)) return reject('Command ' + quotedName(name) + ' not allowed by ACL');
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
      var list = headerList(headers);
      if (list.length > HEADERS_LIMIT) {
        return reject("The request's headers are too large: more than " + HEADERS_LIMIT + ' bytes');
      }
      // The answer comes as its form ("json", "text" or "bytes") and its value.
      send(name, list, body, function (form, value) {
        try {
          resolve(form === 'json' ? JSON.parse(value) : value);
        } catch (e) {
          reject(e);
        }
      }, reject, copyPiece);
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
