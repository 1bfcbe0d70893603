import { describe, expect, it, vi } from 'vitest';
import { APP_URL, BRIDGE, bytesOf, installCarriage, makeWindow, settle, tag } from './dom.js';

// A window at `url` with the fake command call and a fake reader of download addresses, then
// the bridge evaluated in it.
function bridged(options = {}) {
  const page = makeWindow(options);
  const carriage = installCarriage(page.win);
  const out = { ...page, ...carriage, reads: [] };
  // What reading a download address gives; tests replace it.
  out.read = () => new Response(new Uint8Array([1, 2, 3]));
  page.win.fetch = vi.fn((href) => {
    out.reads.push(href);
    return Promise.resolve(out.read(href));
  });
  page.win.open = vi.fn(() => 'former open');
  if (options.before) options.before(page.win);
  page.win.eval(BRIDGE);
  return out;
}

const toast = (doc) => doc.getElementById('tolven-native-status')?.shadowRoot.querySelector('div');

function anchor(doc, attrs, text = 'link') {
  const a = doc.createElement('a');
  for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
  a.textContent = text;
  return a;
}

function click(el, init = {}) {
  const e = new el.ownerDocument.defaultView.MouseEvent('click', { bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(e);
  return e;
}

describe('installation', () => {
  it.each([
    [APP_URL, true],
    ['tolvenapp://elsewhere/page', true],
    ['http://tolvenapp.localhost/', true],
    ['https://tolvenapp.localhost:8443/x', true],
    ['https://user@tolvenapp.localhost/', true],
    ['https://example.com/', false],
    ['http://localhost/', false],
    ['http://tolvenapp.localhost.example.com/', false],
    ['http://xtolvenapp.localhost/', false],
    ['tolvenapps://localhost/', false],
  ])('%s is own: %s', (url, own) => {
    const { win, doc } = bridged({ url });
    const before = win.HTMLElement.prototype.click;
    expect(win.tolvenNative !== undefined).toBe(own);
    expect(Object.prototype.hasOwnProperty.call(win.HTMLAnchorElement.prototype, 'click')).toBe(own);
    expect(win.HTMLElement.prototype.click).toBe(before);
    expect(win.open('https://example.com/') === null).toBe(own);
    expect(doc.getElementById('tolven-native-status')).toBeNull();
  });

  it('leaves a document that already has tolvenNative alone', () => {
    const existing = { mine: true };
    const { win } = bridged({ userAgent: 'Macintosh', before: (w) => (w.tolvenNative = existing) });
    expect(win.tolvenNative).toBe(existing);
    expect(Object.prototype.hasOwnProperty.call(win.HTMLAnchorElement.prototype, 'click')).toBe(false);
    expect(win.document.getElementById('tolven-native-drag')).toBeNull();
  });

  it('does nothing in a frame of the app', async () => {
    const { doc } = bridged({
      url: 'http://tolvenapp.localhost/index.html',
      html: '<!doctype html><body><iframe src="/frame.html"></iframe></body>',
      frameHtml: '<!doctype html><body>frame</body>',
      userAgent: 'Mozilla/5.0 (Macintosh)',
    });
    const frame = doc.querySelector('iframe');
    await new Promise((r) => frame.addEventListener('load', r));
    const fw = frame.contentWindow;
    expect(fw.location.hostname).toBe('tolvenapp.localhost');
    installCarriage(fw);
    fw.eval(BRIDGE);
    expect(fw.tolvenNative).toBeUndefined();
    expect(Object.prototype.hasOwnProperty.call(fw.HTMLAnchorElement.prototype, 'click')).toBe(false);
    expect(fw.document.getElementById('tolven-native-drag')).toBeNull();
  });

  it('gives exactly the members of version 3', () => {
    const { win } = bridged();
    const n = win.tolvenNative;
    expect(Object.keys(n)).toEqual(['version', 'platform', 'saveFile', 'account', 'corvane', 'corvaneSend']);
    expect(Object.keys(n.account)).toEqual(['status', 'signIn', 'signOut']);
    expect(n.version).toBe(3);
    expect(n.platform).toBe('desktop');
    expect(Object.getOwnPropertyDescriptor(win, 'tolvenNative')).toMatchObject({ writable: true, enumerable: true });
  });

  it('looks the command call up at each call, not at installation', async () => {
    const page = makeWindow();
    page.win.eval(BRIDGE);
    const { calls, answers } = installCarriage(page.win);
    answers.account_status = () => ({ signedIn: false });
    await expect(page.win.tolvenNative.account.status()).resolves.toEqual({ signedIn: false });
    expect(calls).toEqual([{ cmd: 'account_status', payload: undefined, options: undefined }]);
  });
});

describe('tolvenNative members', () => {
  it('saveFile sends all bytes raw with the encoded name and answers as the command does', async () => {
    const { win, calls, answers } = bridged();
    answers.save_file = () => true;
    const blob = new win.Blob([new Uint8Array([0, 255, 7])]);
    await expect(win.tolvenNative.saveFile(blob, 'Ünder 1/2 #.png')).resolves.toBe(true);
    expect(calls[0].cmd).toBe('save_file');
    expect(tag(calls[0].payload)).toBe('[object ArrayBuffer]');
    expect(bytesOf(calls[0].payload)).toEqual([0, 255, 7]);
    expect(calls[0].options).toEqual({ headers: { 'x-file-name': '%C3%9Cnder%201%2F2%20%23.png' } });
    answers.save_file = () => false;
    await expect(win.tolvenNative.saveFile(blob, 'a.png')).resolves.toBe(false);
  });

  it.each([
    ['saveFile', (n, w) => n.saveFile(new w.Blob(['x']), 'a.png'), 'save_file'],
    ['status', (n) => n.account.status(), 'account_status'],
    ['signIn', (n) => n.account.signIn(), 'account_sign_in'],
    ['signOut', (n) => n.account.signOut(), 'account_sign_out'],
  ])('%s rejects with the bare error text', async (_, call, cmd) => {
    const { win, answers } = bridged();
    answers[cmd] = () => {
      throw 'Could not save: disk full';
    };
    const err = await call(win.tolvenNative, win).then(
      () => 'resolved',
      (e) => e
    );
    expect(err).toBe('Could not save: disk full');
  });

  it.each([
    [['register'], 'register'],
    [['Register'], null],
    [['login'], null],
    [[null], null],
    [[], null],
    [[{ toString: () => 'register' }], null],
  ])('signIn(%j) sends mode %j', async (args, mode) => {
    const { win, calls } = bridged();
    await win.tolvenNative.account.signIn(...args);
    expect(calls).toEqual([{ cmd: 'account_sign_in', payload: { mode }, options: undefined }]);
  });

  it('corvane sends the address as text and answers an ArrayBuffer', async () => {
    const { win, calls, answers } = bridged();
    const buf = new ArrayBuffer(2);
    answers.corvane_get = () => buf;
    await expect(win.tolvenNative.corvane(new URL('https://corvane.test/api/platform/x?a=1'))).resolves.toBe(buf);
    expect(calls[0]).toEqual({ cmd: 'corvane_get', payload: { url: 'https://corvane.test/api/platform/x?a=1' }, options: undefined });
    answers.corvane_get = () => [1, 2, 300];
    const copied = await win.tolvenNative.corvane('u');
    expect(tag(copied)).toBe('[object ArrayBuffer]');
    expect(bytesOf(copied)).toEqual([1, 2, 44]);
  });

  it.each([
    ['a text', '401', '401'],
    ['an Error', new Error('Sign in first.'), 'Sign in first.'],
    ['an empty message', { message: '' }, ''],
    ['a null message', { message: null, toString: () => 'plain' }, 'plain'],
  ])('corvane and corvaneSend reject %s as an Error', async (_, failure, text) => {
    const { win, answers } = bridged();
    answers.corvane_get = answers.corvane_send = () => {
      throw failure;
    };
    const results = await Promise.allSettled([win.tolvenNative.corvane('u'), win.tolvenNative.corvaneSend('u', { body: [1] })]);
    for (const r of results) {
      expect(r.status).toBe('rejected');
      expect(r.reason).toBeInstanceOf(win.Error);
      expect(r.reason.message).toBe(text);
    }
  });

  it('corvaneSend turns a failure while preparing into a rejected Error', async () => {
    const { win, calls } = bridged();
    const url = {
      toString() {
        throw new TypeError('no text form');
      },
    };
    const err = await win.tolvenNative.corvaneSend(url).catch((e) => e);
    expect(err).toBeInstanceOf(win.Error);
    expect(err.message).toBe('no text form');
    expect(calls).toEqual([]);
  });

  it.each([
    ['a typed array viewing part of a buffer', () => new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4), [1, 2, 3]],
    ['a DataView', () => new DataView(new Uint8Array([9, 4, 5, 9]).buffer, 1, 2), [4, 5]],
    ['a wider typed array', () => new Uint16Array([0x0201]), [1, 2]],
    ['an ArrayBuffer', () => new Uint8Array([6, 7]).buffer, [6, 7]],
    ['a list of byte values', () => [8, 9], [8, 9]],
    ['no body', () => undefined, []],
    ['a null body', () => null, []],
  ])('corvaneSend with %s sends exactly those bytes', async (_, body, bytes) => {
    const { win, calls } = bridged();
    await win.tolvenNative.corvaneSend('https://corvane.test/a', { body: body() });
    expect(calls[0].cmd).toBe('corvane_send');
    expect(bytesOf(calls[0].payload)).toEqual(bytes);
  });

  it.each([
    [undefined, { 'x-corvane-url': 'https%3A%2F%2Fcorvane.test%2Fa%20b', 'x-corvane-method': 'POST' }],
    [{}, { 'x-corvane-url': 'https%3A%2F%2Fcorvane.test%2Fa%20b', 'x-corvane-method': 'POST' }],
    [{ method: 'delete', contentType: '' }, { 'x-corvane-url': 'https%3A%2F%2Fcorvane.test%2Fa%20b', 'x-corvane-method': 'DELETE' }],
    [
      { method: 'post', contentType: 'application/json; charset=utf-8' },
      {
        'x-corvane-url': 'https%3A%2F%2Fcorvane.test%2Fa%20b',
        'x-corvane-method': 'POST',
        'x-corvane-content-type': 'application%2Fjson%3B%20charset%3Dutf-8',
      },
    ],
  ])('corvaneSend(url, %j) sends the headers %j', async (init, headers) => {
    const { win, calls } = bridged();
    await win.tolvenNative.corvaneSend('https://corvane.test/a b', init);
    expect(calls[0].options).toEqual({ headers });
  });
});

describe('download interception', () => {
  it('catches click() on a detached anchor: reads at once, saves, no click event', async () => {
    const { win, doc, calls, answers, reads, clock } = bridged();
    answers.save_file = () => true;
    const a = anchor(doc, { href: 'blob:tolvenapp://localhost/1234', download: 'chair.png' });
    const heard = vi.fn();
    a.addEventListener('click', heard);
    doc.addEventListener('click', heard, true);
    expect(a.click()).toBeUndefined();
    expect(reads).toEqual(['blob:tolvenapp://localhost/1234']);
    await settle();
    expect(heard).not.toHaveBeenCalled();
    expect(calls[0].cmd).toBe('save_file');
    expect(bytesOf(calls[0].payload)).toEqual([1, 2, 3]);
    expect(calls[0].options.headers['x-file-name']).toBe('chair.png');
    const t = toast(doc);
    expect(t.textContent).toBe('Saved chair.png');
    expect(t.getAttribute('role')).toBe('status');
    expect(t.hasAttribute('hidden')).toBe(false);
    clock.advance(3999);
    expect(t.hasAttribute('hidden')).toBe(false);
    clock.advance(1);
    expect(t.hasAttribute('hidden')).toBe(true);
    expect(win.HTMLAnchorElement.prototype.click).not.toBe(win.HTMLElement.prototype.click);
  });

  it.each([
    ['a plain primary click', {}],
    ['a middle click with modifiers', { button: 1, ctrlKey: true, metaKey: true, shiftKey: true }],
  ])('catches %s on a nested element before the page sees it', async (_, init) => {
    const { doc, calls, answers } = bridged();
    answers.save_file = () => true;
    const a = anchor(doc, { href: 'DATA:text/plain,hi', download: 'note.txt' }, '');
    const inner = doc.createElement('span');
    a.appendChild(inner);
    doc.body.appendChild(a);
    const pageHandler = vi.fn();
    a.addEventListener('click', pageHandler);
    doc.addEventListener('click', pageHandler, true);
    const e = click(inner, init);
    expect(e.defaultPrevented).toBe(true);
    await settle();
    expect(pageHandler).not.toHaveBeenCalled();
    expect(calls.map((c) => c.cmd)).toEqual(['save_file']);
  });

  it('also catches a click that the page already cancelled', async () => {
    const { win, doc, calls } = bridged();
    win.addEventListener('click', (e) => e.preventDefault(), true);
    const a = anchor(doc, { href: 'blob:x', download: 'a.zip' });
    doc.body.appendChild(a);
    click(a);
    await settle();
    expect(calls.map((c) => c.cmd)).toEqual(['save_file']);
  });

  it.each([
    ['an empty download attribute', { href: 'blob:x', download: '' }],
    ['no download attribute', { href: 'blob:x' }],
    ['a download name on an https address', { href: 'https://example.com/a.png', download: 'a.png' }],
    ['a download name on a relative address', { href: 'a.png', download: 'a.png' }],
  ])('leaves %s to the web view', async (_, attrs) => {
    const { doc, calls, reads } = bridged();
    const a = anchor(doc, attrs);
    doc.body.appendChild(a);
    const pageHandler = vi.fn();
    a.addEventListener('click', pageHandler);
    a.click();
    const e = click(a, { button: 1 });
    await settle();
    expect(pageHandler).toHaveBeenCalledTimes(2);
    expect(e.defaultPrevented).toBe(false);
    expect(reads).toEqual([]);
    expect(calls).toEqual([]);
  });

  it('shows nothing when the user cancels the dialog', async () => {
    const { doc, answers } = bridged();
    answers.save_file = () => false;
    anchor(doc, { href: 'blob:x', download: 'a.png' }).click();
    await settle();
    expect(doc.getElementById('tolven-native-status')).toBeNull();
  });

  it.each([
    ['an unsuccessful read', (p) => (p.read = () => new Response('', { status: 404 })), 'The file is no longer available. Make it again.'],
    [
      'a failed read',
      (p) =>
        (p.read = () => {
          throw new TypeError('Load failed');
        }),
      'Load failed',
    ],
    ['a failed save', (p) => (p.answers.save_file = () => Promise.reject('Could not save a.png: Permission denied')), 'Could not save a.png: Permission denied'],
  ])('shows %s as an error for 12000 ms', async (_, arrange, text) => {
    const page = bridged();
    arrange(page);
    anchor(page.doc, { href: 'blob:x', download: 'a.png' }).click();
    await settle();
    const t = toast(page.doc);
    expect(t.textContent).toBe(text);
    expect(t.getAttribute('role')).toBe('alert');
    page.clock.advance(11999);
    expect(t.hasAttribute('hidden')).toBe(false);
    page.clock.advance(1);
    expect(t.hasAttribute('hidden')).toBe(true);
  });
});

describe('outside links', () => {
  it.each([
    ['https://example.com/a', true],
    ['HTTPS://EXAMPLE.COM/', true],
    ['MAILTO:someone@example.com', true],
    ['http://example.com/', false],
    ['tolvenapp://localhost/other', false],
    ['/relative', false],
  ])('a primary click on %s opens it outside: %s', async (href, leaves) => {
    const { doc, calls } = bridged();
    const a = anchor(doc, { href });
    doc.body.appendChild(a);
    const pageHandler = vi.fn();
    a.addEventListener('click', pageHandler);
    const e = click(a, { shiftKey: true });
    await settle();
    expect(pageHandler).toHaveBeenCalledTimes(1);
    expect(e.defaultPrevented).toBe(leaves);
    expect(calls).toEqual(leaves ? [{ cmd: 'open_external', payload: { url: a.href }, options: undefined }] : []);
  });

  it.each([
    ['another button', (a) => click(a, { button: 1 })],
    ['a click the page cancelled first', (a, win) => {
      win.addEventListener('click', (e) => e.preventDefault(), true);
      return click(a);
    }],
  ])('leaves %s alone', async (_, act) => {
    const { win, doc, calls } = bridged();
    const a = anchor(doc, { href: 'https://example.com/' });
    doc.body.appendChild(a);
    act(a, win);
    await settle();
    expect(calls).toEqual([]);
  });

  it('shows a refused link as an error', async () => {
    const { doc, answers } = bridged();
    answers.open_external = () => {
      throw 'Only https and mailto links open outside the app.';
    };
    const a = anchor(doc, { href: 'https://example.com/' });
    doc.body.appendChild(a);
    click(a);
    await settle();
    expect(toast(doc).textContent).toBe('Only https and mailto links open outside the app.');
    expect(toast(doc).getAttribute('role')).toBe('alert');
  });

  it('window.open sends leaving addresses outside and passes the rest on', async () => {
    let former;
    const { win, calls } = bridged({ url: 'https://tolvenapp.localhost/app/index.html', before: (w) => (former = w.open) });
    expect(win.open('../help?x=1', '_blank', 'noopener')).toBeNull();
    await settle();
    expect(calls).toEqual([{ cmd: 'open_external', payload: { url: 'https://tolvenapp.localhost/help?x=1' }, options: undefined }]);
    expect(former).not.toHaveBeenCalled();
  });

  it.each([
    [[], [undefined, undefined, undefined]],
    [[''], ['', undefined, undefined]],
    [['tolvenapp://localhost/x', 'name', 'popup'], ['tolvenapp://localhost/x', 'name', 'popup']],
    [['http://example.com/'], ['http://example.com/', undefined, undefined]],
  ])('window.open(%j) goes to the former open', (args, passed) => {
    let former;
    const { win, calls } = bridged({ before: (w) => (former = w.open) });
    expect(win.open(...args)).toBe('former open');
    expect(former).toHaveBeenCalledWith(...passed);
    expect(calls).toEqual([]);
  });

  it('window.open throws for an address the parser refuses, and answers null without a former open', () => {
    const { win } = bridged({ url: 'https://tolvenapp.localhost/' });
    expect(() => win.open('http://[::1')).toThrow();
    const bare = bridged({ before: (w) => (w.open = undefined) });
    expect(bare.win.open('tolvenapp://localhost/x')).toBeNull();
  });
});

describe('toast', () => {
  async function failSave(page, text) {
    page.answers.save_file = () => Promise.reject(text);
    anchor(page.doc, { href: 'blob:x', download: 'a' }).click();
    await settle();
  }

  it('is built once with its four rules and shows text, never markup', async () => {
    const page = bridged();
    await failSave(page, '<b>bold</b>');
    const host = page.doc.getElementById('tolven-native-status');
    expect(host.parentNode).toBe(page.doc.body);
    const style = host.shadowRoot.querySelector('style').textContent;
    expect(style.split('\n')).toEqual([
      ':host{position:fixed;z-index:2147483600;left:50%;bottom:24px;transform:translateX(-50%);font:13px system-ui;color:#ededee}',
      'div{background:#18181a;border:1px solid #2a2a2d;border-radius:8px;padding:10px 14px;box-shadow:0 8px 24px rgb(0 0 0 / 45%)}',
      'div[role=alert]{border-color:#c9534a}',
      '[hidden]{display:none}',
    ]);
    expect(toast(page.doc).textContent).toBe('<b>bold</b>');
    expect(toast(page.doc).querySelector('b')).toBeNull();
    host.remove();
    await failSave(page, 'again');
    expect(page.doc.getElementById('tolven-native-status')).toBeNull();
  });

  it('lets a new message replace the old one and restart the timer', async () => {
    const page = bridged();
    page.answers.save_file = () => true;
    anchor(page.doc, { href: 'blob:1', download: 'one.png' }).click();
    await settle();
    page.clock.advance(3000);
    anchor(page.doc, { href: 'blob:2', download: 'two.png' }).click();
    await settle();
    const t = toast(page.doc);
    expect(t.textContent).toBe('Saved two.png');
    page.clock.advance(3999);
    expect(t.hasAttribute('hidden')).toBe(false);
    page.clock.advance(1);
    expect(t.hasAttribute('hidden')).toBe(true);
  });

  it('drops a message that comes before the document has a body', async () => {
    const page = bridged();
    page.doc.body.remove();
    await failSave(page, 'lost');
    page.doc.documentElement.appendChild(page.doc.createElement('body'));
    expect(page.doc.getElementById('tolven-native-status')).toBeNull();
  });
});

describe('drag strip', () => {
  const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15';

  it('lies along the top edge on a Mac', () => {
    const { doc } = bridged({ userAgent: MAC });
    const strip = doc.getElementById('tolven-native-drag');
    expect(strip.parentNode).toBe(doc.body);
    expect(strip.getAttribute('data-tolven-drag-region')).toBe('');
    expect(strip.getAttribute('aria-hidden')).toBe('true');
    expect(strip.getAttribute('style')).toBe('position:fixed;top:0;left:0;right:0;height:10px;z-index:2147483646');
  });

  it('is not laid elsewhere', () => {
    const { doc } = bridged({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' });
    expect(doc.getElementById('tolven-native-drag')).toBeNull();
  });

  it('waits for the body, and is laid once', () => {
    const { win, doc } = bridged({
      userAgent: MAC,
      before: (w) => w.document.body.remove(),
    });
    expect(doc.getElementById('tolven-native-drag')).toBeNull();
    doc.documentElement.appendChild(doc.createElement('body'));
    doc.dispatchEvent(new win.Event('DOMContentLoaded'));
    doc.dispatchEvent(new win.Event('DOMContentLoaded'));
    expect(doc.querySelectorAll('#tolven-native-drag')).toHaveLength(1);
  });
});
