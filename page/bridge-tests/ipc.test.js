import { describe, expect, it, vi } from 'vitest';
import { CARRIAGE, bytesOf, makeWindow, settle, tag } from './dom.js';

// A window whose fetch records requests and answers with `respond()`, then the carriage.
function carried(respond = () => new Response('null', { headers: { 'content-type': 'application/json' } })) {
  const page = makeWindow();
  const sent = [];
  page.win.fetch = vi.fn((url, init) => {
    sent.push({ url, init });
    return Promise.resolve(respond(url, init));
  });
  page.win.eval(CARRIAGE);
  return { ...page, sent, invoke: page.win.__TOLVEN_INTERNALS__.invoke };
}

const contentType = (init) => init.headers.get('content-type');

describe('requests', () => {
  it('posts to the command scheme under the encoded name', async () => {
    const { invoke, sent } = carried();
    await invoke('plugin:window|start_dragging');
    await invoke('save_file ');
    expect(sent.map((s) => s.url)).toEqual([
      'tolvenipc://localhost/plugin%3Awindow%7Cstart_dragging',
      'tolvenipc://localhost/save_file%20',
    ]);
    expect(sent.every((s) => s.init.method === 'POST')).toBe(true);
  });

  it('sends no body and no content type without a payload', async () => {
    const { invoke, sent } = carried();
    await invoke('account_status');
    await invoke('account_status', null);
    for (const { init } of sent) {
      expect(init.body).toBeUndefined();
      expect(contentType(init)).toBeNull();
    }
  });

  it('sends named arguments as JSON, bytes inside as arrays of numbers and maps as objects', async () => {
    const { invoke, sent } = carried();
    const args = {
      url: 'https://x',
      mode: null,
      bytes: new Uint8Array([1, 2]),
      buffer: new Uint8Array([3]).buffer,
      map: new Map([['a', 1]]),
      nested: [{ deep: new Uint8Array([4]) }],
    };
    await invoke('corvane_get', args);
    expect(contentType(sent[0].init)).toBe('application/json');
    expect(JSON.parse(sent[0].init.body)).toEqual({
      url: 'https://x',
      mode: null,
      bytes: [1, 2],
      buffer: [3],
      map: { a: 1 },
      nested: [{ deep: [4] }],
    });
  });

  it.each([
    ['an ArrayBuffer', () => new Uint8Array([0, 255, 1]).buffer, [0, 255, 1]],
    ['a typed array viewing part of a buffer', () => new Uint8Array([9, 1, 2, 9]).subarray(1, 3), [1, 2]],
    ['a DataView', () => new DataView(new Uint8Array([9, 5, 9]).buffer, 1, 1), [5]],
    ['an empty ArrayBuffer', () => new ArrayBuffer(0), []],
  ])('sends %s as raw bytes', async (_, payload, bytes) => {
    const { invoke, sent } = carried();
    await invoke('save_file', payload(), { headers: { 'x-file-name': 'a%20b.png' } });
    const { init } = sent[0];
    expect(contentType(init)).toBe('application/octet-stream');
    expect(init.headers.get('x-file-name')).toBe('a%20b.png');
    expect(bytesOf(init.body)).toEqual(bytes);
  });

  it('rejects instead of throwing when a request cannot be built', async () => {
    const { invoke, sent } = carried();
    const cyclic = {};
    cyclic.self = cyclic;
    let bad;
    expect(() => {
      bad = [invoke('x', cyclic), invoke('x', 1n), invoke('x', {}, { headers: { 'x-name': 'caf\u00e9\u2603' } })];
    }).not.toThrow();
    const results = await Promise.allSettled(bad);
    expect(results.map((r) => r.status)).toEqual(['rejected', 'rejected', 'rejected']);
    expect(sent).toEqual([]);
  });

  it('keeps command traffic away from a fetch the page installs later', async () => {
    const { win, invoke, sent } = carried();
    const wrapper = vi.fn();
    win.fetch = wrapper;
    await invoke('account_status');
    expect(wrapper).not.toHaveBeenCalled();
    expect(sent).toHaveLength(1);
  });

  it('is internal: hidden from enumeration and fixed once set', () => {
    const { win, invoke } = carried();
    expect(Object.keys(win)).not.toContain('__TOLVEN_INTERNALS__');
    expect(() => {
      win.eval('"use strict"; window.__TOLVEN_INTERNALS__ = { invoke() {} };');
    }).toThrow();
    win.eval(CARRIAGE);
    expect(win.__TOLVEN_INTERNALS__.invoke).toBe(invoke);
  });
});

describe('answers', () => {
  const answer = (body, status, type) => () =>
    new Response(body, { status, headers: type ? { 'content-type': type } : {} });

  it.each([
    ['JSON', answer('{"signedIn":true,"email":"a@b"}', 200, 'application/json'), { signedIn: true, email: 'a@b' }],
    ['JSON null', answer('null', 200, 'application/json'), null],
    ['JSON with a charset', answer('false', 200, 'Application/JSON; charset=utf-8'), false],
    ['plain text', answer('hello', 200, 'text/plain; charset=utf-8'), 'hello'],
  ])('resolves %s as its value', async (_, respond, value) => {
    const { invoke } = carried(respond);
    await expect(invoke('x')).resolves.toEqual(value);
  });

  it.each([
    ['bytes', answer(new Uint8Array([0, 1, 255]), 200, 'application/octet-stream'), [0, 1, 255]],
    ['no bytes', answer(new Uint8Array(0), 200, 'application/octet-stream'), []],
    ['an untyped answer', answer(new Uint8Array([7]), 200), [7]],
  ])('resolves %s as an ArrayBuffer', async (_, respond, bytes) => {
    const { invoke } = carried(respond);
    const value = await invoke('corvane_get', { url: 'u' });
    expect(tag(value)).toBe('[object ArrayBuffer]');
    expect(bytesOf(value)).toEqual(bytes);
  });

  it.each([
    [403, 'Command Save_file not allowed by ACL'],
    [400, 'invalid args `url` for command `open_external`: command open_external missing required key url'],
    [500, ''],
  ])('rejects a %i answer with its text itself', async (status, text) => {
    const { invoke } = carried(answer(text, status, 'text/plain'));
    const err = await invoke('x').then(
      () => 'resolved',
      (e) => e
    );
    expect(err).toBe(text);
  });
});

describe('drag regions', () => {
  function press(page, el, init) {
    el.dispatchEvent(new page.win.MouseEvent('mousedown', { bubbles: true, cancelable: true, ...init }));
  }

  it.each([
    ['a press', { button: 0, detail: 1 }, ['tolvenipc://localhost/plugin%3Awindow%7Cstart_dragging']],
    ['a double press', { button: 0, detail: 2 }, ['tolvenipc://localhost/plugin%3Awindow%7Ctoggle_maximize']],
    ['another button', { button: 2, detail: 1 }, []],
  ])('%s on a marked element', async (_, init, urls) => {
    const page = carried();
    const bar = page.doc.createElement('div');
    bar.setAttribute('data-tolven-drag-region', '');
    page.doc.body.appendChild(bar);
    press(page, bar, init);
    await settle();
    expect(page.sent.map((s) => s.url)).toEqual(urls);
  });

  it('leaves presses on unmarked elements and on controls inside a region alone', async () => {
    const page = carried();
    const bar = page.doc.createElement('div');
    bar.setAttribute('data-tolven-drag-region', '');
    const button = page.doc.createElement('button');
    bar.appendChild(button);
    page.doc.body.appendChild(bar);
    press(page, button, { button: 0, detail: 1 });
    press(page, page.doc.body, { button: 0, detail: 1 });
    await settle();
    expect(page.sent).toEqual([]);
  });
});
