// The bridge: gives the app's own documents `tolvenNative`, turns downloads into native saves,
// sends outside links to the system browser and, on Macs, lays a strip to move the window by.
// Runs at the start of every document of the main web view, top frame only.
(function () {
  'use strict';
  var w = window;
  var d = w.document;
  var SCHEME = 'tolvenapp';
  var DRAG_ATTR = 'data-tolven-drag-region';
  var GONE = 'The file is no longer available. Make it again.';
  var TOAST_RULES = [
    ':host{position:fixed;z-index:2147483600;left:50%;bottom:24px;transform:translateX(-50%);font:13px system-ui;color:#ededee}',
    'div{background:#18181a;border:1px solid #2a2a2d;border-radius:8px;padding:10px 14px;box-shadow:0 8px 24px rgb(0 0 0 / 45%)}',
    'div[role=alert]{border-color:#c9534a}',
    '[hidden]{display:none}',
  ].join('\n');
  var STRIP_STYLE = 'position:fixed;top:0;left:0;right:0;height:10px;z-index:2147483646';

  var loc = w.location;
  var own = !!loc && (loc.protocol === SCHEME + ':' || loc.hostname === SCHEME + '.localhost');
  if (w !== w.top || !own || w.tolvenNative) return;

  var tag = Function.prototype.call.bind(Object.prototype.toString);
  var readUrl = w.fetch;
  var anchorClick = w.HTMLAnchorElement.prototype.click;
  var formerOpen = typeof w.open === 'function' ? w.open.bind(w) : null;
  var inner = null;
  var timer = null;

  // The shell's command call is looked up at each call: the two scripts may run in either order.
  function invoke(cmd, payload, options) {
    return new Promise(function (resolve) {
      resolve(w.__TOLVEN_INTERNALS__.invoke(cmd, payload, options));
    });
  }

  function message(e) {
    var m = e === null || e === undefined ? undefined : e.message;
    return m ? String(m) : String(e);
  }

  // Corvane's members reject with an Error; an empty message stays empty.
  function asError(e) {
    var m = e === null || e === undefined ? undefined : e.message;
    return new Error(m !== null && m !== undefined ? String(m) : String(e));
  }

  function asBuffer(answer) {
    if (tag(answer) === '[object ArrayBuffer]') return answer;
    return new Uint8Array(answer).buffer;
  }

  function corvaneCall(run) {
    return new Promise(function (resolve) {
      resolve(run());
    })
      .then(asBuffer)
      .then(null, function (e) {
        throw asError(e);
      });
  }

  // The page's own buffers go over as they are, only the viewed range: the carriage copies them
  // without holding them, so they stay the page's to use and transfer.
  function bodyBytes(body) {
    if (body === null || body === undefined) return new Uint8Array(0);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (tag(body) === '[object ArrayBuffer]') return new Uint8Array(body);
    return new Uint8Array(body);
  }

  function saveFile(blob, name) {
    return blob.arrayBuffer().then(function (bytes) {
      return invoke('save_file', bytes, { headers: { 'x-file-name': encodeURIComponent(name) } });
    });
  }

  w.tolvenNative = {
    version: 3,
    platform: 'desktop',
    saveFile: saveFile,
    account: {
      status: function () {
        return invoke('account_status');
      },
      signIn: function (mode) {
        return invoke('account_sign_in', { mode: mode === 'register' ? 'register' : null });
      },
      signOut: function () {
        return invoke('account_sign_out');
      },
    },
    corvane: function (url) {
      return corvaneCall(function () {
        return invoke('corvane_get', { url: String(url) });
      });
    },
    corvaneSend: function (url, init) {
      return corvaneCall(function () {
        var o = init === undefined ? {} : init;
        var method = o.method === undefined ? 'POST' : o.method;
        var contentType = o.contentType;
        var headers = {
          'x-corvane-url': encodeURIComponent(String(url)),
          'x-corvane-method': String(method).toUpperCase(),
        };
        if (contentType !== undefined && contentType !== null && String(contentType) !== '')
          headers['x-corvane-content-type'] = encodeURIComponent(String(contentType));
        return invoke('corvane_send', bodyBytes(o.body), { headers: headers });
      });
    },
  };

  function status(text, error) {
    var body = d.body;
    if (!body) return;
    if (!inner) {
      var host = d.createElement('div');
      host.id = 'tolven-native-status';
      var root = host.attachShadow({ mode: 'open' });
      var style = d.createElement('style');
      style.textContent = TOAST_RULES;
      inner = d.createElement('div');
      inner.setAttribute('role', 'status');
      inner.setAttribute('hidden', '');
      root.appendChild(style);
      root.appendChild(inner);
      body.appendChild(host);
    }
    w.clearTimeout(timer);
    inner.textContent = String(text);
    inner.removeAttribute('hidden');
    inner.setAttribute('role', error ? 'alert' : 'status');
    var shown = inner;
    timer = w.setTimeout(function () {
      shown.setAttribute('hidden', '');
      timer = null;
    }, error ? 12000 : 4000);
  }

  function downloadable(a) {
    var name = a.download;
    var href = a.href;
    return typeof name === 'string' && name !== '' && typeof href === 'string' && /^(blob|data):/i.test(href);
  }

  function leaves(address) {
    return typeof address === 'string' && /^(https|mailto):/i.test(address);
  }

  function save(a) {
    var name = a.download;
    var reading;
    // Issued now, before the click returns, so a page that revokes its object address right
    // after the click still gets its bytes read.
    try {
      reading = Promise.resolve(readUrl.call(w, a.href));
    } catch (e) {
      reading = Promise.reject(e);
    }
    reading
      .then(function (res) {
        if (!res.ok) throw new Error(GONE);
        return res.blob();
      })
      .then(function (blob) {
        return saveFile(blob, name);
      })
      .then(
        function (saved) {
          if (saved === true) status('Saved ' + name);
        },
        function (e) {
          status(message(e), true);
        }
      );
  }

  function external(address) {
    invoke('open_external', { url: address }).then(null, function (e) {
      status(message(e), true);
    });
  }

  w.HTMLAnchorElement.prototype.click = function () {
    if (downloadable(this)) {
      save(this);
      return;
    }
    return anchorClick.apply(this, arguments);
  };

  d.addEventListener(
    'click',
    function (e) {
      var t = e.target;
      var a = t && typeof t.closest === 'function' ? t.closest('a[href]') : null;
      if (!a) return;
      if (downloadable(a)) {
        e.preventDefault();
        e.stopImmediatePropagation();
        save(a);
        return;
      }
      if (e.defaultPrevented || e.button !== 0 || a.download || !leaves(a.href)) return;
      e.preventDefault();
      external(a.href);
    },
    true
  );

  w.open = function (url, target, features) {
    if (url !== undefined && url !== null && String(url) !== '') {
      var address = new URL(String(url), loc.href).href;
      if (leaves(address)) {
        external(address);
        return null;
      }
    }
    return formerOpen ? formerOpen(url, target, features) : null;
  };

  function edge() {
    if (!d.body || d.getElementById('tolven-native-drag')) return;
    var strip = d.createElement('div');
    strip.id = 'tolven-native-drag';
    strip.setAttribute(DRAG_ATTR, '');
    strip.setAttribute('aria-hidden', 'true');
    strip.setAttribute('style', STRIP_STYLE);
    d.body.appendChild(strip);
  }

  if (String(w.navigator.userAgent).indexOf('Mac') !== -1) {
    if (d.body) edge();
    else d.addEventListener('DOMContentLoaded', edge);
  }
})();
