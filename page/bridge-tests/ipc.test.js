import { describe, expect, it, vi } from 'vitest';
import { CARRIAGE, bytesOf, makeWindow, settle, tag } from './dom.js';

// A window with the carriage installed over a fake native `send` that records each call and
// answers it with `respond(call)`: ['json' | 'text' | 'bytes', value] or ['error', text].
function carried(respond = () => ['json', 'null']) {
  const page = makeWindow();
  const sent = [];
  const send = (name, headers, body, ok, fail) => {
    const call = { name, headers: new Map(JSON.parse(headers)), body };
    sent.push(call);
    const [form, value] = respond(call);
    queueMicrotask(() => (form === 'error' ? fail(value) : ok(form, value)));
  };
  page.win.eval(CARRIAGE)(send);
  return { ...page, sent, send, invoke: page.win.__TOLVEN_INTERNALS__.invoke };
}

describe('requests', () => {
  it('hands over the name as given', async () => {
    const { invoke, sent } = carried();
    await invoke('plugin:window|start_dragging');
    await invoke('save_file ');
    expect(sent.map((s) => s.name)).toEqual(['plugin:window|start_dragging', 'save_file ']);
  });

  it('sends no body and no content type without a payload', async () => {
    const { invoke, sent } = carried();
    await invoke('account_status');
    await invoke('account_status', null);
    for (const call of sent) {
      expect(call.body).toBeUndefined();
      expect(call.headers.has('content-type')).toBe(false);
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
    expect(sent[0].headers.get('content-type')).toBe('application/json');
    expect(JSON.parse(sent[0].body)).toEqual({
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
    await invoke('save_file', payload(), { headers: { 'X-File-Name': 'a%20b.png' } });
    const [call] = sent;
    expect(call.headers.get('content-type')).toBe('application/octet-stream');
    expect(call.headers.get('x-file-name')).toBe('a%20b.png');
    expect(tag(call.body)).toBe('[object Uint8Array]');
    expect(bytesOf(call.body)).toEqual(bytes);
  });

  it.each([
    ['a NUL', 'bench_report\u0000zzz', 'Command bench_report\u0000zzz not allowed by ACL'],
    ['a lone high surrogate', 'bench_report\uD800', 'Command bench_report\uD800 not allowed by ACL'],
    ['a lone low surrogate', '\uDC00bench_report', 'Command \uDC00bench_report not allowed by ACL'],
    ['129 bytes', 'n'.repeat(129), `Command ${'n'.repeat(32)}\u2026 not allowed by ACL`],
    ['128 code units of 2 bytes', '\u00e9'.repeat(128), `Command ${'\u00e9'.repeat(16)}\u2026 not allowed by ACL`],
    ['64 MiB', 'x'.repeat(64 << 20), `Command ${'x'.repeat(32)}\u2026 not allowed by ACL`],
  ])('refuses a name with %s before handing anything over', async (_, name, text) => {
    const { invoke, sent } = carried();
    await expect(invoke(name, { line: 'x' })).rejects.toBe(text);
    expect(sent).toEqual([]);
  }, 60000); // a 64 MiB string takes a while on a loaded machine

  it('hands over names up to 128 bytes, pairs of surrogates included', async () => {
    const { invoke, sent } = carried();
    const names = ['n'.repeat(128), '\u00e9'.repeat(64), '\u{1F600}'.repeat(32)];
    for (const name of names) await invoke(name);
    expect(sent.map((s) => s.name)).toEqual(names);
  });

  it('refuses headers over 64 KiB before handing anything over', async () => {
    const { invoke, sent } = carried();
    const text = "The request's headers are too large: more than 65536 bytes";
    await expect(invoke('save_file', new Uint8Array(1), { headers: { 'x-file-name': 'a'.repeat(64 << 20) } })).rejects.toBe(text);
    await expect(invoke('save_file', new Uint8Array(1), { headers: { 'x-file-name': 'a'.repeat(65536) } })).rejects.toBe(text);
    await invoke('save_file', new Uint8Array(1), { headers: { 'x-file-name': 'a'.repeat(65000) } });
    expect(sent.map((s) => s.headers.get('x-file-name').length)).toEqual([65000]);
  }, 60000);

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

  it('is internal: hidden from enumeration and fixed once set', () => {
    const { win, invoke, send } = carried();
    expect(Object.keys(win)).not.toContain('__TOLVEN_INTERNALS__');
    expect(() => {
      win.eval('"use strict"; window.__TOLVEN_INTERNALS__ = { invoke() {} };');
    }).toThrow();
    win.eval(CARRIAGE)(send);
    expect(win.__TOLVEN_INTERNALS__.invoke).toBe(invoke);
  });
});

describe('answers', () => {
  it.each([
    ['JSON', ['json', '{"signedIn":true,"email":"a@b"}'], { signedIn: true, email: 'a@b' }],
    ['JSON null', ['json', 'null'], null],
    ['plain text', ['text', 'hello'], 'hello'],
  ])('resolves %s as its value', async (_, answer, value) => {
    const { invoke } = carried(() => answer);
    await expect(invoke('x')).resolves.toEqual(value);
  });

  it('resolves bytes with the ArrayBuffer handed over', async () => {
    const buffer = new Uint8Array([0, 1, 255]).buffer;
    const { invoke } = carried(() => ['bytes', buffer]);
    await expect(invoke('corvane_get', { url: 'u' })).resolves.toBe(buffer);
  });

  it('rejects JSON that cannot be read instead of throwing in the hand-over', async () => {
    const { invoke } = carried(() => ['json', '{']);
    await expect(invoke('x')).rejects.toHaveProperty('name', 'SyntaxError');
  });

  it.each([
    'Command Save_file not allowed by ACL',
    'invalid args `url` for command `open_external`: command open_external missing required key url',
    '',
  ])('rejects an error with its text itself: %j', async (text) => {
    const { invoke } = carried(() => ['error', text]);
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
    ['a press', { button: 0, detail: 1 }, ['plugin:window|start_dragging']],
    ['a double press', { button: 0, detail: 2 }, ['plugin:window|toggle_maximize']],
    ['another button', { button: 2, detail: 1 }, []],
  ])('%s on a marked element', async (_, init, urls) => {
    const page = carried();
    const bar = page.doc.createElement('div');
    bar.setAttribute('data-tolven-drag-region', '');
    page.doc.body.appendChild(bar);
    press(page, bar, init);
    await settle();
    expect(page.sent.map((s) => s.name)).toEqual(urls);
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
